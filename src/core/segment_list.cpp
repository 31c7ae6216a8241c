/* segment_list.cpp: a datastream's segment list and the writing and
 * reading of their parts (see segment_list.h). */
#include "segment_list.h"

#include "segments.h"

#include <string.h>

#include <new>

namespace {

/* The walk's sink: each marker a segment, its end from its length field;
 * a scan's coded data ends at the first of the fill bytes before the next
 * marker.  The walker's positions are offsets from base. */
struct walk_sink {
    // Set anew by walk before each feed, because each restart after a repeated start-of-image
    // marker uses a fresh walker that counts from 2 again.
    size_t base;
    walked *w;
    bool fill_told;   /* fill bytes since the last coded data */
    size_t fill_start; /* where they began */
    enum { GOING, AT_EOI, AT_REPEATED_SOI, FAILED, NO_MEMORY } stop;
};

// Keeps the last element of segments open: later events correct its end and data_end until the
// next marker closes it. A nonzero return halts the walker, and stop then tells walk why.
int walk_told(void *arg, segment_event event, int code, const unsigned char *data, size_t,
              unsigned long long pos)
{
    walk_sink *s = static_cast<walk_sink *>(arg);
    const size_t at = s->base + static_cast<size_t>(pos);
    std::vector<segment> &segments = s->w->segments;
    if (event == SEG_LENGTH) {
        const size_t length = be16(data);
        // The length counts its own two bytes. The walker in decoder mode would pass a smaller one
        // as an empty segment, so it is refused here.
        if (length < 2) {
            s->stop = walk_sink::FAILED;
            return 1;
        }
        // The event stands at the length field, not at the marker: a DQT at 20 has its length at
        // 22, and a length of 67 gives an end of 89. For a scan, data_end is provisional until the
        // next marker.
        segments.back().end = segments.back().data_end = at + length;
        return 0;
    }
    if (event == SEG_FILL && !s->fill_told) {
        s->fill_told = true;
        s->fill_start = at;
    } else if (event == SEG_CODED || event == SEG_RESTART) {
        // FF FF 00 inside a scan tells a fill byte and then coded data, so the scan did not end
        // there and the noted start must be dropped.
        s->fill_told = false; /* those fill bytes were coded data */
    }
    if (event != SEG_MARKER)
        return 0;
    segment &last = segments.back();
    // This must come before g is built, whose lead is this data_end: the fill bytes after a scan
    // then count as standing before the next marker.
    if (last.code == M_SOS)
        last.data_end = s->fill_told ? s->fill_start : at;
    s->fill_told = false;
    const segment g = {code, last.data_end, at, at + 2, at + 2};
    try {
        // last may dangle once the vector grows, so nothing below uses it. An allocation failure
        // is kept in stop and thrown by walk after the walker has returned.
        segments.push_back(g);
    } catch (const std::bad_alloc &) {
        s->stop = walk_sink::NO_MEMORY;
        return 1;
    }
    if (code == M_EOI) {
        s->w->eoi_end = at + 2;
        s->stop = walk_sink::AT_EOI;
    } else if (code == M_SOI) {
        s->stop = walk_sink::AT_REPEATED_SOI;
    }
    return s->stop == walk_sink::GOING ? 0 : 1;
}

} // namespace

// The walker treats a start-of-image marker as having no length, so the sink stops at a repeated
// one; the loop reads its length by hand and starts a new walker behind it. Data that runs out
// before an end-of-image marker leaves stop at GOING and gives false.
bool walk(const unsigned char *d, size_t n, walked *w)
{
    if (n < 2 || d[0] != 0xFF || d[1] != M_SOI)
        return false;
    const segment soi = {M_SOI, 0, 0, 2, 2};
    w->segments.push_back(soi);
    walk_sink sink = {0, w, false, 0, walk_sink::GOING};
    for (size_t from = 2;;) {
        segment_walker walker;
        segments_begin(&walker, SEGMENTS_AS_DECODER, walk_told, &sink);
        sink.base = from - 2; /* the walker counts from 2, after a start-of-image marker */
        sink.stop = walk_sink::GOING;
        segments_feed(&walker, d + from, n - from);
        if (sink.stop == walk_sink::NO_MEMORY)
            throw std::bad_alloc();
        if (sink.stop != walk_sink::AT_REPEATED_SOI)
            return sink.stop == walk_sink::AT_EOI;
        // The end still points just past the two marker bytes, which is where the length field
        // stands. A repeated marker at 20 with length 16 ends at 22 + 16 = 38, and the next walker
        // starts there with base 36.
        segment &g = w->segments.back();
        if (g.end + 2 > n)
            return false;
        const size_t length = be16(d + g.end);
        if (length < 2 || g.end + length > n)
            return false;
        g.end = g.data_end = g.end + length;
        from = g.end;
    }
}

