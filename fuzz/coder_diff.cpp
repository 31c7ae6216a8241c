/* coder_diff: the project's entropy coder against the codec's, scan by scan.
 *
 * For each JPEG file given:
 *   source   every scan of the file, coded by the project's coder from the
 *            blocks the codec decodes (padding blocks included), must give
 *            the file's own entropy-coded data byte for byte (the files come
 *            from the codec's tools and from Pillow, which pad with 1 bits
 *            and end no scan with an RST);
 *   rewrite  the codec rewrites the coefficients with the file's scan
 *            script, restart interval and coding (Huffman with optimal
 *            tables, or arithmetic); the coder must give each scan of that
 *            output from the same blocks, the padding blocks as the codec
 *            writes them, and the symbol census of each Huffman scan must
 *            give the codec's optimal tables.
 * Prints one line per mismatch and a summary by kind of scan; exits 1 on
 * any mismatch or a file it cannot read.
 */
#include <setjmp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "core/entropy_coder.h"

namespace {

// Zigzag position to natural index (T.81 Figure A.6), for the made-up blocks.
struct zigzag_positions {
    int natural[64];
    zigzag_positions()
    {
        int k = 0;
        for (int d = 0; d < 15; d++)
            for (int i = 0; i <= d; i++) {
                int row = d % 2 ? i : d - i, col = d - row;
                if (row < 8 && col < 8)
                    natural[k++] = row * 8 + col;
            }
    }
};
const zigzag_positions kPositions;

// ---- The codec, behind its error trap (plain records only) ----

struct trap {
    struct jpeg_error_mgr pub;
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void trap_exit(j_common_ptr cinfo)
{
    trap *t = reinterpret_cast<trap *>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, t->message);
    longjmp(t->jump, 1);
}

void trap_quiet(j_common_ptr, int) {}

// Each component's blocks as the codec's arrays hold them: rows of
// `across` blocks, `down` rows (the grid rounded up to whole MCUs in a
// frame of several components), 64 coefficients each in natural order.
struct blocks {
    int16_t *data[MAX_COMPONENTS];
    unsigned int across[MAX_COMPONENTS], down[MAX_COMPONENTS];
    unsigned int grid_across[MAX_COMPONENTS], grid_down[MAX_COMPONENTS];
    int h[MAX_COMPONENTS], v[MAX_COMPONENTS];
    int components;
};

void blocks_free(blocks *b)
{
    for (int i = 0; i < MAX_COMPONENTS; i++) {
        free(b->data[i]);
        b->data[i] = NULL;
    }
}

// Decodes the file's coefficients into b and, when rewritten is not null,
// has the codec write them again with the file's parameters (scans
// script, restart interval, arithmetic or optimised Huffman coding) into
// *rewritten (malloc'ed).  0, or -1 with the codec's message in why.
int decode_and_rewrite(const unsigned char *file, size_t size, const jpeg_scan_info *scans,
                       int scan_count, blocks *b, unsigned char **rewritten,
                       unsigned long *rewritten_size, long *warnings, char *why)
{
    struct jpeg_decompress_struct d;
    struct jpeg_compress_struct c;
    trap dt, ct;
    volatile int have_c = 0;
    memset(b, 0, sizeof *b);
    d.err = jpeg_std_error(&dt.pub);
    dt.pub.error_exit = trap_exit;
    dt.pub.emit_message = trap_quiet;
    c.err = jpeg_std_error(&ct.pub);
    ct.pub.error_exit = trap_exit;
    ct.pub.emit_message = trap_quiet;
    if (setjmp(dt.jump)) {
        snprintf(why, JMSG_LENGTH_MAX, "%s", dt.message);
        goto failed;
    }
    if (setjmp(ct.jump)) {
        snprintf(why, JMSG_LENGTH_MAX, "%s", ct.message);
        goto failed;
    }
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, file, size);
    jpeg_read_header(&d, TRUE);
    {
        jvirt_barray_ptr *arrays = jpeg_read_coefficients(&d);
        b->components = d.num_components;
        for (int ci = 0; ci < d.num_components; ci++) {
            jpeg_component_info *comp = &d.comp_info[ci];
            int several = d.num_components > 1;
            b->h[ci] = comp->h_samp_factor;
            b->v[ci] = comp->v_samp_factor;
            b->grid_across[ci] = comp->width_in_blocks;
            b->grid_down[ci] = comp->height_in_blocks;
            b->across[ci] = several ? (comp->width_in_blocks + comp->h_samp_factor - 1) /
                                          comp->h_samp_factor * comp->h_samp_factor
                                    : comp->width_in_blocks;
            b->down[ci] = several ? (comp->height_in_blocks + comp->v_samp_factor - 1) /
                                        comp->v_samp_factor * comp->v_samp_factor
                                  : comp->height_in_blocks;
            b->data[ci] = static_cast<int16_t *>(malloc((size_t)b->across[ci] * b->down[ci] * 64 * 2));
            if (!b->data[ci]) {
                snprintf(why, JMSG_LENGTH_MAX, "no memory");
                goto failed;
            }
            for (unsigned int row = 0; row < b->down[ci]; row++) {
                JBLOCKARRAY rows = (*d.mem->access_virt_barray)((j_common_ptr)&d, arrays[ci], row, 1, FALSE);
                memcpy(b->data[ci] + (size_t)row * b->across[ci] * 64, rows[0], (size_t)b->across[ci] * 128);
            }
        }
        if (rewritten) {
            jpeg_create_compress(&c);
            have_c = 1;
            jpeg_mem_dest(&c, rewritten, rewritten_size);
            jpeg_copy_critical_parameters(&d, &c);
            c.arith_code = d.arith_code;
            c.optimize_coding = !d.arith_code;
            c.restart_interval = d.restart_interval;
            if (scan_count > 1 || d.progressive_mode) {
                c.scan_info = scans;
                c.num_scans = scan_count;
            }
            jpeg_write_coefficients(&c, arrays);
            jpeg_finish_compress(&c);
            jpeg_destroy_compress(&c);
            have_c = 0;
        }
    }
    *warnings = dt.pub.num_warnings;
    jpeg_destroy_decompress(&d);
    return 0;
failed:
    // The memory destination may have replaced the buffer it gave out when
    // it grew: the pointer left is not to be freed.
    if (rewritten)
        *rewritten = NULL;
    if (have_c)
        jpeg_destroy_compress(&c);
    jpeg_destroy_decompress(&d);
    blocks_free(b);
    return -1;
}

