/* changes.cpp: coefficients as the differences from a block store (see
 * changes.h). */
#include "changes.h"

#include <stdlib.h>
#include <string.h>

namespace {

/* --- the coding ------------------------------------------------------- */

size_t put_varint(unsigned char *to, uint64_t value)
{
    // Low seven bits go first, and a set top bit says that more follow: 300 becomes 0xAC 0x02.
    // Zero still takes one byte, and a full 64-bit value takes ten.
    size_t n = 0;
    while (value >= 0x80) {
        to[n++] = static_cast<unsigned char>(value | 0x80);
        value >>= 7;
    }
    to[n++] = static_cast<unsigned char>(value);
    return n;
}

/* The next varint of [*at, end): 0, or -1 when it is cut short or longer
 * than 64 bits. */
int take_varint(const unsigned char **at, const unsigned char *end, uint64_t *value)
{
    uint64_t v = 0;
    // Shifts run 0, 7, up to 63, so at most ten bytes are read. *at moves on even when the varint
    // turns out to be cut short.
    for (int shift = 0; shift < 64 && *at < end; shift += 7) {
        const unsigned char byte = *(*at)++;
        v |= static_cast<uint64_t>(byte & 0x7f) << shift;
        if (!(byte & 0x80)) {
            *value = v;
            return 0;
        }
    }
    return -1;
}

uint64_t zigzag(int64_t v)
{
    // The sign moves to the lowest bit so that small negative differences stay short: 0, -1, 1, -2
    // become 0, 1, 2, 3. The left shift is done unsigned because v may be negative.
    return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}

int64_t unzigzag(uint64_t v)
{
    // The low bit becomes a mask of all zeros or all ones: 5 gives 2 ^ -1 = -3.
    return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1);
}

/* Walks coded differences: each call gives the next (index, difference),
 * 1; 0 at the end; -1 for data that is no coding. */
struct change_reader {
    const unsigned char *at, *end;
    uint64_t next; /* the least index the next difference may have */
};

/* Differences of int32 values need 33 bits: anything wider is no coding
 * (and would overflow the sums below). */
const uint64_t MAX_CODED = static_cast<uint64_t>(1) << 34;

int read_change(change_reader *r, uint64_t *index, int64_t *difference)
{
    // Data may end only between pairs. An end after the gap or inside a varint fails in
    // take_varint instead.
    if (r->at == r->end)
        return 0;
    uint64_t gap, coded;
    // A zero difference is refused because note_change is only given real ones, and the gap is
    // bounded so that the index below cannot wrap.
    if (take_varint(&r->at, r->end, &gap) < 0 || take_varint(&r->at, r->end, &coded) < 0 ||
        coded == 0 || coded > MAX_CODED || gap > UINT64_MAX - r->next)
        return -1;
    *index = r->next + gap;
    *difference = unzigzag(coded);
    // Indices therefore rise strictly, and no coefficient can be changed twice by one coding.
    r->next = *index + 1;
    return 1;
}

/* --- comparing with a store ------------------------------------------- */

j_common_ptr common_of(jpeg_stuff *store)
{
    return reinterpret_cast<j_common_ptr>(&store->cinfo);
}

bool is_component(const jpeg_stuff *store, int comp)
{
    return store != NULL && store->src_coeffs != NULL && comp >= 0 &&
           comp < store->cinfo.num_components;
}

// Carries the arguments through the trap's single pointer and the results back: the callback
// returns 0 even when it stops early, so found and no_memory tell how it went.
struct compare_job {
    jpeg_stuff *base;
    int comp;
    const int32_t *mosaic;
    byte_buffer *out;
    long limit;
    long found;
    int no_memory;
};

/* Appends one difference; false once the job has all it asked for. */
bool note_change(compare_job *job, uint64_t index, uint64_t *last_end, int64_t difference)
{
    if (job->out != NULL) {
        // Room for two varints of at most ten bytes each.
        unsigned char coded[20];
        // Counted from one past the last change, as read_change expects: changes at 5 and 9 code
        // the gaps 5 and 3.
        size_t n = put_varint(coded, index - *last_end);
        n += put_varint(coded + n, zigzag(difference));
        if (byte_buffer_append(job->out, coded, n) < 0) {
            job->no_memory = 1;
            return false;
        }
    }
    *last_end = index + 1;
    job->found++;
    return job->limit == 0 || job->found < job->limit;
}

/* Asks for each block row once, read-only, and compares its band of 8
 * mosaic rows eight values at a time: most runs are equal. */
