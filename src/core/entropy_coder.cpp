/* entropy_coder.cpp: the entropy coding of one scan (entropy_coder.h).
 *
 * One walk over the scan's MCUs serves every kind of scan: it fetches the
 * block rows, cuts the data into restart intervals and hands each MCU's
 * blocks to the coder of the scan's kind.  The Huffman coders write
 * through one bit writer (or count symbols instead, for a census); the
 * arithmetic coders through one QM coder.  No Python, no codec calls, no
 * exceptions: every failure is an error record and -1.
 */
#include "entropy_coder.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

// Largest magnitude categories of 8-bit JPEG: AC values below 2^10, DC
// differences below 2^11.
const int kMaxAcBits = 10;
const int kMaxDcBits = 11;

// An EOB run of progressive AC scans is written before it reaches 2^15
// (the largest run a symbol can code), and before the correction bits
// that wait with it could overflow the room kept for them: the codec
// keeps 1000 and forces the run out once one more block could not fit.
const unsigned int kMaxEobRun = 0x7FFF;
const int kCorrectionRoom = 1000;
const int kMaxWaitingCorrections = kCorrectionRoom - 64 + 1;

// Statistics areas of the arithmetic coder (T.81 Tables F.4 and F.5):
// DC: S0 at 0, 4, 8, 12, 16 by conditioning category, X1 at 20, Mi at Xi
// + 14.  AC: SE at 3 (k - 1), S0 at SE + 1, SP/X1 at SE + 2, X2 at 189
// (k <= Kx) or 217, Mi at Xi + 14.
const int kDcBins = 64;
const int kAcBins = 256;
const int kDcX1 = 20;
const int kAcLowX2 = 189;
const int kAcHighX2 = 217;
const int kMagnitudeBits = 14;

// T.81 Table D.2: for each state, Qe, the next state after an LPS and
// after an MPS, and whether an LPS switches the MPS sense.  State 113 is
// the fixed estimate (Qe 0x5A1D) of the AC sign and the refinement bits.
struct qe_state {
    uint16_t qe;
    uint8_t next_lps, next_mps, switch_mps;
};

const qe_state kQeStates[114] = {
    {0x5A1D, 1, 1, 1}, {0x2586, 14, 2, 0}, {0x1114, 16, 3, 0}, {0x080B, 18, 4, 0},
    {0x03D8, 20, 5, 0}, {0x01DA, 23, 6, 0}, {0x00E5, 25, 7, 0}, {0x006F, 28, 8, 0},
    {0x0036, 30, 9, 0}, {0x001A, 33, 10, 0}, {0x000D, 35, 11, 0}, {0x0006, 9, 12, 0},
    {0x0003, 10, 13, 0}, {0x0001, 12, 13, 0}, {0x5A7F, 15, 15, 1}, {0x3F25, 36, 16, 0},
    {0x2CF2, 38, 17, 0}, {0x207C, 39, 18, 0}, {0x17B9, 40, 19, 0}, {0x1182, 42, 20, 0},
    {0x0CEF, 43, 21, 0}, {0x09A1, 45, 22, 0}, {0x072F, 46, 23, 0}, {0x055C, 48, 24, 0},
    {0x0406, 49, 25, 0}, {0x0303, 51, 26, 0}, {0x0240, 52, 27, 0}, {0x01B1, 54, 28, 0},
    {0x0144, 56, 29, 0}, {0x00F5, 57, 30, 0}, {0x00B7, 59, 31, 0}, {0x008A, 60, 32, 0},
    {0x0068, 62, 33, 0}, {0x004E, 63, 34, 0}, {0x003B, 32, 35, 0}, {0x002C, 33, 9, 0},
    {0x5AE1, 37, 37, 1}, {0x484C, 64, 38, 0}, {0x3A0D, 65, 39, 0}, {0x2EF1, 67, 40, 0},
    {0x261F, 68, 41, 0}, {0x1F33, 69, 42, 0}, {0x19A8, 70, 43, 0}, {0x1518, 72, 44, 0},
    {0x1177, 73, 45, 0}, {0x0E74, 74, 46, 0}, {0x0BFB, 75, 47, 0}, {0x09F8, 77, 48, 0},
    {0x0861, 78, 49, 0}, {0x0706, 79, 50, 0}, {0x05CD, 48, 51, 0}, {0x04DE, 50, 52, 0},
    {0x040F, 50, 53, 0}, {0x0363, 51, 54, 0}, {0x02D4, 52, 55, 0}, {0x025C, 53, 56, 0},
    {0x01F8, 54, 57, 0}, {0x01A4, 55, 58, 0}, {0x0160, 56, 59, 0}, {0x0125, 57, 60, 0},
    {0x00F6, 58, 61, 0}, {0x00CB, 59, 62, 0}, {0x00AB, 61, 63, 0}, {0x008F, 61, 32, 0},
    {0x5B12, 65, 65, 1}, {0x4D04, 80, 66, 0}, {0x412C, 81, 67, 0}, {0x37D8, 82, 68, 0},
    {0x2FE8, 83, 69, 0}, {0x293C, 84, 70, 0}, {0x2379, 86, 71, 0}, {0x1EDF, 87, 72, 0},
    {0x1AA9, 87, 73, 0}, {0x174E, 72, 74, 0}, {0x1424, 72, 75, 0}, {0x119C, 74, 76, 0},
    {0x0F6B, 74, 77, 0}, {0x0D51, 75, 78, 0}, {0x0BB6, 77, 79, 0}, {0x0A40, 77, 48, 0},
    {0x5832, 80, 81, 1}, {0x4D1C, 88, 82, 0}, {0x438E, 89, 83, 0}, {0x3BDD, 90, 84, 0},
    {0x34EE, 91, 85, 0}, {0x2EAE, 92, 86, 0}, {0x299A, 93, 87, 0}, {0x2516, 86, 71, 0},
    {0x5570, 88, 89, 1}, {0x4CA9, 95, 90, 0}, {0x44D9, 96, 91, 0}, {0x3E22, 97, 92, 0},
    {0x3824, 99, 93, 0}, {0x32B4, 99, 94, 0}, {0x2E17, 93, 86, 0}, {0x56A8, 95, 96, 1},
    {0x4F46, 101, 97, 0}, {0x47E5, 102, 98, 0}, {0x41CF, 103, 99, 0}, {0x3C3D, 104, 100, 0},
    {0x375E, 99, 93, 0}, {0x5231, 105, 102, 0}, {0x4C0F, 106, 103, 0}, {0x4639, 107, 104, 0},
    {0x415E, 103, 99, 0}, {0x5627, 105, 106, 1}, {0x50E7, 108, 107, 0}, {0x4B85, 109, 103, 0},
    {0x5597, 110, 109, 0}, {0x504F, 111, 107, 0}, {0x5A10, 110, 111, 1}, {0x5522, 112, 109, 0},
    {0x59EB, 112, 111, 1}, {0x5A1D, 113, 113, 0},
};
const uint8_t kFixedState = 113;

