/* rebuild.cpp: a faithful file coded by the project's own coder (see
 * rebuild.h). */
#include "rebuild.h"

#include "census.h"
#include "entropy_coder.h"
#include "segment_list.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <vector>

// Works out each component's block grid, its size rounded up to whole MCUs, and the scratch rows
// that row_of fills. On -1 some scratch may already be allocated, and layout_rows_end frees it.
int layout_rows_begin(layout_rows *rows, const layout_info *info)
{
    // Cleared before the first return, so that layout_rows_end meets either null or a pointer from
    // here. The strides are reset as well: a caller with a stride of its own sets it after this
    // call.
    memset(rows->scratch, 0, sizeof rows->scratch);
    memset(rows->stride, 0, sizeof rows->stride);
    if (info->components != rows->count)
        return -1;
    int max_h = 1, max_v = 1;
    for (int n = 0; n < rows->count; n++) {
        max_h = info->h_samp[n] > max_h ? info->h_samp[n] : max_h;
        max_v = info->v_samp[n] > max_v ? info->v_samp[n] : max_v;
    }
    // The scans of a single component are not interleaved and their MCU is one block whatever the
    // sampling factors say. Factors of 1 make cols equal wb and rows equal hb, so there is no
    // padding.
    const bool alone = rows->count == 1;
    for (int n = 0; n < rows->count; n++) {
        const int h = info->h_samp[n], v = info->v_samp[n];
        if (h < 1 || v < 1)
            return -1;
        rows->h_samp[n] = alone ? 1 : h;
        rows->v_samp[n] = alone ? 1 : v;
        rows->wb[n] = static_cast<unsigned int>(blocks_across(info->width, h, max_h));
        rows->hb[n] = static_cast<unsigned int>(blocks_across(info->height, v, max_v));
        // Rounded up to a multiple of the sampling factor: 5 blocks across at a factor of 2 give
        // (5 + 2 - 1) / 2 * 2 = 6 columns, the last one padding.
        rows->cols[n] = (rows->wb[n] + rows->h_samp[n] - 1) / rows->h_samp[n] * rows->h_samp[n];
        rows->rows[n] = (rows->hb[n] + rows->v_samp[n] - 1) / rows->v_samp[n] * rows->v_samp[n];
        // The blocks of the rounded grid that lie outside the real one: 5 x 3 blocks rounded up to
        // 6 x 4 leave 24 - 15 = 9. Kept padding of another count cannot be indexed by this frame.
        const size_t padding = static_cast<size_t>(rows->cols[n]) * rows->rows[n] -
                               static_cast<size_t>(rows->wb[n]) * rows->hb[n];
        if (rows->padding[n] != NULL && rows->padding_blocks[n] != padding)
            rows->padding[n] = NULL; /* not of this frame: the codec's own */
        // Four block rows of 16-bit values, used in turn by row_of. A JPEG sampling factor is at
        // most 4, so the block rows of one MCU row never overwrite one another.
        rows->scratch[n] = static_cast<int16_t *>(malloc(sizeof(int16_t) * 4 * DCTSIZE2 * rows->cols[n]));
        if (rows->scratch[n] == NULL)
            return -1;
    }
    return 0;
}

// Goes over the whole array and not just count entries, which relies on layout_rows_begin having
// cleared it. The pointers are nulled, so a second call is harmless.
void layout_rows_end(layout_rows *rows)
{
    for (int n = 0; n < MAX_COMPONENTS; n++) {
        free(rows->scratch[n]);
        rows->scratch[n] = NULL;
    }
}

