/* pool_blocks.cpp: a compression's block arrays over the pool (see
 * pool_blocks.h). */
#include "pool_blocks.h"

#include <jerror.h>

#include <stdlib.h>
#include <string.h>

namespace {

// The address of this constant is the mark, so its value is never read.
const char POOL_BLOCKS_TAG = 0;

// Stands in for the codec's own block reads: instead of loading rows into a buffer it returns
// pointers into the region, so writes through them land in the blocks directly.
JBLOCKARRAY read_pool_rows(j_common_ptr cinfo, jvirt_barray_ptr handle, JDIMENSION start_row,
                           JDIMENSION num_rows, boolean)
{
    const void *tag;
    // The handle's real type is opaque to the codec, so the first pointer is copied out and
    // checked before the record is used as a pool_block_array. The tag must stay the first field.
    memcpy(&tag, static_cast<const void *>(handle), sizeof tag);
    if (tag != &POOL_BLOCKS_TAG)
        ERREXIT(cinfo, JERR_BAD_VIRTUAL_ACCESS);
    const pool_block_array *array = reinterpret_cast<const pool_block_array *>(handle);
    // Compared by subtraction, since start_row + num_rows could wrap around.
    if (start_row > array->height || num_rows > array->height - start_row)
        ERREXIT(cinfo, JERR_BAD_VIRTUAL_ACCESS);
    return array->rows + start_row;
}

} // namespace

void pool_blocks_attach(j_compress_ptr cinfo, pool_blocks *blocks, int count,
                        const JDIMENSION *width, const JDIMENSION *height,
                        jvirt_barray_ptr *handles)
{
    j_common_ptr common = reinterpret_cast<j_common_ptr>(cinfo);
    size_t total = 0;
    for (int i = 0; i < count; i++)
        total += static_cast<size_t>(width[i]) * height[i] * sizeof(JBLOCK);
    // A total of zero still asks for one byte, because malloc(0) may return null and would read as
    // out of memory.
    if (total < POOL_SMALLEST)
        blocks->small = malloc(total > 0 ? total : 1);
    else
        blocks->region = pool_take(total);
    if (blocks->region == NULL && blocks->small == NULL)
        ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 12);
    JBLOCKROW next = static_cast<JBLOCKROW>(blocks->region != NULL ? pool_region_data(blocks->region)
                                                                   : blocks->small);
    for (int i = 0; i < count; i++) {
        pool_block_array *array = &blocks->arrays[i];
        array->tag = &POOL_BLOCKS_TAG;
        array->width = width[i];
        array->height = height[i];
        // The row pointers belong to the codec's image pool and go with it, while the blocks
        // belong to the caller's record. The spare pointer keeps the request above zero bytes at
        // height 0.
        array->rows = static_cast<JBLOCKROW *>(
            (*cinfo->mem->alloc_small)(common, JPOOL_IMAGE, sizeof(JBLOCKROW) * (height[i] + 1)));
        for (JDIMENSION by = 0; by < height[i]; by++, next += width[i])
            array->rows[by] = next;
        handles[i] = reinterpret_cast<jvirt_barray_ptr>(array);
    }
    cinfo->mem->access_virt_barray = read_pool_rows;
}

void pool_blocks_release(pool_blocks *blocks)
{
    pool_give(blocks->region);
    free(blocks->small);
    // Zeroed, so that a second release does nothing and the record can be attached again.
    memset(blocks, 0, sizeof *blocks);
}
