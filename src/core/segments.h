/* segments.h: the one walker of a JPEG datastream's markers.
 *
 * Bytes are fed in pieces of any size, in file order; the walker tells a
 * sink what each is: a marker, a segment's length and body, a scan's
 * entropy-coded data (a stuffed 0xFF 0x00 as the one byte 0xFF it stands
 * for) and its restart markers, the bytes after the end-of-image marker,
 * and what it passes over: 0xFF fill bytes (any marker, a restart marker
 * or a stuffed zero may follow a run of them) and bytes between segments.
 * Strictly, a datastream is what an encoder writes: a start-of-image
 * marker first, and nothing between segments but markers and fill bytes;
 * as the codec's decoder reads one, bytes between segments that are no
 * marker (and a stuffed zero there) are passed over.  The layout's walk of
 * a skeleton or a coded file (its description, the splice, the rebuild),
 * the skeleton a load keeps and the load's count of scan data are sinks of
 * it.  Nothing here knows about Python.
 */
#ifndef VANTREL_SEGMENTS_H
#define VANTREL_SEGMENTS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    SEGMENTS_STRICT,     /* anything but a datastream fails the walk */
    SEGMENTS_AS_DECODER, /* from after the start-of-image marker, as the decoder reads */
    SEGMENTS_FROM_SOI_AS_DECODER /* a start-of-image marker first (else the walk fails),
                                    then as the decoder reads */
} segments_mode;

typedef enum {
    SEG_MARKER,  /* code: data holds 0xFF and the code; pos is the 0xFF's */
    SEG_LENGTH,  /* the two bytes of the segment's length field */
    SEG_BODY,    /* bytes of the segment after its length field, in pieces */
    SEG_CODED,   /* entropy-coded data, in pieces */
    SEG_RESTART, /* a restart marker inside entropy-coded data */
    SEG_TRAILING, /* bytes after the end-of-image marker, in pieces */
    SEG_FILL,    /* 0xFF fill bytes, told before what follows them */
    SEG_BETWEEN  /* bytes between segments that are no marker (as the decoder reads) */
} segment_event;

/* Told each event: size bytes at data, the first at position pos of the
 * datastream.  Non-zero stops the walk. */
typedef int (*segment_sink)(void *arg, segment_event event, int code, const unsigned char *data,
                            size_t size, unsigned long long pos);

typedef struct {
    segments_mode mode;
    segment_sink sink;
    void *arg;
    int state, code;
    size_t remaining;            /* of the segment's body */
    unsigned char length_high;
    unsigned long long pos;      /* of the next byte fed */
} segment_walker;

/* A walk from the datastream's first byte (SEGMENTS_AS_DECODER: from its
 * third, the first two being the start-of-image marker). */
void segments_begin(segment_walker *w, segments_mode mode, segment_sink sink, void *arg);

/* 0 to go on; 1 once the sink stopped the walk; -1 once the bytes are not a
 * datastream (strict). */
int segments_feed(segment_walker *w, const unsigned char *data, size_t size);

/* Where the walk stands after the bytes fed so far. */
typedef enum {
    SEGMENTS_BETWEEN,    /* before a marker (or the start-of-image marker) */
    SEGMENTS_IN_SEGMENT, /* in a segment's length field or body */
    SEGMENTS_IN_CODED,   /* in a scan's entropy-coded data */
    SEGMENTS_AFTER_END,  /* past the end-of-image marker */
    SEGMENTS_HALTED      /* failed, or stopped by the sink */
} segments_place;

segments_place segments_where(const segment_walker *w);

/* The markers that stand alone, without a length field: TEM, RST0..7 and
 * SOI. */
int segments_standalone(int code);

#ifdef __cplusplus
}
#endif

#endif /* VANTREL_SEGMENTS_H */