namespace {

/* Padding block bx of block row by (outside the grid) as the load kept
 * it, or null. */
const int16_t *kept_padding(const layout_rows *r, int n, unsigned int bx, unsigned int by)
{
    if (r->padding[n] == NULL)
        return NULL;
    // The kept blocks are stored in two parts: first those right of the grid, row by row, then the
    // full rows below it. With a 5 x 3 grid rounded to 6 x 4, block (5, 2) is at 2 * 1 + 0 = 2 and
    // block (1, 3) at 3 * 1 + 0 + 1 = 4.
    const size_t right = r->cols[n] - r->wb[n];
    const size_t index = by < r->hb[n] ? by * right + (bx - r->wb[n])
                                       : r->hb[n] * right + (by - r->hb[n]) * r->cols[n] + bx;
    return r->padding[n] + index * DCTSIZE2;
}

/* Block (bx, by) of the grid into natural order 16-bit values. */
void grid_block(const layout_rows *r, int n, unsigned int bx, unsigned int by, int16_t *out)
{
    // The stride counts int32 values from one pixel row of the mosaic to the next; zero stands for
    // a mosaic packed to the grid's width.
    const size_t stride = r->stride[n] != 0 ? r->stride[n] : static_cast<size_t>(r->wb[n]) * DCTSIZE;
    const int32_t *src = r->mosaic[n] + by * DCTSIZE * stride + bx * DCTSIZE;
    for (int u = 0; u < DCTSIZE; u++)
        for (int v = 0; v < DCTSIZE; v++)
            out[u * DCTSIZE + v] = static_cast<int16_t>(src[u * stride + v]);
}

/* The codec's padding block: the DC of the block before it in the MCU
 * (row by row within the component's part), zero AC.  before is that
 * block. */
void codecs_padding(const int16_t *before, int16_t *out)
{
    memset(out, 0, sizeof(int16_t) * DCTSIZE2);
    out[0] = before != NULL ? before[0] : 0;
}

// The coder's source of block rows: builds row by of component n in scratch and returns it, valid
// until row by + 4 of that component is asked for. The rows of one MCU must be asked for in order,
// since the codec's padding copies a DC from the row above. Null means a row out of range or an
// interruption, and stopped tells the two apart.
const int16_t *row_of(void *context, int n, unsigned int by)
{
    layout_rows *r = static_cast<layout_rows *>(context);
    if (n < 0 || n >= r->count || by >= r->rows[n])
        return NULL;
    if (r->interrupted != NULL && r->interrupted(NULL)) {
        r->stopped = 1;
        return NULL;
    }
    int16_t *row = r->scratch[n] + (by % 4) * DCTSIZE2 * r->cols[n];
    // The row above sits in the slot before this one; adding 3 instead of subtracting 1 keeps the
    // unsigned value from wrapping. For row 5 that is (5 + 3) % 4 = 0, the slot of row 4. The
    // first row of an MCU has none above it.
    const int16_t *above = by % static_cast<unsigned int>(r->v_samp[n]) == 0
                               ? NULL
                               : r->scratch[n] + ((by + 3) % 4) * DCTSIZE2 * r->cols[n];
    for (unsigned int bx = 0; bx < r->cols[n]; bx++) {
        int16_t *block = row + bx * DCTSIZE2;
        if (bx < r->wb[n] && by < r->hb[n]) {
            grid_block(r, n, bx, by, block);
            continue;
        }
        // Padding kept from the load wins over the codec's, so that the rebuilt scan codes the
        // same values as the source did.
        const int16_t *kept = kept_padding(r, n, bx, by);
        if (kept != NULL) {
            memcpy(block, kept, sizeof(int16_t) * DCTSIZE2);
            continue;
        }
        /* The block before it in the MCU: left of it, or the last of the
         * MCU's row above. */
        const unsigned int x = bx % static_cast<unsigned int>(r->h_samp[n]);
        // At a factor of 2, block 5 takes the DC of block 4 to its left, while block 4 takes that
        // of block 4 + 2 - 1 = 5 in the row above. The left neighbour is already filled, because
        // the loop runs from left to right.
        const int16_t *before = x > 0 ? block - DCTSIZE2
                                : above != NULL ? above + (bx + r->h_samp[n] - 1) * DCTSIZE2
                                                : NULL;
        codecs_padding(before, block);
    }
    return row;
}

bool any_interleaved(const layout_info *info)
{
    for (int i = 0; i < info->scan_count; i++)
        if (info->scans[i].comps_in_scan > 1)
            return true;
    return false;
}

} // namespace

