/* rebuild.h: a faithful file coded by the project's own coder.
 *
 * What the codec's write path cannot express (padding blocks of content of
 * their own, 0 pad bits, per-scan restart intervals, DAC values and table
 * numbers) the project's entropy coder writes: the whole file is rebuilt
 * from the source's skeleton (layout.h), every segment as the source had it
 * but for what the caller changed, each scan coded with the tables, DAC
 * values and restart interval in force at it.  Nothing here knows about
 * Python.
 */
#ifndef VANTREL_REBUILD_H
#define VANTREL_REBUILD_H

#include <stddef.h>
#include <stdint.h>

#include "layout.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Block rows of every component, padding blocks included, from int32
 * mosaics of the block grids and the padding blocks a load kept (see
 * store_export_padding; null: the codec's own, the previous block's DC and
 * zero AC). */
typedef struct {
    int count;
    const int32_t *mosaic[MAX_COMPONENTS];
    size_t stride[MAX_COMPONENTS];  /* values in a row of a mosaic; 0: 8 per block of the grid */
    const int16_t *padding[MAX_COMPONENTS];
    size_t padding_blocks[MAX_COMPONENTS];
    /* Filled by layout_rows_begin: */
    unsigned int wb[MAX_COMPONENTS], hb[MAX_COMPONENTS], cols[MAX_COMPONENTS], rows[MAX_COMPONENTS];
    int h_samp[MAX_COMPONENTS], v_samp[MAX_COMPONENTS];
    int16_t *scratch[MAX_COMPONENTS]; /* 4 block rows of each */
    /* Asked before each block row the coder takes (or null); when it asks
     * to stop, the coding ends with an error and stopped is set. */
    int (*interrupted)(void *arg);
    int stopped;
} layout_rows;

/* 0, or -1 for sizes the frame of info cannot have (or no memory);
 * release with layout_rows_end either way. */
int layout_rows_begin(layout_rows *rows, const layout_info *info);
void layout_rows_end(layout_rows *rows);

/* 1 when every padding block an interleaved scan of info codes is the
 * codec's own (the previous block's DC, and zero AC in a sequential
 * frame), so that the codec's writer can write them. */
int layout_padding_is_codecs(layout_rows *rows, const layout_info *info);

typedef struct {
    const layout_coding *coding; /* markers, skeleton, fixed or optimal tables, restarts */
    const layout_comment *comments; /* the COM segments to write */
    int comment_count;
    /* Each frame component's quantisation table, natural order. */
    unsigned int quant[MAX_COMPONENTS][DCTSIZE2];
    int pad_bit;
    layout_rows *rows;
} layout_rebuild_input;

/* The faithful file, coded by the project's coder: 0; 1 when a fixed
 * table cannot code a symbol the coefficients need (code with optimal
 * tables instead); -1 with message set (no memory, a value the coder
 * cannot code, or *why: the layout cannot hold the coding). */
int layout_rebuild(const layout_rebuild_input *in, byte_buffer *out, char *message,
                   size_t message_size);

#ifdef __cplusplus
}
#endif

#endif /* VANTREL_REBUILD_H */