// Writes made-up coefficients b with the codec: a frame of b's components
// and sampling, the given size, coding and scan script (null: the codec's
// default), into *out (malloc'ed).  0, or -1 with the codec's message.
struct synthetic_coding {
    unsigned int width, height;
    int arithmetic, optimize, progressive;
    unsigned int restart_interval;
    const jpeg_scan_info *scans;
    int scan_count;
};

int codec_write(const synthetic_coding *how, const blocks *b, unsigned char **out,
                unsigned long *out_size, char *why)
{
    struct jpeg_compress_struct c;
    trap ct;
    c.err = jpeg_std_error(&ct.pub);
    ct.pub.error_exit = trap_exit;
    ct.pub.emit_message = trap_quiet;
    if (setjmp(ct.jump)) {
        snprintf(why, JMSG_LENGTH_MAX, "%s", ct.message);
        jpeg_destroy_compress(&c);
        *out = NULL;  // possibly a buffer the destination has replaced
        return -1;
    }
    jpeg_create_compress(&c);
    jpeg_mem_dest(&c, out, out_size);
    c.image_width = how->width;
    c.image_height = how->height;
    // A transcoding compressor takes the frame's size as given, unscaled.
    c.jpeg_width = how->width;
    c.jpeg_height = how->height;
    c.input_components = b->components;
    c.in_color_space = b->components == 1 ? JCS_GRAYSCALE : b->components == 3 ? JCS_YCbCr : JCS_CMYK;
    jpeg_set_defaults(&c);
    jpeg_set_colorspace(&c, c.in_color_space);
    for (int ci = 0; ci < b->components; ci++) {
        c.comp_info[ci].h_samp_factor = b->h[ci];
        c.comp_info[ci].v_samp_factor = b->v[ci];
    }
    c.arith_code = how->arithmetic;
    c.optimize_coding = how->optimize;
    c.restart_interval = how->restart_interval;
    if (how->progressive && !how->scans)
        jpeg_simple_progression(&c);
    if (how->scans) {
        c.scan_info = how->scans;
        c.num_scans = how->scan_count;
    }
    {
        jvirt_barray_ptr arrays[MAX_COMPONENTS];
        for (int ci = 0; ci < b->components; ci++)
            arrays[ci] = (*c.mem->request_virt_barray)((j_common_ptr)&c, JPOOL_IMAGE, TRUE,
                                                        b->across[ci], b->down[ci], b->v[ci]);
        jpeg_write_coefficients(&c, arrays);
        for (int ci = 0; ci < b->components; ci++)
            for (unsigned int row = 0; row < b->down[ci]; row++) {
                JBLOCKARRAY rows = (*c.mem->access_virt_barray)((j_common_ptr)&c, arrays[ci], row, 1, TRUE);
                memcpy(rows[0], b->data[ci] + (size_t)row * b->across[ci] * 64, (size_t)b->across[ci] * 128);
            }
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    return 0;
}

// The padding blocks of an interleaved scan as the codec's write path
// codes them: zero AC and the DC of the block before in the MCU.
void to_codec_padding(blocks *b)
{
    if (b->components < 2)
        return;
    for (int ci = 0; ci < b->components; ci++) {
        for (unsigned int my = 0; my < b->down[ci] / b->v[ci]; my++)
            for (unsigned int mx = 0; mx < b->across[ci] / b->h[ci]; mx++) {
                int16_t *previous = NULL;
                for (int y = 0; y < b->v[ci]; y++)
                    for (int x = 0; x < b->h[ci]; x++) {
                        unsigned int row = my * b->v[ci] + y, col = mx * b->h[ci] + x;
                        int16_t *block = b->data[ci] + ((size_t)row * b->across[ci] + col) * 64;
                        if (row >= b->grid_down[ci] || col >= b->grid_across[ci]) {
                            int16_t dc = previous[0];
                            memset(block, 0, 128);
                            block[0] = dc;
                        }
                        previous = block;
                    }
            }
    }
}

// ---- The file's own segments ----

struct parsed_scan {
    ec_scan scan;
    ec_huff_table dc[EC_TABLES], ac[EC_TABLES];
    int dc_defined[EC_TABLES], ac_defined[EC_TABLES];
    std::vector<unsigned char> data;  // the entropy-coded data with its RSTn
    size_t data_offset;               // in the file
};

struct parsed_file {
    ec_frame frame;
    std::vector<parsed_scan> scans;
};

unsigned int be16(const unsigned char *p)
{
    return (p[0] << 8) | p[1];
}

// The frame, and each scan with the tables, conditioning and restart
// interval in force at it.  Empty string, or what is wrong.
std::string parse(const std::vector<unsigned char> &f, parsed_file *out)
{
    size_t n = f.size(), p = 2;
    if (n < 4 || f[0] != 0xFF || f[1] != 0xD8)
        return "not a JPEG file";
    memset(&out->frame, 0, sizeof out->frame);
    int ids[EC_MAX_COMPONENTS];
    parsed_scan state;
    memset(&state.scan, 0, sizeof state.scan);
    memset(state.dc_defined, 0, sizeof state.dc_defined);
    memset(state.ac_defined, 0, sizeof state.ac_defined);
    for (int i = 0; i < EC_ARITH_TABLES; i++) {
        state.scan.arith_dc_L[i] = 0;
        state.scan.arith_dc_U[i] = 1;
        state.scan.arith_ac_K[i] = 5;
    }
    state.scan.pad_bit = 1;
    while (p + 2 <= n) {
        if (f[p] != 0xFF)
            return "no marker where one should be";
        while (p < n && f[p] == 0xFF)
            p++;
        int code = p < n ? f[p++] : 0;
        if (code == 0xD9)
            return out->scans.empty() ? "no scan" : "";
        if (p + 2 > n)
            break;
        unsigned int length = be16(&f[p]);
        if (p + length > n || length < 2)
            return "a segment runs past the end";
        const unsigned char *s = &f[p + 2];
        unsigned int body = length - 2;
        if (code == 0xC0 || code == 0xC1 || code == 0xC2 || code == 0xC9 || code == 0xCA) {
            ec_frame &fr = out->frame;
            fr.image_height = be16(s + 1);
            fr.image_width = be16(s + 3);
            fr.component_count = s[5];
            if (fr.component_count > EC_MAX_COMPONENTS)
                return "too many components";
            for (int i = 0; i < fr.component_count; i++) {
                ids[i] = s[6 + 3 * i];
                fr.comp[i].h_samp = s[7 + 3 * i] >> 4;
                fr.comp[i].v_samp = s[7 + 3 * i] & 15;
            }
            fr.progressive = code == 0xC2 || code == 0xCA;
            fr.arithmetic = code >= 0xC9;
            if (ec_frame_init(&fr) < 0)
                return "a frame the coder refuses";
        } else if (code == 0xC4) {
            for (unsigned int q = 0; q < body;) {
                int tc = s[q] >> 4, th = s[q] & 15;
                if (th >= EC_TABLES)
                    return "a DHT slot above 3";
                ec_huff_table &t = tc ? state.ac[th] : state.dc[th];
                memset(&t, 0, sizeof t);
                int count = 0;
                for (int k = 1; k <= 16; k++)
                    count += t.bits[k] = s[q + k];
                memcpy(t.huffval, s + q + 17, count);
                (tc ? state.ac_defined : state.dc_defined)[th] = 1;
                q += 17 + count;
            }
        } else if (code == 0xCC) {
            for (unsigned int q = 0; q + 2 <= body; q += 2) {
                int tc = s[q] >> 4, tb = s[q] & 15;
                if (tc == 0) {
                    state.scan.arith_dc_L[tb] = s[q + 1] & 15;
                    state.scan.arith_dc_U[tb] = s[q + 1] >> 4;
                } else {
                    state.scan.arith_ac_K[tb] = s[q + 1];
                }
            }
        } else if (code == 0xDD) {
            state.scan.restart_interval = be16(s);
        } else if (code == 0xDA) {
            parsed_scan scan = state;
            ec_scan &sc = scan.scan;
            sc.comps_in_scan = s[0];
            for (int i = 0; i < sc.comps_in_scan && i < EC_MAX_COMPS_IN_SCAN; i++) {
                sc.component_index[i] = -1;
                for (int j = 0; j < out->frame.component_count; j++)
                    if (ids[j] == s[1 + 2 * i])
                        sc.component_index[i] = j;
                sc.dc_tbl_no[i] = s[2 + 2 * i] >> 4;
                sc.ac_tbl_no[i] = s[2 + 2 * i] & 15;
            }
            const unsigned char *tail = s + 1 + 2 * sc.comps_in_scan;
            sc.Ss = tail[0];
            sc.Se = tail[1];
            sc.Ah = tail[2] >> 4;
            sc.Al = tail[2] & 15;
            size_t q = p + length;
            while (q + 1 < n && !(f[q] == 0xFF && f[q + 1] != 0 && (f[q + 1] < 0xD0 || f[q + 1] > 0xD7)))
                q++;
            scan.data.assign(f.begin() + p + length, f.begin() + q);
            scan.data_offset = p + length;
            out->scans.push_back(scan);
            p = q;
            continue;
        }
        p += length;
    }
    return "the file ends before its end-of-image marker";
}

// ---- Coding with the project's coder ----

struct row_source {
    const blocks *b;
};

const int16_t *block_row(void *context, int component, unsigned int row)
{
    const blocks *b = static_cast<row_source *>(context)->b;
    if (component < 0 || component >= b->components || row >= b->down[component])
        return NULL;
    return b->data[component] + (size_t)row * b->across[component] * 64;
}

const char *kind_name(const ec_frame &frame, const ec_scan &s)
{
    if (!frame.progressive)
        return frame.arithmetic ? "sequential arithmetic" : "sequential Huffman";
    if (s.Ss == 0)
        return s.Ah == 0 ? (frame.arithmetic ? "arithmetic DC first" : "Huffman DC first")
                         : (frame.arithmetic ? "arithmetic DC refine" : "Huffman DC refine");
    return s.Ah == 0 ? (frame.arithmetic ? "arithmetic AC first" : "Huffman AC first")
                     : (frame.arithmetic ? "arithmetic AC refine" : "Huffman AC refine");
}

struct tally {
    std::map<std::string, long> identical, different;
    long own_sound, own_unsound;  // files recoded with 0 pad bits and a last RST
    long census_checked, census_different, files, unreadable;
};

void bind_tables(parsed_scan &ps, row_source *rows)
{
    for (int t = 0; t < EC_TABLES; t++) {
        ps.scan.dc_table[t] = ps.dc_defined[t] ? &ps.dc[t] : NULL;
        ps.scan.ac_table[t] = ps.ac_defined[t] ? &ps.ac[t] : NULL;
    }
    ps.scan.row = block_row;
    ps.scan.row_context = rows;
}

// Codes every scan of the parsed file from b and compares.
void compare_scans(const char *name, const char *test, parsed_file &pf, const blocks *b,
                   int check_census, tally *t)
{
    row_source rows = {b};
    for (size_t i = 0; i < pf.scans.size(); i++) {
        parsed_scan &ps = pf.scans[i];
        bind_tables(ps, &rows);
        std::string kind = kind_name(pf.frame, ps.scan);
        byte_buffer out = {NULL, 0, 0, 0};
        ec_error error;
        int result = ec_code_scan(&pf.frame, &ps.scan, &out, &error);
        if (result == 0 && out.size == ps.data.size() && (out.size == 0 || memcmp(out.data, ps.data.data(), out.size) == 0)) {
            t->identical[kind]++;
        } else {
            t->different[kind]++;
            size_t at = 0;
            while (result == 0 && at < out.size && at < ps.data.size() && out.data[at] == ps.data[at])
                at++;
            printf("DIFFERENT %s %s scan %zu (%s, Ss %d Se %d Ah %d Al %d, restart %u): %s\n", name,
                   test, i, kind.c_str(), ps.scan.Ss, ps.scan.Se, ps.scan.Ah, ps.scan.Al,
                   ps.scan.restart_interval,
                   result ? error.message
                          : (std::string("first difference at byte ") + std::to_string(at) + " of " +
                             std::to_string(ps.data.size()) + " (coder gave " +
                             std::to_string(out.size) + ")").c_str());
        }
        byte_buffer_free(&out);
        if (!check_census || pf.frame.arithmetic)
            continue;
        // The codec's optimal tables are made for each scan from its counts.
        ec_census *census = static_cast<ec_census *>(calloc(1, sizeof(ec_census)));
        if (!census || ec_count_symbols(&pf.frame, &ps.scan, census, &error) < 0) {
            printf("DIFFERENT %s %s scan %zu: census failed: %s\n", name, test, i,
                   census ? error.message : "no memory");
            t->census_different++;
            free(census);
            continue;
        }
        const ec_scan &s = ps.scan;
        for (int ci = 0; ci < s.comps_in_scan; ci++) {
            for (int is_dc = 0; is_dc < 2; is_dc++) {
                int used = !pf.frame.progressive ||
                           (is_dc ? s.Ss == 0 && s.Ah == 0 : s.Ss > 0);
                if (!used)
                    continue;
                int slot = is_dc ? s.dc_tbl_no[ci] : s.ac_tbl_no[ci];
                ec_huff_table optimal;
                const ec_huff_table *coded = is_dc ? s.dc_table[slot] : s.ac_table[slot];
                t->census_checked++;
                if (ec_optimal_table(is_dc ? census->dc[slot] : census->ac[slot], &optimal) < 0 || !coded ||
                    memcmp(optimal.bits + 1, coded->bits + 1, 16) != 0 ||
                    memcmp(optimal.huffval, coded->huffval, 256) != 0) {
                    t->census_different++;
                    printf("DIFFERENT %s %s scan %zu: the optimal %s table %d is not the codec's\n",
                           name, test, i, is_dc ? "DC" : "AC", slot);
                }
            }
        }
        free(census);
    }
}

bool same_blocks(const blocks *a, const blocks *b)
{
    if (a->components != b->components)
        return false;
    for (int ci = 0; ci < a->components; ci++)
        if (a->across[ci] != b->across[ci] || a->down[ci] != b->down[ci] ||
            memcmp(a->data[ci], b->data[ci], (size_t)a->across[ci] * a->down[ci] * 128) != 0)
            return false;
    return true;
}

// What the codec's write path cannot make: each scan coded with 0 pad
// bits and an RST after its last MCU, spliced into the file in place of
// the scan's data.  The codec must decode it without a warning to the
// same blocks, padding blocks included.
void check_own_features(const char *name, const std::vector<unsigned char> &file,
                        parsed_file &pf, const blocks *b, tally *t)
{
    std::vector<unsigned char> spliced;
    size_t from = 0;
    row_source rows = {b};
    for (size_t i = 0; i < pf.scans.size(); i++) {
        parsed_scan ps = pf.scans[i];
        bind_tables(ps, &rows);
        ps.scan.pad_bit = 0;
        ps.scan.rst_after_last = ps.scan.restart_interval > 0;
        byte_buffer out = {NULL, 0, 0, 0};
        ec_error error;
        if (ec_code_scan(&pf.frame, &ps.scan, &out, &error) < 0) {
            printf("DIFFERENT %s own features scan %zu: %s\n", name, i, error.message);
            t->own_unsound++;
            byte_buffer_free(&out);
            return;
        }
        spliced.insert(spliced.end(), file.begin() + from, file.begin() + ps.data_offset);
        spliced.insert(spliced.end(), out.data, out.data + out.size);
        from = ps.data_offset + ps.data.size();
        byte_buffer_free(&out);
    }
    spliced.insert(spliced.end(), file.begin() + from, file.end());
    blocks again;
    long warnings = 0;
    char why[JMSG_LENGTH_MAX];
    if (decode_and_rewrite(&spliced[0], spliced.size(), NULL, 0, &again, NULL, NULL, &warnings, why) < 0) {
        printf("DIFFERENT %s own features: the codec cannot read it: %s\n", name, why);
        t->own_unsound++;
        return;
    }
    if (warnings || !same_blocks(b, &again)) {
        printf("DIFFERENT %s own features: %s\n", name,
               warnings ? "the codec warns" : "the codec decodes other blocks");
        t->own_unsound++;
    } else {
        t->own_sound++;
    }
    blocks_free(&again);
}

bool read_file(const char *path, std::vector<unsigned char> *data)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        return false;
    unsigned char chunk[65536];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, f)) > 0)
        data->insert(data->end(), chunk, chunk + got);
    fclose(f);
    return true;
}

