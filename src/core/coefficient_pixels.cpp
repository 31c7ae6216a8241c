/* coefficient_pixels.cpp: planes of samples, upsampled and converted.
 *
 * The upsampling follows the codec's choices for fancy upsampling: the
 * triangle filter (3/4 of the nearer sample, 1/4 of the farther) for
 * doubled widths, heights or both, with its alternating rounding, plain
 * replication for other whole ratios and for components two samples wide or
 * less; the edges of a plane repeat its first and last rows and columns.
 * The colour conversions are the codec's fixed-point ones, with 16
 * fractional bits.
 */
#include "coefficient_pixels.h"

#include "vector_lanes.h"

#include <stdlib.h>
#include <string.h>

namespace {

/* Bytes (or values) past the end that the sixteen-wide kernels may touch. */
const size_t VECTOR_ROOM = 32;

size_t div_round_up(size_t a, size_t b)
{
    return (a + b - 1) / b;
}

/* --- choosing the work ------------------------------------------------------ */

/* The codec's default colours for a picture's own. */
J_COLOR_SPACE default_out_space(J_COLOR_SPACE jpeg_space)
{
    switch (jpeg_space) {
    case JCS_GRAYSCALE: return JCS_GRAYSCALE;
    case JCS_YCbCr:
    case JCS_RGB: return JCS_RGB;
    case JCS_CMYK:
    case JCS_YCCK: return JCS_CMYK;
    default: return JCS_UNKNOWN;
    }
}

/* The conversions the codec has from jpeg_space to out_space; false for
 * the others, which the codec refuses. */
bool converts(J_COLOR_SPACE jpeg_space, J_COLOR_SPACE out_space)
{
    switch (out_space) {
    case JCS_GRAYSCALE:
        return jpeg_space == JCS_GRAYSCALE || jpeg_space == JCS_YCbCr || jpeg_space == JCS_RGB;
    case JCS_RGB:
        return jpeg_space == JCS_YCbCr || jpeg_space == JCS_GRAYSCALE || jpeg_space == JCS_RGB;
    case JCS_CMYK: return jpeg_space == JCS_YCCK || jpeg_space == JCS_CMYK;
    case JCS_YCbCr: return jpeg_space == JCS_YCbCr;
    default: return false;
    }
}

/* The codec's upsampling method for a component with (h, v) of the
 * largest factors: false for a ratio it refuses. */
bool choose_upsampling(coefficient_plane *p, int h, int v, int max_h, int max_v)
{
    p->h_expand = p->v_expand = 1;
    if (h == max_h && v == max_v) {
        p->upsampling = UPSAMPLE_NONE;
    } else if (h * 2 == max_h && v == max_v && p->width > 2) {
        p->upsampling = UPSAMPLE_H2V1;
    } else if (h == max_h && v * 2 == max_v) {
        p->upsampling = UPSAMPLE_H1V2;
    } else if (h * 2 == max_h && v * 2 == max_v && p->width > 2) {
        p->upsampling = UPSAMPLE_H2V2;
    } else if (max_h % h == 0 && max_v % v == 0) {
        p->upsampling = UPSAMPLE_REPLICATE;
        p->h_expand = max_h / h;
        p->v_expand = max_v / v;
    } else {
        return false;
    }
    return true;
}

/* --- sixteen samples at a time ------------------------------------------------ */

using lanes::bytes16;
using lanes::ints4;
using lanes::load;
using lanes::store;
using lanes::words8;
#define INLINE LANES_INLINE

/* --- upsampling ------------------------------------------------------------ */

/* A line of samples as 16-bit values, with one more at each end repeating
 * the edge: line[-1] and line[width] are valid.  Room for sixteen values
 * past the width is kept for whole vectors. */
INLINE void pad_line(uint16_t *line, size_t width)
{
    line[-1] = line[0];
    line[width] = line[width - 1];
}

/* Doubled width over a padded line: each value gives the pair (3 v + left +
 * early) >> shift and (3 v + right + late) >> shift, the codec's triangle
 * filter with its alternating rounding.  out holds 2 * width samples (and
 * room for a whole vector past them). */
INLINE void double_width(const uint16_t *line, size_t width, uint16_t early, uint16_t late,
                         int shift, uint8_t *out)
{
    for (size_t i = 0; i < width; i += 8) {
        const words8 here = load<words8>(line + i) * 3;
        const words8 left = load<words8>(line + i - 1), right = load<words8>(line + i + 1);
        const words8 first = (here + left + early) >> shift;
        const words8 second = (here + right + late) >> shift;
        /* Both fit in a byte: each 16-bit value stores a pair, in the
         * order of its bytes in memory. */
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        store(out + 2 * i, second | (first << 8));
#else
        store(out + 2 * i, first | (second << 8));
#endif
    }
}

INLINE void upsample_h2(const uint8_t *in, size_t width, uint16_t *line, uint8_t *out)
{
    for (size_t i = 0; i < width; i += 16) {
        const bytes16 v = load<bytes16>(in + i);
        store(line + i, lanes::low_words(v));
        store(line + i + 8, lanes::high_words(v));
    }
    pad_line(line, width);
    double_width(line, width, 1, 2, 2, out);
}

/* Doubled height: the row between near and far, nearer to near (lower says
 * far is the row below, which rounds up). */
INLINE void upsample_v2(const uint8_t *near, const uint8_t *far, size_t width, bool lower,
                        uint8_t *out)
{
    const uint16_t bias = lower ? 2 : 1;
    for (size_t i = 0; i < width; i += 16) {
        const bytes16 n = load<bytes16>(near + i), f = load<bytes16>(far + i);
        const words8 low = (lanes::low_words(n) * 3 + lanes::low_words(f) + bias) >> 2;
        const words8 high = (lanes::high_words(n) * 3 + lanes::high_words(f) + bias) >> 2;
        store(out + i, lanes::bytes_of(low, high));
    }
}

/* Doubled width and height: column sums as for the height, then the width's
 * filter on the sums. */
INLINE void upsample_h2v2(const uint8_t *near, const uint8_t *far, size_t width, uint16_t *line,
                          uint8_t *out)
{
    for (size_t i = 0; i < width; i += 16) {
        const bytes16 n = load<bytes16>(near + i), f = load<bytes16>(far + i);
        store(line + i, lanes::low_words(n) * 3 + lanes::low_words(f));
        store(line + i + 8, lanes::high_words(n) * 3 + lanes::high_words(f));
    }
    pad_line(line, width);
    double_width(line, width, 8, 7, 4, out);
}

INLINE void replicate(const uint8_t *in, size_t out_width, int h_expand, uint8_t *out)
{
    if (h_expand == 1) {
        memcpy(out, in, out_width);
        return;
    }
    for (size_t x = 0; x < out_width; x++)
        out[x] = in[x / static_cast<size_t>(h_expand)];
}

/* Row y of component p at the output's size: a row of its plane, or its
 * own row buffer filled. */
/* Row k of a component's plane, which keeps the last bands in turn. */
INLINE const uint8_t *plane_row(const coefficient_plane *p, size_t k)
{
    return p->plane + (k % p->ring_rows) * p->stride;
}

INLINE const uint8_t *upsampled_row(coefficient_plane *p, size_t y, size_t out_width,
                                    uint16_t *line)
{
    const size_t last = p->height - 1;
    switch (p->upsampling) {
    case UPSAMPLE_NONE: return plane_row(p, y);
    case UPSAMPLE_H2V1: upsample_h2(plane_row(p, y), p->width, line, p->row); break;
    case UPSAMPLE_H1V2:
    case UPSAMPLE_H2V2: {
        const size_t k = y / 2;
        const bool lower = y % 2 == 1;
        const size_t other = lower ? (k < last ? k + 1 : last) : (k > 0 ? k - 1 : 0);
        const uint8_t *near = plane_row(p, k), *far = plane_row(p, other);
        if (p->upsampling == UPSAMPLE_H1V2)
            upsample_v2(near, far, p->width, lower, p->row);
        else
            upsample_h2v2(near, far, p->width, line, p->row);
        break;
    }
    default:
        replicate(plane_row(p, y / static_cast<size_t>(p->v_expand)), out_width, p->h_expand,
                  p->row);
        break;
    }
    return p->row;
}

/* --- colour conversion ------------------------------------------------------ */

const int32_t SCALE_BITS = 16, HALF = 1 << (SCALE_BITS - 1);
constexpr int32_t fixed16(double x)
{
    return static_cast<int32_t>(x * (1 << SCALE_BITS) + 0.5);
}
const int32_t CR_R = fixed16(1.40200), CB_B = fixed16(1.77200), CR_G = fixed16(0.71414),
              CB_G = fixed16(0.34414);
const int32_t R_Y = fixed16(0.29900), G_Y = fixed16(0.58700), B_Y = fixed16(0.11400);

inline uint8_t clamp_sample(int32_t v)
{
    return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

INLINE ints4 clamp_sample(ints4 v)
{
    const ints4 zero = {}, top = lanes::splat<ints4>(255);
    return v < zero ? zero : v > top ? top : v;
}

INLINE bytes16 clamp_samples(ints4 a, ints4 b, ints4 c, ints4 d)
{
    return lanes::bytes_of(clamp_sample(a), clamp_sample(b), clamp_sample(c), clamp_sample(d));
}

/* Sixteen samples as four vectors of 32-bit values. */
struct quarters {
    ints4 q[4];
};

INLINE quarters quarters_of(const uint8_t *p)
{
    const bytes16 v = load<bytes16>(p);
    quarters out;
    out.q[0] = lanes::quarter_ints<0>(v);
    out.q[1] = lanes::quarter_ints<1>(v);
    out.q[2] = lanes::quarter_ints<2>(v);
    out.q[3] = lanes::quarter_ints<3>(v);
    return out;
}

/* The three offsets from luminance of a YCbCr pixel, as the codec rounds
 * them (an arithmetic shift, which rounds towards minus infinity): of one
 * pixel in int32_t, or of four in ints4. */
template <typename T>
struct chroma_offsets {
    T r, g, b;
};

template <typename T>
INLINE chroma_offsets<T> offsets_of(T cb, T cr)
{
    const T x = cb - 128, z = cr - 128;
    chroma_offsets<T> o;
    o.r = (CR_R * z + HALF) >> SCALE_BITS;
    o.g = (-CB_G * x + HALF - CR_G * z) >> SCALE_BITS;
    o.b = (CB_B * x + HALF) >> SCALE_BITS;
    return o;
}

/* Sixteen pixels of three planes into 48 interleaved bytes. */
INLINE void interleave3(bytes16 r, bytes16 g, bytes16 b, uint8_t *out)
{
#define PICK(a, b, ...) LANES_SHUFFLE(bytes16, a, b, __VA_ARGS__)
    const bytes16 rg0 = PICK(r, g, 0, 16, 0, 1, 17, 0, 2, 18, 0, 3, 19, 0, 4, 20, 0, 5);
    const bytes16 rg1 = PICK(r, g, 21, 0, 6, 22, 0, 7, 23, 0, 8, 24, 0, 9, 25, 0, 10, 26);
    const bytes16 rg2 = PICK(r, g, 0, 11, 27, 0, 12, 28, 0, 13, 29, 0, 14, 30, 0, 15, 31, 0);
    store(out, PICK(rg0, b, 0, 1, 16, 3, 4, 17, 6, 7, 18, 9, 10, 19, 12, 13, 20, 15));
    store(out + 16, PICK(rg1, b, 0, 21, 2, 3, 22, 5, 6, 23, 8, 9, 24, 11, 12, 25, 14, 15));
    store(out + 32, PICK(rg2, b, 26, 1, 2, 27, 4, 5, 28, 7, 8, 29, 10, 11, 30, 13, 14, 31));
#undef PICK
}

INLINE void ycc_to_rgb(const uint8_t *const *in, size_t width, uint8_t *out)
{
    const uint8_t *y = in[0], *cb = in[1], *cr = in[2];
    size_t x = 0;
    for (; x + 16 <= width; x += 16) {
        const quarters luma = quarters_of(y + x), blue = quarters_of(cb + x),
                       red = quarters_of(cr + x);
        ints4 r[4], g[4], b[4];
        for (int k = 0; k < 4; k++) {
            const chroma_offsets<ints4> o = offsets_of(blue.q[k], red.q[k]);
            r[k] = luma.q[k] + o.r;
            g[k] = luma.q[k] + o.g;
            b[k] = luma.q[k] + o.b;
        }
        interleave3(clamp_samples(r[0], r[1], r[2], r[3]), clamp_samples(g[0], g[1], g[2], g[3]),
                    clamp_samples(b[0], b[1], b[2], b[3]), out + 3 * x);
    }
    for (; x < width; x++) {
        const chroma_offsets<int32_t> o = offsets_of<int32_t>(cb[x], cr[x]);
        out[3 * x] = clamp_sample(y[x] + o.r);
        out[3 * x + 1] = clamp_sample(y[x] + o.g);
        out[3 * x + 2] = clamp_sample(y[x] + o.b);
    }
}

INLINE void interleave_rgb(const uint8_t *r, const uint8_t *g, const uint8_t *b, size_t width,
                           uint8_t *out)
{
    size_t x = 0;
    for (; x + 16 <= width; x += 16)
        interleave3(load<bytes16>(r + x), load<bytes16>(g + x), load<bytes16>(b + x), out + 3 * x);
    for (; x < width; x++) {
        out[3 * x] = r[x];
        out[3 * x + 1] = g[x];
        out[3 * x + 2] = b[x];
    }
}

void ycck_to_cmyk(const uint8_t *const *in, size_t width, uint8_t *out)
{
    const uint8_t *y = in[0], *cb = in[1], *cr = in[2], *k = in[3];
    for (size_t x = 0; x < width; x++) {
        const chroma_offsets<int32_t> o = offsets_of<int32_t>(cb[x], cr[x]);
        out[4 * x] = clamp_sample(255 - (y[x] + o.r));
        out[4 * x + 1] = clamp_sample(255 - (y[x] + o.g));
        out[4 * x + 2] = clamp_sample(255 - (y[x] + o.b));
        out[4 * x + 3] = k[x];
    }
}

INLINE void rgb_to_grey(const uint8_t *const *in, size_t width, uint8_t *out)
{
    const uint8_t *r = in[0], *g = in[1], *b = in[2];
    size_t x = 0;
    for (; x + 16 <= width; x += 16) {
        const quarters red = quarters_of(r + x), green = quarters_of(g + x),
                       blue = quarters_of(b + x);
        ints4 grey[4];
        for (int k = 0; k < 4; k++)
            grey[k] = (R_Y * red.q[k] + G_Y * green.q[k] + B_Y * blue.q[k] + HALF) >> SCALE_BITS;
        store(out + x, lanes::bytes_of(grey[0], grey[1], grey[2], grey[3]));
    }
    for (; x < width; x++)
        out[x] = static_cast<uint8_t>((R_Y * r[x] + G_Y * g[x] + B_Y * b[x] + HALF) >> SCALE_BITS);
}

void interleave(const uint8_t *const *in, int count, size_t width, uint8_t *out)
{
    if (count == 1) {
        memcpy(out, in[0], width);
        return;
    }
    for (size_t x = 0; x < width; x++)
        for (int c = 0; c < count; c++)
            out[count * x + c] = in[c][x];
}

INLINE void convert_row(const coefficient_decoder *d, const uint8_t *const *in, uint8_t *out)
{
    const size_t width = static_cast<size_t>(d->layout.width);
    const J_COLOR_SPACE from = d->layout.jpeg_space;
    switch (d->out_space) {
    case JCS_GRAYSCALE:
        if (from == JCS_RGB)
            rgb_to_grey(in, width, out);
        else
            memcpy(out, in[0], width);
        return;
    case JCS_RGB:
        if (from == JCS_YCbCr) {
            ycc_to_rgb(in, width, out);
        } else if (from == JCS_GRAYSCALE) {
            interleave_rgb(in[0], in[0], in[0], width, out);
        } else {
            interleave_rgb(in[0], in[1], in[2], width, out);
        }
        return;
    case JCS_CMYK:
        if (from == JCS_YCCK)
            ycck_to_cmyk(in, width, out);
        else
            interleave(in, 4, width, out);
        return;
    default: interleave_rgb(in[0], in[1], in[2], width, out); return; /* YCbCr as it is */
    }
}

/* Whether every coefficient of count blocks of row lies within what the
 * inverse DCT takes exactly (the codec refuses some beyond it). */
template <typename T>
bool row_within(const block_row *row, size_t count)
{
    const T *first = static_cast<const T *>(row->first);
    int32_t outside = 0;
    for (size_t bx = 0; bx < count; bx++)
        for (size_t u = 0; u < DCTSIZE; u++) {
            const T *line = first + bx * row->block_step + u * row->line_step;
            for (size_t v = 0; v < DCTSIZE; v++)
                outside |= (line[v] < -ISLOW_EXACT_LIMIT) | (line[v] > ISLOW_EXACT_LIMIT);
        }
    return outside == 0;
}

/* Output rows first..end - 1: built for any processor, and for AVX2 where
 * the processor has it. */
INLINE void convert_rows(coefficient_decoder *d, size_t first, size_t end, uint8_t *out)
{
    const size_t width = static_cast<size_t>(d->layout.width);
    const size_t out_stride = width * static_cast<size_t>(d->out_components);
    uint16_t *line = d->line + 1;
    const uint8_t *rows[MAX_COMPONENTS];
    for (size_t y = first; y < end; y++) {
        for (int c = 0; c < d->layout.components; c++)
            rows[c] = d->planes[c].needed ? upsampled_row(&d->planes[c], y, width, line) : NULL;
        convert_row(d, rows, out + y * out_stride);
    }
}

#if defined(__GNUC__) && defined(__x86_64__)
__attribute__((target("avx2"))) void convert_rows_wide(coefficient_decoder *d, size_t first,
                                                       size_t end, uint8_t *out)
{
    convert_rows(d, first, end, out);
}

void convert_rows_narrow(coefficient_decoder *d, size_t first, size_t end, uint8_t *out)
{
    convert_rows(d, first, end, out);
}
#endif

void convert_rows_best(coefficient_decoder *d, size_t first, size_t end, uint8_t *out)
{
#if defined(__GNUC__) && defined(__x86_64__)
    static const int wide = __builtin_cpu_supports("avx2");
    if (wide)
        convert_rows_wide(d, first, end, out);
    else
        convert_rows_narrow(d, first, end, out);
#else
    convert_rows(d, first, end, out);
#endif
}

} // namespace

int color_space_components(J_COLOR_SPACE space)
{
    switch (space) {
    case JCS_GRAYSCALE: return 1;
    case JCS_YCbCr:
    case JCS_RGB: return 3;
    case JCS_CMYK:
    case JCS_YCCK: return 4;
    default: return 0;
    }
}

/* --- the decoder -------------------------------------------------------------- */

int coefficient_decoder_start(coefficient_decoder *d, const picture_layout *layout)
{
    memset(d, 0, sizeof *d);
    d->layout = *layout;
    const J_COLOR_SPACE asked = layout->out_space;
    const J_COLOR_SPACE out = asked != JCS_UNKNOWN ? asked : default_out_space(layout->jpeg_space);
    if (layout->width <= 0 || layout->height <= 0 || layout->width > JPEG_MAX_DIMENSION ||
        layout->height > JPEG_MAX_DIMENSION ||
        layout->components != color_space_components(layout->jpeg_space) ||
        !converts(layout->jpeg_space, out))
        return DIRECT_DECLINED;
    d->out_space = out;
    d->out_components = color_space_components(out);
    int max_h = 1, max_v = 1, mcu_blocks = 0;
    for (int c = 0; c < layout->components; c++) {
        const picture_component *pc = &layout->comp[c];
        if (pc->h_samp < 1 || pc->h_samp > MAX_SAMP_FACTOR || pc->v_samp < 1 ||
            pc->v_samp > MAX_SAMP_FACTOR)
            return DIRECT_DECLINED;
        max_h = pc->h_samp > max_h ? pc->h_samp : max_h;
        max_v = pc->v_samp > max_v ? pc->v_samp : max_v;
        mcu_blocks += pc->h_samp * pc->v_samp;
    }
    /* The codec refuses an interleaved scan of more blocks an MCU. */
    if (layout->components > 1 && mcu_blocks > D_MAX_BLOCKS_IN_MCU)
        return DIRECT_DECLINED;
    const size_t width = static_cast<size_t>(layout->width);
    const size_t height = static_cast<size_t>(layout->height);
    for (int c = 0; c < layout->components; c++) {
        const picture_component *pc = &layout->comp[c];
        coefficient_plane *p = &d->planes[c];
        /* Grey from YCbCr reads the luminance alone, as the codec does. */
        p->needed = !(out == JCS_GRAYSCALE && layout->jpeg_space == JCS_YCbCr && c > 0);
        p->width = div_round_up(width * pc->h_samp, max_h);
        p->height = div_round_up(height * pc->v_samp, max_v);
        p->block_cols = div_round_up(p->width, DCTSIZE);
        p->block_rows = div_round_up(p->height, DCTSIZE);
        p->stride = p->block_cols * DCTSIZE;
        if (!choose_upsampling(p, pc->h_samp, pc->v_samp, max_h, max_v))
            return DIRECT_DECLINED;
        if (!p->needed)
            continue;
        /* The plane keeps three bands of rows in turn: the one being
         * converted and those above and below it, which the filters of
         * doubled heights reach into.  The row kernels read and write whole
         * vectors of sixteen: room for one past the end of the plane and of
         * a doubled row. */
        p->ring_rows = 3 * static_cast<size_t>(pc->v_samp) * DCTSIZE;
        p->plane = static_cast<uint8_t *>(malloc(p->stride * p->ring_rows + VECTOR_ROOM));
        const size_t row = 2 * p->stride > width ? 2 * p->stride : width;
        p->row = static_cast<uint8_t *>(malloc(row + 2 * VECTOR_ROOM));
        if (p->plane == NULL || p->row == NULL)
            return DIRECT_NO_MEMORY;
    }
    d->band_rows = static_cast<size_t>(max_v) * DCTSIZE;
    d->bands = div_round_up(height, d->band_rows);
    size_t widest = 0;
    for (int c = 0; c < layout->components; c++)
        widest = d->planes[c].width > widest ? d->planes[c].width : widest;
    /* A padded line of 16-bit values: one before, whole vectors after. */
    d->line = static_cast<uint16_t *>(malloc((widest + 2 * VECTOR_ROOM) * sizeof(uint16_t)));
    return d->line == NULL ? DIRECT_NO_MEMORY : DIRECT_DONE;
}


int coefficient_decoder_put_row(coefficient_decoder *d, int c, size_t by, const block_row *row)
{
    coefficient_plane *p = &d->planes[c];
    /* A component the conversion does not read is only checked, so that
     * every picture the codec refuses is still handed to it. */
    if (!p->needed)
        return (row->element_bits == 16 ? row_within<int16_t>(row, p->block_cols)
                                        : row_within<int32_t>(row, p->block_cols))
                   ? DIRECT_DONE
                   : DIRECT_DECLINED;
    uint8_t *out = p->plane + (by * DCTSIZE % p->ring_rows) * p->stride;
    const int status = islow_block_row(row, p->block_cols, d->layout.comp[c].quant, out, p->stride);
    return status == 0 ? DIRECT_DONE : DIRECT_DECLINED;
}

int coefficient_decoder_put_band(coefficient_decoder *d, size_t band, block_row_source rows,
                                 void *arg)
{
    for (int c = 0; c < d->layout.components; c++) {
        const coefficient_plane *p = &d->planes[c];
        const size_t per_band = static_cast<size_t>(d->layout.comp[c].v_samp);
        for (size_t by = band * per_band; by < (band + 1) * per_band && by < p->block_rows; by++) {
            block_row row;
            if (rows(arg, c, by, &row) != 0)
                return DIRECT_INTERRUPTED;
            if (coefficient_decoder_put_row(d, c, by, &row) != DIRECT_DONE)
                return DIRECT_DECLINED;
        }
    }
    return DIRECT_DONE;
}

void coefficient_decoder_band_done(coefficient_decoder *d, size_t band, uint8_t *out)
{
    const size_t height = static_cast<size_t>(d->layout.height);
    /* A band's rows reach into the next band's first rows: each is
     * converted once the next is in, and the last at once. */
    const size_t first_band = band > 0 ? band - 1 : 0;
    const size_t end_band = band + 1 == d->bands ? band + 1 : band;
    for (size_t b = first_band; b < end_band; b++) {
        const size_t first = b * d->band_rows, end = first + d->band_rows;
        convert_rows_best(d, first, end < height ? end : height, out);
    }
}

int coefficient_decoder_run(coefficient_decoder *d, block_row_source rows, void *arg, uint8_t *out)
{
    for (size_t band = 0; band < d->bands; band++) {
        const int status = coefficient_decoder_put_band(d, band, rows, arg);
        if (status != DIRECT_DONE)
            return status;
        coefficient_decoder_band_done(d, band, out);
    }
    return DIRECT_DONE;
}

namespace {

struct mosaic_rows {
    const coefficient_mosaic *mosaics;
    decoder_interrupt interrupted;
};

int mosaic_row(void *arg, int c, size_t by, block_row *row)
{
    const mosaic_rows *m = static_cast<const mosaic_rows *>(arg);
    if (m->interrupted != NULL && m->interrupted(NULL))
        return -1;
    const coefficient_mosaic *mosaic = &m->mosaics[c];
    row->first = mosaic->data + by * DCTSIZE * mosaic->cols;
    row->block_step = DCTSIZE;
    row->line_step = mosaic->cols;
    row->element_bits = 32;
    return 0;
}

} // namespace

int coefficient_decoder_run_mosaics(coefficient_decoder *d, const coefficient_mosaic *mosaics,
                                    decoder_interrupt interrupted, uint8_t *out)
{
    mosaic_rows m = {mosaics, interrupted};
    return coefficient_decoder_run(d, mosaic_row, &m, out);
}

void coefficient_decoder_release(coefficient_decoder *d)
{
    for (int c = 0; c < MAX_COMPONENTS; c++) {
        free(d->planes[c].plane);
        free(d->planes[c].row);
    }
    free(d->line);
    memset(d, 0, sizeof *d);
}