// The length field counts itself, so a body of 65 bytes is written as 00 43 (67). It has 16 bits,
// which limits a body to 65533 bytes.
void put_segment_head(byte_buffer *b, int code, size_t body_length)
{
    const unsigned char head[4] = {0xFF, static_cast<unsigned char>(code),
                                   static_cast<unsigned char>((body_length + 2) >> 8),
                                   static_cast<unsigned char>((body_length + 2) & 0xFF)};
    byte_buffer_put(b, head, 4);
}

// The class and slot byte p[0] is skipped and left to the caller. Counts adding up to 12 give a
// length of 17 + 12 = 29. When 0 is returned the counts may already be overwritten, but values,
// count and defined are not.
size_t read_table_entry(const unsigned char *p, size_t size, layout_table *table)
{
    if (size < 17)
        return 0;
    int count = 0;
    table->bits[0] = 0;
    for (int k = 1; k <= 16; k++)
        count += table->bits[k] = p[k];
    // The total is bounded before the copy: 16 counts of up to 255 each could otherwise ask for
    // far more than 256 values.
    if (count > 256 || size < 17 + static_cast<size_t>(count))
        return 0;
    memcpy(table->values, p + 17, count);
    table->count = count;
    table->defined = 1;
    return 17 + count;
}

void put_table_entry(byte_buffer *b, int tc_th, const layout_table *table)
{
    const unsigned char head = static_cast<unsigned char>(tc_th);
    byte_buffer_put(b, &head, 1);
    byte_buffer_put(b, table->bits + 1, 16);
    byte_buffer_put(b, table->values, table->count);
}

// No entries means no segment at all, not an empty one. A failure of the entries buffer is passed
// on to out, so checking out afterwards is enough.
void put_entry_segment(byte_buffer *out, int code, byte_buffer *entries)
{
    if (entries->size > 0) {
        put_segment_head(out, code, entries->size);
        byte_buffer_put(out, entries->data, entries->size);
    }
    if (entries->failed)
        out->failed = 1;
    byte_buffer_free(entries);
}

// One value above 255 widens the whole entry, because the precision in the head byte holds for all
// 64 values. The entry takes 65 bytes narrow or 129 wide; a pq of 1 stays wide even if every value
// is small.
void put_quant_entry(byte_buffer *b, int pq, int tq, const unsigned int values[DCTSIZE2])
{
    int wide = pq;
    for (int k = 0; k < DCTSIZE2; k++)
        if (values[k] > 255)
            wide = 1;
    const unsigned char head = static_cast<unsigned char>((wide << 4) | tq);
    byte_buffer_put(b, &head, 1);
    for (int k = 0; k < DCTSIZE2; k++) {
        const unsigned char v[2] = {static_cast<unsigned char>(values[k] >> 8),
                                    static_cast<unsigned char>(values[k] & 0xFF)};
        byte_buffer_put(b, wide ? v : v + 1, wide ? 2 : 1);
    }
}

void put_dri_segment(byte_buffer *b, unsigned int interval)
{
    const unsigned char body[2] = {static_cast<unsigned char>(interval >> 8),
                                   static_cast<unsigned char>(interval & 0xFF)};
    put_segment_head(b, M_DRI, 2);
    byte_buffer_put(b, body, 2);
}

namespace {

// A range reaching past the caller's last marker is cut short there, so asking for more than there
// are is harmless.
void put_markers(byte_buffer *b, const layout_coding *coding, int first, int count)
{
    for (int i = first; i < first + count && i < coding->marker_count; i++) {
        put_segment_head(b, coding->markers[i].code, coding->markers[i].length);
        byte_buffer_put(b, coding->markers[i].data, coding->markers[i].length);
    }
}

void put_comments(byte_buffer *b, const given_segments *g, int first, int count)
{
    for (int i = first; i < first + count && i < g->comment_count; i++) {
        put_segment_head(b, M_COM, g->comments[i].length);
        byte_buffer_put(b, g->comments[i].data, g->comments[i].length);
    }
}

} // namespace