// The codec's scan script of the parsed scans.
std::vector<jpeg_scan_info> script_of(const parsed_file &pf)
{
    std::vector<jpeg_scan_info> script;
    for (size_t i = 0; i < pf.scans.size(); i++) {
        const ec_scan &s = pf.scans[i].scan;
        jpeg_scan_info info;
        memset(&info, 0, sizeof info);
        info.comps_in_scan = s.comps_in_scan;
        for (int c = 0; c < s.comps_in_scan; c++)
            info.component_index[c] = s.component_index[c];
        info.Ss = s.Ss;
        info.Se = s.Se;
        info.Ah = s.Ah;
        info.Al = s.Al;
        script.push_back(info);
    }
    return script;
}

void check_file(const char *path, tally *t)
{
    std::vector<unsigned char> file;
    parsed_file source;
    std::string fault = read_file(path, &file) ? parse(file, &source) : "cannot read it";
    if (!fault.empty()) {
        printf("UNREADABLE %s: %s\n", path, fault.c_str());
        t->unreadable++;
        return;
    }
    std::vector<jpeg_scan_info> script = script_of(source);
    blocks b;
    unsigned char *rewritten = NULL;
    unsigned long rewritten_size = 0;
    char why[JMSG_LENGTH_MAX];
    long warnings = 0;
    if (decode_and_rewrite(&file[0], file.size(), &script[0], (int)script.size(), &b, &rewritten,
                           &rewritten_size, &warnings, why) < 0) {
        printf("UNREADABLE %s: %s\n", path, why);
        t->unreadable++;
        free(rewritten);
        return;
    }
    t->files++;
    for (int ci = 0; ci < b.components; ci++)
        if (source.frame.comp[ci].width_in_blocks != b.grid_across[ci] ||
            source.frame.comp[ci].height_in_blocks != b.grid_down[ci]) {
            printf("DIFFERENT %s: the block grid of component %d is not the codec's\n", path, ci);
            t->different["frame"]++;
        }
    compare_scans(path, "source", source, &b, 0, t);
    check_own_features(path, file, source, &b, t);
    std::vector<unsigned char> again(rewritten, rewritten + rewritten_size);
    free(rewritten);
    parsed_file output;
    fault = parse(again, &output);
    if (!fault.empty()) {
        printf("UNREADABLE %s rewritten: %s\n", path, fault.c_str());
        t->unreadable++;
    } else {
        to_codec_padding(&b);
        compare_scans(path, "rewrite", output, &b, 1, t);
    }
    blocks_free(&b);
}

