/* pool.h: memory that stays mapped between loads and saves.
 *
 * The coefficient arrays of a load, and the blocks a save codes, are large
 * and short-lived: memory freed after each call goes back to the system,
 * and the next call faults every page of it in again.  The pool keeps the regions of arrays that have died
 * mapped, up to a limit, and hands them to the next arrays that fit.  A
 * region kept is marked free for the kernel (MADV_FREE where offered): under
 * memory pressure the kernel takes its pages without a write-back, else the
 * next array writes to them without a fault.  Regions of 2 MB and more are
 * aligned for huge pages and asked to use them where the kernel offers them.
 *
 * Taking and giving back are lock-free (a fixed set of slots swapped
 * atomically): threads never wait for one another here.  Nothing here knows
 * about Python.
 */
#ifndef VANTREL_CORE_POOL_H
#define VANTREL_CORE_POOL_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct pool_region pool_region;

/* Arrays smaller than this come from the ordinary allocator. */
#define POOL_SMALLEST ((size_t)256 * 1024)

/* A region of at least size bytes, from the pool or newly mapped; null when
 * the system has no memory for it.  Its content is undefined. */
pool_region *pool_take(size_t size);
void *pool_region_data(const pool_region *region);

/* Returns a region to the pool, which keeps it within the limit or gives
 * it back to the system. */
void pool_give(pool_region *region);

/* The most the pool keeps: a number of bytes, or POOL_DEFAULT_LIMIT for
 * half of what the last 64 regions taken asked for.  A lower limit gives
 * back at once what lies over it. */
#define POOL_DEFAULT_LIMIT ((long long)-1)
void pool_set_limit(long long limit);
long long pool_limit(void);      /* as set */
size_t pool_kept_bytes(void);    /* the regions kept now */

#ifdef __cplusplus
}
#endif

#endif /* VANTREL_CORE_POOL_H */