/* The DC of block (bx, by) of component n: of the grid, or kept. */
static int dc_at(const layout_rows *r, int n, unsigned int bx, unsigned int by)
{
    // For a block outside the grid the kept padding is read without a null check, so component n
    // must have some; layout_padding_is_codecs skips those that don't.
    if (bx < r->wb[n] && by < r->hb[n]) {
        const size_t stride = r->stride[n] != 0 ? r->stride[n] : static_cast<size_t>(r->wb[n]) * DCTSIZE;
        return r->mosaic[n][by * DCTSIZE * stride + bx * DCTSIZE];
    }
    return kept_padding(r, n, bx, by)[0];
}

// Returns 1 when every kept padding block that a scan could code equals what codecs_padding would
// make in its place, and 0 at the first that differs.
int layout_padding_is_codecs(layout_rows *rows, const layout_info *info)
{
    // Scans of one component cover the real grid alone, so without an interleaved scan no padding
    // is coded and its values do not matter.
    if (!any_interleaved(info))
        return 1;
    const int code = info->frame_code;
    // These are the progressive frames. Their interleaved scans carry DC alone and their AC scans
    // hold one component each, so the AC values of padding are never coded and are not compared.
    const bool dc_only = code == 0xC2 || code == 0xC6 || code == 0xCA || code == 0xCE;
    for (int n = 0; n < rows->count; n++) {
        if (rows->padding[n] == NULL)
            continue;
        const unsigned int h = static_cast<unsigned int>(rows->h_samp[n]);
        for (unsigned int by = 0; by < rows->rows[n]; by++) {
            // Beside the grid the padding starts at column wb; in the rows below it the whole row
            // is padding.
            for (unsigned int bx = by < rows->hb[n] ? rows->wb[n] : 0; bx < rows->cols[n]; bx++) {
                const int16_t *block = kept_padding(rows, n, bx, by);
                /* The block before it in the MCU: left of it, or the last
                 * of the MCU's row above (a padding block is never the
                 * first of its component's part of an MCU). */
                const int before = bx % h > 0 ? dc_at(rows, n, bx - 1, by)
                                   : by > 0   ? dc_at(rows, n, bx + h - 1, by - 1)
                                              : 0;
                if (block[0] != before)
                    return 0;
                for (int k = 1; !dc_only && k < DCTSIZE2; k++)
                    if (block[k] != 0)
                        return 0;
            }
        }
    }
    return 1;
}