// The natural-order index of each zigzag position (T.81 Figure A.6).
struct natural_order_table {
    int natural[64];
    natural_order_table()
    {
        int k = 0;
        for (int diagonal = 0; diagonal < 15; diagonal++) {
            for (int i = 0; i <= diagonal; i++) {
                int row = diagonal % 2 ? i : diagonal - i;
                int col = diagonal - row;
                if (row < 8 && col < 8)
                    natural[k++] = row * 8 + col;
            }
        }
    }
};
const natural_order_table kZigzag;

struct huff_codes {
    uint16_t code[256];
    uint8_t size[256];  // 0: the table has no code for the symbol
};

struct arith_coder {
    uint32_t c, a;
    int ct;
    byte_buffer segment;  // this interval's bytes, unstuffed
    uint8_t dc_stats[EC_TABLES][kDcBins], ac_stats[EC_TABLES][kAcBins];
    uint8_t fixed;
    int dc_context[EC_MAX_COMPS_IN_SCAN];
};

struct coder {
    const ec_frame *frame;
    const ec_scan *scan;
    byte_buffer *out;
    ec_census *census;  // counting symbols instead of writing
    ec_error *error;
    int failed;

    huff_codes dc_codes[EC_TABLES], ac_codes[EC_TABLES];
    uint64_t bit_buffer;
    int bit_count;

    int last_dc[EC_MAX_COMPS_IN_SCAN];
    unsigned int eob_run;
    char corrections[kCorrectionRoom];
    int waiting_corrections;  // of the pending EOB run

    arith_coder arith;
};

int coder_fail(coder &c, const char *format, ...)
{
    if (!c.failed) {
        va_list args;
        va_start(args, format);
        vsnprintf(c.error->message, sizeof c.error->message, format, args);
        va_end(args);
        c.failed = 1;
    }
    return -1;
}

int set_error(ec_error *error, const char *message)
{
    if (error)
        snprintf(error->message, sizeof error->message, "%s", message);
    return -1;
}

inline void put_stuffed_byte(coder &c, int value)
{
    if (byte_buffer_reserve(c.out, 2) < 0) {
        coder_fail(c, "no memory for the coded data");
        return;
    }
    c.out->data[c.out->size++] = static_cast<unsigned char>(value);
    if (value == 0xFF)
        c.out->data[c.out->size++] = 0;  // stuffing: no marker inside the data
}

void put_restart_marker(coder &c, int code)
{
    if (byte_buffer_reserve(c.out, 2) < 0) {
        coder_fail(c, "no memory for the coded data");
        return;
    }
    c.out->data[c.out->size++] = 0xFF;
    c.out->data[c.out->size++] = static_cast<unsigned char>(code);
}

// The number of bits of a magnitude (its category), from a table for the
// values 8-bit JPEG codes.
struct bit_lengths {
    uint8_t of[2048];
    bit_lengths()
    {
        of[0] = 0;
        for (int v = 1; v < 2048; v++)
            of[v] = static_cast<uint8_t>(of[v / 2] + 1);
    }
};
const bit_lengths kBitLengths;

inline int bit_length(unsigned int value)
{
    if (value < 2048)
        return kBitLengths.of[value];
    int bits = 11;
    for (value >>= 11; value; value >>= 1)
        bits++;
    return bits;
}

// ---- Huffman ----

// The codes of a table (T.81 Annex C), refused as the codec refuses them:
// more codes than a length can hold (an all-1 code included), a symbol
// twice, a DC symbol above 15.
int derive_codes(coder &c, const ec_huff_table *table, int is_dc, int slot, huff_codes *codes)
{
    const char *kind = is_dc ? "DC" : "AC";
    if (!table)
        return coder_fail(c, "the scan uses Huffman %s table %d, which is not defined", kind, slot);
    memset(codes->size, 0, sizeof codes->size);
    int count = 0;
    for (int length = 1; length <= 16; length++)
        count += table->bits[length];
    if (count > 256)
        return coder_fail(c, "Huffman %s table %d defines %d codes (256 at most)", kind, slot, count);
    unsigned int code = 0;
    int p = 0;
    for (int length = 1; length <= 16; length++) {
        for (int i = 0; i < table->bits[length]; i++, p++) {
            int symbol = table->huffval[p];
            if ((is_dc && symbol > 15) || codes->size[symbol])
                return coder_fail(c, "Huffman %s table %d is not a valid table", kind, slot);
            codes->code[symbol] = static_cast<uint16_t>(code++);
            codes->size[symbol] = static_cast<uint8_t>(length);
        }
        if (code >= (1u << length))
            return coder_fail(c, "Huffman %s table %d is not a valid table", kind, slot);
        code <<= 1;
    }
    return 0;
}

void put_whole_bytes(coder &c)
{
    while (c.bit_count >= 8) {
        c.bit_count -= 8;
        put_stuffed_byte(c, static_cast<int>((c.bit_buffer >> c.bit_count) & 0xFF));
    }
}

// Up to 30 bits (a code and its value's bits) at a time; bytes go out in
// fours.
inline void put_bits(coder &c, unsigned int value, int size)
{
    if (c.census || size == 0)
        return;
    c.bit_buffer = (c.bit_buffer << size) | (value & ((1u << size) - 1));
    c.bit_count += size;
    if (c.bit_count >= 32)
        put_whole_bytes(c);
}

// The last byte of an entropy-coded segment is filled with the pad bit.
void flush_bits(coder &c)
{
    put_whole_bytes(c);
    if (c.bit_count > 0)
        put_bits(c, c.scan->pad_bit ? 0x7F : 0, 8 - c.bit_count);
    put_whole_bytes(c);
    c.bit_buffer = 0;
    c.bit_count = 0;
}

