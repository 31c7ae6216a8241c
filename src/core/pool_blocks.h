/* pool_blocks.h: the block arrays of a compression over the pool.
 *
 * A compression of coefficients hands the codec virtual block arrays that
 * it fills first.  The codec's own arrays are allocated and freed through
 * its memory manager on every run, so each save would fault the whole
 * image's blocks in again; these take one region of memory that stays
 * mapped (pool.h) for all the components, and their reads are row pointers
 * into it.  Nothing here knows about Python.
 */
#ifndef VANTREL_POOL_BLOCKS_H
#define VANTREL_POOL_BLOCKS_H

#include "libjpeg8.h"

#include "pool.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One component's blocks: rows of blocks in the region. */
typedef struct {
    const void *tag; /* marks the record as a pool block array */
    JBLOCKROW *rows;
    JDIMENSION width, height; /* blocks in a row, rows */
} pool_block_array;

/* A compression's arrays; all zero before pool_blocks_attach.  Blocks
 * smaller than the pool's smallest come from the ordinary allocator. */
typedef struct {
    pool_region *region;
    void *small;
    pool_block_array arrays[MAX_COMPONENTS];
} pool_blocks;

/* From inside a trapped compression, before jpeg_write_coefficients: the
 * handles (one per component, of width x height blocks, grids rounded up to
 * whole MCUs as the codec asks for its own) to give it, and the
 * compressor's reads of block rows routed to them.  Only for a compressor
 * whose every virtual block array is one of these.  The blocks are
 * undefined until written: the codec reads only those of the image, and
 * makes its own blocks past the image's edge.  Without memory the codec's
 * out-of-memory error. */
void pool_blocks_attach(j_compress_ptr cinfo, pool_blocks *blocks, int count,
                        const JDIMENSION *width, const JDIMENSION *height,
                        jvirt_barray_ptr *handles);

/* Gives the memory back, once the compressor is destroyed. */
void pool_blocks_release(pool_blocks *blocks);

#ifdef __cplusplus
}
#endif

#endif /* VANTREL_POOL_BLOCKS_H */
