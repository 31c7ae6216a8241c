/* layout.cpp: segment layouts and faithful files (see layout.h). */
#include "layout.h"

#include "census.h"
#include "segment_list.h"
#include "segments.h"

#include <stdlib.h>
#include <string.h>

#include <new>
#include <vector>

namespace {

// A Huffman refinement scan of the DC sends plain bits and needs no table, so only its first pass
// counts. With arithmetic coding a scan with Ss 0 counts its DC slot in both passes.
// keep_unused_selectors applies the same rule when it decides which selector nibble stands for
// nothing.
bool uses_dc(const layout_info *info, const layout_scan *scan)
{
    return scan->Ss == 0 && (scan->Ah == 0 || info->arith_code);
}

// In a progressive frame that check_scan accepts, Se is 0 for a DC scan and above 0 for an AC
// scan. A sequential scan with Se 63 uses both classes.
bool uses_ac(const layout_scan *scan)
{
    return scan->Se > 0;
}

/* The tables in force as the segments are read. */
struct table_reader {
    // describe keeps two of these records. One follows the tables in force while the segments go
    // by. The other, called first, holds only which slots were used and by which component, and
    // its tables and conditioning values are not read.
    layout_table current_dc[NUM_HUFF_TBLS], current_ac[NUM_HUFF_TBLS];
    UINT8 dc_L[NUM_ARITH_TBLS], dc_U[NUM_ARITH_TBLS], ac_K[NUM_ARITH_TBLS];
    bool dc_used[NUM_ARITH_TBLS], ac_used[NUM_ARITH_TBLS];
    unsigned int restart_interval;
    int comp_dc[MAX_COMPONENTS], comp_ac[MAX_COMPONENTS]; /* 1 + the first slot used */
};

/* A component's scans are coded by the codec with one DC and one AC slot. */
void use_selectors(int index, int td, int ta, bool dc, bool ac, table_reader *first,
                   layout_info *info)
{
    // The slot is stored plus one so that the zero left by memset means no scan has used the
    // component yet: slot 0 is stored as 1. A different slot in a later scan does not replace the
    // first one, it just sets selectors_vary.
    if (dc && first->comp_dc[index] == 0)
        first->comp_dc[index] = 1 + td;
    else if (dc && first->comp_dc[index] != 1 + td)
        info->selectors_vary = 1;
    if (ac && first->comp_ac[index] == 0)
        first->comp_ac[index] = 1 + ta;
    else if (ac && first->comp_ac[index] != 1 + ta)
        info->selectors_vary = 1;
}

// Reads a DHT body that may hold several tables one after the other. A later definition of a slot
// replaces the earlier one in r alone. What a scan already copied into info stays as it was.
bool read_dht(const unsigned char *p, size_t size, table_reader *r)
{
    while (size > 0) {
        const int tc = p[0] >> 4, th = p[0] & 0x0F;
        // The class and slot are checked before they index the arrays. The low nibble can reach
        // 15, which is more than the Huffman slots there are.
        if (tc > 1 || th >= NUM_HUFF_TBLS)
            return false;
        layout_table *t = tc == 0 ? &r->current_dc[th] : &r->current_ac[th];
        const size_t used = read_table_entry(p, size, t);
        // A zero length means that the entry could not be read. Going on would also loop without
        // end, since p and size would not move.
        if (used == 0)
            return false;
        p += used;
        size -= used;
    }
    return true;
}

// The body is a run of byte pairs: class and slot, then the value. For the DC class the value
// holds U in the high nibble and L in the low one, so 0x10 gives L 0 and U 1. For the AC class the
// whole byte is K.
bool read_dac(const unsigned char *p, size_t size, table_reader *r)
{
    for (; size >= 2; p += 2, size -= 2) {
        const int tc = p[0] >> 4, tb = p[0] & 0x0F;
        if (tc == 0) {
            r->dc_L[tb] = p[1] & 0x0F;
            r->dc_U[tb] = p[1] >> 4;
        } else {
            r->ac_K[tb] = p[1];
        }
    }
    // An odd byte left over makes the segment malformed, and with it the whole description fails.
    return size == 0;
}

/* A scan's use of arithmetic conditioning slots: the first use of a slot
 * takes the values then in force; a later use with other values is noted. */
void use_dac(const table_reader *r, int td, int ta, bool dc, bool ac, table_reader *first,
             layout_info *info)
{
    // Slots that no scan uses keep the defaults that layout_describe put into info. The dc_used
    // flag is needed because those defaults look just like values a scan has taken, so the values
    // alone cannot tell a first use from a later one.
    if (dc && !first->dc_used[td]) {
        first->dc_used[td] = true;
        info->arith_dc_L[td] = r->dc_L[td];
        info->arith_dc_U[td] = r->dc_U[td];
    } else if (dc && (info->arith_dc_L[td] != r->dc_L[td] || info->arith_dc_U[td] != r->dc_U[td])) {
        info->dac_varies = 1;
    }
    if (ac && !first->ac_used[ta]) {
        first->ac_used[ta] = true;
        info->arith_ac_K[ta] = r->ac_K[ta];
    } else if (ac && info->arith_ac_K[ta] != r->ac_K[ta]) {
        info->dac_varies = 1;
    }
}

// Records which slots are defined, not their values. The mask behind defined grows through the
// whole file and serves check_scan, while quant_defined takes just the tables that come before the
// first scan.
void read_dqt(const unsigned char *p, size_t size, bool before_scans, int *defined,
              layout_info *info)
{
    while (size > 0) {
        // An entry is one byte of precision and slot and then 64 values, of two bytes each when
        // the precision nibble is set: 1 + 128 = 129, else 1 + 64 = 65.
        const size_t entry = (p[0] >> 4) ? 129 : 65;
        // An entry that runs past the segment ends the reading without failing the description.
        // The slots found before it still count as defined.
        if (entry > size)
            return;
        const int slot = p[0] & 0x0F;
        if (slot < NUM_QUANT_TBLS) {
            *defined |= 1 << slot;
            if (before_scans)
                info->quant_defined |= 1 << slot;
        }
        p += entry;
        size -= entry;
    }
}

// The body is the sample precision, the height and width in two bytes each, the component count,
// and then three bytes per component: id, sampling factors, quantisation table number.
bool read_frame(const unsigned char *p, size_t size, int code, layout_info *info)
{
    if (size < 6)
        return false;
    info->frame_code = code;
    info->arith_code = code >= 0xC9;
    info->height = be16(p + 1);
    info->width = be16(p + 3);
    const int nf = p[5];
    // The count comes from the data, so it is checked against both the size of info's arrays and
    // the length of the segment before the loop reads or writes by it.
    if (nf > MAX_COMPONENTS || size < 6 + 3 * static_cast<size_t>(nf))
        return false;
    info->components = nf;
    for (int i = 0; i < nf; i++) {
        info->component_id[i] = p[6 + 3 * i];
        // The horizontal factor is the high nibble: 0x21 is 2 across and 1 down.
        info->h_samp[i] = p[7 + 3 * i] >> 4;
        info->v_samp[i] = p[7 + 3 * i] & 0x0F;
        info->component_quant[i] = p[8 + 3 * i];
    }
    return true;
}

/* The scan header at p; the first use of each table slot takes the table
 * then in force. */
bool read_scan(const unsigned char *p, size_t size, const table_reader *r, table_reader *first,
               layout_info *info, std::vector<layout_scan> *scans)
{
    if (size < 1)
        return false;
    const int ns = p[0];
    // The smallest valid body is the count byte, two bytes per component and the three bytes Ss,
    // Se and Ah/Al, hence 4 + 2 * ns.
    if (ns < 1 || ns > MAX_COMPS_IN_SCAN || size < 4 + 2 * static_cast<size_t>(ns))
        return false;
    layout_scan scan;
    memset(&scan, 0, sizeof scan);
    scan.comps_in_scan = ns;
    // The spectral selection and bit positions follow the component list. They are read before the
    // loop because uses_dc and uses_ac need them for each component.
    const unsigned char *tail = p + 1 + 2 * ns;
    scan.Ss = tail[0];
    scan.Se = tail[1];
    scan.Ah = tail[2] >> 4;
    scan.Al = tail[2] & 0x0F;
    // The interval is copied into the scan because a later DRI may change the reader's value for
    // the scans after it.
    scan.restart_interval = r->restart_interval;
    for (int i = 0; i < ns; i++) {
        const int id = p[1 + 2 * i], td = p[2 + 2 * i] >> 4, ta = p[2 + 2 * i] & 0x0F;
        int index = -1;
        // Scan headers name components by id, while the rest of the code works with the index in
        // the frame header. If two components carry the same id, the first one is taken.
        for (int c = 0; c < info->components && index < 0; c++)
            if (info->component_id[c] == id)
                index = c;
        if (index < 0 || td >= NUM_HUFF_TBLS || ta >= NUM_HUFF_TBLS)
            return false;
        scan.component_index[i] = index;
        scan.dc_tbl_no[i] = td;
        scan.ac_tbl_no[i] = ta;
        use_selectors(index, td, ta, uses_dc(info, &scan), uses_ac(&scan), first, info);
        // An arithmetic scan has conditioning values in place of Huffman tables, so the copies
        // below are skipped and info->dc and info->ac stay undefined.
        if (info->arith_code) {
            use_dac(r, td, ta, uses_dc(info, &scan), uses_ac(&scan), first, info);
            continue;
        }
        // The table is copied at its first use, since a later DHT can redefine the slot. If the
        // slot is still undefined at this point the copy leaves it undefined, so a later scan can
        // still fill it in.
        if (uses_dc(info, &scan) && !info->dc[td].defined)
            info->dc[td] = r->current_dc[td];
        if (uses_ac(&scan) && !info->ac[ta].defined)
            info->ac[ta] = r->current_ac[ta];
    }
    scans->push_back(scan);
    return true;
}

/* Notes a scan that the frame cannot have, or whose components' tables
 * are not defined when it starts. */
void check_scan(const layout_scan *scan, int quant_now, layout_info *info)
{
    const int code = info->frame_code;
    // SOF2 and SOF6 are the progressive Huffman frames, SOF10 and SOF14 the progressive arithmetic
    // ones.
    const bool progressive = code == 0xC2 || code == 0xC6 || code == 0xCA || code == 0xCE;
    // A progressive DC scan must be Ss 0 and Se 0 and may interleave components. An AC scan must
    // have a single component. A sequential scan has to cover 0 to 63 with no successive
    // approximation.
    bool fits = scan->Ss <= scan->Se && scan->Se < DCTSIZE2 && scan->Ah <= 13 && scan->Al <= 13;
    if (progressive)
        fits = fits && (scan->Ss == 0 ? scan->Se == 0 : scan->comps_in_scan == 1);
    else
        fits = fits && scan->Ss == 0 && scan->Se == DCTSIZE2 - 1 && scan->Ah == 0 && scan->Al == 0;
    int blocks = 0;
    for (int i = 0; i < scan->comps_in_scan; i++) {
        const int n = scan->component_index[i];
        // A component listed twice in one scan makes it a misfit.
        for (int j = 0; j < i; j++)
            fits = fits && scan->component_index[j] != n;
        // Adds up the blocks of one MCU, of which an interleaved scan may have at most 10. With
        // 4:2:0 sampling this is 4 + 1 + 1 = 6. A scan of one component codes single blocks, so
        // the limit is not applied to it.
        blocks += info->h_samp[n] * info->v_samp[n];
        const int t = info->component_quant[n];
        // The slot number is tested first because it comes unchecked from the frame header and is
        // then used as a shift count.
        if (t >= NUM_QUANT_TBLS || !(quant_now >> t & 1))
            info->quant_missing = 1;
    }
    if (!fits || (scan->comps_in_scan > 1 && blocks > 10))
        info->scan_misfit = 1;
}

// Walks the segments in file order, so that each scan sees the tables, conditioning and restart
// interval as they stand at its header. On false, info may be partly filled. Its two arrays are
// null until they are allocated, so layout_info_free can take it in either case.
bool describe(const unsigned char *d, size_t n, layout_info *info)
{
    walked w;
    if (!walk(d, n, &w))
        return false;
    table_reader reader, first;
    memset(&reader, 0, sizeof reader);
    memset(&first, 0, sizeof first);
    // The reader starts from the default conditioning, which is in force until a DAC segment
    // changes it.
    memcpy(reader.dc_L, info->arith_dc_L, sizeof reader.dc_L);
    memcpy(reader.dc_U, info->arith_dc_U, sizeof reader.dc_U);
    memcpy(reader.ac_K, info->arith_ac_K, sizeof reader.ac_K);
    std::vector<layout_scan> scans;
    std::vector<layout_app> apps;
    int quant_now = 0; /* the tables defined so far */
    for (size_t i = 0; i < w.segments.size(); i++) {
        const segment &s = w.segments[i];
        const unsigned char *body = s.body(d);
        const size_t size = s.body_size();
        bool ok = true;
        // Only the first frame header is read. Further ones are counted in info->frames, and the
        // caller can tell from the count that there was more than one.
        if (is_frame(s.code))
            ok = info->frames++ == 0 ? read_frame(body, size, s.code, info) : true;
        else if (s.code == M_DHT)
            ok = read_dht(body, size, &reader);
        else if (s.code == M_DAC)
            ok = read_dac(body, size, &reader);
        else if (s.code == M_DQT)
            read_dqt(body, size, scans.empty(), &quant_now, info);
        else if (s.code == M_DRI)
            reader.restart_interval = size >= 2 ? be16(body) : 0;
        else if (s.code == M_SOS) {
            // A scan header before the frame header fails, because its component ids could not be
            // resolved.
            ok = info->frame_code != 0 && read_scan(body, size, &reader, &first, info, &scans);
            if (ok)
                check_scan(&scans.back(), quant_now, info);
            // The interval in force at the first scan becomes the layout's interval. A later scan
            // under another one sets restarts_vary, and its own value is in its layout_scan.
            if (ok && scans.size() == 1)
                info->restart_interval = reader.restart_interval;
            else if (ok && reader.restart_interval != info->restart_interval)
                info->restarts_vary = 1;
        } else if (is_app(s.code) && scans.empty()) {
            // The offset skips the two marker bytes and the two length bytes. It is counted from
            // the start of the data rather than kept as a pointer, so it holds for a copy of the
            // skeleton too.
            layout_app app = {s.code, s.start + 4, size};
            apps.push_back(app);
        }
        if (!ok)
            return false;
    }
    info->scan_count = static_cast<int>(scans.size());
    info->app_count = static_cast<int>(apps.size());
    // One element more is allocated so that a file without scans or APPn segments does not ask for
    // zero bytes, for which malloc may return null and look like a lack of memory.
    info->scans = static_cast<layout_scan *>(malloc((scans.size() + 1) * sizeof(layout_scan)));
    info->apps = static_cast<layout_app *>(malloc((apps.size() + 1) * sizeof(layout_app)));
    if (info->scans == NULL || info->apps == NULL)
        return false;
    // Taking the address of element 0 is not allowed for an empty vector.
    if (!scans.empty())
        memcpy(info->scans, &scans[0], scans.size() * sizeof(layout_scan));
    if (!apps.empty())
        memcpy(info->apps, &apps[0], apps.size() * sizeof(layout_app));
    return true;
}

/* --- the splice ------------------------------------------------------- */

/* What the codec wrote for one scan: its new Huffman tables, its header
 * and its coded data. */
struct coded_table {
    // The first byte of a DHT entry: the class in the high nibble and the slot in the low one, so
    // 0x11 is AC table 1.
    int tc_th;
    layout_table table;
    // Set once place_huffman has written the table where the source had one. place_scan writes the
    // tables that are still unplaced.
    bool placed;
};

struct coded_scan {
    std::vector<coded_table> tables;
    // Offsets into coded_file::d. The coded data runs from header_end to data_end.
    size_t header_start, header_end, data_end;
};

struct coded_file {
    // Borrowed, not copied: the quant pointers and the segment offsets refer to these bytes, so
    // they must outlive this record.
    const unsigned char *d;
    std::vector<coded_scan> scans;
    const unsigned char *quant[NUM_QUANT_TBLS]; /* the DQT entry of each slot, or null */
    int comp_quant[MAX_COMPONENTS]; /* the frame's table number of each component */
    size_t frame_start, frame_end;
    std::vector<segment> comments;
};

// Sorts the codec's output into the pieces that splice puts together. Huffman tables are gathered
// in pending and handed to the next scan header, so each scan holds just the tables written since
// the scan before it.
bool read_coded(const unsigned char *d, size_t n, coded_file *c)
{
    walked w;
    if (!walk(d, n, &w))
        return false;
    c->d = d;
    memset(c->quant, 0, sizeof c->quant);
    c->frame_start = c->frame_end = 0;
    coded_scan pending;
    for (size_t i = 0; i < w.segments.size(); i++) {
        const segment &s = w.segments[i];
        const unsigned char *body = s.body(d);
        size_t size = s.body_size();
        if (s.code == M_DHT) {
            while (size > 0) {
                coded_table t;
                t.tc_th = body[0];
                t.placed = false;
                const size_t used = read_table_entry(body, size, &t.table);
                if (used == 0)
                    return false;
                pending.tables.push_back(t);
                body += used;
                size -= used;
            }
        } else if (s.code == M_DQT) {
            while (size > 0) {
                const size_t entry = (body[0] >> 4) ? 129 : 65;
                if (entry > size || (body[0] & 0x0F) >= NUM_QUANT_TBLS)
                    return false;
                // Keeps a pointer to the whole entry, its precision and slot byte included. A
                // second definition of a slot replaces the first.
                c->quant[body[0] & 0x0F] = body;
                body += entry;
                size -= entry;
            }
        } else if (is_frame(s.code)) {
            c->frame_start = s.start;
            c->frame_end = s.end;
            source_frame f;
            if (!read_source_frame(body, size, &f))
                return false;
            for (int n = 0; n < f.count; n++)
                c->comp_quant[n] = f.quant[n];
        } else if (s.code == M_COM && c->scans.empty()) {
            c->comments.push_back(s);
        } else if (s.code == M_SOS) {
            pending.header_start = s.start;
            pending.header_end = s.end;
            pending.data_end = s.data_end;
            c->scans.push_back(pending);
            // Cleared after the copy, or the next scan would be given these tables again.
            pending.tables.clear();
        }
    }
    // A frame header cannot end at offset 0, so 0 means that none was found.
    return c->frame_end != 0;
}

struct splicer {
    const layout_coding *coding;
    coded_file *coded;
    const unsigned char *src;
    byte_buffer *out;
    const char *why;            /* why the output does not fit, when known */
    source_frame frame;
    quant_latches latches;
    // Goes up by one for each entry through the whole file, not per segment, to stay level with
    // latches.takers.
    size_t quant_entry;         /* the next of the source's DQT entries */
    given_segments given;       /* the caller's markers, the codec's comments */
    // Index of the next scan to place. place_scan moves it on, so a DHT that follows a scan
    // already belongs to the scan after it.
    int scan;
    bool dri_written;
};

/* The codec's table for the components of takers, or null when no
 * component takes the entry; *clash when they were given different ones. */
const unsigned char *coded_quant_for(const splicer *s, unsigned int takers, bool *clash)
{
    const unsigned char *found = NULL;
    const coded_file *c = s->coded;
    for (int n = 0; n < s->frame.count; n++) {
        if (!(takers >> n & 1))
            continue;
        // The slot is the one the codec's frame header gives the component. It can differ from the
        // source's number, since the codec may number its tables in another way.
        const int slot = c->comp_quant[n];
        const unsigned char *table = slot < NUM_QUANT_TBLS ? c->quant[slot] : NULL;
        if (table == NULL || (found != NULL && found != table &&
                              memcmp(found, table, (found[0] >> 4) ? 129 : 65) != 0)) {
            *clash = true;
            return NULL;
        }
        found = table;
    }
    return found;
}

/* A DQT segment: each entry that components take holds the codec's values
 * for them, in the source's precision unless the values need 16 bits;
 * the others stand as the source had them. */
bool place_quant(splicer *s, const unsigned char *body, size_t size)
{
    // Entries are rebuilt one by one because one source segment may hold tables for different
    // components, some of which the codec numbered or grouped otherwise.
    byte_buffer entries;
    memset(&entries, 0, sizeof entries);
    bool clash = false;
    while (size > 0) {
        const int pq = body[0] >> 4, tq = body[0] & 0x0F;
        const size_t entry = pq ? 129 : 65;
        if (entry > size || s->quant_entry >= s->latches.takers.size())
            break;
        // The index moves on for every entry, taken or not, since takers has its place for both
        // kinds. Skipping the step for an unused entry would give the next table the wrong
        // components.
        const unsigned char *coded = coded_quant_for(s, s->latches.takers[s->quant_entry++], &clash);
        if (coded == NULL) {
            byte_buffer_put(&entries, body, entry);
        } else {
            unsigned int values[DCTSIZE2];
            const int coded_pq = coded[0] >> 4;
            // Both forms list the values in the same order, so just the width differs: value k is
            // at byte 1 + 2k with 16 bits and at 1 + k with 8.
            for (int k = 0; k < DCTSIZE2; k++)
                values[k] = coded_pq ? be16(coded + 1 + 2 * k) : coded[1 + k];
            put_quant_entry(&entries, pq, tq, values);
        }
        body += entry;
        size -= entry;
    }
    put_entry_segment(s->out, M_DQT, &entries);
    if (clash)
        s->why = "components that share a quantisation table in the source's layout "
                 "were given different tables";
    return !clash;
}

coded_table *coded_table_for(coded_scan *scan, int tc_th)
{
    for (size_t i = 0; i < scan->tables.size(); i++)
        if (scan->tables[i].tc_th == tc_th)
            return &scan->tables[i];
    return NULL;
}

/* A DHT segment before scan s->scan: each table the codec wrote for that
 * scan in the source's place; with fixed tables, a table the scan does not
 * use is the caller's (or kept), with optimal ones it is left out.  After
 * the last scan the segment stands as the source had it. */
void place_huffman(splicer *s, const segment &g)
{
    const unsigned char *body = g.body(s->src);
    size_t size = g.body_size();
    // With no coded scan left there is nothing to put in the tables' place, and the index below
    // would run past the end.
    if (static_cast<size_t>(s->scan) >= s->coded->scans.size()) {
        byte_buffer_put(s->out, s->src + g.start, g.end - g.start);
        return;
    }
    coded_scan *scan = &s->coded->scans[s->scan];
    byte_buffer entries;
    memset(&entries, 0, sizeof entries);
    while (size > 0) {
        layout_table source;
        const int tc_th = body[0];
        const size_t used = read_table_entry(body, size, &source);
        if (used == 0)
            break;
        coded_table *coded = coded_table_for(scan, tc_th);
        const int th = tc_th & 0x0F;
        const layout_table *fixed =
            th >= NUM_HUFF_TBLS ? NULL : (tc_th >> 4) ? &s->coding->ac[th] : &s->coding->dc[th];
        // If the source defines the same slot twice before one scan, the first definition takes
        // the codec's table. The second then goes the way of a table the scan does not use.
        if (coded != NULL && !coded->placed) {
            put_table_entry(&entries, tc_th, &coded->table);
            coded->placed = true;
        } else if (!s->coding->optimize) {
            // The standing table is the one given in coding->dc or coding->ac if that slot is
            // defined there, else the source's own. Slots above 3 have no place in those arrays,
            // so fixed is null for them.
            put_table_entry(&entries, tc_th, fixed != NULL && fixed->defined ? fixed : &source);
        }
        body += used;
        size -= used;
    }
    put_entry_segment(s->out, M_DHT, &entries);
}

void put_dri(splicer *s)
{
    // The flag keeps the interval from being written twice: place_dri does it at the source's
    // first DRI, and place_scan before a scan when the source had none by then.
    put_dri_segment(s->out, s->coding->restart_interval);
    s->dri_written = true;
}

/* A DRI segment: the source's own when the coding keeps its intervals,
 * else the caller's interval in the first one (none for 0). */
void place_dri(splicer *s, const segment &g)
{
    if (s->coding->source_restarts)
        byte_buffer_put(s->out, s->src + g.start, g.end - g.start);
    else if (s->coding->restart_interval > 0 && !s->dri_written)
        put_dri(s);
}

/* The restart markers in a scan's coded data. */
unsigned long restart_count(const unsigned char *d, size_t n)
{
    unsigned long count = 0;
    // A 0xFF in the data proper is followed by a stuffed 0x00, so 0xFF with D0 to D7 after it can
    // be nothing but a restart marker.
    for (size_t i = 0; i + 1 < n; i++)
        if (d[i] == 0xFF && d[i + 1] >= M_RST0 && d[i + 1] <= M_RST7)
            count++;
    return count;
}

/* The codec writes 0 for a table selector that its scan does not use;
 * the source's value stands there instead. */
void keep_unused_selectors(const unsigned char *source, size_t source_size, unsigned char *header,
                           size_t size, bool progressive, bool arith)
{
    // Both headers start at their marker: two marker bytes, two length bytes, then the component
    // count at offset 4. Headers of different size or count cannot be matched byte for byte.
    // Sequential scans use both selectors, so there is nothing to restore.
    if (!progressive || size < 5 || source_size != size || source[4] != header[4])
        return;
    const int ns = header[4];
    if (size < 5 + 2 * static_cast<size_t>(ns) + 3)
        return;
    // With one component the id is at 5, the selectors at 6, Ss at 7, Se at 8 and Ah/Al at 9.
    const int ss = header[5 + 2 * ns], ah = header[7 + 2 * ns] >> 4;
    for (int i = 0; i < ns; i++) {
        unsigned char *sel = header + 6 + 2 * i;
        const unsigned char theirs = source[6 + 2 * i];
        if (header[5 + 2 * i] != source[5 + 2 * i])
            return;
        const bool dc_unused = ss != 0 || (ah != 0 && !arith), ac_unused = ss == 0;
        *sel = static_cast<unsigned char>((dc_unused ? theirs & 0xF0 : *sel & 0xF0) |
                                          (ac_unused ? theirs & 0x0F : *sel & 0x0F));
    }
}

/* Scan s->scan as the codec wrote it, after the tables that no source
 * segment took; with the source's unused selectors, and with the restart
 * marker that the source had after the last MCU. */
bool place_scan(splicer *s, const segment &g)
{
    // The source has more scans than the codec wrote, so the two cannot be matched and the splice
    // fails.
    if (static_cast<size_t>(s->scan) >= s->coded->scans.size())
        return false;
    coded_scan *scan = &s->coded->scans[s->scan++];
    for (size_t i = 0; i < scan->tables.size(); i++) {
        if (scan->tables[i].placed)
            continue;
        // These tables go out in a DHT segment each. The 17 bytes are the class and slot byte and
        // the sixteen counts, and the symbols follow.
        put_segment_head(s->out, M_DHT, 17 + scan->tables[i].table.count);
        put_table_entry(s->out, scan->tables[i].tc_th, &scan->tables[i].table);
    }
    // Reached when no DRI of the source came before this scan. The interval has to stand before
    // the scan header to apply to it.
    if (!s->coding->source_restarts && s->coding->restart_interval > 0 && !s->dri_written)
        put_dri(s);
    byte_buffer_put(s->out, s->src + g.lead, g.start - g.lead);
    const size_t header_size = scan->header_end - scan->header_start;
    // An offset rather than a pointer, since the append may move the buffer. It is turned into an
    // address after the append, and not if that failed, as the header might then not be there.
    const size_t at = s->out->size;
    byte_buffer_put(s->out, s->coded->d + scan->header_start, header_size);
    if (!s->out->failed) {
        const int frame_code = s->coded->d[s->coded->frame_start + 1];
        const bool progressive = frame_code == 0xC2 || frame_code == 0xC6 || frame_code == 0xCA ||
                                 frame_code == 0xCE;
        keep_unused_selectors(s->src + g.start, g.end - g.start, s->out->data + at, header_size,
                              progressive, s->coding->arith_code != 0);
    }
    const unsigned char *data = s->coded->d + scan->header_end;
    const size_t data_size = scan->data_end - scan->header_end;
    byte_buffer_put(s->out, data, data_size);
    // The skeleton leaves out coded data but keeps a restart marker found after the last MCU, so
    // bytes after the scan header stand for that marker. Its number goes on from the codec's
    // count: after three markers, RST0 to RST2, it is RST3, and after eight it is RST0 again.
    if (g.data_end > g.end && (s->coding->source_restarts || s->coding->restart_interval > 0)) {
        const unsigned char rst[2] = {0xFF, static_cast<unsigned char>(
                                                M_RST0 + restart_count(data, data_size) % 8)};
        byte_buffer_put(s->out, rst, 2);
    }
    return true;
}

/* The codec's frame header, with the source's table numbers (its DQT
 * entries stand in the source's places). */
void place_frame(splicer *s, int code)
{
    const coded_file *c = s->coded;
    const int coded_code = c->d[c->frame_start + 1];
    /* Table numbers above 1 make a baseline frame extended. */
    if (code == M_SOF0 && coded_code == M_SOF1)
        code = M_SOF1;
    const unsigned char head[2] = {0xFF, static_cast<unsigned char>(code)};
    // The marker is written apart from the rest because its code is the source's, or SOF1 by the
    // rule above, while the length and body come from the codec.
    byte_buffer_put(s->out, head, 2);
    const size_t at = s->out->size;
    byte_buffer_put(s->out, c->d + c->frame_start + 2, c->frame_end - c->frame_start - 2);
    if (s->out->failed)
        return;
    // Skips the two length bytes, so that the table number of component n is at 8 + 3n, as in
    // read_frame. The size test keeps the loop inside the header that was copied.
    unsigned char *body = s->out->data + at + 2;
    const size_t size = c->frame_end - c->frame_start - 4;
    for (int n = 0; n < s->frame.count && size >= 6 + 3 * static_cast<size_t>(n + 1); n++)
        body[8 + 3 * n] = static_cast<unsigned char>(s->frame.quant[n]);
}

// Walks the source's skeleton and writes its segments in their order, with the codec's tables,
// headers and data in their places. On false, out may hold part of a file.
bool splice(const layout_coding *coding, coded_file *coded, byte_buffer *out, const char **why)
{
    walked w;
    const unsigned char *src = coding->skeleton;
    if (!walk(src, coding->skeleton_size, &w))
        return false;
    splicer s;
    s.coding = coding;
    s.coded = coded;
    s.src = src;
    s.out = out;
    s.why = NULL;
    memset(&s.frame, 0, sizeof s.frame);
    s.quant_entry = 0;
    s.scan = 0;
    s.dri_written = false;
    for (size_t i = 0; i < w.segments.size(); i++) {
        const segment &g = w.segments[i];
        // The frame is read in a pass of its own because find_latches needs the components before
        // the first DQT is placed, and DQT segments usually come before the frame header.
        if (is_frame(g.code) && s.frame.count == 0 &&
            !read_source_frame(g.body(src), g.body_size(), &s.frame))
            return false;
    }
    /* The comments as the codec wrote them. */
    std::vector<layout_comment> comments;
    for (size_t i = 0; i < coded->comments.size(); i++) {
        const segment &g = coded->comments[i];
        const layout_comment comment = {g.body(coded->d), static_cast<unsigned int>(g.body_size())};
        comments.push_back(comment);
    }
    // The address is taken once the vector is full, since adding elements could move them.
    given_segments_begin(&s.given, coding, comments.empty() ? NULL : &comments[0],
                         static_cast<int>(comments.size()), &w);
    find_latches(src, &w, &s.frame, &s.latches);
    bool ok = true;
    for (size_t i = 0; i < w.segments.size() && ok; i++) {
        const segment &g = w.segments[i];
        const unsigned char *body = g.body(src);
        const size_t size = g.body_size();
        // Read before the segment is placed, so the first scan header itself still counts as
        // before the scans. That is the last chance for the caller's segments to go in.
        const bool before_scans = s.scan == 0;
        if (before_scans)
            given_segments_before(&s.given, out, g.code);
        if (g.code != M_SOS) /* a scan puts its new tables first */
            byte_buffer_put(out, src + g.lead, g.start - g.lead);
        // True means that the given segments take care of this one, so the source's version is not
        // copied.
        if (before_scans && given_segments_place(&s.given, out, g.code))
            continue;
        if (g.code == M_DQT)
            ok = place_quant(&s, body, size);
        else if (is_frame(g.code))
            place_frame(&s, g.code);
        else if (g.code == M_DHT)
            place_huffman(&s, g);
        else if (g.code == M_DRI)
            place_dri(&s, g);
        else if (g.code == M_SOS)
            ok = place_scan(&s, g);
        else
            byte_buffer_put(out, src + g.start, g.end - g.start); /* SOI, EOI and the rest */
    }
    /* The bytes after the end-of-image marker. */
    byte_buffer_put(out, src + w.eoi_end, coding->skeleton_size - w.eoi_end);
    *why = s.why;
    // The scan counts must agree in both directions. place_scan fails when the source has more
    // scans, and this test catches a codec file that has more.
    return ok && static_cast<size_t>(s.scan) == coded->scans.size() && !out->failed;
}

} // namespace