// A symbol's code, then `bits` bits of value after it (T.81 F.1.2).
inline void put_symbol(coder &c, int is_dc, int slot, int symbol, unsigned int value = 0,
                       int bits = 0)
{
    if (c.census) {
        (is_dc ? c.census->dc : c.census->ac)[slot][symbol]++;
        return;
    }
    const huff_codes &codes = (is_dc ? c.dc_codes : c.ac_codes)[slot];
    int size = codes.size[symbol];
    if (size == 0) {
        coder_fail(c, "Huffman %s table %d has no code for symbol 0x%02x", is_dc ? "DC" : "AC", slot,
             symbol);
        return;
    }
    put_bits(c, (static_cast<unsigned int>(codes.code[symbol]) << bits) | (value & ((1u << bits) - 1)),
             size + bits);
}

// A value of `bits` magnitude bits: itself when positive, its complement's
// low bits when negative (T.81 F.1.2.1).
unsigned int value_bits(int value)
{
    return static_cast<unsigned int>(value < 0 ? value - 1 : value);
}

void put_dc_difference(coder &c, int slot, int diff)
{
    int bits = bit_length(static_cast<unsigned int>(diff < 0 ? -diff : diff));
    if (bits > kMaxDcBits) {
        coder_fail(c, "a DC difference of %d is too large for 8-bit JPEG", diff);
        return;
    }
    put_symbol(c, 1, slot, bits, value_bits(diff), bits);
}

// ---- Fast sequential Huffman writing ----

// Bits of the coded data as they are made: the latest `count` bits at the
// bottom of `bits` (those above are stale), whole words of 32 bits written
// to `at` as they fill.  The caller has room for a block's bytes.
struct bit_sink {
    uint64_t bits;
    int count;
    unsigned char *at;
};

// The most a block can take: a DC code and value (27 bits), 63 AC codes
// and values (26 bits each), 3 ZRLs and an EOB (16 bits each) and the 31
// bits waiting before it, every byte stuffed; rounded up.
const size_t kMaxBlockBytes = 512;

// Whether a word holds a byte 0xFF: one of its complement's bytes is 0.
inline bool has_ff_byte(uint32_t word)
{
    const uint32_t v = ~word;
    return ((v - 0x01010101u) & ~v & 0x80808080u) != 0;
}

// `size` bits of `code` (above them nothing: the caller masked them), at
// most 27; a full word of 32 goes out at once, stuffed where it holds 0xFF.
inline void sink_put(bit_sink &s, uint32_t code, int size)
{
    s.bits = (s.bits << size) | code;
    s.count += size;
    if (s.count < 32)
        return;
    s.count -= 32;
    const uint32_t word = static_cast<uint32_t>(s.bits >> s.count);
    if (!has_ff_byte(word)) {
        s.at[0] = static_cast<unsigned char>(word >> 24);
        s.at[1] = static_cast<unsigned char>(word >> 16);
        s.at[2] = static_cast<unsigned char>(word >> 8);
        s.at[3] = static_cast<unsigned char>(word);
        s.at += 4;
        return;
    }
    for (int shift = 24; shift >= 0; shift -= 8) {
        const unsigned char byte = static_cast<unsigned char>(word >> shift);
        *s.at++ = byte;
        if (byte == 0xFF)
            *s.at++ = 0;  // stuffing: no marker inside the data
    }
}

// For each byte of a mask of a block's coefficients in natural order, its
// bits moved to the coefficients' places in zigzag order.
struct zigzag_masks {
    uint64_t of_byte[8][256];
    zigzag_masks()
    {
        int zigzag_of[64];
        for (int k = 0; k < 64; k++)
            zigzag_of[kZigzag.natural[k]] = k;
        for (int i = 0; i < 8; i++)
            for (int bits = 0; bits < 256; bits++) {
                uint64_t moved = 0;
                for (int b = 0; b < 8; b++)
                    if (bits & (1 << b))
                        moved |= uint64_t(1) << zigzag_of[8 * i + b];
                of_byte[i][bits] = moved;
            }
    }
};
const zigzag_masks kZigzagMasks;

// The block's non-zero coefficients as bits in natural order (bit k for
// coefficient k).
inline uint64_t natural_nonzero(const int16_t *block)
{
#ifdef __SSE2__
    const __m128i zero = _mm_setzero_si128();
    uint64_t zeros = 0;
    for (int i = 0; i < 4; i++) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(block + 16 * i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(block + 16 * i + 8));
        const __m128i is_zero = _mm_packs_epi16(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero));
        zeros |= static_cast<uint64_t>(static_cast<unsigned int>(_mm_movemask_epi8(is_zero))) << (16 * i);
    }
    return ~zeros;
#else
    uint64_t mask = 0;
    for (int k = 0; k < 64; k++)
        mask |= static_cast<uint64_t>(block[k] != 0) << k;
    return mask;
#endif
}

inline uint64_t zigzag_of_natural(uint64_t natural)
{
    uint64_t mask = 0;
    for (int i = 0; i < 8; i++)
        mask |= kZigzagMasks.of_byte[i][(natural >> (8 * i)) & 0xFF];
    return mask;
}

inline uint64_t zigzag_nonzero(const int16_t *block) { return zigzag_of_natural(natural_nonzero(block)); }

// A symbol's code and `bits` bits of value after it into the sink; 0, or
// -1 (the coder failed) where the table has no code for it.
inline int sink_symbol(coder &c, bit_sink &s, const huff_codes &codes, int is_dc, int slot, int symbol,
                       unsigned int value, int bits)
{
    const int size = codes.size[symbol];
    if (size == 0)
        return coder_fail(c, "Huffman %s table %d has no code for symbol 0x%02x", is_dc ? "DC" : "AC", slot,
                          symbol);
    sink_put(s, (static_cast<uint32_t>(codes.code[symbol]) << bits) | (value & ((1u << bits) - 1)),
             size + bits);
    return 0;
}

// The symbols of sequential blocks, with their value bits, written into a
// sink (a symbol without a code fails the coder) ...
struct symbol_writer {
    coder *c;
    bit_sink sink;
    int dc(int slot, int symbol, unsigned int value, int bits)
    {
        return sink_symbol(*c, sink, c->dc_codes[slot], 1, slot, symbol, value, bits);
    }
    int ac(int slot, int symbol, unsigned int value, int bits)
    {
        return sink_symbol(*c, sink, c->ac_codes[slot], 0, slot, symbol, value, bits);
    }
};