namespace {

/* One table of a source DHT segment, and what is written for it. */
struct rebuilt_table {
    // The entry's first byte as in the file: the class in the high four bits (0 for DC, 1 for AC),
    // the slot in the low four.
    int tc_th;
    layout_table source;
    ec_huff_table written;
    std::vector<int> users; /* the scans coded with it */
    bool first_use;         /* the first definition a scan of its slot used */
};

// The entries are indexes and not pointers, because the vector of tables still grows while scans
// are read and would move its elements. link_tables fills in the pointers once it is complete.
struct rebuilt_scan {
    ec_scan ec;
    int dc_entry[NUM_HUFF_TBLS], ac_entry[NUM_HUFF_TBLS]; /* in force, or -1 */
};

// The state of one rebuild, filled in stages: the walk gives the segments, read_scans the frame,
// tables and scans, find_latches the quantisation takers, and choose_tables the tables to write.
// The source bytes and the message buffer are the caller's.
struct rebuilder {
    const layout_rebuild_input *in;
    const unsigned char *src;
    walked w;
    source_frame frame;
    ec_frame ef;
    quant_latches latches;
    std::vector<rebuilt_table> tables;
    std::vector<rebuilt_scan> scans;
    char *message;
    size_t message_size;
};

// No code has length 0, so bits[0] is forced to zero whatever the source holds there. Values past
// the count stay zero.
void to_ec(const layout_table *t, ec_huff_table *e)
{
    memset(e, 0, sizeof *e);
    memcpy(e->bits, t->bits, sizeof e->bits);
    e->bits[0] = 0;
    memcpy(e->huffval, t->values, t->count);
}

// The coder's table carries no count of its values, so the count is summed from the sixteen code
// lengths before the values are copied.
void from_ec(const ec_huff_table *e, layout_table *t)
{
    memset(t, 0, sizeof *t);
    t->defined = 1;
    t->bits[0] = 0;
    for (int k = 1; k <= 16; k++)
        t->count += t->bits[k] = e->bits[k];
    memcpy(t->values, e->huffval, t->count);
}

bool read_frame_for_coder(rebuilder *r, const segment &g)
{
    const unsigned char *body = g.body(r->src);
    const size_t size = g.body_size();
    if (!read_source_frame(body, size, &r->frame) || r->frame.count > EC_MAX_COMPONENTS)
        return false;
    ec_frame *f = &r->ef;
    memset(f, 0, sizeof *f);
    f->image_height = be16(body + 1);
    f->image_width = be16(body + 3);
    f->component_count = r->frame.count;
    // In the frame header six bytes come before the components, then three for each: id, sampling
    // factors, quantisation table. The factors of component 1 are therefore at 7 + 3 = 10,
    // horizontal in the high four bits.
    for (int n = 0; n < r->frame.count; n++) {
        f->comp[n].h_samp = body[7 + 3 * n] >> 4;
        f->comp[n].v_samp = body[7 + 3 * n] & 0x0F;
    }
    // The byte after the 0xFF of the marker. Frame codes from 0xC9 up are the arithmetic ones.
    const int code = r->src[g.start + 1];
    f->progressive = code == 0xC2 || code == 0xC6 || code == 0xCA || code == 0xCE;
    f->arithmetic = code >= 0xC9;
    return ec_frame_init(f) == 0;
}

/* The first pass: every scan with the tables, DAC values and restart
 * interval in force at it. */
bool read_scans(rebuilder *r)
{
    const layout_coding *coding = r->in->coding;
    // For each slot, the index in r->tables of its latest definition, or -1 while it has none.
    int current_dc[NUM_HUFF_TBLS] = {-1, -1, -1, -1}, current_ac[NUM_HUFF_TBLS] = {-1, -1, -1, -1};
    bool used_dc[NUM_HUFF_TBLS] = {false}, used_ac[NUM_HUFF_TBLS] = {false};
    uint8_t dc_L[EC_ARITH_TABLES], dc_U[EC_ARITH_TABLES], ac_K[EC_ARITH_TABLES];
    // The JPEG standard's conditioning values (L = 0, U = 1, K = 5), in force until a DAC segment
    // changes them.
    memset(dc_L, 0, sizeof dc_L);
    memset(dc_U, 1, sizeof dc_U);
    memset(ac_K, 5, sizeof ac_K);
    unsigned int restart = 0;
    // Segments are taken in file order, so a scan sees just the definitions that come before it.
    // The first frame header is the one read; the count turns nonzero with it.
    for (size_t i = 0; i < r->w.segments.size(); i++) {
        const segment &g = r->w.segments[i];
        const unsigned char *p = g.body(r->src);
        size_t size = g.body_size();
        if (is_frame(g.code) && r->frame.count == 0 && !read_frame_for_coder(r, g))
            return false;
        if (g.code == M_DHT) {
            // One DHT segment can hold several tables. An entry that cannot be read uses 0 bytes
            // and must end the loop here, or it would never advance.
            while (size > 0) {
                rebuilt_table t;
                t.tc_th = p[0];
                t.first_use = false;
                const size_t used = read_table_entry(p, size, &t.source);
                const int tc = p[0] >> 4, th = p[0] & 0x0F;
                if (used == 0 || tc > 1 || th >= NUM_HUFF_TBLS)
                    return false;
                to_ec(&t.source, &t.written);
                (tc ? current_ac : current_dc)[th] = static_cast<int>(r->tables.size());
                // A redefined slot gets a new entry rather than replacing the old one, since
                // earlier scans still refer to that. put_dht_entries relies on this order.
                r->tables.push_back(t);
                p += used;
                size -= used;
            }
        } else if (g.code == M_DAC) {
            for (; size >= 2; p += 2, size -= 2) {
                const int tb = p[0] & 0x0F;
                // The high four bits choose the class. A DC value packs L low and U high, so 0x10
                // means L = 0 and U = 1.
                if (p[0] >> 4) {
                    ac_K[tb] = p[1];
                } else {
                    dc_L[tb] = p[1] & 0x0F;
                    dc_U[tb] = p[1] >> 4;
                }
            }
        } else if (g.code == M_DRI) {
            restart = size >= 2 ? be16(p) : 0;
        } else if (g.code == M_SOS) {
            if (r->frame.count == 0 || size < 1)
                return false;
            rebuilt_scan s;
            memset(&s, 0, sizeof s);
            ec_scan *e = &s.ec;
            const int ns = p[0];
            // The header needs its count byte, two bytes per component and three closing ones: 10
            // bytes for 3 components.
            if (ns < 1 || ns > MAX_COMPS_IN_SCAN || size < 4 + 2 * static_cast<size_t>(ns))
                return false;
            e->comps_in_scan = ns;
            const unsigned char *tail = p + 1 + 2 * ns;
            e->Ss = tail[0];
            e->Se = tail[1];
            e->Ah = tail[2] >> 4;
            e->Al = tail[2] & 0x0F;
            // Which kinds of table the scan needs. A DC refinement (Ah above 0) in Huffman coding
            // sends plain bits and takes no table. A sequential scan with Ss = 0, Se = 63 and Ah =
            // 0 needs both.
            const bool dc = e->Ss == 0 && (e->Ah == 0 || r->ef.arithmetic), ac = e->Se > 0;
            for (int k = 0; k < ns; k++) {
                int index = -1;
                for (int n = 0; n < r->frame.count && index < 0; n++)
                    if (r->frame.id[n] == p[1 + 2 * k])
                        index = n;
                const int td = p[2 + 2 * k] >> 4, ta = p[2 + 2 * k] & 0x0F;
                if (index < 0 || td >= NUM_HUFF_TBLS || ta >= NUM_HUFF_TBLS)
                    return false;
                e->component_index[k] = index;
                e->dc_tbl_no[k] = td;
                e->ac_tbl_no[k] = ta;
            }
            const int scan_no = static_cast<int>(r->scans.size());
            for (int slot = 0; slot < NUM_HUFF_TBLS; slot++) {
                // A copy of the state at this scan, as a later DHT may redefine the slot.
                s.dc_entry[slot] = current_dc[slot];
                s.ac_entry[slot] = current_ac[slot];
            }
            for (int k = 0; k < ns && !r->ef.arithmetic; k++) {
                const int td = e->dc_tbl_no[k], ta = e->ac_tbl_no[k];
                if (dc && current_dc[td] >= 0) {
                    rebuilt_table &t = r->tables[current_dc[td]];
                    // Components of one scan often share a table. The scan is listed once, or
                    // choose_tables would add its symbol counts twice; checking the last user is
                    // enough because scans are added in rising order.
                    if (t.users.empty() || t.users.back() != scan_no)
                        t.users.push_back(scan_no);
                    // Marks the first definition in this slot that a scan really uses, the one the
                    // caller's table may replace. A definition overwritten before any use does not
                    // count.
                    if (!used_dc[td])
                        t.first_use = used_dc[td] = true;
                }
                if (ac && current_ac[ta] >= 0) {
                    rebuilt_table &t = r->tables[current_ac[ta]];
                    if (t.users.empty() || t.users.back() != scan_no)
                        t.users.push_back(scan_no);
                    if (!used_ac[ta])
                        t.first_use = used_ac[ta] = true;
                }
            }
            memcpy(e->arith_dc_L, dc_L, sizeof dc_L);
            memcpy(e->arith_dc_U, dc_U, sizeof dc_U);
            memcpy(e->arith_ac_K, ac_K, sizeof ac_K);
            // Either the interval of the last DRI before this scan, or the caller's single
            // interval for all scans.
            e->restart_interval = coding->source_restarts ? restart : coding->restart_interval;
            e->rst_after_last = g.data_end > g.end && e->restart_interval > 0;
            e->pad_bit = r->in->pad_bit;
            e->row = row_of;
            e->row_context = r->in->rows;
            r->scans.push_back(s);
        }
    }
    return r->frame.count > 0;
}

/* Points each scan at the tables written for the entries in force. */
void link_tables(rebuilder *r)
{
    for (size_t i = 0; i < r->scans.size(); i++) {
        rebuilt_scan &s = r->scans[i];
        for (int slot = 0; slot < NUM_HUFF_TBLS; slot++) {
            s.ec.dc_table[slot] = s.dc_entry[slot] >= 0 ? &r->tables[s.dc_entry[slot]].written : NULL;
            s.ec.ac_table[slot] = s.ac_entry[slot] >= 0 ? &r->tables[s.ac_entry[slot]].written : NULL;
        }
    }
}

// Returns false every time, so that a caller can report and leave in one statement.
bool rebuild_fail(rebuilder *r, const char *text)
{
    snprintf(r->message, r->message_size, "%s", text);
    return false;
}

/* The tables written: optimal ones for the symbols of the scans that use
 * each entry, or the fixed ones (the caller's for a slot's first use);
 * *lacks when a fixed table cannot code a symbol its scans need. */
bool choose_tables(rebuilder *r, bool *lacks)
{
    const layout_coding *coding = r->in->coding;
    *lacks = false;
    if (r->ef.arithmetic)
        return true;
    std::vector<ec_census> census(r->scans.size());
    for (size_t i = 0; i < r->scans.size(); i++) {
        memset(&census[i], 0, sizeof census[i]);
        ec_error error;
        // Runs before link_tables, so the scans' table pointers are still null: counting works
        // from the coefficients and the scan's parameters.
        if (ec_count_symbols(&r->ef, &r->scans[i].ec, &census[i], &error) != 0)
            return rebuild_fail(r, error.message);
    }
    for (size_t e = 0; e < r->tables.size(); e++) {
        rebuilt_table &t = r->tables[e];
        // A table no scan uses has no counts to be fitted to; put_dht_entries writes it as the
        // source had it.
        if (t.users.empty())
            continue;
        const int tc = t.tc_th >> 4, th = t.tc_th & 0x0F;
        long counts[257];
        memset(counts, 0, sizeof counts);
        // One table serves all its scans, so their counts are added: if scans 0 and 2 use it, it
        // must code the symbols of both.
        for (size_t u = 0; u < t.users.size(); u++) {
            const long *c = tc ? census[t.users[u]].ac[th] : census[t.users[u]].dc[th];
            for (int v = 0; v < 257; v++)
                counts[v] += c[v];
        }
        if (coding->optimize) {
            if (ec_optimal_table(counts, &t.written) != 0)
                return rebuild_fail(r, "the coefficients need a Huffman code longer than the codec makes");
            continue;
        }
        const layout_table *given = tc ? &coding->ac[th] : &coding->dc[th];
        // The caller's table applies to the slot's first used definition; later redefinitions, and
        // slots the caller left undefined, keep the source's table.
        const layout_table *fixed = t.first_use && given->defined ? given : &t.source;
        to_ec(fixed, &t.written);
        // The condition on *lacks also keeps a failure found in an earlier table from being
        // overwritten by a later one.
        for (int v = 0; v < 256 && !*lacks; v++)
            *lacks = counts[v] > 0 && layout_lacks(fixed, tc == 0, v);
        t.source = *fixed;
    }
    return true;
}

// Reads the source's segment again for the size of each entry, while next counts through r->tables
// across all DHT segments. Both passes must meet the same entries in the same order, or tables
// would land in the wrong slots.
void put_dht_entries(rebuilder *r, byte_buffer *out, size_t *next, const segment &g)
{
    const unsigned char *body = g.body(r->src);
    size_t size = g.body_size();
    byte_buffer entries;
    memset(&entries, 0, sizeof entries);
    while (size > 0 && *next < r->tables.size()) {
        layout_table skip;
        const size_t used = read_table_entry(body, size, &skip);
        rebuilt_table &t = r->tables[(*next)++];
        layout_table written;
        from_ec(&t.written, &written);
        put_table_entry(&entries, t.tc_th, t.users.empty() ? &skip : &written);
        body += used;
        size -= used;
    }
    put_entry_segment(out, M_DHT, &entries);
}

/* A DQT segment: the entries components take hold their tables. */
bool put_dqt(rebuilder *r, byte_buffer *out, size_t *next, const segment &g)
{
    const unsigned char *body = g.body(r->src);
    size_t size = g.body_size();
    byte_buffer entries;
    memset(&entries, 0, sizeof entries);
    bool clash = false;
    while (size > 0) {
        const int pq = body[0] >> 4, tq = body[0] & 0x0F;
        // The slot byte plus 64 values, of two bytes each (129) or of one (65).
        const size_t entry = pq ? 129 : 65;
        if (entry > size || *next >= r->latches.takers.size())
            break;
        // A bit mask with bit n set when component n takes this entry: 6 means components 1 and 2.
        // Like next in put_dht_entries, the position runs on across segments.
        const unsigned int takers = r->latches.takers[(*next)++];
        const unsigned int *table = NULL;
        for (int n = 0; n < r->frame.count; n++) {
            if (!(takers >> n & 1))
                continue;
            const unsigned int *mine = r->in->quant[n];
            // An entry has room for one table, so all the components that take it must have been
            // given the same steps.
            if (table != NULL && memcmp(table, mine, sizeof(unsigned int) * DCTSIZE2) != 0)
                clash = true;
            table = mine;
        }
        // No component takes this entry, so there are no new steps for it and its bytes are
        // copied.
        if (table == NULL) {
            byte_buffer_put(&entries, body, entry);
        } else {
            unsigned int zigzag[DCTSIZE2];
            // The caller's steps are in natural order, the file's in zigzag order.
            for (int k = 0; k < DCTSIZE2; k++)
                zigzag[k] = table[ZIGZAG[k]];
            put_quant_entry(&entries, pq, tq, zigzag);
        }
        body += entry;
        size -= entry;
    }
    put_entry_segment(out, M_DQT, &entries);
    if (clash)
        return rebuild_fail(r, "components that share a quantisation table in the source's layout were "
                       "given different tables");
    return true;
}

/* The second pass: the file. */
bool write_rebuilt(rebuilder *r, byte_buffer *out)
{
    const layout_coding *coding = r->in->coding;
    given_segments given;
    given_segments_begin(&given, coding, r->in->comments, r->in->comment_count, &r->w);
    size_t next_table = 0, next_quant = 0, scan = 0;
    bool dri_done = false;
    for (size_t i = 0; i < r->w.segments.size(); i++) {
        const segment &g = r->w.segments[i];
        const bool before_scans = scan == 0;
        if (before_scans)
            given_segments_before(&given, out, g.code);
        // The source had no DRI before its first scan, so the caller's interval is announced here,
        // ahead of the scan header, for this scan and those after it.
        if (g.code == M_SOS && !coding->source_restarts && coding->restart_interval > 0 && !dri_done) {
            put_dri_segment(out, coding->restart_interval);
            dri_done = true;
        }
        // The bytes from lead to the marker are kept even when the segment itself is replaced or
        // dropped below.
        byte_buffer_put(out, r->src + g.lead, g.start - g.lead);
        if (before_scans && given_segments_place(&given, out, g.code))
            continue;
        if (g.code == M_DQT) {
            if (!put_dqt(r, out, &next_quant, g))
                return false;
        } else if (g.code == M_DHT) {
            put_dht_entries(r, out, &next_table, g);
        } else if (g.code == M_DRI) {
            // With the caller's interval, the first DRI is replaced and later ones are dropped,
            // which would otherwise change it between scans. An interval of 0 leaves them all out.
            if (coding->source_restarts)
                byte_buffer_put(out, r->src + g.start, g.end - g.start);
            else if (coding->restart_interval > 0 && !dri_done)
                put_dri_segment(out, coding->restart_interval);
            dri_done = true;
        } else if (g.code == M_SOS) {
            // The header stays as in the source, and read_scans took the scan's parameters from
            // these same bytes, so header and new data agree.
            byte_buffer_put(out, r->src + g.start, g.end - g.start);
            byte_buffer data;
            memset(&data, 0, sizeof data);
            ec_error error;
            // Advancing scan here keeps it in step with the order in which read_scans added them,
            // and ends the part before the first scan.
            const int status = ec_code_scan(&r->ef, &r->scans[scan++].ec, &data, &error);
            if (status == 0)
                byte_buffer_put(out, data.data, data.size);
            // Freed before the status is looked at, so that a failed scan does not leak its data.
            byte_buffer_free(&data);
            if (status != 0)
                return rebuild_fail(r, error.message);
        } else {
            byte_buffer_put(out, r->src + g.start, g.end - g.start);
        }
    }
    // Whatever followed the end marker in the skeleton is carried over.
    byte_buffer_put(out, r->src + r->w.eoi_end, coding->skeleton_size - r->w.eoi_end);
    // The writes above are not checked one by one; the buffer's failed flag is looked at once,
    // here.
    if (out->failed)
        return rebuild_fail(r, "out of memory");
    return true;
}

// Returns 0 with the file in out, 1 when a fixed table cannot code a symbol (nothing written,
// message empty), or -1 with a message.
int rebuild(const layout_rebuild_input *in, byte_buffer *out, char *message, size_t size)
{
    rebuilder r;
    r.in = in;
    r.src = in->coding->skeleton;
    r.message = message;
    r.message_size = size;
    // A count of 0 is how read_scans knows that no frame has been read yet.
    memset(&r.frame, 0, sizeof r.frame);
    message[0] = 0;
    if (!walk(r.src, in->coding->skeleton_size, &r.w) || !read_scans(&r))
        return rebuild_fail(&r, "the source's layout cannot be read"), -1;
    find_latches(r.src, &r.w, &r.frame, &r.latches);
    bool lacks = false;
    if (!choose_tables(&r, &lacks))
        return -1;
    if (lacks)
        return 1;
    // The vector of tables must not grow from here on, as the scans now point into it.
    link_tables(&r);
    return write_rebuilt(&r, out) ? 0 : -1;
}

} // namespace

// Turns a failed allocation of the vectors into the ordinary error return, so that std::bad_alloc
// does not reach the caller. On failure out may hold part of a file.
int layout_rebuild(const layout_rebuild_input *in, byte_buffer *out, char *message,
                   size_t message_size)
{
    try {
        return rebuild(in, out, message, message_size);
    } catch (const std::bad_alloc &) {
        snprintf(message, message_size, "out of memory");
        return -1;
    }
}