// ---- Made-up coefficients, for what pixels rarely give ----

struct random_source {
    uint64_t state;
    unsigned int next()
    {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return (unsigned int)(state >> 33);
    }
    int below(int n) { return (int)(next() % (unsigned int)n); }
    int between(int lo, int hi) { return lo + below(hi - lo + 1); }
};

// Blocks of one of several kinds: all zero (EOB runs to their limit), a
// few values after long zero runs (ZRL before a value and folded into an
// EOB), only even values (refinement blocks of correction bits alone, which
// the EOB run collects up to the codec's limit), the largest values 8-bit
// JPEG codes, dense small values, a value only at the last coefficient.
void fill_block(random_source &r, int pattern, int16_t *block, int16_t dc)
{
    memset(block, 0, 128);
    block[0] = dc;
    const zigzag_positions &zz = kPositions;
    switch (pattern) {
    case 0:
        break;
    case 1:
        for (int k = r.between(1, 40); k < 64; k += r.between(14, 34))
            block[zz.natural[k]] = (int16_t)(r.below(2) ? r.between(1, 3) : -r.between(1, 3));
        break;
    case 2:
        for (int k = 1; k < 64; k++)
            if (r.below(3))
                block[zz.natural[k]] = (int16_t)(2 * r.between(-6, 6));
        break;
    case 3:
        for (int k = 1; k < 64; k++)
            if (r.below(4) == 0)
                block[zz.natural[k]] = (int16_t)(r.below(2) ? 1023 - r.below(4) : -1023 + r.below(4));
        break;
    case 4:
        for (int k = 1; k < 64; k++)
            block[zz.natural[k]] = (int16_t)r.between(-9, 9);
        break;
    default:
        block[zz.natural[63]] = (int16_t)(r.below(2) ? 1 : -5);
        break;
    }
}