// ... or counted for a census.
struct symbol_counter {
    ec_census *census;
    int dc(int slot, int symbol, unsigned int, int)
    {
        census->dc[slot][symbol]++;
        return 0;
    }
    int ac(int slot, int symbol, unsigned int, int)
    {
        census->ac[slot][symbol]++;
        return 0;
    }
};

// The symbols of one block of a sequential scan, its non-zero AC
// coefficients found at once: 0, or -1 when the coder failed.
template <class Symbols>
int sequential_block(coder &c, Symbols &out, int ci, const int16_t *block)
{
    const ec_scan *sc = c.scan;
    const int dc_slot = sc->dc_tbl_no[ci], slot = sc->ac_tbl_no[ci];
    const int diff = block[0] - c.last_dc[ci];
    const unsigned int diff_magnitude = static_cast<unsigned int>(diff < 0 ? -diff : diff);
    if (diff_magnitude >= (1u << kMaxDcBits))
        return coder_fail(c, "a DC difference of %d is too large for 8-bit JPEG", diff);
    const int dc_bits = kBitLengths.of[diff_magnitude];
    if (out.dc(dc_slot, dc_bits, value_bits(diff), dc_bits) < 0)
        return -1;
    c.last_dc[ci] = block[0];

    uint64_t nonzero = zigzag_nonzero(block) & ~uint64_t(1);
    int last = 0;
    while (nonzero) {
        const int k = __builtin_ctzll(nonzero);
        nonzero &= nonzero - 1;
        int run = k - last - 1;
        last = k;
        for (; run > 15; run -= 16)
            if (out.ac(slot, 0xF0, 0, 0) < 0)
                return -1;
        const int value = block[kZigzag.natural[k]];
        const unsigned int magnitude = static_cast<unsigned int>(value < 0 ? -value : value);
        if (magnitude >= (1u << kMaxAcBits))
            return coder_fail(c, "an AC coefficient of %d is too large for 8-bit JPEG", value);
        const int bits = kBitLengths.of[magnitude];
        if (out.ac(slot, (run << 4) | bits, value_bits(value), bits) < 0)
            return -1;
    }
    if (last < 63)
        return out.ac(slot, 0x00, 0, 0);
    return 0;
}

// A sequential block written straight into the output, the bits gathered
// in 64; or its symbols counted.
void sequential_huffman_block(coder &c, int ci, const int16_t *block)
{
    if (c.census) {
        symbol_counter counter = {c.census};
        sequential_block(c, counter, ci, block);
        return;
    }
    if (byte_buffer_reserve(c.out, kMaxBlockBytes) < 0) {
        coder_fail(c, "no memory for the coded data");
        return;
    }
    symbol_writer writer = {&c, {c.bit_buffer, c.bit_count, c.out->data + c.out->size}};
    sequential_block(c, writer, ci, block);
    c.bit_buffer = writer.sink.bits;
    c.bit_count = writer.sink.count;
    c.out->size = static_cast<size_t>(writer.sink.at - c.out->data);
}

void dc_first_huffman_block(coder &c, int ci, const int16_t *block)
{
    // The point transform of DC is an arithmetic shift (T.81 G.1.2.1).
    int value = block[0] >> c.scan->Al;
    put_dc_difference(c, c.scan->dc_tbl_no[ci], value - c.last_dc[ci]);
    c.last_dc[ci] = value;
}

void dc_refine_huffman_block(coder &c, int, const int16_t *block)
{
    put_bits(c, static_cast<unsigned int>(block[0] >> c.scan->Al) & 1, 1);
}

// Correction bits, up to 24 at a time.
void put_corrections(coder &c, const char *bits, int count)
{
    if (c.census)
        return;
    while (count > 0) {
        int n = count < 24 ? count : 24;
        unsigned int value = 0;
        for (int i = 0; i < n; i++)
            value = (value << 1) | static_cast<unsigned int>(bits[i]);
        put_bits(c, value, n);
        bits += n;
        count -= n;
    }
}

// The pending EOB run as one symbol (T.81 G.1.2.2), then the correction
// bits of its blocks.
void put_eob_run(coder &c)
{
    if (c.eob_run == 0)
        return;
    int bits = bit_length(c.eob_run) - 1;
    put_symbol(c, 0, c.scan->ac_tbl_no[0], bits << 4, c.eob_run, bits);
    c.eob_run = 0;
    put_corrections(c, c.corrections, c.waiting_corrections);
    c.waiting_corrections = 0;
}

// The point transform of AC is a division rounding towards 0.
int transformed_magnitude(int value, int Al)
{
    return (value < 0 ? -value : value) >> Al;
}

void ac_first_huffman_block(coder &c, int, const int16_t *block)
{
    const ec_scan *s = c.scan;
    int slot = s->ac_tbl_no[0];
    int run = 0;
    for (int k = s->Ss; k <= s->Se; k++) {
        int value = block[kZigzag.natural[k]];
        int magnitude = transformed_magnitude(value, s->Al);
        if (magnitude == 0) {
            run++;
            continue;
        }
        put_eob_run(c);
        for (; run > 15; run -= 16)
            put_symbol(c, 0, slot, 0xF0);
        int bits = bit_length(static_cast<unsigned int>(magnitude));
        if (bits > kMaxAcBits) {
            coder_fail(c, "an AC coefficient of %d is too large for 8-bit JPEG", value);
            return;
        }
        put_symbol(c, 0, slot, (run << 4) | bits, value_bits(value < 0 ? -magnitude : magnitude), bits);
        run = 0;
    }
    if (run > 0 && ++c.eob_run == kMaxEobRun)
        put_eob_run(c);
}

