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

#include <stdlib.h>
#include <string.h>

namespace {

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

int components_of(J_COLOR_SPACE space)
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

/* --- upsampling ------------------------------------------------------------ */

/* Doubled width: out holds 2 * width samples. */
void upsample_h2(const uint8_t *in, size_t width, uint8_t *out)
{
    out[0] = in[0];
    out[1] = static_cast<uint8_t>((in[0] * 3 + in[1] + 2) >> 2);
    for (size_t i = 1; i + 1 < width; i++) {
        const int near = in[i] * 3;
        out[2 * i] = static_cast<uint8_t>((near + in[i - 1] + 1) >> 2);
        out[2 * i + 1] = static_cast<uint8_t>((near + in[i + 1] + 2) >> 2);
    }
    out[2 * width - 2] = static_cast<uint8_t>((in[width - 1] * 3 + in[width - 2] + 1) >> 2);
    out[2 * width - 1] = in[width - 1];
}

/* Doubled height: the row between near and far, nearer to near (lower
 * says far is the row below, which rounds up). */
void upsample_v2(const uint8_t *near, const uint8_t *far, size_t width, bool lower, uint8_t *out)
{
    const int bias = lower ? 2 : 1;
    for (size_t i = 0; i < width; i++)
        out[i] = static_cast<uint8_t>((near[i] * 3 + far[i] + bias) >> 2);
}

/* Doubled width and height: column sums as for the height, then the width's
 * filter on the sums, with its rounding for the pair. */
void upsample_h2v2(const uint8_t *near, const uint8_t *far, size_t width, uint16_t *sums,
                   uint8_t *out)
{
    for (size_t i = 0; i < width; i++)
        sums[i] = static_cast<uint16_t>(near[i] * 3 + far[i]);
    out[0] = static_cast<uint8_t>((sums[0] * 4 + 8) >> 4);
    out[1] = static_cast<uint8_t>((sums[0] * 3 + sums[1] + 7) >> 4);
    for (size_t i = 1; i + 1 < width; i++) {
        const int this3 = sums[i] * 3;
        out[2 * i] = static_cast<uint8_t>((this3 + sums[i - 1] + 8) >> 4);
        out[2 * i + 1] = static_cast<uint8_t>((this3 + sums[i + 1] + 7) >> 4);
    }
    out[2 * width - 2] = static_cast<uint8_t>((sums[width - 1] * 3 + sums[width - 2] + 8) >> 4);
    out[2 * width - 1] = static_cast<uint8_t>((sums[width - 1] * 4 + 7) >> 4);
}

void replicate(const uint8_t *in, size_t out_width, int h_expand, uint8_t *out)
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
const uint8_t *upsampled_row(coefficient_plane *p, size_t y, size_t out_width, uint16_t *sums)
{
    const size_t last = p->height - 1;
    const uint8_t *plane = p->plane;
    switch (p->upsampling) {
    case UPSAMPLE_NONE: return plane + y * p->stride;
    case UPSAMPLE_H2V1: upsample_h2(plane + y * p->stride, p->width, p->row); break;
    case UPSAMPLE_H1V2:
    case UPSAMPLE_H2V2: {
        const size_t k = y / 2;
        const bool lower = y % 2 == 1;
        const size_t other = lower ? (k < last ? k + 1 : last) : (k > 0 ? k - 1 : 0);
        const uint8_t *near = plane + k * p->stride, *far = plane + other * p->stride;
        if (p->upsampling == UPSAMPLE_H1V2)
            upsample_v2(near, far, p->width, lower, p->row);
        else
            upsample_h2v2(near, far, p->width, sums, p->row);
        break;
    }
    default:
        replicate(plane + (y / static_cast<size_t>(p->v_expand)) * p->stride, out_width,
                  p->h_expand, p->row);
        break;
    }
    return p->row;
}

/* --- colour conversion ------------------------------------------------------ */

enum { SCALE_BITS = 16, HALF = 1 << (SCALE_BITS - 1) };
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

/* The three offsets from luminance of a YCbCr pixel, as the codec rounds
 * them (an arithmetic shift, which rounds towards minus infinity). */
struct chroma_offsets {
    int32_t r, g, b;
};

inline chroma_offsets offsets_of(int cb, int cr)
{
    const int32_t x = cb - 128, z = cr - 128;
    chroma_offsets o;
    o.r = (CR_R * z + HALF) >> SCALE_BITS;
    o.g = (-CB_G * x + HALF - CR_G * z) >> SCALE_BITS;
    o.b = (CB_B * x + HALF) >> SCALE_BITS;
    return o;
}

void ycc_to_rgb(const uint8_t *const *in, size_t width, uint8_t *out)
{
    const uint8_t *y = in[0], *cb = in[1], *cr = in[2];
    for (size_t x = 0; x < width; x++) {
        const chroma_offsets o = offsets_of(cb[x], cr[x]);
        out[3 * x] = clamp_sample(y[x] + o.r);
        out[3 * x + 1] = clamp_sample(y[x] + o.g);
        out[3 * x + 2] = clamp_sample(y[x] + o.b);
    }
}

void ycck_to_cmyk(const uint8_t *const *in, size_t width, uint8_t *out)
{
    const uint8_t *y = in[0], *cb = in[1], *cr = in[2], *k = in[3];
    for (size_t x = 0; x < width; x++) {
        const chroma_offsets o = offsets_of(cb[x], cr[x]);
        out[4 * x] = clamp_sample(255 - (y[x] + o.r));
        out[4 * x + 1] = clamp_sample(255 - (y[x] + o.g));
        out[4 * x + 2] = clamp_sample(255 - (y[x] + o.b));
        out[4 * x + 3] = k[x];
    }
}

void rgb_to_grey(const uint8_t *const *in, size_t width, uint8_t *out)
{
    const uint8_t *r = in[0], *g = in[1], *b = in[2];
    for (size_t x = 0; x < width; x++)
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

void convert_row(const coefficient_decoder *d, const uint8_t *const *in, uint8_t *out)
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
            const uint8_t *grey[3] = {in[0], in[0], in[0]};
            interleave(grey, 3, width, out);
        } else {
            interleave(in, 3, width, out);
        }
        return;
    case JCS_CMYK:
        if (from == JCS_YCCK)
            ycck_to_cmyk(in, width, out);
        else
            interleave(in, 4, width, out);
        return;
    default: interleave(in, d->out_components, width, out); return;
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

} // namespace

