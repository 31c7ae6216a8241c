/* The entropy coder's own behaviour where the codec has nothing to compare
 * with: the bytes of what the codec's write path cannot make (0 pad bits,
 * an RST after the last MCU), the census, and the errors it reports
 * instead of coding garbage.  The byte identity with the codec is
 * fuzz/coder_diff's. */
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/entropy_coder.h"

namespace {

// One component of 16x8 pixels (two blocks), every block DC 0 and zero AC
// unless a case sets otherwise.
struct grey_frame {
    ec_frame frame;
    int16_t blocks[2][64];
    ec_huff_table dc, ac;
    ec_scan scan;

    grey_frame()
    {
        memset(&frame, 0, sizeof frame);
        frame.image_width = 16;
        frame.image_height = 8;
        frame.component_count = 1;
        frame.comp[0].h_samp = frame.comp[0].v_samp = 1;
        ec_frame_init(&frame);
        memset(blocks, 0, sizeof blocks);
        // DC: symbol 0 is '0', symbol 11 is '10'; AC: EOB is '0', 0x01 is '10'.
        memset(&dc, 0, sizeof dc);
        dc.bits[1] = 1;
        dc.bits[2] = 1;
        dc.huffval[0] = 0;
        dc.huffval[1] = 11;
        memset(&ac, 0, sizeof ac);
        ac.bits[1] = 1;
        ac.bits[2] = 1;
        ac.huffval[0] = 0x00;
        ac.huffval[1] = 0x01;
        memset(&scan, 0, sizeof scan);
        scan.comps_in_scan = 1;
        scan.Se = 63;
        scan.dc_table[0] = &dc;
        scan.ac_table[0] = &ac;
        scan.pad_bit = 1;
        scan.row = row;
        scan.row_context = this;
    }

    static const int16_t *row(void *context, int component, unsigned int row)
    {
        return component == 0 && row == 0 ? &static_cast<grey_frame *>(context)->blocks[0][0] : NULL;
    }

    // The coded bytes, or the error's message after "error: ".
    std::string code()
    {
        byte_buffer out = {NULL, 0, 0, 0};
        ec_error error;
        std::string result = ec_code_scan(&frame, &scan, &out, &error) == 0
                                 ? std::string(reinterpret_cast<char *>(out.data), out.size)
                                 : "error: " + std::string(error.message);
        byte_buffer_free(&out);
        return result;
    }
};

std::string bytes(const std::vector<int> &values)
{
    std::string s;
    for (size_t i = 0; i < values.size(); i++)
        s += static_cast<char>(values[i]);
    return s;
}

// Each block is '0' '0' (DC 0, EOB): two blocks give 4 bits.
TEST(Coder, PadBitsAndRestartMarkers)
{
    struct {
        int pad_bit;
        unsigned int restart_interval;
        int rst_after_last;
        std::vector<int> expected;
    } cases[] = {
        {1, 0, 0, {0x0F}},                          // the codec's 1 bits
        {0, 0, 0, {0x00}},                          // 0 bits
        {1, 1, 0, {0x3F, 0xFF, 0xD0, 0x3F}},        // each interval padded
        {0, 1, 1, {0x00, 0xFF, 0xD0, 0x00, 0xFF, 0xD1}},  // and an RST after the last MCU
        {1, 2, 1, {0x0F, 0xFF, 0xD0}},              // an RST after the last, only interval
        {1, 0, 1, {0x0F}},                          // no interval: no RST
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        grey_frame g;
        g.scan.pad_bit = cases[i].pad_bit;
        g.scan.restart_interval = cases[i].restart_interval;
        g.scan.rst_after_last = cases[i].rst_after_last;
        EXPECT_EQ(bytes(cases[i].expected), g.code()) << "case " << i;
    }
}

TEST(Coder, CountsTheSymbolsOfAScan)
{
    grey_frame g;
    g.blocks[1][1] = 1;
    ec_census census;
    memset(&census, 0, sizeof census);
    ec_error error;
    ASSERT_EQ(0, ec_count_symbols(&g.frame, &g.scan, &census, &error)) << error.message;
    EXPECT_EQ(2, census.dc[0][0]);
    EXPECT_EQ(2, census.ac[0][0x00]);  // an EOB after each block's last value
    EXPECT_EQ(1, census.ac[0][0x01]);
}

TEST(Coder, ReportsWhatItCannotCode)
{
    struct {
        const char *what;
        void (*change)(grey_frame &);
        const char *message;
    } cases[] = {
        {"a symbol the AC table lacks", [](grey_frame &g) { g.blocks[0][1] = 2; },
         "Huffman AC table 0 has no code for symbol 0x02"},
        {"an undefined table", [](grey_frame &g) { g.scan.dc_table[0] = NULL; },
         "the scan uses Huffman DC table 0, which is not defined"},
        {"a table with the all-1 code", [](grey_frame &g) { g.ac.bits[2] = 2; g.ac.huffval[2] = 0x11; },
         "Huffman AC table 0 is not a valid table"},
        {"a DC difference of 12 bits", [](grey_frame &g) { g.blocks[0][0] = 2048; },
         "a DC difference of 2048 is too large for 8-bit JPEG"},
        {"an AC value of 11 bits", [](grey_frame &g) { g.blocks[1][8] = -1024; },
         "an AC coefficient of -1024 is too large for 8-bit JPEG"},
        {"a sequential scan of part of the band", [](grey_frame &g) { g.scan.Se = 5; },
         "a sequential scan codes coefficients 0 to 63 with no point transform"},
        {"a component the frame lacks", [](grey_frame &g) { g.scan.component_index[0] = 1; },
         "the scan's components are not components of the frame in frame order"},
        {"a progressive AC scan of DC too", [](grey_frame &g) { g.frame.progressive = 1; g.scan.Ss = 0; g.scan.Se = 5; },
         "the scan's spectral selection is not one a progressive frame allows"},
        {"a refinement of more than one bit", [](grey_frame &g) { g.frame.progressive = 1; g.scan.Ss = 1; g.scan.Ah = 3; g.scan.Al = 1; },
         "the scan's successive approximation is not one a progressive frame allows"},
        {"a DAC with L above U", [](grey_frame &g) { g.frame.arithmetic = 1; g.scan.arith_dc_L[0] = 2; g.scan.arith_ac_K[0] = 5; },
         "the DC conditioning of the scan is not one a DAC segment can give (L <= U <= 15)"},
        {"rows that are not at hand", [](grey_frame &g) { g.frame.image_height = 9; ec_frame_init(&g.frame); },
         "the coefficients of component 0, block row 1, are not at hand"},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        grey_frame g;
        cases[i].change(g);
        EXPECT_EQ(std::string("error: ") + cases[i].message, g.code()) << cases[i].what;
    }
}

TEST(Coder, OptimalTableOfNoSymbolsHasNoCodes)
{
    long counts[257] = {0};
    ec_huff_table table;
    ASSERT_EQ(0, ec_optimal_table(counts, &table));
    for (int length = 1; length <= 16; length++)
        EXPECT_EQ(0, table.bits[length]) << "length " << length;
}

}  // namespace
