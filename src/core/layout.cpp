/* layout.cpp: segment layouts and faithful files (see layout.h). */
#include "layout.h"

#include "segments.h"

#include <stdlib.h>
#include <string.h>

#include <new>
#include <vector>

namespace {

enum {
    M_SOF0 = 0xC0, M_SOF1 = 0xC1, M_DHT = 0xC4, M_DAC = 0xCC, M_RST0 = 0xD0, M_RST7 = 0xD7,
    M_SOI = 0xD8, M_EOI = 0xD9, M_SOS = 0xDA, M_DQT = 0xDB, M_DRI = 0xDD, M_APP0 = 0xE0,
    M_APP15 = 0xEF, M_COM = 0xFE, M_TEM = 0x01
};

/* One marker of a datastream: bytes start..end are the marker and its
 * segment; a scan's coded data follows up to data_end. */
struct segment {
    int code;
    size_t start, end, data_end;
};

struct walked {
    std::vector<segment> segments;
    size_t eoi_end; /* where the bytes after the end-of-image marker begin */
};

bool is_frame(int code)
{
    return code >= 0xC0 && code <= 0xCF && code != M_DHT && code != 0xC8 && code != M_DAC;
}

bool is_app(int code)
{
    return code >= M_APP0 && code <= M_APP15;
}

unsigned int be16(const unsigned char *p)
{
    return (static_cast<unsigned int>(p[0]) << 8) | p[1];
}

/* Collects the segments of a walk, through the end-of-image marker. */
struct segment_collector {
    walked *w;
    bool open;
    segment current;
};

int collect_segment(void *arg, segment_event event, int code, const unsigned char *, size_t size,
                    unsigned long long pos)
{
    segment_collector *c = static_cast<segment_collector *>(arg);
    switch (event) {
    case SEG_MARKER:
        if (c->open) {
            /* A scan's coded data runs up to the marker after it. */
            if (c->current.code == M_SOS)
                c->current.data_end = static_cast<size_t>(pos);
            c->w->segments.push_back(c->current);
        }
        c->current.code = code;
        c->current.start = static_cast<size_t>(pos);
        c->current.end = c->current.data_end = static_cast<size_t>(pos) + 2;
        c->open = true;
        if (code == M_EOI) {
            c->w->segments.push_back(c->current);
            c->w->eoi_end = c->current.end;
            c->open = false;
            return 1;
        }
        break;
    case SEG_LENGTH:
    case SEG_BODY:
        c->current.end = c->current.data_end = static_cast<size_t>(pos) + size;
        break;
    default:
        break;
    }
    return 0;
}

/* Every marker through the end-of-image marker; false for anything else. */
bool walk(const unsigned char *d, size_t n, walked *w)
{
    segment_collector c = {w, false, {0, 0, 0, 0}};
    segment_walker walker;
    segments_begin(&walker, SEGMENTS_STRICT, collect_segment, &c);
    return segments_feed(&walker, d, n) >= 0 && segments_complete(&walker);
}

void put_marker(memory_output *b, int code, size_t body_length)
{
    const unsigned char head[4] = {0xFF, static_cast<unsigned char>(code),
                                   static_cast<unsigned char>((body_length + 2) >> 8),
                                   static_cast<unsigned char>((body_length + 2) & 0xFF)};
    memory_output_put(b, head, 4);
}

/* A DHT entry at p (class and slot, 16 counts, values), at most size bytes;
 * its length, or 0 when it does not fit. */
size_t read_table_entry(const unsigned char *p, size_t size, layout_table *table)
{
    if (size < 17)
        return 0;
    int count = 0;
    table->bits[0] = 0;
    for (int k = 1; k <= 16; k++)
        count += table->bits[k] = p[k];
    if (count > 256 || size < 17 + static_cast<size_t>(count))
        return 0;
    memcpy(table->values, p + 17, count);
    table->count = count;
    table->defined = 1;
    return 17 + count;
}

void put_table_entry(memory_output *b, int tc_th, const layout_table *table)
{
    const unsigned char head = static_cast<unsigned char>(tc_th);
    memory_output_put(b, &head, 1);
    memory_output_put(b, table->bits + 1, 16);
    memory_output_put(b, table->values, table->count);
}

bool uses_dc(const layout_info *info, const layout_scan *scan)
{
    return scan->Ss == 0 && (scan->Ah == 0 || info->arith_code);
}

bool uses_ac(const layout_scan *scan)
{
    return scan->Se > 0;
}

struct table_reader {
    layout_table current_dc[NUM_HUFF_TBLS], current_ac[NUM_HUFF_TBLS];
};

bool read_dht(const unsigned char *p, size_t size, table_reader *r)
{
    while (size > 0) {
        const int tc = p[0] >> 4, th = p[0] & 0x0F;
        if (tc > 1 || th >= NUM_HUFF_TBLS)
            return false;
        layout_table *t = tc == 0 ? &r->current_dc[th] : &r->current_ac[th];
        const size_t used = read_table_entry(p, size, t);
        if (used == 0)
            return false;
        p += used;
        size -= used;
    }
    return true;
}

bool read_dac(const unsigned char *p, size_t size, layout_info *info)
{
    for (; size >= 2; p += 2, size -= 2) {
        const int tc = p[0] >> 4, tb = p[0] & 0x0F;
        if (tc == 0) {
            info->arith_dc_L[tb] = p[1] & 0x0F;
            info->arith_dc_U[tb] = p[1] >> 4;
        } else {
            info->arith_ac_K[tb] = p[1];
        }
    }
    return size == 0;
}

bool read_frame(const unsigned char *p, size_t size, int code, layout_info *info)
{
    if (size < 6)
        return false;
    info->frame_code = code;
    info->arith_code = code >= 0xC9;
    info->height = be16(p + 1);
    info->width = be16(p + 3);
    const int nf = p[5];
    if (nf > MAX_COMPONENTS || size < 6 + 3 * static_cast<size_t>(nf))
        return false;
    info->components = nf;
    for (int i = 0; i < nf; i++)
        info->component_id[i] = p[6 + 3 * i];
    return true;
}

/* The scan header at p; the first use of each table slot takes the table
 * then in force. */
bool read_scan(const unsigned char *p, size_t size, const table_reader *r, layout_info *info,
               std::vector<layout_scan> *scans)
{
    if (size < 1)
        return false;
    const int ns = p[0];
    if (ns < 1 || ns > MAX_COMPS_IN_SCAN || size < 4 + 2 * static_cast<size_t>(ns))
        return false;
    layout_scan scan;
    memset(&scan, 0, sizeof scan);
    scan.comps_in_scan = ns;
    const unsigned char *tail = p + 1 + 2 * ns;
    scan.Ss = tail[0];
    scan.Se = tail[1];
    scan.Ah = tail[2] >> 4;
    scan.Al = tail[2] & 0x0F;
    for (int i = 0; i < ns; i++) {
        const int id = p[1 + 2 * i], td = p[2 + 2 * i] >> 4, ta = p[2 + 2 * i] & 0x0F;
        int index = -1;
        for (int c = 0; c < info->components && index < 0; c++)
            if (info->component_id[c] == id)
                index = c;
        if (index < 0 || td >= NUM_HUFF_TBLS || ta >= NUM_HUFF_TBLS)
            return false;
        scan.component_index[i] = index;
        if (info->arith_code)
            continue;
        if (uses_dc(info, &scan) && !info->dc[td].defined)
            info->dc[td] = r->current_dc[td];
        if (uses_ac(&scan) && !info->ac[ta].defined)
            info->ac[ta] = r->current_ac[ta];
    }
    scans->push_back(scan);
    return true;
}

bool describe(const unsigned char *d, size_t n, layout_info *info)
{
    walked w;
    if (!walk(d, n, &w))
        return false;
    table_reader reader;
    memset(&reader, 0, sizeof reader);
    std::vector<layout_scan> scans;
    std::vector<layout_app> apps;
    bool restart_known = false;
    for (size_t i = 0; i < w.segments.size(); i++) {
        const segment &s = w.segments[i];
        const unsigned char *body = d + s.start + 4;
        const size_t size = s.end > s.start + 4 ? s.end - s.start - 4 : 0;
        bool ok = true;
        if (is_frame(s.code))
            ok = read_frame(body, size, s.code, info);
        else if (s.code == M_DHT)
            ok = read_dht(body, size, &reader);
        else if (s.code == M_DAC)
            ok = read_dac(body, size, info);
        else if (s.code == M_DRI && !restart_known)
            info->restart_interval = size >= 2 ? be16(body) : 0;
        else if (s.code == M_SOS) {
            ok = info->frame_code != 0 && read_scan(body, size, &reader, info, &scans);
            restart_known = true;
        } else if (is_app(s.code) && scans.empty()) {
            layout_app app = {s.code, s.start + 4, size};
            apps.push_back(app);
        }
        if (!ok)
            return false;
    }
    info->scan_count = static_cast<int>(scans.size());
    info->app_count = static_cast<int>(apps.size());
    info->scans = static_cast<layout_scan *>(malloc((scans.size() + 1) * sizeof(layout_scan)));
    info->apps = static_cast<layout_app *>(malloc((apps.size() + 1) * sizeof(layout_app)));
    if (info->scans == NULL || info->apps == NULL)
        return false;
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
    int tc_th;
    layout_table table;
    bool placed;
};

struct coded_scan {
    std::vector<coded_table> tables;
    size_t header_start, header_end, data_end;
};

struct coded_file {
    const unsigned char *d;
    std::vector<coded_scan> scans;
    const unsigned char *quant[NUM_QUANT_TBLS]; /* the DQT entry of each slot, or null */
    size_t frame_start, frame_end;
    std::vector<segment> comments;
};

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
        const unsigned char *body = d + s.start + 4;
        size_t size = s.end > s.start + 4 ? s.end - s.start - 4 : 0;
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
                c->quant[body[0] & 0x0F] = body;
                body += entry;
                size -= entry;
            }
        } else if (is_frame(s.code)) {
            c->frame_start = s.start;
            c->frame_end = s.end;
        } else if (s.code == M_COM && c->scans.empty()) {
            c->comments.push_back(s);
        } else if (s.code == M_SOS) {
            pending.header_start = s.start;
            pending.header_end = s.end;
            pending.data_end = s.data_end;
            c->scans.push_back(pending);
            pending.tables.clear();
        }
    }
    return c->frame_end != 0;
}