// T.81 G.1.2.3: coefficients that were non-zero before send one correction
// bit each, which waits until the next symbol (or the EOB run) is written;
// zero runs skip them.
void ac_refine_huffman_block(coder &c, int, const int16_t *block)
{
    const ec_scan *s = c.scan;
    int slot = s->ac_tbl_no[0];
    int magnitude[64];
    int last_new = 0;  // the last coefficient that becomes non-zero: runs past it end in the EOB
    for (int k = s->Ss; k <= s->Se; k++) {
        magnitude[k] = transformed_magnitude(block[kZigzag.natural[k]], s->Al);
        if (magnitude[k] == 1)
            last_new = k;
    }
    int run = 0;
    char *block_corrections = c.corrections + c.waiting_corrections;
    int count = 0;  // this block's corrections not yet written
    for (int k = s->Ss; k <= s->Se; k++) {
        if (magnitude[k] == 0) {
            run++;
            continue;
        }
        while (run > 15 && k <= last_new) {
            put_eob_run(c);
            put_symbol(c, 0, slot, 0xF0);
            run -= 16;
            put_corrections(c, block_corrections, count);
            block_corrections = c.corrections;
            count = 0;
        }
        if (magnitude[k] > 1) {
            block_corrections[count++] = static_cast<char>(magnitude[k] & 1);
            continue;
        }
        put_eob_run(c);
        put_symbol(c, 0, slot, (run << 4) | 1, block[kZigzag.natural[k]] < 0 ? 0 : 1, 1);
        put_corrections(c, block_corrections, count);
        block_corrections = c.corrections;
        count = 0;
        run = 0;
    }
    if (run > 0 || count > 0) {
        // block_corrections already follow the waiting ones
        c.eob_run++;
        c.waiting_corrections += count;
        if (c.eob_run == kMaxEobRun || c.waiting_corrections > kMaxWaitingCorrections)
            put_eob_run(c);
    }
}

// ---- Arithmetic (T.81 Annex D) ----

void arith_reset(arith_coder &a)
{
    a.c = 0;
    a.a = 0x10000;
    a.ct = 11;
    a.segment.size = 0;
    memset(a.dc_stats, 0, sizeof a.dc_stats);
    memset(a.ac_stats, 0, sizeof a.ac_stats);
    a.fixed = kFixedState;
    memset(a.dc_context, 0, sizeof a.dc_context);
}

inline void segment_byte(coder &c, int value)
{
    byte_buffer *segment = &c.arith.segment;
    if (byte_buffer_reserve(segment, 1) < 0) {
        coder_fail(c, "no memory for the coded data");
        return;
    }
    segment->data[segment->size++] = static_cast<unsigned char>(value);
}

// A carry out of C adds one to the bytes already out: 0xFF bytes become 0
// and the byte before them grows by one.
void propagate_carry(coder &c)
{
    byte_buffer *segment = &c.arith.segment;
    size_t i = segment->size;
    while (i > 0 && segment->data[i - 1] == 0xFF)
        segment->data[--i] = 0;
    if (i > 0)
        segment->data[i - 1]++;
}

void byte_out(coder &c)
{
    arith_coder &a = c.arith;
    uint32_t byte = a.c >> 19;
    if (byte > 0xFF)
        propagate_carry(c);
    segment_byte(c, static_cast<int>(byte & 0xFF));
    a.c &= 0x7FFFF;
    a.ct += 8;
}

// Codes one decision with the estimate in *state: bit 7 the MPS sense,
// the rest the index into Table D.2 (T.81 D.1.4 and D.1.5, with the
// conditional exchange).
void arith_code(coder &c, uint8_t *state, int decision)
{
    arith_coder &a = c.arith;
    const qe_state &e = kQeStates[*state & 0x7F];
    int mps = *state >> 7;
    a.a -= e.qe;
    if (decision != mps) {
        if (a.a >= e.qe) {
            a.c += a.a;
            a.a = e.qe;
        }
        *state = static_cast<uint8_t>(((e.switch_mps ? !mps : mps) << 7) | e.next_lps);
    } else {
        if (a.a >= 0x8000)
            return;
        if (a.a < e.qe) {
            a.c += a.a;
            a.a = e.qe;
        }
        *state = static_cast<uint8_t>((mps << 7) | e.next_mps);
    }
    do {
        a.a <<= 1;
        a.c <<= 1;
        if (--a.ct == 0)
            byte_out(c);
    } while (a.a < 0x8000);
}

// Ends an entropy-coded segment (T.81 D.1.8): C is set to the value of the
// interval with the most trailing zero bits, its bytes go out, and the
// zero bytes at the end are left out, as a decoder reads zeros past the
// end anyway.  Then the segment is stuffed into the output.
void arith_flush(coder &c)
{
    arith_coder &a = c.arith;
    uint32_t t = (a.a - 1 + a.c) & 0xFFFF0000u;
    a.c = t < a.c ? t + 0x8000 : t;
    a.c <<= a.ct;
    if (a.c & 0xF8000000u)
        propagate_carry(c);
    segment_byte(c, static_cast<int>((a.c >> 19) & 0xFF));
    segment_byte(c, static_cast<int>((a.c >> 11) & 0xFF));
    byte_buffer *segment = &a.segment;
    while (segment->size > 0 && segment->data[segment->size - 1] == 0)
        segment->size--;
    for (size_t i = 0; i < segment->size && !c.failed; i++)
        put_stuffed_byte(c, segment->data[i]);
}

// T.81 F.1.4.1 to F.1.4.3: the magnitude category of v = value - 1 as a
// run of 1 decisions ended by a 0, the first at `first`, the second at x1,
// the rest from x2 on; then the bits of v below its top one, at the bin of
// the ending 0 plus 14.
void arith_magnitude(coder &c, uint8_t *first, uint8_t *x1, uint8_t *x2, int value)
{
    int v = value - 1;
    int m = 0;
    uint8_t *st = first;
    if (v) {
        arith_code(c, st, 1);
        m = 1;
        st = x1;
        if (v >> 1) {
            arith_code(c, st, 1);
            m = 2;
            st = x2;
            for (int rest = v >> 2; rest; rest >>= 1) {
                arith_code(c, st, 1);
                m <<= 1;
                st++;
            }
        }
    }
    arith_code(c, st, 0);
    st += kMagnitudeBits;
    while (m >>= 1)
        arith_code(c, st, (m & v) ? 1 : 0);
}

