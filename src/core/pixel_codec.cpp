/* pixel_codec.cpp: the codec work between coefficients and pixels (see
 * pixel_codec.h). */
#include "pixel_codec.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <jerror.h>

namespace {

/* --- Huffman tables for every symbol ---------------------------------- */

/* Code lengths are counted in units of 2^-16, the share of the code space
 * that a 16-bit code takes. */
const long CODE_SPACE = 1L << 16;

long share_of(int length)
{
    return 1L << (16 - length);
}

/* base extended to code every symbol that wanted() names: each missing
 * symbol gets a 16-bit code; where the base leaves too little room, its
 * longest codes move to 16 bits first.  One code, all ones, stays unused,
 * as the standard asks. */
void extend_table(const JHUFF_TBL *base, const unsigned char *wanted, int wanted_count,
                  JHUFF_TBL *out)
{
    unsigned char symbols[256];
    int lengths[256];
    int count = 0;
    for (int length = 1, k = 0; length <= 16; length++)
        for (int i = 0; i < base->bits[length]; i++, k++) {
            symbols[count] = base->huffval[k];
            lengths[count++] = length;
        }
    bool present[256] = {false};
    for (int i = 0; i < count; i++)
        present[symbols[i]] = true;
    int missing = 0;
    for (int i = 0; i < wanted_count; i++)
        missing += !present[wanted[i]];
    long used = 0;
    for (int i = 0; i < count; i++)
        used += share_of(lengths[i]);
    long room = CODE_SPACE - 1 - used;
    /* The longest codes are the rarest symbols. */
    for (int i = count - 1; i >= 0 && room < missing; i--) {
        if (lengths[i] < 16) {
            room += share_of(lengths[i]) - 1;
            lengths[i] = 16;
        }
    }
    for (int i = 0; i < wanted_count; i++)
        if (!present[wanted[i]]) {
            symbols[count] = wanted[i];
            lengths[count++] = 16;
        }
    memset(out->bits, 0, sizeof out->bits);
    int k = 0;
    for (int length = 1; length <= 16; length++)
        for (int i = 0; i < count; i++)
            if (lengths[i] == length) {
                out->bits[length]++;
                out->huffval[k++] = symbols[i];
            }
    out->sent_table = FALSE;
}

/* DC magnitude categories 0..15; AC end-of-block, sixteen zeros, and every
 * run of 0..15 zeros before a magnitude of 1..15 bits. */
int dc_symbols(unsigned char *out)
{
    for (int i = 0; i < 16; i++)
        out[i] = static_cast<unsigned char>(i);
    return 16;
}

int ac_symbols(unsigned char *out)
{
    int n = 0;
    out[n++] = 0x00;
    out[n++] = 0xF0;
    for (int run = 0; run < 16; run++)
        for (int size = 1; size < 16; size++)
            out[n++] = static_cast<unsigned char>(run << 4 | size);
    return n;
}

} // namespace

void install_full_huffman_tables(j_compress_ptr cinfo)
{
    j_common_ptr common = reinterpret_cast<j_common_ptr>(cinfo);
    /* The standard tables, which jpeg_set_defaults leaves in slots 0
     * (luminance) and 1 (chrominance), are the base. */
    JHUFF_TBL dc_base[2], ac_base[2];
    for (int i = 0; i < 2; i++) {
        if (cinfo->dc_huff_tbl_ptrs[i] == NULL || cinfo->ac_huff_tbl_ptrs[i] == NULL)
            ERREXIT1(cinfo, JERR_NO_HUFF_TABLE, i);
        dc_base[i] = *cinfo->dc_huff_tbl_ptrs[i];
        ac_base[i] = *cinfo->ac_huff_tbl_ptrs[i];
    }
    unsigned char dc[256], ac[256];
    const int dc_count = dc_symbols(dc), ac_count = ac_symbols(ac);
    for (int slot = 0; slot < NUM_HUFF_TBLS; slot++) {
        const int base = slot == 1 ? 1 : 0;
        if (cinfo->dc_huff_tbl_ptrs[slot] == NULL)
            cinfo->dc_huff_tbl_ptrs[slot] = jpeg_alloc_huff_table(common);
        if (cinfo->ac_huff_tbl_ptrs[slot] == NULL)
            cinfo->ac_huff_tbl_ptrs[slot] = jpeg_alloc_huff_table(common);
        extend_table(&dc_base[base], dc, dc_count, cinfo->dc_huff_tbl_ptrs[slot]);
        extend_table(&ac_base[base], ac, ac_count, cinfo->ac_huff_tbl_ptrs[slot]);
    }
    cinfo->optimize_coding = FALSE;
}