// Component ci's AC coefficients in random bands, each a first scan with a
// point transform and its refinements down to bit 0.
void add_ac_bands(random_source &r, int ci, std::vector<std::vector<jpeg_scan_info> > *queues)
{
    for (int lo = 1; lo <= 63;) {
        int hi = r.below(3) ? 63 : r.between(lo, 63);
        int al = r.below(4);
        std::vector<jpeg_scan_info> band;
        for (int a = al; a >= 0; a--) {
            jpeg_scan_info scan;
            memset(&scan, 0, sizeof scan);
            scan.comps_in_scan = 1;
            scan.component_index[0] = ci;
            scan.Ss = lo;
            scan.Se = hi;
            scan.Ah = a == al ? 0 : a + 1;
            scan.Al = a;
            band.push_back(scan);
        }
        queues->push_back(band);
        lo = hi + 1;
    }
}

// A progressive script the codec accepts: the first DC scans (one
// interleaved scan when the MCU allows it), then their refinements and
// each component's AC bands, in a random order that keeps each band's
// scans in sequence.
std::vector<jpeg_scan_info> random_script(random_source &r, const blocks *b)
{
    std::vector<jpeg_scan_info> script;
    std::vector<std::vector<jpeg_scan_info> > queues;
    int mcu_blocks = 0;
    for (int ci = 0; ci < b->components; ci++)
        mcu_blocks += b->h[ci] * b->v[ci];
    int interleave = b->components > 1 && mcu_blocks <= 10 && r.below(3);
    int dc_al = r.below(3);
    for (int ci = 0; ci < (interleave ? 1 : b->components); ci++) {
        std::vector<jpeg_scan_info> dc;
        for (int al = dc_al; al >= 0; al--) {
            jpeg_scan_info scan;
            memset(&scan, 0, sizeof scan);
            scan.comps_in_scan = interleave ? b->components : 1;
            for (int c = 0; c < scan.comps_in_scan; c++)
                scan.component_index[c] = interleave ? c : ci;
            scan.Ah = al == dc_al ? 0 : al + 1;
            scan.Al = al;
            dc.push_back(scan);
        }
        script.push_back(dc[0]);
        dc.erase(dc.begin());
        if (!dc.empty())
            queues.push_back(dc);
    }
    for (int ci = 0; ci < b->components; ci++)
        add_ac_bands(r, ci, &queues);
    while (!queues.empty()) {
        int q = r.below((int)queues.size());
        script.push_back(queues[q][0]);
        queues[q].erase(queues[q].begin());
        if (queues[q].empty())
            queues.erase(queues.begin() + q);
    }
    return script;
}

