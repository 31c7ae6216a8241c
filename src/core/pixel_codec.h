/* pixel_codec.h: the codec work between coefficients and pixels.
 *
 * Decoding what an image object holds goes through an intermediate JPEG in
 * memory, coded by the compressor (compressor.h) in one pass with the fixed
 * Huffman tables here, which can code every symbol, and which the
 * decompressor then turns into pixels.  The unrounded spatial domain is a
 * plain inverse DCT per block.  Nothing here knows about Python; every codec
 * call runs under the error trap (trap.h).
 */
#ifndef VANTREL_PIXEL_CODEC_H
#define VANTREL_PIXEL_CODEC_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <jpeglib.h>

#include "store.h"
#include "trap.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Why a decoding refused its input (the trap's detail of a TRAP_REFUSED
 * run). */
enum {
    PIXELS_INTERRUPTED = 1, /* the caller's interrupt check asked to stop */
    PIXELS_SHAPE            /* the decoder's output is not what the caller expected */
};

/* The largest DC magnitude the intermediate stream codes: the difference
 * of two neighbours must fit the fifteen magnitude bits a DC table can
 * name. */
enum { DECODABLE_DC_LIMIT = 16383 };

/* Installs into all four DC and AC slots of cinfo Huffman tables that code
 * every DC magnitude category 0..15 and every AC run/size pair, close to the
 * standard tables for the usual symbols.  Sets optimize_coding off. */
void install_full_huffman_tables(j_compress_ptr cinfo);

/* The coefficients of one component for a compressor that codes the
 * intermediate stream in one pass: instead of a virtual array filled
 * beforehand, the compressor's reads of block rows take them straight from
 * an int32 mosaic (rows x cols values, blocks of 8x8), converted into a
 * buffer of a few block rows as they are coded.  A mosaic smaller than the
 * component's block grid refuses (small_detail); so does a coefficient the
 * stream cannot code, DC beyond DECODABLE_DC_LIMIT or any other beyond
 * -32767..32767 (undecodable_detail). */
typedef struct {
    const void *tag; /* marks the record as a mosaic source (mosaic_source) */
    const int32_t *mosaic;
    size_t rows, cols;
    int component;
    int small_detail, undecodable_detail;
    JBLOCKARRAY buffer; /* allocated at the first read */
    JDIMENSION buffer_rows;
} mosaic_source;

/* Sets source up for component's mosaic and returns the handle to give
 * jpeg_write_coefficients for it; the first call also routes the
 * compressor's block reads to the mosaics.  Only for a compressor whose
 * every virtual block array is such a source, which reads each block row
 * once (optimize_coding off, sequential). */
jvirt_barray_ptr mosaic_source_attach(j_compress_ptr cinfo, mosaic_source *source, int component,
                                      const int32_t *mosaic, size_t rows, size_t cols,
                                      int small_detail, int undecodable_detail);

/* --- decoding a JPEG in memory into pixels ------------------------------ */

typedef struct {
    struct jpeg_decompress_struct cinfo;
    struct jpeg_error_mgr jerr;
    struct jpeg_progress_mgr progress;
    codec_trap trap;
    /* What the caller asks: JCS_UNKNOWN for the source's own colours (RGB
     * for YCbCr and RGB, grey for grey, CMYK for four components). */
    J_COLOR_SPACE colour;
    J_DCT_METHOD dct_method;
    int fancy_upsampling;
    interrupt_check interrupted; /* or null */
    int created;
} pixel_decoding;

/* Starts the decompressor on size bytes at data (which stay in place until
 * decoding_finish): the output's size and colour components are then in
 * d->cinfo.output_width, output_height and out_color_components. */
int8_t decoding_start(pixel_decoding *d, const unsigned char *data, size_t size);

/* Decodes every row into out, output_height rows of output_width *
 * out_color_components bytes, and finishes. */
int8_t decoding_finish(pixel_decoding *d, uint8_t *out);

/* The codec reads and writes pixels a batch of rows at a time: the rows of
 * the batch from row first on of an image of height rows, stride bytes
 * each, at pixels (at most SCANLINE_BATCH), in rows; their count. */
enum { SCANLINE_BATCH = 16 };
JDIMENSION scanline_batch(const uint8_t *pixels, size_t stride, JDIMENSION first, JDIMENSION height,
                          JSAMPROW *rows);

/* Destroys the decompressor, whatever state it is in. */
void decoding_destroy(pixel_decoding *d);

/* --- the spatial domain without rounding ----------------------------------- */

/* For every 8x8 block of the mosaic (rows x cols int32 values, each a
 * multiple of 8): the orthonormal 2-D inverse DCT of the coefficients times
 * the quantisation steps (natural order), plus 128, into out (rows x cols
 * doubles, same layout). */
void spatial_blocks(const int32_t *mosaic, size_t rows, size_t cols, const double *quant,
                    double *out);
/* The same over coefficients held as doubles. */
void spatial_blocks_of_doubles(const double *mosaic, size_t rows, size_t cols, const double *quant,
                               double *out);

#ifdef __cplusplus
}
#endif

#endif /* VANTREL_PIXEL_CODEC_H */