namespace {

/* --- coefficients straight from mosaics ------------------------------- */

const char MOSAIC_TAG = 0;

/* One block row from the band of eight mosaic lines at src (cols values
 * apart): the least and largest value copied, and the largest DC
 * magnitude, for the caller's check (loops without an early exit, which
 * the compiler takes several values at a time). */
void copy_band(const int32_t *src, size_t cols, JBLOCKROW blocks, JDIMENSION count,
               int32_t *least, int32_t *most, int32_t *dc)
{
    int32_t low = 0, high = 0, largest_dc = 0;
    for (JDIMENSION bx = 0; bx < count; bx++, src += DCTSIZE) {
        JCOEF *dst = blocks[bx];
        for (int u = 0; u < DCTSIZE; u++)
            for (int v = 0; v < DCTSIZE; v++) {
                const int32_t value = src[u * cols + v];
                low = value < low ? value : low;
                high = value > high ? value : high;
                dst[u * DCTSIZE + v] = static_cast<JCOEF>(value);
            }
        const int32_t magnitude = src[0] < 0 ? -src[0] : src[0];
        largest_dc = magnitude > largest_dc ? magnitude : largest_dc;
    }
    *least = low;
    *most = high;
    *dc = largest_dc;
}

JBLOCKARRAY read_mosaic_rows(j_common_ptr cinfo, jvirt_barray_ptr handle, JDIMENSION start_row,
                             JDIMENSION num_rows, boolean writable)
{
    const void *tag;
    memcpy(&tag, static_cast<const void *>(handle), sizeof tag);
    if (tag != &MOSAIC_TAG || writable)
        ERREXIT(cinfo, JERR_BAD_VIRTUAL_ACCESS);
    mosaic_source *m = reinterpret_cast<mosaic_source *>(handle);
    const jpeg_component_info *comp =
        &reinterpret_cast<j_compress_ptr>(cinfo)->comp_info[m->component];
    const JDIMENSION width = comp->width_in_blocks, height = comp->height_in_blocks;
    if (m->rows < static_cast<size_t>(height) * DCTSIZE ||
        m->cols < static_cast<size_t>(width) * DCTSIZE)
        trap_refuse(cinfo, m->small_detail);
    if (m->buffer == NULL || num_rows > m->buffer_rows) {
        m->buffer = (*cinfo->mem->alloc_barray)(cinfo, JPOOL_IMAGE, width, num_rows);
        m->buffer_rows = num_rows;
    }
    for (JDIMENSION i = 0; i < num_rows; i++) {
        const JDIMENSION by = start_row + i;
        if (by >= height) {
            /* Past the grid, up to a whole iMCU row: read, never coded. */
            memset(m->buffer[i], 0, width * sizeof(JBLOCK));
            continue;
        }
        int32_t least, most, dc;
        copy_band(m->mosaic + static_cast<size_t>(by) * DCTSIZE * m->cols, m->cols, m->buffer[i],
                  width, &least, &most, &dc);
        if (least < -32767 || most > 32767 || dc > DECODABLE_DC_LIMIT)
            trap_refuse(cinfo, m->undecodable_detail);
    }
    return m->buffer;
}

} // namespace

jvirt_barray_ptr mosaic_source_attach(j_compress_ptr cinfo, mosaic_source *source, int component,
                                      const int32_t *mosaic, size_t rows, size_t cols,
                                      int small_detail, int undecodable_detail)
{
    memset(source, 0, sizeof *source);
    source->tag = &MOSAIC_TAG;
    source->mosaic = mosaic;
    source->rows = rows;
    source->cols = cols;
    source->component = component;
    source->small_detail = small_detail;
    source->undecodable_detail = undecodable_detail;
    cinfo->mem->access_virt_barray = read_mosaic_rows;
    return reinterpret_cast<jvirt_barray_ptr>(source);
}