// One made-up frame: the codec writes it, and every scan of its output
// must be what the coder makes of the same blocks.
void check_synthetic(random_source &r, int index, tally *t)
{
    static const int samplings[][8] = {
        {1, 1, 1, 1, 1, 1, 1, 1}, {2, 2, 1, 1, 1, 1, 1, 1}, {2, 1, 1, 1, 1, 1, 1, 1},
        {1, 2, 1, 1, 1, 1, 1, 1}, {4, 1, 1, 1, 1, 1, 1, 1}, {1, 4, 2, 1, 1, 1, 1, 1},
        {3, 2, 1, 1, 1, 1, 1, 1}, {2, 2, 1, 2, 2, 1, 1, 1}, {4, 2, 1, 1, 1, 1, 1, 1},
    };
    blocks b;
    memset(&b, 0, sizeof b);
    int choice = r.below(3);
    b.components = choice == 0 ? 1 : choice == 1 ? 3 : 4;
    const int *sampling = samplings[r.below(9)];
    int mcu_blocks = 0;
    for (int ci = 0; ci < b.components; ci++) {
        b.h[ci] = ci < 3 ? sampling[2 * ci] : 1;
        b.v[ci] = ci < 3 ? sampling[2 * ci + 1] : 1;
        mcu_blocks += b.h[ci] * b.v[ci];
    }
    // An interleaved MCU holds at most 10 blocks.
    if (b.components > 1 && mcu_blocks > 10)
        for (int ci = 0; ci < b.components; ci++)
            b.h[ci] = b.v[ci] = 1;
    synthetic_coding how;
    memset(&how, 0, sizeof how);
    // The first frame is large and empty: EOB runs reach their limit.  The
    // second holds even values only: its last refinement scans have EOB
    // runs of correction bits alone, which reach the limit of the bits that
    // wait with them.
    int empty_frame = index == 0, even_frame = index == 1, fixed = empty_frame || even_frame;
    how.width = empty_frame ? 1456 : even_frame ? 512 : (unsigned int)r.between(1, 200);
    how.height = empty_frame ? 1456 : even_frame ? 512 : (unsigned int)r.between(1, 200);
    if (fixed) {
        b.components = 1;
        b.h[0] = b.v[0] = 1;
    }
    how.arithmetic = !fixed && r.below(3) == 0;
    how.progressive = fixed || r.below(2);
    how.optimize = !how.arithmetic && r.below(2);
    how.restart_interval = fixed || r.below(3) ? 0 : (unsigned int)r.between(1, 9);
    ec_frame frame;
    memset(&frame, 0, sizeof frame);
    frame.image_width = how.width;
    frame.image_height = how.height;
    frame.component_count = b.components;
    for (int ci = 0; ci < b.components; ci++) {
        frame.comp[ci].h_samp = b.h[ci];
        frame.comp[ci].v_samp = b.v[ci];
    }
    ec_frame_init(&frame);
    int patterns = fixed ? 1 : r.between(1, 6);
    int pattern_base = even_frame ? 2 : empty_frame ? 0 : r.below(6);
    for (int ci = 0; ci < b.components; ci++) {
        b.grid_across[ci] = frame.comp[ci].width_in_blocks;
        b.grid_down[ci] = frame.comp[ci].height_in_blocks;
        b.across[ci] = (b.grid_across[ci] + b.h[ci] - 1) / b.h[ci] * b.h[ci];
        b.down[ci] = (b.grid_down[ci] + b.v[ci] - 1) / b.v[ci] * b.v[ci];
        b.data[ci] = static_cast<int16_t *>(malloc((size_t)b.across[ci] * b.down[ci] * 128));
        int16_t dc = 0;
        for (size_t k = 0; k < (size_t)b.across[ci] * b.down[ci]; k++) {
            int pattern = (pattern_base + r.below(patterns)) % 6;
            if (!empty_frame)
                dc = pattern == 3 ? (int16_t)(dc > 0 ? -1023 : 1023) : (int16_t)r.between(-200, 200);
            fill_block(r, pattern, b.data[ci] + k * 64, dc);
        }
    }
    std::vector<jpeg_scan_info> script;
    if (how.progressive && !fixed && r.below(3)) {
        script = random_script(r, &b);
        how.scans = &script[0];
        how.scan_count = (int)script.size();
    }
    unsigned char *written = NULL;
    unsigned long written_size = 0;
    char why[JMSG_LENGTH_MAX];
    char name[64];
    snprintf(name, sizeof name, "synthetic-%d", index);
    if (codec_write(&how, &b, &written, &written_size, why) < 0) {
        printf("UNREADABLE %s: the codec cannot write it: %s\n", name, why);
        t->unreadable++;
    } else {
        std::vector<unsigned char> output(written, written + written_size);
        parsed_file pf;
        std::string fault = parse(output, &pf);
        if (!fault.empty()) {
            printf("UNREADABLE %s: %s\n", name, fault.c_str());
            t->unreadable++;
        } else {
            t->files++;
            to_codec_padding(&b);
            compare_scans(name, "synthetic", pf, &b, how.optimize || (how.progressive && !how.arithmetic), t);
        }
    }
    free(written);
    blocks_free(&b);
}

}  // namespace