void arith_dc_difference(coder &c, int ci, int diff)
{
    const ec_scan *s = c.scan;
    int slot = s->dc_tbl_no[ci];
    arith_coder &a = c.arith;
    // Arithmetic coding has no magnitude categories to run out of: like the
    // codec, code whatever the 16-bit coefficients hold.
    const int magnitude_abs = diff < 0 ? -diff : diff;
    uint8_t *s0 = a.dc_stats[slot] + a.dc_context[ci];
    if (diff == 0) {
        arith_code(c, s0, 0);
        a.dc_context[ci] = 0;
        return;
    }
    arith_code(c, s0, 1);
    arith_code(c, s0 + 1, diff < 0);
    // The first magnitude decision sits in SP or SN, by the sign; X1 and
    // up are shared by both signs.
    int context = diff > 0 ? 4 : 8;
    uint8_t *first = s0 + (diff > 0 ? 2 : 3);
    int v = magnitude_abs - 1;
    int m = v ? 1 << (bit_length(static_cast<unsigned int>(v)) - 1) : 0;
    // The classification of the next difference (T.81 F.1.4.4.1.2) by
    // the magnitude category, against 2^L and 2^U halved.
    if (m < (1 << s->arith_dc_L[slot]) >> 1)
        context = 0;
    else if (m > (1 << s->arith_dc_U[slot]) >> 1)
        context += 8;
    arith_magnitude(c, first, a.dc_stats[slot] + kDcX1, a.dc_stats[slot] + kDcX1 + 1, magnitude_abs);
    a.dc_context[ci] = context;
}

void dc_first_arith_block(coder &c, int ci, const int16_t *block)
{
    int value = block[0] >> c.scan->Al;
    arith_dc_difference(c, ci, value - c.last_dc[ci]);
    c.last_dc[ci] = value;
}

void dc_refine_arith_block(coder &c, int, const int16_t *block)
{
    arith_code(c, &c.arith.fixed, (block[0] >> c.scan->Al) & 1);
}

// T.81 F.1.4.2 (sequential, Ss 1, Se 63, Al 0) and G.1.3.2 (first AC
// scans): EOB decisions at SE, zero/non-zero at S0, the sign fixed.
void arith_ac_first(coder &c, const int16_t *block, int Ss, int Se, int Al, int slot)
{
    arith_coder &a = c.arith;
    uint8_t *stats = a.ac_stats[slot];
    int end = Se;  // the last non-zero coefficient, 0 if none
    for (; end > 0; end--)
        if (transformed_magnitude(block[kZigzag.natural[end]], Al))
            break;
    int k = Ss;
    for (; k <= end; k++) {
        uint8_t *st = stats + 3 * (k - 1);
        arith_code(c, st, 0);
        int value, magnitude;
        for (;;) {
            value = block[kZigzag.natural[k]];
            magnitude = transformed_magnitude(value, Al);
            if (magnitude)
                break;
            arith_code(c, st + 1, 0);
            st += 3;
            k++;
        }
        arith_code(c, st + 1, 1);
        arith_code(c, &a.fixed, value < 0);
        // X1 is SP itself; X2 on depend on the band (Kx).
        uint8_t *sp = st + 2;
        int x2 = k <= c.scan->arith_ac_K[slot] ? kAcLowX2 : kAcHighX2;
        arith_magnitude(c, sp, sp, stats + x2, magnitude);
    }
    if (k <= Se)
        arith_code(c, stats + 3 * (k - 1), 1);
}

void sequential_arith_block(coder &c, int ci, const int16_t *block)
{
    arith_dc_difference(c, ci, block[0] - c.last_dc[ci]);
    c.last_dc[ci] = block[0];
    if (!c.failed)
        arith_ac_first(c, block, 1, 63, 0, c.scan->ac_tbl_no[ci]);
}

void ac_first_arith_block(coder &c, int, const int16_t *block)
{
    const ec_scan *s = c.scan;
    arith_ac_first(c, block, s->Ss, s->Se, s->Al, s->ac_tbl_no[0]);
}

// T.81 G.1.3.3: EOB decisions only past the previous scans' last non-zero
// coefficient; coefficients non-zero before send their correction bit.
void ac_refine_arith_block(coder &c, int, const int16_t *block)
{
    const ec_scan *s = c.scan;
    uint8_t *stats = c.arith.ac_stats[s->ac_tbl_no[0]];
    int end = s->Se;
    for (; end > 0; end--)
        if (transformed_magnitude(block[kZigzag.natural[end]], s->Al))
            break;
    int end_before = end;
    for (; end_before > 0; end_before--)
        if (transformed_magnitude(block[kZigzag.natural[end_before]], s->Ah))
            break;
    int k = s->Ss;
    for (; k <= end; k++) {
        uint8_t *st = stats + 3 * (k - 1);
        if (k > end_before)
            arith_code(c, st, 0);
        for (;;) {
            int value = block[kZigzag.natural[k]];
            int magnitude = transformed_magnitude(value, s->Al);
            if (magnitude) {
                if (magnitude > 1) {
                    arith_code(c, st + 2, magnitude & 1);
                } else {
                    arith_code(c, st + 1, 1);
                    arith_code(c, &c.arith.fixed, value < 0);
                }
                break;
            }
            arith_code(c, st + 1, 0);
            st += 3;
            k++;
        }
    }
    if (k <= s->Se)
        arith_code(c, stats + 3 * (k - 1), 1);
}

// ---- The walk over the scan ----

typedef void (*block_coder)(coder &, int, const int16_t *);

struct scan_kind {
    block_coder code_block;
    int arithmetic;
};

scan_kind kind_of(const ec_frame *frame, const ec_scan *s)
{
    scan_kind kind;
    kind.arithmetic = frame->arithmetic;
    if (!frame->progressive)
        kind.code_block = frame->arithmetic ? sequential_arith_block : sequential_huffman_block;
    else if (s->Ss == 0)
        kind.code_block = s->Ah == 0 ? (frame->arithmetic ? dc_first_arith_block : dc_first_huffman_block)
                                     : (frame->arithmetic ? dc_refine_arith_block : dc_refine_huffman_block);
    else
        kind.code_block = s->Ah == 0 ? (frame->arithmetic ? ac_first_arith_block : ac_first_huffman_block)
                                     : (frame->arithmetic ? ac_refine_arith_block : ac_refine_huffman_block);
    return kind;
}