struct splicer {
    const layout_coding *coding;
    coded_file *coded;
    const unsigned char *src;
    memory_output *out;
    int src_apps, src_comments; /* before the first scan */
    int apps_seen, comments_seen, scan;
    bool markers_done, comments_done, dri_written;
};

void put_markers(splicer *s, int first, int count)
{
    for (int i = first; i < first + count; i++) {
        const layout_marker *m = &s->coding->markers[i];
        put_marker(s->out, m->code, m->length);
        memory_output_put(s->out, m->data, m->length);
    }
}

void put_comments(splicer *s, size_t first, size_t count)
{
    const coded_file *c = s->coded;
    for (size_t i = first; i < first + count && i < c->comments.size(); i++)
        memory_output_put(s->out, c->d + c->comments[i].start, c->comments[i].end - c->comments[i].start);
}

/* An APPn or COM segment before the first scan: the caller's markers and
 * comments take the source's places one for one, or all stand at the first
 * place when their number changed. */
void place_app(splicer *s)
{
    const int i = s->apps_seen++;
    if (s->coding->marker_count == s->src_apps)
        put_markers(s, i, 1);
    else if (i == 0)
        put_markers(s, 0, s->coding->marker_count);
    s->markers_done = true;
}

void place_comment(splicer *s)
{
    const size_t i = static_cast<size_t>(s->comments_seen++);
    const size_t count = s->coded->comments.size();
    if (count == static_cast<size_t>(s->src_comments))
        put_comments(s, i, 1);
    else if (i == 0)
        put_comments(s, 0, count);
    s->comments_done = true;
}