namespace {

/* --- decoding ----------------------------------------------------------- */

void watch_progress(j_common_ptr cinfo)
{
    /* The decoding record holds the codec record first. */
    pixel_decoding *d = reinterpret_cast<pixel_decoding *>(cinfo);
    if (d->interrupted != NULL && d->interrupted(NULL))
        trap_refuse(cinfo, PIXELS_INTERRUPTED);
}

struct start_job {
    pixel_decoding *d;
    const unsigned char *data;
    size_t size;
};

int start_decoding(void *arg)
{
    start_job *job = static_cast<start_job *>(arg);
    pixel_decoding *d = job->d;
    j_decompress_ptr cinfo = &d->cinfo;
    jpeg_CreateDecompress(cinfo, JPEG_LIB_VERSION, sizeof(struct jpeg_decompress_struct));
    d->created = 1;
    if (d->interrupted != NULL) {
        d->progress.progress_monitor = watch_progress;
        cinfo->progress = &d->progress;
    }
    jpeg_mem_src(cinfo, job->data, static_cast<unsigned long>(job->size));
    jpeg_read_header(cinfo, TRUE);
    if (d->colour != JCS_UNKNOWN)
        cinfo->out_color_space = d->colour;
    cinfo->dct_method = d->dct_method;
    cinfo->do_fancy_upsampling = d->fancy_upsampling ? TRUE : FALSE;
    jpeg_start_decompress(cinfo);
    return 0;
}

} // namespace

int8_t decoding_start(pixel_decoding *d, const unsigned char *data, size_t size)
{
    d->cinfo.err = trap_error_mgr(&d->jerr);
    start_job job = {d, data, size};
    return trap_run(&d->trap, reinterpret_cast<j_common_ptr>(&d->cinfo), start_decoding, &job) < 0
               ? -1
               : 0;
}

namespace {

struct rows_job {
    pixel_decoding *d;
    uint8_t *out;
};

int read_rows(void *arg)
{
    rows_job *job = static_cast<rows_job *>(arg);
    j_decompress_ptr cinfo = &job->d->cinfo;
    const size_t stride = static_cast<size_t>(cinfo->output_width) * cinfo->out_color_components;
    JSAMPROW rows[SCANLINE_BATCH];
    while (cinfo->output_scanline < cinfo->output_height)
        jpeg_read_scanlines(cinfo, rows,
                            scanline_batch(job->out, stride, cinfo->output_scanline, cinfo->output_height, rows));
    jpeg_finish_decompress(cinfo);
    return 0;
}

} // namespace

JDIMENSION scanline_batch(const uint8_t *pixels, size_t stride, JDIMENSION first, JDIMENSION height,
                          JSAMPROW *rows)
{
    JDIMENSION count = height - first;
    if (count > SCANLINE_BATCH)
        count = SCANLINE_BATCH;
    for (JDIMENSION i = 0; i < count; i++)
        rows[i] = const_cast<JSAMPROW>(pixels + (first + i) * stride);
    return count;
}

int8_t decoding_finish(pixel_decoding *d, uint8_t *out)
{
    rows_job job = {d, out};
    return trap_run(&d->trap, reinterpret_cast<j_common_ptr>(&d->cinfo), read_rows, &job) < 0 ? -1
                                                                                               : 0;
}

void decoding_destroy(pixel_decoding *d)
{
    if (d->created)
        jpeg_destroy_decompress(&d->cinfo);
    d->created = 0;
}

/* --- the spatial domain ------------------------------------------------------ */