int main(int argc, char **argv)
{
    const char *usage =
        "usage: coder_diff [--synthetic COUNT] [--seed SEED] [FILE.jpg...]\n\n"
        "Codes every scan of each file, and of the codec's rewrite of it, with the\n"
        "project's entropy coder and compares the bytes with the codec's; then as\n"
        "many made-up coefficient sets as --synthetic asks, written by the codec.\n";
    tally t;
    t.census_checked = t.census_different = t.files = t.unreadable = 0;
    t.own_sound = t.own_unsound = 0;
    long synthetic = 0;
    random_source r = {1};
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i += 2) {
        if (strcmp(argv[i], "--help") == 0) {
            fputs(usage, stdout);
            return 0;
        }
        int known = strcmp(argv[i], "--synthetic") == 0 || strcmp(argv[i], "--seed") == 0;
        char *end = NULL;
        unsigned long long value = i + 1 < argc ? strtoull(argv[i + 1], &end, 10) : 0;
        if (!known || i + 1 >= argc || !*argv[i + 1] || *end) {
            fputs(usage, stderr);
            return 2;
        }
        if (strcmp(argv[i], "--synthetic") == 0)
            synthetic = (long)value;
        else
            r.state = value;
    }
    if (i == argc && synthetic == 0) {
        fputs(usage, stderr);
        return 2;
    }
    for (; i < argc; i++)
        check_file(argv[i], &t);
    for (long k = 0; k < synthetic; k++)
        check_synthetic(r, (int)k, &t);
    long different = t.census_different + t.unreadable + t.own_unsound;
    printf("coder_diff: %ld files\n", t.files);
    std::map<std::string, long> kinds = t.identical;
    for (std::map<std::string, long>::iterator k = t.different.begin(); k != t.different.end(); ++k)
        kinds[k->first] += 0;
    for (std::map<std::string, long>::iterator k = kinds.begin(); k != kinds.end(); ++k) {
        long bad = t.different.count(k->first) ? t.different[k->first] : 0;
        different += bad;
        printf("  %-24s %6ld scans identical, %ld different\n", k->first.c_str(), t.identical[k->first], bad);
    }
    printf("  optimal tables           %6ld checked, %ld different\n", t.census_checked, t.census_different);
    printf("  0 pad bits, last RST     %6ld files decode as the source, %ld do not\n", t.own_sound,
           t.own_unsound);
    if (t.unreadable)
        printf("  %ld files unreadable\n", t.unreadable);
    return different ? 1 : 0;
}