/* Writes the entries, if any, as one segment, and releases them. */
void put_entries(splicer *s, int code, memory_output *entries)
{
    if (entries->size > 0) {
        put_marker(s->out, code, entries->size);
        memory_output_put(s->out, entries->data, entries->size);
    }
    if (entries->failed)
        s->out->failed = 1;
    memory_output_free(entries);
}

/* A DQT segment: each table with the codec's values for its slot, in the
 * source's precision unless the values need 16 bits. */
void place_quant(splicer *s, const unsigned char *body, size_t size)
{
    memory_output entries;
    memset(&entries, 0, sizeof entries);
    while (size > 0) {
        const int pq = body[0] >> 4, tq = body[0] & 0x0F;
        const size_t entry = pq ? 129 : 65;
        if (entry > size || tq >= NUM_QUANT_TBLS)
            break;
        const unsigned char *coded = s->coded->quant[tq];
        if (coded == NULL) {
            memory_output_put(&entries, body, entry);
        } else {
            unsigned int values[DCTSIZE2];
            const int coded_pq = coded[0] >> 4;
            int wide = pq;
            for (int k = 0; k < DCTSIZE2; k++) {
                values[k] = coded_pq ? be16(coded + 1 + 2 * k) : coded[1 + k];
                if (values[k] > 255)
                    wide = 1;
            }
            const unsigned char head = static_cast<unsigned char>((wide << 4) | tq);
            memory_output_put(&entries, &head, 1);
            for (int k = 0; k < DCTSIZE2; k++) {
                const unsigned char v[2] = {static_cast<unsigned char>(values[k] >> 8),
                                            static_cast<unsigned char>(values[k] & 0xFF)};
                memory_output_put(&entries, wide ? v : v + 1, wide ? 2 : 1);
            }
        }
        body += entry;
        size -= entry;
    }
    put_entries(s, M_DQT, &entries);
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
 * use is the caller's (or kept), with optimal ones it is left out. */
void place_huffman(splicer *s, const unsigned char *body, size_t size)
{
    if (static_cast<size_t>(s->scan) >= s->coded->scans.size())
        return;
    coded_scan *scan = &s->coded->scans[s->scan];
    memory_output entries;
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
        if (coded != NULL && !coded->placed) {
            put_table_entry(&entries, tc_th, &coded->table);
            coded->placed = true;
        } else if (!s->coding->optimize) {
            put_table_entry(&entries, tc_th, fixed != NULL && fixed->defined ? fixed : &source);
        }
        body += used;
        size -= used;
    }
    put_entries(s, M_DHT, &entries);
}