int compare_component(void *arg)
{
    compare_job *job = static_cast<compare_job *>(arg);
    j_common_ptr cinfo = common_of(job->base);
    const jpeg_component_info *comp = &job->base->cinfo.comp_info[job->comp];
    const JDIMENSION wb = comp->width_in_blocks;
    const size_t stride = static_cast<size_t>(wb) * DCTSIZE;
    uint64_t last_end = 0;
    for (JDIMENSION by = 0; by < comp->height_in_blocks; by++) {
        JBLOCKARRAY row = (*cinfo->mem->access_virt_barray)(cinfo, job->base->src_coeffs[job->comp],
                                                            by, 1, FALSE);
        // Lines are the outer loop and blocks the inner one so that indices come in mosaic order.
        // Going block by block would step backwards, and the unsigned gap would wrap.
        for (int u = 0; u < DCTSIZE; u++) {
            const size_t line = (static_cast<size_t>(by) * DCTSIZE + u) * stride;
            const int32_t *values = job->mosaic + line;
            for (JDIMENSION bx = 0; bx < wb; bx++, values += DCTSIZE) {
                const JCOEF *stored = row[0][bx] + u * DCTSIZE;
                // Collects every differing bit of the eight values, so zero means that the whole
                // run is equal.
                int32_t any = 0;
                for (int v = 0; v < DCTSIZE; v++)
                    any |= values[v] ^ static_cast<int32_t>(stored[v]);
                if (any == 0)
                    continue;
                for (int v = 0; v < DCTSIZE; v++) {
                    // Widened first, since an int32 value less a 16-bit one may not fit in 32
                    // bits.
                    const int64_t difference = static_cast<int64_t>(values[v]) - stored[v];
                    if (difference != 0 &&
                        !note_change(job, line + static_cast<size_t>(bx) * DCTSIZE + v, &last_end,
                                     difference))
                        return 0;
                }
            }
        }
    }
    return 0;
}

struct apply_job {
    jpeg_stuff *store;
    int comp;
    const unsigned char *data;
    size_t size;
};

enum { APPLY_MALFORMED = 1 };

/* Changes the blocks in the order of the differences, asking for a block
 * row, writable, whenever the differences reach a new one. */
int apply_to_component(void *arg)
{
    apply_job *job = static_cast<apply_job *>(arg);
    j_common_ptr cinfo = common_of(job->store);
    const jpeg_component_info *comp = &job->store->cinfo.comp_info[job->comp];
    const uint64_t stride = static_cast<uint64_t>(comp->width_in_blocks) * DCTSIZE;
    const uint64_t count = stride * comp->height_in_blocks * DCTSIZE;
    change_reader reader = {job->data, job->data + job->size, 0};
    JBLOCKARRAY row = NULL;
    uint64_t row_number = 0, index;
    int64_t difference;
    int status;
    while ((status = read_change(&reader, &index, &difference)) > 0) {
        // Checked before the index is split, so that no block row beyond the component is ever
        // asked for.
        if (index >= count)
            return APPLY_MALFORMED;
        const uint64_t line = index / stride, column = index % stride;
        // The null test forces the first request, as row_number already starts at 0. Since indices
        // only rise, a row once left is not needed again.
        if (row == NULL || line / DCTSIZE != row_number) {
            row_number = line / DCTSIZE;
            row = (*cinfo->mem->access_virt_barray)(cinfo, job->store->src_coeffs[job->comp],
                                                    static_cast<JDIMENSION>(row_number), 1, TRUE);
        }
        JCOEF *value = row[0][column / DCTSIZE] + (line % DCTSIZE) * DCTSIZE + column % DCTSIZE;
        const int64_t changed = *value + difference;
        // Tested before the store is written, but the differences ahead of this one have already
        // been applied and stay.
        if (changed < -32768 || changed > 32767)
            return APPLY_MALFORMED;
        *value = static_cast<JCOEF>(changed);
    }
    return status < 0 ? APPLY_MALFORMED : 0;
}

} // namespace

long changes_of_mosaic(jpeg_stuff *base, int comp, const int32_t *mosaic, byte_buffer *out,
                       long limit, codec_trap *trap)
{
    if (!is_component(base, comp))
        return -1;
    compare_job job = {base, comp, mosaic, out, limit, 0, 0};
    if (trap_run(trap, common_of(base), compare_component, &job) != 0)
        return -1;
    // Running out of memory ends the walk without tripping the trap, so it has to be looked for
    // separately here.
    return job.no_memory ? -2 : job.found;
}

int changes_apply_to_mosaic(int32_t *mosaic, size_t count, const unsigned char *data, size_t size)
{
    change_reader reader = {data, data + size, 0};
    uint64_t index;
    int64_t difference;
    int status;
    while ((status = read_change(&reader, &index, &difference)) > 0) {
        if (index >= count)
            return -1;
        // Summed in 64 bits: a decoded difference is at most 2^33 in size, so the sum cannot
        // overflow before the range test.
        const int64_t changed = mosaic[index] + difference;
        if (changed < INT32_MIN || changed > INT32_MAX)
            return -1;
        mosaic[index] = static_cast<int32_t>(changed);
    }
    // The reader's last status is already the result: 0 at a proper end, -1 for malformed data.
    return status;
}

int changes_apply_to_store(jpeg_stuff *store, int comp, const unsigned char *data, size_t size,
                           codec_trap *trap)
{
    // Returns before the trap is used, so this -2 comes with no message from it.
    if (!is_component(store, comp))
        return -2;
    apply_job job = {store, comp, data, size};
    if (trap_run(trap, common_of(store), apply_to_component, &job) == 0)
        return 0;
    // Separates the callback's own refusal of the data from a failure inside the codec.
    return trap->cause == TRAP_REFUSED ? -2 : -1;
}