// What the scan codes, checked against what a frame of this kind allows
// (T.81 B.2.3 and G.1.1.1.1).
const char *scan_fault(const ec_frame *frame, const ec_scan *s)
{
    if (s->comps_in_scan < 1 || s->comps_in_scan > EC_MAX_COMPS_IN_SCAN)
        return "a scan codes 1 to 4 components";
    int blocks = 0;
    for (int i = 0; i < s->comps_in_scan; i++) {
        int index = s->component_index[i];
        if (index < 0 || index >= frame->component_count || (i > 0 && index <= s->component_index[i - 1]))
            return "the scan's components are not components of the frame in frame order";
        if (s->dc_tbl_no[i] < 0 || s->dc_tbl_no[i] >= EC_TABLES || s->ac_tbl_no[i] < 0 ||
            s->ac_tbl_no[i] >= EC_TABLES)
            return "a table selector of the scan is not 0 to 3";
        blocks += frame->comp[index].h_samp * frame->comp[index].v_samp;
    }
    if (s->comps_in_scan > 1 && blocks > 10)
        return "an MCU of the scan holds more than 10 blocks";
    if (!frame->progressive)
        return s->Ss == 0 && s->Se == 63 && s->Ah == 0 && s->Al == 0
                   ? NULL : "a sequential scan codes coefficients 0 to 63 with no point transform";
    if (s->Ss > s->Se || s->Se > 63 || (s->Ss == 0 && s->Se != 0) || (s->Ss > 0 && s->comps_in_scan != 1))
        return "the scan's spectral selection is not one a progressive frame allows";
    if (s->Al > 13 || s->Ah > 13 || (s->Ah != 0 && s->Al != s->Ah - 1))
        return "the scan's successive approximation is not one a progressive frame allows";
    return NULL;
}

// A DC table serves sequential scans and first DC scans, an AC table
// sequential scans and AC scans; the others the scan does not read.
int uses_dc_table(const ec_frame *frame, const ec_scan *s)
{
    return !frame->progressive || (s->Ss == 0 && s->Ah == 0);
}

int uses_ac_table(const ec_frame *frame, const ec_scan *s)
{
    return !frame->progressive || s->Ss > 0;
}

const char *arith_fault(const ec_frame *frame, const ec_scan *s)
{
    for (int i = 0; i < s->comps_in_scan; i++) {
        int dc = s->dc_tbl_no[i], ac = s->ac_tbl_no[i];
        if (uses_dc_table(frame, s) && (s->arith_dc_L[dc] > s->arith_dc_U[dc] || s->arith_dc_U[dc] > 15))
            return "the DC conditioning of the scan is not one a DAC segment can give (L <= U <= 15)";
        if (uses_ac_table(frame, s) && (s->arith_ac_K[ac] < 1 || s->arith_ac_K[ac] > 63))
            return "the AC conditioning of the scan is not one a DAC segment can give (K 1 to 63)";
    }
    return NULL;
}

// The Huffman codes of the slots the scan uses.
int prepare_huffman(coder &c)
{
    const ec_scan *s = c.scan;
    for (int i = 0; i < s->comps_in_scan && !c.failed; i++) {
        if (uses_dc_table(c.frame, s))
            derive_codes(c, s->dc_table[s->dc_tbl_no[i]], 1, s->dc_tbl_no[i], &c.dc_codes[s->dc_tbl_no[i]]);
        if (uses_ac_table(c.frame, s))
            derive_codes(c, s->ac_table[s->ac_tbl_no[i]], 0, s->ac_tbl_no[i], &c.ac_codes[s->ac_tbl_no[i]]);
    }
    return c.failed ? -1 : 0;
}

// Ends the entropy-coded segment before an RSTn or the next marker.
void end_segment(coder &c, const scan_kind &kind)
{
    if (kind.arithmetic) {
        arith_flush(c);
        arith_reset(c.arith);
    } else {
        put_eob_run(c);
        flush_bits(c);
    }
    memset(c.last_dc, 0, sizeof c.last_dc);
    c.eob_run = 0;
    c.waiting_corrections = 0;
}

struct mcu_geometry {
    int interleaved;
    unsigned int across, rows;
    int blocks;
    int scan_component[10];  // of each block of an MCU
    int row_in_mcu[10], column_in_mcu[10];
};

mcu_geometry geometry_of(const ec_frame *frame, const ec_scan *s)
{
    mcu_geometry g;
    g.interleaved = s->comps_in_scan > 1;
    if (!g.interleaved) {
        const ec_component &comp = frame->comp[s->component_index[0]];
        g.across = comp.width_in_blocks;
        g.rows = comp.height_in_blocks;
        g.blocks = 1;
        g.scan_component[0] = g.row_in_mcu[0] = g.column_in_mcu[0] = 0;
        return g;
    }
    g.across = frame->mcus_across;
    g.rows = frame->mcu_rows;
    g.blocks = 0;
    for (int ci = 0; ci < s->comps_in_scan; ci++) {
        const ec_component &comp = frame->comp[s->component_index[ci]];
        for (int y = 0; y < comp.v_samp; y++)
            for (int x = 0; x < comp.h_samp; x++) {
                g.scan_component[g.blocks] = ci;
                g.row_in_mcu[g.blocks] = y;
                g.column_in_mcu[g.blocks] = x;
                g.blocks++;
            }
    }
    return g;
}

int walk_scan(coder &c)
{
    const ec_frame *frame = c.frame;
    const ec_scan *s = c.scan;
    scan_kind kind = kind_of(frame, s);
    mcu_geometry g = geometry_of(frame, s);
    const int16_t *rows[EC_MAX_COMPS_IN_SCAN][4];
    unsigned int interval = s->restart_interval;
    unsigned int until_restart = interval;
    int restart_number = 0;
    for (unsigned int mcu_row = 0; mcu_row < g.rows && !c.failed; mcu_row++) {
        for (int ci = 0; ci < s->comps_in_scan; ci++) {
            int index = s->component_index[ci];
            int v = g.interleaved ? frame->comp[index].v_samp : 1;
            for (int y = 0; y < v; y++) {
                rows[ci][y] = s->row(s->row_context, index, mcu_row * v + y);
                if (!rows[ci][y])
                    return coder_fail(c, "the coefficients of component %d, block row %u, are not at hand",
                                index, mcu_row * v + y);
            }
        }
        for (unsigned int x = 0; x < g.across && !c.failed; x++) {
            if (interval && until_restart == 0) {
                end_segment(c, kind);
                if (!c.census)
                    put_restart_marker(c, 0xD0 + restart_number);
                restart_number = (restart_number + 1) & 7;
                until_restart = interval;
            }
            for (int b = 0; b < g.blocks && !c.failed; b++) {
                int ci = g.scan_component[b];
                int h = g.interleaved ? frame->comp[s->component_index[ci]].h_samp : 1;
                const int16_t *block = rows[ci][g.row_in_mcu[b]] + 64 * ((size_t)x * h + g.column_in_mcu[b]);
                kind.code_block(c, ci, block);
            }
            until_restart--;
        }
    }
    if (c.failed)
        return -1;
    end_segment(c, kind);
    if (interval && s->rst_after_last && !c.census)
        put_restart_marker(c, 0xD0 + restart_number);
    return c.failed ? -1 : 0;
}