void put_dri(splicer *s)
{
    const unsigned int r = s->coding->restart_interval;
    const unsigned char body[2] = {static_cast<unsigned char>(r >> 8),
                                   static_cast<unsigned char>(r & 0xFF)};
    put_marker(s->out, M_DRI, 2);
    memory_output_put(s->out, body, 2);
    s->dri_written = true;
}

/* Scan s->scan as the codec wrote it, after the tables that no source
 * segment took. */
bool place_scan(splicer *s)
{
    if (static_cast<size_t>(s->scan) >= s->coded->scans.size())
        return false;
    coded_scan *scan = &s->coded->scans[s->scan++];
    for (size_t i = 0; i < scan->tables.size(); i++) {
        if (scan->tables[i].placed)
            continue;
        put_marker(s->out, M_DHT, 17 + scan->tables[i].table.count);
        put_table_entry(s->out, scan->tables[i].tc_th, &scan->tables[i].table);
    }
    if (s->coding->restart_interval > 0 && !s->dri_written)
        put_dri(s);
    memory_output_put(s->out, s->coded->d + scan->header_start, scan->data_end - scan->header_start);
    return true;
}

void place_frame(splicer *s, int code)
{
    const coded_file *c = s->coded;
    const int coded_code = c->d[c->frame_start + 1];
    /* Table numbers above 1 make a baseline frame extended. */
    if (code == M_SOF0 && coded_code == M_SOF1)
        code = M_SOF1;
    const unsigned char head[2] = {0xFF, static_cast<unsigned char>(code)};
    memory_output_put(s->out, head, 2);
    memory_output_put(s->out, c->d + c->frame_start + 2, c->frame_end - c->frame_start - 2);
}