/* --- the skeleton a load keeps: a sink of the marker walker ------------- */

namespace {

void put_fill(byte_buffer *b, size_t count)
{
    static const unsigned char ff[64] = {
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // Writes in pieces of up to 64 bytes: a count of 100 goes out as 64 and then 36.
    for (size_t n; count > 0; count -= n) {
        n = count < sizeof ff ? count : sizeof ff;
        byte_buffer_put(b, ff, n);
    }
}

/* An entropy-coded segment ended: its last byte's low bit is a pad bit
 * unless the data filled the byte, so a count over the segments tells the
 * encoder's pad bit. */
void end_coded_segment(layout_skeleton_builder *b)
{
    // A segment without data is not counted, because last_byte would still be that of an earlier
    // one.
    if (b->segment_data) {
        if (b->last_byte & 1)
            b->pad_ones++;
        else
            b->pad_zeros++;
    }
    b->segment_data = 0;
}

/* A marker after a scan's coded data: a restart marker that no data
 * followed stands after the scan's last MCU, and the skeleton keeps it;
 * fill bytes before the marker are kept as well. */
void end_coded_data(layout_skeleton_builder *b)
{
    // The segment is closed first, then a pending marker is written with the fill that stood
    // before it, and last the fill before the marker now arriving. This keeps the bytes in the
    // order of the source.
    end_coded_segment(b);
    if (b->pending_rst) {
        put_fill(b->skeleton, b->rst_fill);
        const unsigned char rst[2] = {0xFF, static_cast<unsigned char>(b->pending_rst)};
        byte_buffer_put(b->skeleton, rst, 2);
        b->pending_rst = 0;
    }
    put_fill(b->skeleton, b->coded_fill);
    b->coded_fill = 0;
}

/* The walker's sink: every byte into the skeleton but a scan's coded data
 * (fill bytes there are coded data too, unless a marker follows them). */
int skeleton_told(void *arg, segment_event event, int code, const unsigned char *data, size_t size,
                  unsigned long long)
{
    layout_skeleton_builder *b = static_cast<layout_skeleton_builder *>(arg);
    // The code is that of the last marker written to the skeleton. Restart markers do not change
    // it, so it stays at SOS from one interval to the next until another kind of marker comes.
    const bool in_scan = b->code == M_SOS; /* past its header: the walker tells no fill inside */
    switch (event) {
    case SEG_MARKER:
        if (in_scan)
            end_coded_data(b);
        // layout_skeleton_end cuts back to this point when the data ends inside the segment.
        b->segment_start = b->skeleton->size;
        byte_buffer_put(b->skeleton, data, size);
        b->code = code;
        b->scans += code == M_SOS;
        break;
    case SEG_LENGTH:
        byte_buffer_put(b->skeleton, data, size);
        // The length counts its own two bytes, so a value below 2 is impossible.
        if (be16(data) < 2)
            b->failed = 1;
        break;
    case SEG_FILL:
        // Just counted for now: whether these bytes are kept depends on what follows. Coded data
        // drops them, while a marker has them written by end_coded_data.
        if (in_scan)
            b->coded_fill += size;
        else
            byte_buffer_put(b->skeleton, data, size);
        break;
    case SEG_CODED:
        b->last_byte = data[size - 1];
        b->segment_data = 1;
        // Data after a restart marker shows that it stood between MCUs, so it is coded data like
        // the rest and is not kept.
        b->pending_rst = 0;
        b->coded_fill = 0;
        break;
    case SEG_RESTART:
        // Encoders pad to a whole byte before a restart marker as well, so each interval gives its
        // own sample of the pad bit.
        end_coded_segment(b);
        b->pending_rst = data[1];
        // The fill before this marker is set apart, so that coded_fill can count anew what comes
        // after it. With two restart markers in a row the later one replaces the earlier.
        b->rst_fill = b->coded_fill;
        b->coded_fill = 0;
        break;
    case SEG_BODY:
    case SEG_BETWEEN:
    case SEG_TRAILING:
        byte_buffer_put(b->skeleton, data, size);
        break;
    }
    return b->failed || b->skeleton->failed;
}

} // namespace

void layout_skeleton_begin(layout_skeleton_builder *builder, byte_buffer *skeleton)
{
    // The skeleton buffer stays the caller's, and the builder writes to it through the pointer.
    // The walker is given the builder's address, so the builder must stay where it is until
    // layout_skeleton_end.
    memset(builder, 0, sizeof *builder);
    builder->skeleton = skeleton;
    segments_begin(&builder->walker, SEGMENTS_FROM_SOI_AS_DECODER, skeleton_told, builder);
}

int layout_skeleton_feed(layout_skeleton_builder *b, const unsigned char *data, size_t size)
{
    return segments_feed(&b->walker, data, size) == 0 ? 0 : -1;
}

// Returns 0 for a file that reached its end marker, 1 for one cut short whose skeleton was closed
// here, and -1 when no usable skeleton came out.
int layout_skeleton_end(layout_skeleton_builder *b, layout_source_facts *facts)
{
    memset(facts, 0, sizeof *facts);
    // A tie counts as 1, so a file without a single coded segment gives 1 too.
    facts->pad_bit = b->pad_zeros > b->pad_ones ? 0 : 1;
    const segments_place place = segments_where(&b->walker);
    if (b->skeleton->failed || place == SEGMENTS_HALTED)
        return -1;
    if (place == SEGMENTS_AFTER_END)
        return 0;
    /* Cut short: the skeleton up to the last whole segment, or up to the
     * scan whose data it ended in, then the end of the image. */
    if (place == SEGMENTS_IN_CODED) {
        // Scans are counted from 1 in both facts, so 0 means that the case does not apply.
        facts->ended_in_scan = b->scans;
    } else {
        const bool in_segment = place == SEGMENTS_IN_SEGMENT;
        // Drops the unfinished segment, its marker included.
        if (in_segment)
            b->skeleton->size = b->segment_start;
        // A scan whose header was cut off has been counted at its marker but is not in the
        // skeleton. If the data ends inside the third SOS header, scans is 3 and the result is 2.
        facts->ended_after_scan = b->scans - (in_segment && b->code == M_SOS);
    }
    // Not one scan header is complete, so there is nothing to decode or to rebuild.
    if (facts->ended_in_scan == 0 && facts->ended_after_scan == 0)
        return -1;
    const unsigned char eoi[2] = {0xFF, M_EOI};
    byte_buffer_put(b->skeleton, eoi, 2);
    return b->skeleton->failed ? -1 : 1;
}

int layout_describe(const unsigned char *skeleton, size_t size, layout_info *info)
{
    // Clearing the record sets both array pointers to null, which layout_info_free relies on after
    // a failure.
    memset(info, 0, sizeof *info);
    // These are the default conditioning values of T.81, in force where no DAC segment sets
    // others: L 0, U 1, K 5.
    for (int i = 0; i < NUM_ARITH_TBLS; i++) {
        info->arith_dc_L[i] = 0;
        info->arith_dc_U[i] = 1;
        info->arith_ac_K[i] = 5;
    }
    try {
        // The vectors inside may throw when memory runs out. The exception is turned into -1 here
        // so that it does not pass into callers that expect a return code.
        return describe(skeleton, size, info) ? 0 : -1;
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

void layout_info_free(layout_info *info)
{
    free(info->scans);
    free(info->apps);
    // With the pointers null again, a second call does nothing.
    info->scans = NULL;
    info->apps = NULL;
}

/* Puts table into slot *ptr of the compressor, to be written with the
 * first scan that uses it. */
static void install_table(j_compress_ptr cinfo, JHUFF_TBL **ptr, const layout_table *table)
{
    if (*ptr == NULL)
        *ptr = jpeg_alloc_huff_table(reinterpret_cast<j_common_ptr>(cinfo));
    memcpy((*ptr)->bits, table->bits, sizeof table->bits);
    // Clears the values past the new count, which could otherwise remain from a longer table that
    // was in the slot before.
    memset((*ptr)->huffval, 0, sizeof (*ptr)->huffval);
    memcpy((*ptr)->huffval, table->values, table->count);
    (*ptr)->sent_table = FALSE;
}

// Has to run after the library's defaults are set, since they would overwrite these fields, and
// before compression starts. Without faithful, only the choice of Huffman tables is applied.
void layout_configure(j_compress_ptr cinfo, const layout_coding *coding)
{
    if (coding->faithful) {
        /* The source's own APPn segments stand in for these. */
        cinfo->write_JFIF_header = FALSE;
        cinfo->write_Adobe_marker = FALSE;
        cinfo->arith_code = coding->arith_code ? TRUE : FALSE;
        // With a count of rows the library works out the interval itself for each scan, so the
        // fixed interval is left at 0.
        cinfo->restart_interval = coding->restart_in_rows > 0 ? 0 : coding->restart_interval;
        cinfo->restart_in_rows = coding->restart_in_rows;
        memcpy(cinfo->arith_dc_L, coding->arith_dc_L, sizeof cinfo->arith_dc_L);
        memcpy(cinfo->arith_dc_U, coding->arith_dc_U, sizeof cinfo->arith_dc_U);
        memcpy(cinfo->arith_ac_K, coding->arith_ac_K, sizeof cinfo->arith_ac_K);
        if (coding->scans != NULL) {
            // The compressor keeps the pointer, so the script must stay alive until the
            // compression is finished.
            cinfo->scan_info = coding->scans;
            cinfo->num_scans = coding->scan_count;
        }
    }
    cinfo->optimize_coding = coding->optimize ? TRUE : FALSE;
    /* The defaults put the standard tables into slots 0 and 1; slots 2 and
     * 3 get the standard chrominance tables. */
    for (int i = 0; i < NUM_HUFF_TBLS; i++) {
        if (coding->optimize) {
            // An optimising compression builds its own tables and allocates a slot where it finds
            // null.
            cinfo->dc_huff_tbl_ptrs[i] = cinfo->ac_huff_tbl_ptrs[i] = NULL;
            continue;
        }
        if (i >= 2) {
            // Fills a slot only when it is empty and slot 1 has a table to give. The whole struct
            // is copied, so a later change to one slot leaves the other alone.
            if (cinfo->dc_huff_tbl_ptrs[1] != NULL && cinfo->dc_huff_tbl_ptrs[i] == NULL) {
                cinfo->dc_huff_tbl_ptrs[i] = jpeg_alloc_huff_table(reinterpret_cast<j_common_ptr>(cinfo));
                *cinfo->dc_huff_tbl_ptrs[i] = *cinfo->dc_huff_tbl_ptrs[1];
            }
            if (cinfo->ac_huff_tbl_ptrs[1] != NULL && cinfo->ac_huff_tbl_ptrs[i] == NULL) {
                cinfo->ac_huff_tbl_ptrs[i] = jpeg_alloc_huff_table(reinterpret_cast<j_common_ptr>(cinfo));
                *cinfo->ac_huff_tbl_ptrs[i] = *cinfo->ac_huff_tbl_ptrs[1];
            }
        }
        // The caller's tables come after the fallback so that they win over the standard ones.
        if (coding->dc[i].defined)
            install_table(cinfo, &cinfo->dc_huff_tbl_ptrs[i], &coding->dc[i]);
        if (coding->ac[i].defined)
            install_table(cinfo, &cinfo->ac_huff_tbl_ptrs[i], &coding->ac[i]);
    }
}

int layout_splice(const layout_coding *coding, const unsigned char *coded, size_t coded_size,
                  byte_buffer *out, const char **why)
{
    *why = NULL;
    // Both the vectors in coded_file and those in splice may throw. This is where a lack of memory
    // becomes -1, with why still null.
    try {
        coded_file c;
        if (!read_coded(coded, coded_size, &c))
            return -1;
        return splice(coding, &c, out, why) ? 0 : -1;
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

void layout_scan_restarts(const layout_info *info, unsigned int restart_interval,
                          int restart_in_rows, unsigned int *per_scan)
{
    // Works out for each scan the interval that the codec will use, so that per_scan needs room
    // for scan_count values. An interval in rows differs from scan to scan because the MCUs of a
    // row do.
    const int *h_samp = info->h_samp;
    int max_h = 1;
    for (int n = 0; n < info->components; n++)
        max_h = h_samp[n] > max_h ? h_samp[n] : max_h;
    for (int i = 0; i < info->scan_count; i++) {
        const layout_scan *scan = &info->scans[i];
        if (restart_in_rows <= 0) {
            per_scan[i] = restart_interval;
            continue;
        }
        /* The codec's count of MCUs in a row of the scan. */
        const unsigned long across =
            scan->comps_in_scan > 1
                ? (info->width + 8UL * max_h - 1) / (8UL * max_h)
                : ((info->width * static_cast<unsigned long>(h_samp[scan->component_index[0]]) + max_h - 1) /
                       max_h + 7) / 8;
        // For a width of 100 and a largest factor of 2, an interleaved scan has (100 + 15) / 16 =
        // 7 MCUs across. A lone component with factor 2 has 13 blocks and one with factor 1 has 7.
        // Two rows then make 14, 26 and 14. The cap is there because a DRI segment holds 16 bits.
        const unsigned long nominal = across * static_cast<unsigned long>(restart_in_rows);
        per_scan[i] = static_cast<unsigned int>(nominal < 65535 ? nominal : 65535);
    }
}

int layout_same_table(const layout_table *a, const layout_table *b)
{
    // bits[0] is left out, as there are no codes of length 0, and so are the values past the
    // count, which may differ between equal tables.
    return a->defined == b->defined && a->count == b->count &&
           memcmp(a->bits + 1, b->bits + 1, 16) == 0 &&
           memcmp(a->values, b->values, a->count) == 0;
}

// Returns the second half of a sentence for an error message, or null for a table that can be
// used. The strings are static, so the caller does not free them.
const char *layout_table_fault(const layout_table *table, int is_dc)
{
    long code = 0, count = 0;
    for (int k = 1; k <= 16; k++) {
        // After this step code is one past the last code of length k. One code of length 1 gives
        // 1, which shifts to 2. One more of length 2 gives 3, still below 4, but two of them give
        // 4, which would use up the reserved code 11.
        code += table->bits[k];
        count += table->bits[k];
        /* A code of all ones is reserved. */
        if (code >= (1L << k))
            return "its counts give more codes than the code lengths hold";
        code <<= 1;
    }
    // Runs before the loop over the values, so that count is known to match the lengths.
    if (count != table->count)
        return "its counts do not add up to the number of its values";
    bool seen[256];
    memset(seen, 0, sizeof seen);
    for (int i = 0; i < table->count; i++) {
        const int v = table->values[i];
        if (seen[v])
            return "it holds a value twice";
        // A DC symbol is the number of bits of the difference, not a run and a size as in an AC
        // table.
        if (is_dc && v > 15)
            return "a DC table's values are 0 to 15";
        seen[v] = true;
    }
    return NULL;
}

/* --- the symbols a coding needs ---------------------------------------- */

namespace {

// Knows the standard tables by rule instead of by list. DC has sizes 0 to 11. AC has each run with
// sizes 1 to 10, and also 0x00 for end of block and 0xF0 for sixteen zeros. So 0x0A is there,
// while 0x0B and 0x10 are not.
bool standard_has(int is_dc, int symbol)
{
    if (is_dc)
        return symbol <= 11;
    const int size = symbol & 0x0F;
    return symbol == 0x00 || symbol == 0xF0 || (size >= 1 && size <= 10);
}

} // namespace

int layout_lacks(const layout_table *table, int is_dc, int symbol)
{
    // An undefined slot means that the standard table will be used, as layout_configure leaves it
    // in place.
    if (!table->defined)
        return !standard_has(is_dc, symbol);
    for (int i = 0; i < table->count; i++)
        if (table->values[i] == symbol)
            return 0;
    return 1;
}

/* --- the bits a scan script sends -------------------------------------- */

int layout_script_sends_all(const jpeg_scan_info *scans, int scan_count, int components,
                            layout_sent_bits *sent)
{
    // 14 is one above the highest Al that check_scan accepts, so it marks a coefficient that no
    // scan sends.
    memset(sent->lowest, 14, sizeof sent->lowest);
    for (int s = 0; s < scan_count; s++) {
        const jpeg_scan_info *scan = &scans[s];
        for (int i = 0; i < scan->comps_in_scan; i++) {
            const int c = scan->component_index[i];
            if (c < 0 || c >= MAX_COMPONENTS)
                continue;
            for (int k = scan->Ss; k <= scan->Se && k < DCTSIZE2; k++)
                if (sent->lowest[c][k] > scan->Al)
                    sent->lowest[c][k] = static_cast<unsigned char>(scan->Al);
        }
    }
    for (int c = 0; c < components && c < MAX_COMPONENTS; c++)
        for (int k = 0; k < DCTSIZE2; k++)
            if (sent->lowest[c][k] != 0)
                return 0;
    return 1;
}

int layout_find_unsent(const layout_component *comp, int component, unsigned int width_in_blocks,
                       unsigned int height_in_blocks, const layout_sent_bits *sent,
                       layout_unsent *found)
{
    // Looks for the first coefficient with a bit set that the script behind sent leaves out. It
    // returns 1 with the place in found, or 0 when nothing would be lost, in which case found is
    // not written.
    const unsigned char *lowest = sent->lowest[component];
    uint32_t mask[DCTSIZE2];
    size_t at[DCTSIZE2];
    int checked[DCTSIZE2], count = 0;
    for (int k = 0; k < DCTSIZE2; k++) {
        if (lowest[k] == 0)
            continue;
        // With lowest 2 the mask is 3, the two bits that are not sent. For a coefficient that no
        // scan sends, the mask covers the whole value, so a nonzero value of either sign is found.
        mask[count] = lowest[k] >= 14 ? 0xFFFFFFFFu : (1u << lowest[k]) - 1;
        // Blocks lie inside one large plane of coefficients, so going down a row within a block
        // adds a whole stride. Zigzag position 2 is natural index 8, row 1 and column 0, and so
        // lies stride elements after the block's start.
        at[count] = static_cast<size_t>(ZIGZAG[k] / DCTSIZE) * comp->stride + ZIGZAG[k] % DCTSIZE;
        checked[count++] = k;
    }
    for (unsigned int by = 0; count > 0 && by < height_in_blocks; by++) {
        for (unsigned int bx = 0; bx < width_in_blocks; bx++) {
            const int32_t *block = comp->data + by * DCTSIZE * comp->stride + bx * DCTSIZE;
            for (int i = 0; i < count; i++) {
                // With lowest 2, an AC value of -5 has magnitude 5, and 5 & 3 = 1, so bit 0 would
                // be lost. A DC value of -4 ends in the bits 00 and loses nothing.
                const int32_t v = block[at[i]];
                /* The DC is sent shifted as a number, the AC as a
                 * magnitude and a sign. */
                const uint32_t bits = (checked[i] == 0 ? static_cast<uint32_t>(v)
                                                       : static_cast<uint32_t>(v < 0 ? -v : v)) & mask[i];
                if (bits == 0)
                    continue;
                const int k = checked[i];
                int first = k, last = k;
                // Widens the result to the neighbouring coefficients with the same lowest bit, so
                // that one more scan could cover the whole run. The DC is kept out of such a run
                // and is reported alone, because a progressive scan cannot mix it with AC
                // coefficients.
                while (k > 0 && first > 1 && lowest[first - 1] == lowest[k])
                    first--;
                while (k > 0 && last < DCTSIZE2 - 1 && lowest[last + 1] == lowest[k])
                    last++;
                found->component = component;
                found->first = first;
                found->last = last;
                // The lowest lost bit of this value. bits is not zero here, which __builtin_ctz
                // requires.
                found->bit = __builtin_ctz(bits);
                return 1;
            }
        }
    }
    return 0;
}
