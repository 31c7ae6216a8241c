/* layout.cpp: segment layouts and faithful files (see layout.h). */
#include "layout.h"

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

bool is_standalone(int code)
{
    return code == M_TEM || (code >= M_RST0 && code <= M_RST7);
}

unsigned int be16(const unsigned char *p)
{
    return (static_cast<unsigned int>(p[0]) << 8) | p[1];
}

/* The end of the entropy-coded data that starts at pos: the first marker
 * other than a stuffed zero or a restart marker. */
bool skip_coded_data(const unsigned char *d, size_t n, size_t *pos)
{
    size_t p = *pos;
    for (;;) {
        const void *ff = p < n ? memchr(d + p, 0xFF, n - p) : NULL;
        if (ff == NULL)
            return false;
        const size_t q = static_cast<const unsigned char *>(ff) - d;
        if (q + 1 >= n)
            return false;
        const int c = d[q + 1];
        if (c == 0 || (c >= M_RST0 && c <= M_RST7)) {
            p = q + 2;
        } else if (c == 0xFF) {
            p = q + 1;
        } else {
            *pos = q;
            return true;
        }
    }
}

/* Every marker through the end-of-image marker; false for anything else. */
bool walk(const unsigned char *d, size_t n, walked *w)
{
    if (n < 2 || d[0] != 0xFF || d[1] != M_SOI)
        return false;
    segment soi = {M_SOI, 0, 2, 2};
    w->segments.push_back(soi);
    size_t pos = 2;
    for (;;) {
        if (pos >= n || d[pos] != 0xFF)
            return false;
        while (pos + 1 < n && d[pos + 1] == 0xFF)
            pos++; /* fill bytes */
        if (pos + 1 >= n)
            return false;
        segment s = {d[pos + 1], pos, pos + 2, pos + 2};
        pos += 2;
        if (s.code == M_EOI) {
            w->segments.push_back(s);
            w->eoi_end = pos;
            return true;
        }
        if (!is_standalone(s.code)) {
            if (pos + 2 > n)
                return false;
            const size_t length = be16(d + pos);
            if (length < 2 || pos + length > n)
                return false;
            s.end = s.data_end = pos + length;
            pos = s.end;
            if (s.code == M_SOS) {
                if (!skip_coded_data(d, n, &pos))
                    return false;
                s.data_end = pos;
            }
        }
        w->segments.push_back(s);
    }
}

void buffer_put(layout_buffer *b, const void *data, size_t size)
{
    if (b->failed || size == 0)
        return;
    if (b->size + size > b->capacity) {
        size_t capacity = b->capacity ? b->capacity : 4096;
        while (capacity < b->size + size)
            capacity *= 2;
        unsigned char *grown = static_cast<unsigned char *>(realloc(b->data, capacity));
        if (grown == NULL) {
            layout_buffer_free(b);
            b->failed = 1;
            return;
        }
        b->data = grown;
        b->capacity = capacity;
    }
    memcpy(b->data + b->size, data, size);
    b->size += size;
}