bool splice(const layout_coding *coding, coded_file *coded, memory_output *out)
{
    walked w;
    const unsigned char *src = coding->skeleton;
    if (!walk(src, coding->skeleton_size, &w))
        return false;
    splicer s;
    memset(&s, 0, sizeof s);
    s.coding = coding;
    s.coded = coded;
    s.src = src;
    s.out = out;
    for (size_t i = 0; i < w.segments.size() && w.segments[i].code != M_SOS; i++) {
        s.src_apps += is_app(w.segments[i].code);
        s.src_comments += w.segments[i].code == M_COM;
    }
    if (static_cast<size_t>(w.segments.size()) == 0)
        return false;
    for (size_t i = 0; i < w.segments.size(); i++) {
        const segment &g = w.segments[i];
        const unsigned char *body = src + g.start + 4;
        const size_t size = g.end > g.start + 4 ? g.end - g.start - 4 : 0;
        const bool before_scans = s.scan == 0;
        /* Markers and comments where the source had none: after SOI, and
         * after the APPn segments. */
        if (before_scans && s.src_apps == 0 && g.code != M_SOI && !s.markers_done) {
            put_markers(&s, 0, coding->marker_count);
            s.markers_done = true;
        }
        if (before_scans && s.src_comments == 0 && g.code != M_SOI && !is_app(g.code) &&
            !s.comments_done) {
            put_comments(&s, 0, coded->comments.size());
            s.comments_done = true;
        }
        if (before_scans && is_app(g.code))
            place_app(&s);
        else if (before_scans && g.code == M_COM)
            place_comment(&s);
        else if (g.code == M_DQT)
            place_quant(&s, body, size);
        else if (is_frame(g.code))
            place_frame(&s, g.code);
        else if (g.code == M_DHT)
            place_huffman(&s, body, size);
        else if (g.code == M_DRI) {
            if (coding->restart_interval > 0)
                put_dri(&s);
        } else if (g.code == M_SOS) {
            if (!place_scan(&s))
                return false;
        } else
            memory_output_put(out, src + g.start, g.end - g.start); /* SOI, EOI and the rest */
    }
    /* The bytes after the end-of-image marker. */
    memory_output_put(out, src + w.eoi_end, coding->skeleton_size - w.eoi_end);
    return static_cast<size_t>(s.scan) == coded->scans.size() && !out->failed;
}

} // namespace

/* The skeleton keeps every marker and segment and the bytes after the
 * end-of-image marker; a scan's coded data and fill bytes are left out. */
static int keep_skeleton(void *arg, segment_event event, int, const unsigned char *data,
                         size_t size, unsigned long long)
{
    memory_output *skeleton = static_cast<memory_output *>(arg);
    if (event != SEG_CODED && event != SEG_RESTART)
        memory_output_put(skeleton, data, size);
    return skeleton->failed ? 1 : 0;
}

void layout_skeleton_begin(layout_skeleton_builder *builder, memory_output *skeleton)
{
    builder->skeleton = skeleton;
    segments_begin(&builder->walker, SEGMENTS_STRICT, keep_skeleton, skeleton);
}

int layout_skeleton_feed(layout_skeleton_builder *b, const unsigned char *data, size_t size)
{
    return segments_feed(&b->walker, data, size) == 0 ? 0 : -1;
}

int layout_skeleton_end(layout_skeleton_builder *b)
{
    return segments_complete(&b->walker) && !b->skeleton->failed ? 0 : -1;
}

