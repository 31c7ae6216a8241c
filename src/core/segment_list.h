/* segment_list.h: a datastream as the list of its marker segments, and
 * the writing and reading of their parts: what the layout's description
 * and splice (layout.cpp) and the rebuild by the project's own coder
 * (rebuild.cpp) share.  C++ of the core: nothing here knows about Python.
 */
#ifndef VANTREL_SEGMENT_LIST_H
#define VANTREL_SEGMENT_LIST_H

#include <stddef.h>

#include <vector>

#include "layout.h"

enum {
    M_SOF0 = 0xC0, M_SOF1 = 0xC1, M_DHT = 0xC4, M_DAC = 0xCC, M_RST0 = 0xD0, M_RST7 = 0xD7,
    M_SOI = 0xD8, M_EOI = 0xD9, M_SOS = 0xDA, M_DQT = 0xDB, M_DRI = 0xDD, M_APP0 = 0xE0,
    M_APP15 = 0xEF, M_COM = 0xFE
};

/* One marker of a datastream: bytes lead..start are what stands before
 * it (bytes between segments, fill bytes), start..end the marker and its
 * segment; a scan's coded data follows up to data_end. */
struct segment {
    int code;
    size_t lead, start, end, data_end;

    /* The bytes after the marker and its length field, in the datastream
     * src, and how many they are. */
    const unsigned char *body(const unsigned char *src) const { return src + start + 4; }
    size_t body_size() const { return end > start + 4 ? end - start - 4 : 0; }
};

struct walked {
    std::vector<segment> segments;
    size_t eoi_end; /* where the bytes after the end-of-image marker begin */
};

inline bool is_frame(int code)
{
    return code >= 0xC0 && code <= 0xCF && code != M_DHT && code != 0xC8 && code != M_DAC;
}

inline bool is_app(int code)
{
    return code >= M_APP0 && code <= M_APP15;
}

inline unsigned int be16(const unsigned char *p)
{
    return (static_cast<unsigned int>(p[0]) << 8) | p[1];
}

/* Every marker through the end-of-image marker, past bytes between
 * segments and fill bytes as the codec's reader skips them; false for
 * anything else.  A repeated start-of-image marker is read as a segment
 * with a length field.  Throws std::bad_alloc. */
bool walk(const unsigned char *d, size_t n, walked *w);

/* The head of a marker segment whose body is body_length bytes. */
void put_segment_head(byte_buffer *b, int code, size_t body_length);

/* The entries (of a DHT or a DQT segment), if any, as one segment of code;
 * releases them. */
void put_entry_segment(byte_buffer *out, int code, byte_buffer *entries);

/* A DHT entry at p (class and slot, 16 counts, values), at most size bytes;
 * its length, or 0 when it does not fit. */
size_t read_table_entry(const unsigned char *p, size_t size, layout_table *table);

void put_table_entry(byte_buffer *b, int tc_th, const layout_table *table);

/* A DQT entry for table slot tq: values in zigzag order, 16 bits each when
 * a value needs them (precision 1) or the precision pq says so, else 8. */
void put_quant_entry(byte_buffer *b, int pq, int tq, const unsigned int values[DCTSIZE2]);

/* A DRI segment of this restart interval. */
void put_dri_segment(byte_buffer *b, unsigned int interval);

/* The caller's APPn and COM segments in a faithful file: before the first
 * scan they take the source's places one for one, or all stand at the
 * first place when their number changed; where the source had none, the
 * markers follow SOI and the comments the APPn segments. */
struct given_segments {
    const layout_coding *coding; /* its markers */
    const layout_comment *comments;
    int comment_count;
    int src_apps, src_comments; /* the source's, before the first scan */
    int apps_seen, comments_seen;
    bool markers_done, comments_done;
};

void given_segments_begin(given_segments *g, const layout_coding *coding,
                          const layout_comment *comments, int comment_count, const walked *w);

/* Before the source's segment of this code, while no scan is written: the
 * caller's segments that stand where the source had none. */
void given_segments_before(given_segments *g, byte_buffer *out, int code);

/* true when the source's segment of this code, before the first scan, is
 * an APPn or COM segment: the caller's stand in its place. */
bool given_segments_place(given_segments *g, byte_buffer *out, int code);

/* The source's frame header: its components' identifiers and table
 * numbers. */
struct source_frame {
    int count;
    int id[MAX_COMPONENTS], quant[MAX_COMPONENTS];
};

bool read_source_frame(const unsigned char *body, size_t size, source_frame *f);

/* Which components take each of the source's DQT entries: a component is
 * coded with the entry in force for its table number at the first scan
 * that holds it. */
struct quant_latches {
    std::vector<unsigned int> takers; /* per entry in file order: bit n, component n */
};

void find_latches(const unsigned char *src, const walked *w, const source_frame *frame,
                  quant_latches *q);

#endif /* VANTREL_SEGMENT_LIST_H */