int run_scan(const ec_frame *frame, const ec_scan *scan, byte_buffer *out, ec_census *census,
             ec_error *error)
{
    if (error)
        error->message[0] = 0;
    if (!frame || !scan || !error || (!out && !census) || !scan->row)
        return set_error(error, "the entropy coder was called without a frame, scan or output");
    const char *fault = scan_fault(frame, scan);
    if (!fault && frame->arithmetic)
        fault = arith_fault(frame, scan);
    if (fault)
        return set_error(error, fault);
    coder *c = static_cast<coder *>(calloc(1, sizeof(coder)));
    if (!c)
        return set_error(error, "no memory for the entropy coder");
    c->frame = frame;
    c->scan = scan;
    c->out = out;
    c->census = census;
    c->error = error;
    arith_reset(c->arith);
    int result = 0;
    if (!frame->arithmetic && !census)
        result = prepare_huffman(*c);
    if (result == 0)
        result = walk_scan(*c);
    byte_buffer_free(&c->arith.segment);
    free(c);
    return result;
}

}  // namespace

extern "C" {

int ec_frame_init(ec_frame *frame)
{
    if (frame->image_width < 1 || frame->image_width > 65535 || frame->image_height < 1 ||
        frame->image_height > 65535 || frame->component_count < 1 ||
        frame->component_count > EC_MAX_COMPONENTS)
        return -1;
    frame->max_h_samp = frame->max_v_samp = 1;
    for (int i = 0; i < frame->component_count; i++) {
        const ec_component &comp = frame->comp[i];
        if (comp.h_samp < 1 || comp.h_samp > 4 || comp.v_samp < 1 || comp.v_samp > 4)
            return -1;
        if (comp.h_samp > frame->max_h_samp)
            frame->max_h_samp = comp.h_samp;
        if (comp.v_samp > frame->max_v_samp)
            frame->max_v_samp = comp.v_samp;
    }
    unsigned int mcu_width = 8u * frame->max_h_samp, mcu_height = 8u * frame->max_v_samp;
    frame->mcus_across = (frame->image_width + mcu_width - 1) / mcu_width;
    frame->mcu_rows = (frame->image_height + mcu_height - 1) / mcu_height;
    for (int i = 0; i < frame->component_count; i++) {
        ec_component &comp = frame->comp[i];
        unsigned long across = (unsigned long)frame->image_width * comp.h_samp;
        unsigned long down = (unsigned long)frame->image_height * comp.v_samp;
        comp.width_in_blocks = (unsigned int)((across + mcu_width - 1) / mcu_width);
        comp.height_in_blocks = (unsigned int)((down + mcu_height - 1) / mcu_height);
    }
    return 0;
}


int ec_code_scan(const ec_frame *frame, const ec_scan *scan, byte_buffer *out, ec_error *error)
{
    if (!out)
        return set_error(error, "the entropy coder was called without an output");
    return run_scan(frame, scan, out, NULL, error);
}

int ec_count_symbols(const ec_frame *frame, const ec_scan *scan, ec_census *census,
                     ec_error *error)
{
    if (frame && frame->arithmetic)
        return set_error(error, "an arithmetic-coded scan has no Huffman symbols to count");
    if (!census)
        return set_error(error, "the entropy coder was called without a census");
    return run_scan(frame, scan, NULL, census, error);
}

// T.81 K.2: Huffman's procedure over the counts with one extra symbol (256)
// of count 1, so that no real symbol gets the code of all 1 bits; code
// lengths above 16 are folded back as Figure K.3 does.  As the codec does,
// of equal counts the larger symbol is taken first, and counts above 10^9
// are never taken.
int ec_optimal_table(const long counts[257], ec_huff_table *table)
{
    const long kLargestCount = 1000000000L;
    const int kMaxLength = 32;
    long freq[257];
    int codesize[257], others[257];
    int bits[kMaxLength + 1];
    memcpy(freq, counts, sizeof freq);
    freq[256] = 1;
    memset(codesize, 0, sizeof codesize);
    memset(bits, 0, sizeof bits);
    for (int i = 0; i < 257; i++)
        others[i] = -1;
    for (;;) {
        int v1 = -1, v2 = -1;
        for (int i = 0; i <= 256; i++)
            if (freq[i] && freq[i] <= (v1 < 0 ? kLargestCount : freq[v1]))
                v1 = i;
        for (int i = 0; i <= 256; i++)
            if (freq[i] && i != v1 && freq[i] <= (v2 < 0 ? kLargestCount : freq[v2]))
                v2 = i;
        if (v2 < 0)
            break;
        freq[v1] += freq[v2];
        freq[v2] = 0;
        codesize[v1]++;
        while (others[v1] >= 0) {
            v1 = others[v1];
            codesize[v1]++;
        }
        others[v1] = v2;
        codesize[v2]++;
        while (others[v2] >= 0) {
            v2 = others[v2];
            codesize[v2]++;
        }
    }
    for (int i = 0; i <= 256; i++) {
        if (codesize[i] > kMaxLength)
            return -1;
        if (codesize[i])
            bits[codesize[i]]++;
    }
    for (int i = kMaxLength; i > 16; i--) {
        while (bits[i] > 0) {
            int j = i - 2;
            while (bits[j] == 0)
                j--;
            bits[i] -= 2;
            bits[i - 1]++;
            bits[j + 1] += 2;
            bits[j]--;
        }
    }
    // The extra symbol's code goes; counts of nothing leave no code at all.
    int longest = 16;
    while (longest > 0 && bits[longest] == 0)
        longest--;
    if (longest > 0)
        bits[longest]--;
    memset(table, 0, sizeof *table);
    for (int i = 1; i <= 16; i++)
        table->bits[i] = static_cast<uint8_t>(bits[i]);
    int p = 0;
    for (int length = 1; length <= kMaxLength; length++)
        for (int symbol = 0; symbol < 256; symbol++)
            if (codesize[symbol] == length)
                table->huffval[p++] = static_cast<uint8_t>(symbol);
    return 0;
}

uint64_t ec_zigzag_mask(uint64_t natural) { return zigzag_of_natural(natural); }

}  // extern "C"