void given_segments_begin(given_segments *g, const layout_coding *coding,
                          const layout_comment *comments, int comment_count, const walked *w)
{
    g->coding = coding;
    g->comments = comments;
    g->comment_count = comment_count;
    g->src_apps = g->src_comments = g->apps_seen = g->comments_seen = 0;
    g->markers_done = g->comments_done = false;
    // Counting stops at the first scan, since only the segments before it are places for the
    // caller's.
    for (size_t i = 0; i < w->segments.size() && w->segments[i].code != M_SOS; i++) {
        g->src_apps += is_app(w->segments[i].code);
        g->src_comments += w->segments[i].code == M_COM;
    }
}

// Markers go out before comments. With neither in the source, both are written at the first
// segment after SOI; with APPn segments but no COM, the comments wait for the first segment that
// is neither SOI nor APPn.
void given_segments_before(given_segments *g, byte_buffer *out, int code)
{
    if (g->src_apps == 0 && code != M_SOI && !g->markers_done) {
        put_markers(out, g->coding, 0, g->coding->marker_count);
        g->markers_done = true;
    }
    if (g->src_comments == 0 && code != M_SOI && !is_app(code) && !g->comments_done) {
        put_comments(out, g, 0, g->comment_count);
        g->comments_done = true;
    }
}

// The i-th source segment takes the caller's i-th when the numbers agree. With 2 in the source and
// 3 from the caller, all 3 are written at the first place and nothing at the second; with none
// from the caller, both places stay empty.
bool given_segments_place(given_segments *g, byte_buffer *out, int code)
{
    if (is_app(code)) {
        const int i = g->apps_seen++;
        if (g->coding->marker_count == g->src_apps)
            put_markers(out, g->coding, i, 1);
        else if (i == 0)
            put_markers(out, g->coding, 0, g->coding->marker_count);
        g->markers_done = true;
        return true;
    }
    if (code == M_COM) {
        const int i = g->comments_seen++;
        if (g->comment_count == g->src_comments)
            put_comments(out, g, i, 1);
        else if (i == 0)
            put_comments(out, g, 0, g->comment_count);
        g->comments_done = true;
        return true;
    }
    return false;
}

bool read_source_frame(const unsigned char *body, size_t size, source_frame *f)
{
    // The component count is at offset 5, followed by 3 bytes per component: identifier, sampling
    // factors, table number. Three components need 6 + 9 = 15 bytes. The sampling byte is not
    // read.
    if (size < 6 || body[5] > MAX_COMPONENTS || size < 6 + 3 * static_cast<size_t>(body[5]))
        return false;
    f->count = body[5];
    for (int i = 0; i < f->count; i++) {
        f->id[i] = body[6 + 3 * i];
        f->quant[i] = body[8 + 3 * i];
    }
    return true;
}

// Goes through the segments in file order, tracking which entry each table slot holds. If slot 0
// is defined again between two scans, a component of the first scan keeps entry 0, while one that
// first appears in the second gets entry 1.
void find_latches(const unsigned char *src, const walked *w, const source_frame *frame,
                  quant_latches *q)
{
    // Index into takers of the entry now in each slot; -1 while the slot is undefined.
    int current[NUM_QUANT_TBLS] = {-1, -1, -1, -1};
    unsigned int latched = 0;
    for (size_t i = 0; i < w->segments.size(); i++) {
        const segment &g = w->segments[i];
        const unsigned char *body = g.body(src);
        size_t size = g.body_size();
        if (g.code == M_DQT) {
            while (size > 0) {
                const size_t entry = (body[0] >> 4) ? 129 : 65;
                if (entry > size)
                    break;
                if ((body[0] & 0x0F) < NUM_QUANT_TBLS)
                    current[body[0] & 0x0F] = static_cast<int>(q->takers.size());
                // Pushed even for a slot number out of range, so that the index remains the
                // entry's place in file order.
                q->takers.push_back(0);
                body += entry;
                size -= entry;
            }
        } else if (g.code == M_SOS && size >= 1) {
            for (int k = 0; k < body[0] && 1 + 2 * static_cast<size_t>(k) < size; k++) {
                for (int n = 0; n < frame->count; n++) {
                    const int t = frame->quant[n];
                    // A component whose slot is still undefined is not latched, so a later scan
                    // can still latch it.
                    if (frame->id[n] != body[1 + 2 * k] || (latched >> n & 1) || t >= NUM_QUANT_TBLS ||
                        current[t] < 0)
                        continue;
                    latched |= 1u << n;
                    q->takers[current[t]] |= 1u << n;
                }
            }
        }
    }
}
