/* pool.cpp: memory that stays mapped between loads (see pool.h). */
#include "pool.h"

#include <atomic>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

struct pool_region {
    void *data;
    size_t size; /* bytes mapped at data */
};

namespace {

const size_t HUGE_PAGE = static_cast<size_t>(2) << 20;
const int SLOTS = 64;
const int RECENT = 64;

/* Constant-initialised: ready before any static constructor runs. */
std::atomic<pool_region *> slots[SLOTS];
std::atomic<long long> kept_bytes(0); /* may pass the limit for a moment */
std::atomic<long long> limit_set(POOL_DEFAULT_LIMIT);
/* The sizes of the last regions taken, for the default limit. */
std::atomic<size_t> recent[RECENT];
std::atomic<unsigned> recent_next(0);

size_t page_size()
{
    static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

size_t round_up(size_t value, size_t multiple)
{
    return (value + multiple - 1) / multiple * multiple;
}

size_t limit_now()
{
    const long long set = limit_set.load(std::memory_order_relaxed);
    if (set != POOL_DEFAULT_LIMIT)
        return static_cast<size_t>(set);
    size_t sum = 0;
    for (int i = 0; i < RECENT; i++)
        sum += recent[i].load(std::memory_order_relaxed);
    return sum / 2;
}

/* A new mapping of size bytes (a multiple of the page), aligned to a huge
 * page when it spans one: mapped one huge page larger and trimmed. */
void *map_region(size_t size)
{
    const bool huge = size >= HUGE_PAGE;
    const size_t mapped = huge ? size + HUGE_PAGE : size;
    void *at = mmap(NULL, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED)
        return NULL;
    if (!huge)
        return at;
    char *start = static_cast<char *>(at);
    char *aligned = reinterpret_cast<char *>(round_up(reinterpret_cast<uintptr_t>(start), HUGE_PAGE));
    if (aligned > start)
        munmap(start, static_cast<size_t>(aligned - start));
    const size_t tail = static_cast<size_t>(start + mapped - (aligned + size));
    if (tail > 0)
        munmap(aligned + size, tail);
#ifdef MADV_HUGEPAGE
    madvise(aligned, size, MADV_HUGEPAGE);
#endif
    return aligned;
}

void unmap(pool_region *region)
{
    munmap(region->data, region->size);
    free(region);
}

/* A kept region of at least size bytes and not much more, or null. */
pool_region *take_kept(size_t size)
{
    for (int i = 0; i < SLOTS; i++) {
        pool_region *region = slots[i].load(std::memory_order_acquire);
        if (region == NULL || region->size < size || region->size > 2 * size + HUGE_PAGE)
            continue;
        if (!slots[i].compare_exchange_strong(region, NULL, std::memory_order_acq_rel))
            continue;
        kept_bytes.fetch_sub(static_cast<long long>(region->size), std::memory_order_relaxed);
        /* Another thread may have swapped a different region in meanwhile
         * at the same address: the size is checked on what was taken. */
        if (region->size >= size)
            return region;
        pool_give(region);
    }
    return NULL;
}

/* Gives back the kept regions, from the last slot, while more is kept
 * than the limit. */
void trim_to(size_t limit)
{
    for (int i = SLOTS - 1; i >= 0 && kept_bytes.load(std::memory_order_relaxed) > static_cast<long long>(limit); i--) {
        pool_region *region = slots[i].exchange(NULL, std::memory_order_acq_rel);
        if (region == NULL)
            continue;
        kept_bytes.fetch_sub(static_cast<long long>(region->size), std::memory_order_relaxed);
        unmap(region);
    }
}

} // namespace

pool_region *pool_take(size_t size)
{
    const size_t rounded = round_up(size == 0 ? 1 : size, size >= HUGE_PAGE ? HUGE_PAGE : page_size());
    recent[recent_next.fetch_add(1, std::memory_order_relaxed) % RECENT].store(rounded, std::memory_order_relaxed);
    pool_region *region = take_kept(rounded);
    if (region != NULL)
        return region;
    region = static_cast<pool_region *>(malloc(sizeof(pool_region)));
    if (region == NULL)
        return NULL;
    region->size = rounded;
    region->data = map_region(rounded);
    if (region->data == NULL) {
        free(region);
        return NULL;
    }
    return region;
}

void *pool_region_data(const pool_region *region)
{
    return region->data;
}

void pool_give(pool_region *region)
{
    if (region == NULL)
        return;
    const long long size = static_cast<long long>(region->size);
    const long long limit = static_cast<long long>(limit_now());
    if (size <= limit) {
        /* The region given back is the one most likely to fit the next
         * load: older ones make room for it. */
        trim_to(static_cast<size_t>(limit - size));
#ifdef MADV_FREE
        madvise(region->data, region->size, MADV_FREE);
#endif
        /* Counted first, so that threads giving back at once keep no more
         * than the limit between them. */
        if (kept_bytes.fetch_add(size, std::memory_order_relaxed) + size <= limit) {
            for (int i = 0; i < SLOTS; i++) {
                pool_region *empty = NULL;
                if (slots[i].load(std::memory_order_relaxed) == NULL &&
                    slots[i].compare_exchange_strong(empty, region, std::memory_order_acq_rel))
                    return;
            }
        }
        kept_bytes.fetch_sub(size, std::memory_order_relaxed);
    }
    unmap(region);
}

void pool_set_limit(long long limit)
{
    limit_set.store(limit < 0 ? POOL_DEFAULT_LIMIT : limit, std::memory_order_relaxed);
    trim_to(limit_now());
}

long long pool_limit(void)
{
    return limit_set.load(std::memory_order_relaxed);
}

size_t pool_kept_bytes(void)
{
    const long long kept = kept_bytes.load(std::memory_order_relaxed);
    return kept > 0 ? static_cast<size_t>(kept) : 0;
}