/* --- the decoder -------------------------------------------------------------- */

int coefficient_decoder_start(coefficient_decoder *d, const picture_layout *layout)
{
    memset(d, 0, sizeof *d);
    d->layout = *layout;
    const J_COLOR_SPACE out =
        layout->out_space == JCS_UNKNOWN ? default_out_space(layout->jpeg_space) : layout->out_space;
    if (layout->width <= 0 || layout->height <= 0 || layout->width > JPEG_MAX_DIMENSION ||
        layout->height > JPEG_MAX_DIMENSION ||
        layout->components != components_of(layout->jpeg_space) ||
        !converts(layout->jpeg_space, out))
        return DIRECT_DECLINED;
    d->out_space = out;
    d->out_components = components_of(out);
    int max_h = 1, max_v = 1;
    for (int c = 0; c < layout->components; c++) {
        const picture_component *pc = &layout->comp[c];
        if (pc->h_samp < 1 || pc->h_samp > MAX_SAMP_FACTOR || pc->v_samp < 1 ||
            pc->v_samp > MAX_SAMP_FACTOR)
            return DIRECT_DECLINED;
        max_h = pc->h_samp > max_h ? pc->h_samp : max_h;
        max_v = pc->v_samp > max_v ? pc->v_samp : max_v;
    }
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
        p->plane = static_cast<uint8_t *>(malloc(p->stride * p->block_rows * DCTSIZE));
        /* Room for a doubled plane row, or the output's width. */
        const size_t row = 2 * p->stride > width ? 2 * p->stride : width;
        p->row = static_cast<uint8_t *>(malloc(row));
        if (p->plane == NULL || p->row == NULL)
            return DIRECT_NO_MEMORY;
    }
    return DIRECT_DONE;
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
    uint8_t *out = p->plane + by * DCTSIZE * p->stride;
    const int status = islow_block_row(row, p->block_cols, d->layout.comp[c].quant, out, p->stride);
    return status == 0 ? DIRECT_DONE : DIRECT_DECLINED;
}

int coefficient_decoder_put_mosaics(coefficient_decoder *d, const coefficient_mosaic *mosaics,
                                    decoder_interrupt interrupted)
{
    for (int c = 0; c < d->layout.components; c++) {
        const coefficient_mosaic *m = &mosaics[c];
        block_row row = {NULL, DCTSIZE, m->cols, 32};
        for (size_t by = 0; by < d->planes[c].block_rows; by++) {
            if (interrupted != NULL && interrupted(NULL))
                return DIRECT_INTERRUPTED;
            row.first = m->data + by * DCTSIZE * m->cols;
            if (coefficient_decoder_put_row(d, c, by, &row) != DIRECT_DONE)
                return DIRECT_DECLINED;
        }
    }
    return DIRECT_DONE;
}

int coefficient_decoder_finish(coefficient_decoder *d, uint8_t *out)
{
    const size_t width = static_cast<size_t>(d->layout.width);
    const size_t height = static_cast<size_t>(d->layout.height);
    size_t widest = 0;
    for (int c = 0; c < d->layout.components; c++)
        widest = d->planes[c].width > widest ? d->planes[c].width : widest;
    uint16_t *sums = static_cast<uint16_t *>(malloc(widest * sizeof(uint16_t)));
    if (sums == NULL)
        return DIRECT_NO_MEMORY;
    const size_t out_stride = width * static_cast<size_t>(d->out_components);
    const uint8_t *rows[MAX_COMPONENTS];
    for (size_t y = 0; y < height; y++) {
        for (int c = 0; c < d->layout.components; c++)
            rows[c] = d->planes[c].needed ? upsampled_row(&d->planes[c], y, width, sums) : NULL;
        convert_row(d, rows, out + y * out_stride);
    }
    free(sums);
    return DIRECT_DONE;
}

void coefficient_decoder_release(coefficient_decoder *d)
{
    for (int c = 0; c < MAX_COMPONENTS; c++) {
        free(d->planes[c].plane);
        free(d->planes[c].row);
    }
    memset(d, 0, sizeof *d);
}