namespace {

/* basis[u][x] = c(u) cos((2x + 1) u pi / 16), c(0) = sqrt(1/8), else 1/2:
 * the orthonormal DCT-II matrix, whose transpose is its inverse. */
struct dct_basis {
    double m[DCTSIZE][DCTSIZE];
    dct_basis()
    {
        const double pi = 3.14159265358979323846;
        for (int u = 0; u < DCTSIZE; u++)
            for (int x = 0; x < DCTSIZE; x++)
                m[u][x] = (u == 0 ? sqrt(0.125) : 0.5) * cos((2 * x + 1) * u * pi / 16);
    }
};

const dct_basis BASIS;

/* Four doubles, as the compiler's vector extension: one AVX register, or
 * two SSE2 ones. */
typedef double quad __attribute__((vector_size(4 * sizeof(double))));

/* These are inlined into their callers, never called across a library
 * boundary, so the calling convention of a 32-byte value does not matter
 * (the compiler's note on it comes at the end of the file). */
#pragma GCC diagnostic ignored "-Wpsabi"
typedef long long quad_index __attribute__((vector_size(4 * sizeof(long long))));

inline __attribute__((always_inline)) quad load_quad(const double *p)
{
    quad q;
    memcpy(&q, p, sizeof q);
    return q;
}

inline __attribute__((always_inline)) void store_quad(double *p, quad q)
{
    memcpy(p, &q, sizeof q);
}

inline __attribute__((always_inline)) quad reversed(quad q)
{
#ifdef __clang__
    /* clang's compilers (the wheels' cross compilers among them) name the
     * shuffle differently and take the order as constants. */
    return __builtin_shufflevector(q, q, 3, 2, 1, 0);
#else
    const quad_index order = {3, 2, 1, 0};
    return __builtin_shuffle(q, order);
#endif
}

/* One block: f = B^T (F q) B + 128, as two passes of 8x8 products.  Column
 * 7 - x of the basis is column x with the odd frequencies negated, so each
 * product is taken as its even and odd halves, whose sum gives outputs
 * 0..3 and whose difference gives 7..4. */
template <typename T>
inline __attribute__((always_inline)) void unrounded_inverse_block(const T *src, size_t stride,
                                                                   const double *quant, double *dst)
{
    quad left[DCTSIZE], right[DCTSIZE]; /* (F q) B, x 0..3 and 4..7, by vertical frequency */
    for (int v = 0; v < DCTSIZE; v++) {
        const T *line = src + v * stride;
        const double *steps = quant + v * DCTSIZE;
        quad even = {0, 0, 0, 0}, odd = {0, 0, 0, 0};
        for (int u = 0; u < DCTSIZE; u += 2) {
            even += (static_cast<double>(line[u]) * steps[u]) * load_quad(BASIS.m[u]);
            odd += (static_cast<double>(line[u + 1]) * steps[u + 1]) * load_quad(BASIS.m[u + 1]);
        }
        left[v] = even + odd;
        right[v] = reversed(even - odd);
    }
    for (int y = 0; y < DCTSIZE / 2; y++) {
        quad even_l = {128, 128, 128, 128}, even_r = even_l;
        quad odd_l = {0, 0, 0, 0}, odd_r = odd_l;
        for (int v = 0; v < DCTSIZE; v += 2) {
            const double be = BASIS.m[v][y], bo = BASIS.m[v + 1][y];
            even_l += be * left[v];
            even_r += be * right[v];
            odd_l += bo * left[v + 1];
            odd_r += bo * right[v + 1];
        }
        double *top = dst + y * stride, *bottom = dst + (DCTSIZE - 1 - y) * stride;
        store_quad(top, even_l + odd_l);
        store_quad(top + 4, even_r + odd_r);
        store_quad(bottom, even_l - odd_l);
        store_quad(bottom + 4, even_r - odd_r);
    }
}

template <typename T>
inline __attribute__((always_inline)) void inverse_blocks(const T *mosaic, size_t rows,
                                                          size_t cols, const double *quant,
                                                          double *out)
{
    for (size_t y = 0; y < rows; y += DCTSIZE)
        for (size_t x = 0; x < cols; x += DCTSIZE)
            unrounded_inverse_block(mosaic + y * cols + x, cols, quant, out + y * cols + x);
}

/* Each kind of coefficients built twice: for any x86-64, and for the AVX2
 * and FMA units (four products at a time, each with its sum in one step),
 * chosen at the call where the processor has them. */
#if defined(__GNUC__) && defined(__x86_64__)
#define WIDE_UNITS __attribute__((target("avx2,fma")))

template <typename T>
WIDE_UNITS void inverse_blocks_wide(const T *mosaic, size_t rows, size_t cols, const double *quant,
                                    double *out)
{
    inverse_blocks(mosaic, rows, cols, quant, out);
}

template <typename T>
void inverse_blocks_best(const T *mosaic, size_t rows, size_t cols, const double *quant,
                         double *out)
{
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
        inverse_blocks_wide(mosaic, rows, cols, quant, out);
    else
        inverse_blocks(mosaic, rows, cols, quant, out);
}
#else
template <typename T>
void inverse_blocks_best(const T *mosaic, size_t rows, size_t cols, const double *quant,
                         double *out)
{
    inverse_blocks(mosaic, rows, cols, quant, out);
}
#endif

} // namespace

void spatial_blocks(const int32_t *mosaic, size_t rows, size_t cols, const double *quant,
                    double *out)
{
    inverse_blocks_best(mosaic, rows, cols, quant, out);
}

void spatial_blocks_of_doubles(const double *mosaic, size_t rows, size_t cols, const double *quant,
                               double *out)
{
    inverse_blocks_best(mosaic, rows, cols, quant, out);
}