int layout_describe(const unsigned char *skeleton, size_t size, layout_info *info)
{
    memset(info, 0, sizeof *info);
    for (int i = 0; i < NUM_ARITH_TBLS; i++) {
        info->arith_dc_L[i] = 0;
        info->arith_dc_U[i] = 1;
        info->arith_ac_K[i] = 5;
    }
    try {
        return describe(skeleton, size, info) ? 0 : -1;
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

void layout_info_free(layout_info *info)
{
    free(info->scans);
    free(info->apps);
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
    memset((*ptr)->huffval, 0, sizeof (*ptr)->huffval);
    memcpy((*ptr)->huffval, table->values, table->count);
    (*ptr)->sent_table = FALSE;
}

void layout_configure(j_compress_ptr cinfo, const layout_coding *coding)
{
    if (coding->faithful) {
        /* The source's own APPn segments stand in for these. */
        cinfo->write_JFIF_header = FALSE;
        cinfo->write_Adobe_marker = FALSE;
        cinfo->arith_code = coding->arith_code ? TRUE : FALSE;
        cinfo->restart_interval = coding->restart_interval;
        cinfo->restart_in_rows = 0;
        memcpy(cinfo->arith_dc_L, coding->arith_dc_L, sizeof cinfo->arith_dc_L);
        memcpy(cinfo->arith_dc_U, coding->arith_dc_U, sizeof cinfo->arith_dc_U);
        memcpy(cinfo->arith_ac_K, coding->arith_ac_K, sizeof cinfo->arith_ac_K);
        if (coding->scans != NULL) {
            cinfo->scan_info = coding->scans;
            cinfo->num_scans = coding->scan_count;
        }
    }
    cinfo->optimize_coding = coding->optimize ? TRUE : FALSE;
    /* The defaults put the standard tables into slots 0 and 1; slots 2 and
     * 3 get the standard chrominance tables. */
    for (int i = 0; i < NUM_HUFF_TBLS; i++) {
        if (coding->optimize) {
            cinfo->dc_huff_tbl_ptrs[i] = cinfo->ac_huff_tbl_ptrs[i] = NULL;
            continue;
        }
        if (i >= 2) {
            if (cinfo->dc_huff_tbl_ptrs[1] != NULL && cinfo->dc_huff_tbl_ptrs[i] == NULL) {
                cinfo->dc_huff_tbl_ptrs[i] = jpeg_alloc_huff_table(reinterpret_cast<j_common_ptr>(cinfo));
                *cinfo->dc_huff_tbl_ptrs[i] = *cinfo->dc_huff_tbl_ptrs[1];
            }
            if (cinfo->ac_huff_tbl_ptrs[1] != NULL && cinfo->ac_huff_tbl_ptrs[i] == NULL) {
                cinfo->ac_huff_tbl_ptrs[i] = jpeg_alloc_huff_table(reinterpret_cast<j_common_ptr>(cinfo));
                *cinfo->ac_huff_tbl_ptrs[i] = *cinfo->ac_huff_tbl_ptrs[1];
            }
        }
        if (coding->dc[i].defined)
            install_table(cinfo, &cinfo->dc_huff_tbl_ptrs[i], &coding->dc[i]);
        if (coding->ac[i].defined)
            install_table(cinfo, &cinfo->ac_huff_tbl_ptrs[i], &coding->ac[i]);
    }
}

int layout_splice(const layout_coding *coding, const unsigned char *coded, size_t coded_size,
                  memory_output *out)
{
    try {
        coded_file c;
        if (!read_coded(coded, coded_size, &c))
            return -1;
        return splice(coding, &c, out) ? 0 : -1;
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

int layout_coded_tables(const unsigned char *coded, size_t size, layout_table *dc,
                        layout_table *ac)
{
    layout_info info;
    const int status = layout_describe(coded, size, &info);
    if (status == 0) {
        memcpy(dc, info.dc, sizeof info.dc);
        memcpy(ac, info.ac, sizeof info.ac);
    }
    layout_info_free(&info);
    return status;
}

int layout_same_table(const layout_table *a, const layout_table *b)
{
    return a->defined == b->defined && a->count == b->count &&
           memcmp(a->bits + 1, b->bits + 1, 16) == 0 &&
           memcmp(a->values, b->values, a->count) == 0;
}

const char *layout_table_fault(const layout_table *table, int is_dc)
{
    long code = 0, count = 0;
    for (int k = 1; k <= 16; k++) {
        code += table->bits[k];
        count += table->bits[k];
        /* A code of all ones is reserved. */
        if (code >= (1L << k))
            return "its counts give more codes than the code lengths hold";
        code <<= 1;
    }
    if (count != table->count)
        return "its counts do not add up to the number of its values";
    bool seen[256];
    memset(seen, 0, sizeof seen);
    for (int i = 0; i < table->count; i++) {
        const int v = table->values[i];
        if (seen[v])
            return "it holds a value twice";
        if (is_dc && v > 15)
            return "a DC table's values are 0 to 15";
        seen[v] = true;
    }
    return NULL;
}
