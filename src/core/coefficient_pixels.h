/* coefficient_pixels.h: pixels straight from quantised coefficients.
 *
 * What the codec's decompressor makes of a picture with its default
 * options (the accurate integer inverse DCT, fancy upsampling, its colour
 * conversions), computed here without coding the coefficients into a
 * stream first: each component's blocks go through the inverse DCT into a
 * plane of samples, and the planes are upsampled and converted a row at a
 * time into the output.  The results are the codec's byte for byte; where
 * the codec would do something this does not (a sampling it refuses, a
 * conversion it lacks, a block outside the range its transforms agree on)
 * the decoder says so and the caller lets the codec decode instead.
 * Nothing here knows about Python or calls the codec.
 */
#ifndef VANTREL_CORE_COEFFICIENT_PIXELS_H
#define VANTREL_CORE_COEFFICIENT_PIXELS_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <jpeglib.h>

#include "islow_idct.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    int h_samp, v_samp;
    uint16_t quant[DCTSIZE2]; /* natural order */
} picture_component;

/* What the decoder needs to know of a picture. */
typedef struct {
    int width, height, components;
    J_COLOR_SPACE jpeg_space;
    /* The colours asked for: JCS_UNKNOWN for the codec's default (RGB for
     * YCbCr and RGB, grey for grey, CMYK for CMYK and YCCK). */
    J_COLOR_SPACE out_space;
    picture_component comp[MAX_COMPONENTS];
} picture_layout;

/* How one component reaches the output's size. */
enum { UPSAMPLE_NONE, UPSAMPLE_H2V1, UPSAMPLE_H1V2, UPSAMPLE_H2V2, UPSAMPLE_REPLICATE };

typedef struct {
    int needed;                  /* the conversion reads it */
    size_t block_cols, block_rows;
    size_t width, height;        /* the samples that count (downsampled size) */
    size_t stride;               /* of the plane: block_cols * 8 */
    size_t ring_rows;            /* rows the plane keeps: three bands */
    uint8_t *plane;              /* ring_rows rows of stride samples, row k at k % ring_rows */
    int upsampling, h_expand, v_expand;
    uint8_t *row;                /* one upsampled row */
} coefficient_plane;

/* The decoder of one picture: an all-zero record is an empty one. */
typedef struct {
    picture_layout layout;
    J_COLOR_SPACE out_space;
    int out_components;
    coefficient_plane planes[MAX_COMPONENTS];
    /* The picture is decoded in bands of one row of MCUs (band_rows output
     * rows). */
    size_t band_rows, bands;
    uint16_t *line;              /* a padded row of 16-bit values */
} coefficient_decoder;

/* The samples a pixel of the colour space has; 0 for a space the module
 * does not know. */
int color_space_components(J_COLOR_SPACE space);

enum { DIRECT_DONE = 0, DIRECT_DECLINED = -1, DIRECT_NO_MEMORY = -2 };

/* Prepares d for layout: DIRECT_DONE, DIRECT_DECLINED where the codec must
 * decode it, or DIRECT_NO_MEMORY.  d->out_components is then the output's
 * samples per pixel. */
int coefficient_decoder_start(coefficient_decoder *d, const picture_layout *layout);

/* The inverse DCT of block row by of component c (the first
 * planes[c].block_cols blocks of row): DIRECT_DONE or DIRECT_DECLINED.
 * Rows of components that are not needed are only checked. */
int coefficient_decoder_put_row(coefficient_decoder *d, int c, size_t by, const block_row *row);

/* Where block row by of component c is: 0, or non-zero to stop (the
 * caller's interrupt check asked to). */
typedef int (*block_row_source)(void *arg, int c, size_t by, block_row *row);
enum { DIRECT_INTERRUPTED = -3 };

/* Every block row of band (the components' rows of one row of MCUs), from
 * rows: DIRECT_DONE, DIRECT_DECLINED or DIRECT_INTERRUPTED. */
int coefficient_decoder_put_band(coefficient_decoder *d, size_t band, block_row_source rows,
                                 void *arg);

/* After put_band of band: upsamples and converts into out (height rows of
 * width * out_components samples) the rows that can be now. */
void coefficient_decoder_band_done(coefficient_decoder *d, size_t band, uint8_t *out);

/* Every band in turn, from rows, into out: a status of put_band. */
int coefficient_decoder_run(coefficient_decoder *d, block_row_source rows, void *arg, uint8_t *out);

/* A component's coefficients as one int32 array: rows x cols values, each
 * 8x8 block of it one block in natural order, at least the component's
 * block grid. */
typedef struct {
    const int32_t *data;
    size_t rows, cols;
} coefficient_mosaic;

/* Asked before each block row: non-zero stops the decoder. */
typedef int (*decoder_interrupt)(void *arg);

/* The picture of mosaics[c] into out, with interrupted (or null) asked
 * before each block row. */
int coefficient_decoder_run_mosaics(coefficient_decoder *d, const coefficient_mosaic *mosaics,
                                    decoder_interrupt interrupted, uint8_t *out);

/* Releases what start took; an empty record is left. */
void coefficient_decoder_release(coefficient_decoder *d);

#ifdef __cplusplus
}
#endif

#endif /* VANTREL_CORE_COEFFICIENT_PIXELS_H */