void put_marker(layout_buffer *b, int code, size_t body_length)
{
    const unsigned char head[4] = {0xFF, static_cast<unsigned char>(code),
                                   static_cast<unsigned char>((body_length + 2) >> 8),
                                   static_cast<unsigned char>((body_length + 2) & 0xFF)};
    buffer_put(b, head, 4);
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

void put_table_entry(layout_buffer *b, int tc_th, const layout_table *table)
{
    const unsigned char head = static_cast<unsigned char>(tc_th);
    buffer_put(b, &head, 1);
    buffer_put(b, table->bits + 1, 16);
    buffer_put(b, table->values, table->count);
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
    layout_buffer *out;
    int src_apps, src_comments; /* before the first scan */
    int apps_seen, comments_seen, scan;
    bool markers_done, comments_done, dri_written;
};

void put_markers(splicer *s, int first, int count)
{
    for (int i = first; i < first + count; i++) {
        const layout_marker *m = &s->coding->markers[i];
        put_marker(s->out, m->code, m->length);
        buffer_put(s->out, m->data, m->length);
    }
}

void put_comments(splicer *s, size_t first, size_t count)
{
    const coded_file *c = s->coded;
    for (size_t i = first; i < first + count && i < c->comments.size(); i++)
        buffer_put(s->out, c->d + c->comments[i].start, c->comments[i].end - c->comments[i].start);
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
void put_entries(splicer *s, int code, layout_buffer *entries)
{
    if (entries->size > 0) {
        put_marker(s->out, code, entries->size);
        buffer_put(s->out, entries->data, entries->size);
    }
    if (entries->failed)
        s->out->failed = 1;
    layout_buffer_free(entries);
}

/* A DQT segment: each table with the codec's values for its slot, in the
 * source's precision unless the values need 16 bits. */
void place_quant(splicer *s, const unsigned char *body, size_t size)
{
    layout_buffer entries;
    memset(&entries, 0, sizeof entries);
    while (size > 0) {
        const int pq = body[0] >> 4, tq = body[0] & 0x0F;
        const size_t entry = pq ? 129 : 65;
        if (entry > size || tq >= NUM_QUANT_TBLS)
            break;
        const unsigned char *coded = s->coded->quant[tq];
        if (coded == NULL) {
            buffer_put(&entries, body, entry);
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
            buffer_put(&entries, &head, 1);
            for (int k = 0; k < DCTSIZE2; k++) {
                const unsigned char v[2] = {static_cast<unsigned char>(values[k] >> 8),
                                            static_cast<unsigned char>(values[k] & 0xFF)};
                buffer_put(&entries, wide ? v : v + 1, wide ? 2 : 1);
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
    layout_buffer entries;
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
    buffer_put(s->out, body, 2);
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
    buffer_put(s->out, s->coded->d + scan->header_start, scan->data_end - scan->header_start);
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
    buffer_put(s->out, head, 2);
    buffer_put(s->out, c->d + c->frame_start + 2, c->frame_end - c->frame_start - 2);
}

bool splice(const layout_coding *coding, coded_file *coded, layout_buffer *out)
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
            buffer_put(out, src + g.start, g.end - g.start); /* SOI, EOI and the rest */
    }
    /* The bytes after the end-of-image marker. */
    buffer_put(out, src + w.eoi_end, coding->skeleton_size - w.eoi_end);
    return static_cast<size_t>(s.scan) == coded->scans.size() && !out->failed;
}

} // namespace

void layout_buffer_free(layout_buffer *buffer)
{
    free(buffer->data);
    buffer->data = NULL;
    buffer->size = buffer->capacity = 0;
}

/* The states of the skeleton builder: where the next byte stands. */
enum {
    SK_SOI_FF, SK_SOI, SK_MARKER_FF, SK_MARKER, SK_LENGTH_HIGH, SK_LENGTH_LOW, SK_SEGMENT,
    SK_CODED, SK_CODED_FF, SK_TRAILING, SK_FAILED
};

void layout_skeleton_begin(layout_skeleton_builder *builder, layout_buffer *skeleton)
{
    memset(builder, 0, sizeof *builder);
    builder->skeleton = skeleton;
}

/* A marker's code has been read: where the bytes after it go. */
static int after_marker(layout_skeleton_builder *b, int code)
{
    const unsigned char head[2] = {0xFF, static_cast<unsigned char>(code)};
    buffer_put(b->skeleton, head, 2);
    b->code = code;
    if (code == M_EOI)
        return SK_TRAILING;
    if (code == M_TEM || (code >= M_RST0 && code <= M_RST7) || code == M_SOI)
        return SK_MARKER_FF;
    return SK_LENGTH_HIGH;
}

int layout_skeleton_feed(layout_skeleton_builder *b, const unsigned char *data, size_t size)
{
    size_t i = 0;
    while (i < size && b->state != SK_FAILED) {
        const unsigned char c = data[i];
        switch (b->state) {
        case SK_SOI_FF:
            b->state = c == 0xFF ? SK_SOI : SK_FAILED;
            i++;
            break;
        case SK_SOI:
            b->state = c == M_SOI ? after_marker(b, c) : SK_FAILED;
            i++;
            break;
        case SK_MARKER_FF:
            b->state = c == 0xFF ? SK_MARKER : SK_FAILED;
            i++;
            break;
        case SK_MARKER: /* fill bytes before the code are left out */
            if (c != 0xFF)
                b->state = c == 0 ? SK_FAILED : after_marker(b, c);
            i++;
            break;
        case SK_LENGTH_HIGH:
            b->length_high = c;
            b->state = SK_LENGTH_LOW;
            i++;
            break;
        case SK_LENGTH_LOW: {
            const size_t length = (static_cast<size_t>(b->length_high) << 8) | c;
            const unsigned char bytes[2] = {b->length_high, c};
            buffer_put(b->skeleton, bytes, 2);
            b->remaining = length >= 2 ? length - 2 : 0;
            b->state = length < 2 ? SK_FAILED : b->remaining > 0 ? SK_SEGMENT
                                              : b->code == M_SOS ? SK_CODED : SK_MARKER_FF;
            i++;
            break;
        }
        case SK_SEGMENT: {
            const size_t n = size - i < b->remaining ? size - i : b->remaining;
            buffer_put(b->skeleton, data + i, n);
            b->remaining -= n;
            i += n;
            if (b->remaining == 0)
                b->state = b->code == M_SOS ? SK_CODED : SK_MARKER_FF;
            break;
        }
        case SK_CODED: { /* a scan's coded data is left out */
            const void *ff = memchr(data + i, 0xFF, size - i);
            if (ff == NULL) {
                i = size;
            } else {
                i = static_cast<const unsigned char *>(ff) - data + 1;
                b->state = SK_CODED_FF;
            }
            break;
        }
        case SK_CODED_FF:
            if (c == 0 || (c >= M_RST0 && c <= M_RST7))
                b->state = SK_CODED;
            else if (c != 0xFF)
                b->state = after_marker(b, c);
            i++;
            break;
        case SK_TRAILING:
            buffer_put(b->skeleton, data + i, size - i);
            i = size;
            break;
        }
    }
    if (b->skeleton->failed)
        b->state = SK_FAILED;
    return b->state == SK_FAILED ? -1 : 0;
}

int layout_skeleton_end(layout_skeleton_builder *b)
{
    return b->state == SK_TRAILING && !b->skeleton->failed ? 0 : -1;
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
                  layout_buffer *out)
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

int layout_missing_symbol(const layout_table *table, const layout_table *optimal)
{
    bool has[256];
    memset(has, 0, sizeof has);
    for (int i = 0; i < table->count; i++)
        has[table->values[i]] = true;
    for (int i = 0; i < optimal->count; i++)
        if (!has[optimal->values[i]])
            return optimal->values[i];
    return -1;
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

/* --- the symbols a coding needs ---------------------------------------- */

namespace {

const int ZIGZAG[DCTSIZE2] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

int bit_count(int32_t value)
{
    const uint32_t v = static_cast<uint32_t>(value < 0 ? -value : value);
    return v == 0 ? 0 : 32 - __builtin_clz(v);
}

struct needs {
    bool dc[NUM_HUFF_TBLS][256], ac[NUM_HUFF_TBLS][256];
};

/* Where the coefficients of a block lie in the mosaic, in zigzag order. */
struct zigzag_offsets {
    size_t at[DCTSIZE2];
};

void make_offsets(size_t stride, zigzag_offsets *o)
{
    for (int k = 0; k < DCTSIZE2; k++)
        o->at[k] = static_cast<size_t>(ZIGZAG[k] / DCTSIZE) * stride + ZIGZAG[k] % DCTSIZE;
}

/* The symbols of one block; dc_diff is its DC difference.  The non-zero
 * AC coefficients are found first, without branches, as bits of a mask. */
void block_symbols(const int32_t *block, const zigzag_offsets *o, int32_t dc_diff,
                   const layout_component *c, needs *n)
{
    n->dc[c->dc_tbl_no][bit_count(dc_diff) & 0xFF] = true;
    bool *ac = n->ac[c->ac_tbl_no];
    uint64_t nonzero = 0;
    for (int k = 1; k < DCTSIZE2; k++)
        nonzero |= static_cast<uint64_t>(block[o->at[k]] != 0) << k;
    int last = 0;
    while (nonzero != 0) {
        const int k = __builtin_ctzll(nonzero);
        nonzero &= nonzero - 1;
        const int run = k - last - 1;
        if (run > 15)
            ac[0xF0] = true;
        ac[(((run & 15) << 4) + bit_count(block[o->at[k]])) & 0xFF] = true;
        last = k;
    }
    if (last < DCTSIZE2 - 1)
        ac[0x00] = true;
}

struct scan_walk {
    const layout_component *comps;
    unsigned int width, height;
    int max_h, max_v;
    unsigned int restart_interval;
};

unsigned int blocks_across(unsigned int pixels, int samp, int max_samp)
{
    return (pixels * samp + max_samp * DCTSIZE - 1) / (max_samp * DCTSIZE);
}

void scan_symbols(const scan_walk *w, const jpeg_scan_info *scan, needs *n)
{
    int32_t last_dc[MAX_COMPS_IN_SCAN] = {0, 0, 0, 0};
    unsigned int wb[MAX_COMPS_IN_SCAN], hb[MAX_COMPS_IN_SCAN];
    zigzag_offsets offsets[MAX_COMPS_IN_SCAN];
    for (int i = 0; i < scan->comps_in_scan; i++) {
        const layout_component *c = &w->comps[scan->component_index[i]];
        make_offsets(c->stride, &offsets[i]);
        wb[i] = blocks_across(w->width, c->h_samp, w->max_h);
        hb[i] = blocks_across(w->height, c->v_samp, w->max_v);
    }
    const bool single = scan->comps_in_scan == 1;
    /* A scan of one component codes its blocks alone, one per MCU. */
    const unsigned int mcu_cols = single ? wb[0] : blocks_across(w->width, 1, w->max_h);
    const unsigned int mcu_rows = single ? hb[0] : blocks_across(w->height, 1, w->max_v);
    unsigned long mcu = 0;
    for (unsigned int my = 0; my < mcu_rows; my++) {
        for (unsigned int mx = 0; mx < mcu_cols; mx++, mcu++) {
            if (w->restart_interval > 0 && mcu > 0 && mcu % w->restart_interval == 0)
                memset(last_dc, 0, sizeof last_dc);
            for (int i = 0; i < scan->comps_in_scan; i++) {
                const layout_component *c = &w->comps[scan->component_index[i]];
                const int h = single ? 1 : c->h_samp, v = single ? 1 : c->v_samp;
                for (int y = 0; y < v; y++) {
                    for (int x = 0; x < h; x++) {
                        const unsigned int bx = mx * h + x, by = my * v + y;
                        if (bx >= wb[i] || by >= hb[i]) {
                            /* A dummy block: the DC before it, no AC. */
                            n->dc[c->dc_tbl_no][0] = true;
                            n->ac[c->ac_tbl_no][0] = true;
                            continue;
                        }
                        const int32_t *block = c->data + by * DCTSIZE * c->stride + bx * DCTSIZE;
                        block_symbols(block, &offsets[i], block[0] - last_dc[i], c, n);
                        last_dc[i] = block[0];
                    }
                }
            }
        }
    }
}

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
    if (!table->defined)
        return !standard_has(is_dc, symbol);
    for (int i = 0; i < table->count; i++)
        if (table->values[i] == symbol)
            return 0;
    return 1;
}

int layout_find_missing(const layout_component *comps, int count, unsigned int width,
                        unsigned int height, const jpeg_scan_info *scans, int scan_count,
                        unsigned int restart_interval, const layout_table *dc,
                        const layout_table *ac, int *is_dc, int *slot, int *symbol)
{
    scan_walk w = {comps, width, height, 1, 1, restart_interval};
    for (int i = 0; i < count; i++) {
        if (comps[i].h_samp > w.max_h)
            w.max_h = comps[i].h_samp;
        if (comps[i].v_samp > w.max_v)
            w.max_v = comps[i].v_samp;
    }
    needs *n = static_cast<needs *>(calloc(1, sizeof(needs)));
    if (n == NULL)
        return -1;
    jpeg_scan_info all;
    memset(&all, 0, sizeof all);
    all.comps_in_scan = count < MAX_COMPS_IN_SCAN ? count : MAX_COMPS_IN_SCAN;
    for (int i = 0; i < all.comps_in_scan; i++)
        all.component_index[i] = i;
    all.Se = DCTSIZE2 - 1;
    if (scans == NULL) {
        scans = &all;
        scan_count = 1;
    }
    for (int s = 0; s < scan_count; s++)
        scan_symbols(&w, &scans[s], n);
    int found = -1;
    for (int t = 0; t < 2 * NUM_HUFF_TBLS && found < 0; t++) {
        const bool dc_class = t < NUM_HUFF_TBLS;
        const int i = t % NUM_HUFF_TBLS;
        for (int v = 0; v < 256 && found < 0; v++) {
            const bool needed = dc_class ? n->dc[i][v] : n->ac[i][v];
            if (needed && layout_lacks(dc_class ? &dc[i] : &ac[i], dc_class, v)) {
                *is_dc = dc_class;
                *slot = i;
                *symbol = v;
                found = 0;
            }
        }
    }
    free(n);
    return found;
}
