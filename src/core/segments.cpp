/* segments.cpp: the one walker of a datastream's markers (see segments.h). */
#include "segments.h"

#include <string.h>

namespace {

enum {
    M_TEM = 0x01, M_RST0 = 0xD0, M_RST7 = 0xD7, M_SOI = 0xD8, M_EOI = 0xD9, M_SOS = 0xDA
};

/* Where the next byte stands. */
enum {
    // S_FAILED means the data broke a rule, S_STOPPED that the sink asked to stop. Both are final:
    // further pieces tell nothing.
    S_SOI_FF, S_SOI, S_MARKER_FF, S_MARKER, S_LENGTH_HIGH, S_LENGTH_LOW, S_BODY, S_CODED,
    S_CODED_FF, S_TRAILING, S_FAILED, S_STOPPED
};

// On a stop this sets the state itself, so a caller that gets false must leave without setting
// another one.
bool tell(segment_walker *w, segment_event event, const unsigned char *data, size_t size,
          unsigned long long pos)
{
    if (w->sink(w->arg, event, w->code, data, size, pos) == 0)
        return true;
    w->state = S_STOPPED;
    return false;
}

/* A marker's code at position pos: where the bytes after it go. */
int state_after_marker(segment_walker *w, int code, unsigned long long pos)
{
    // Built anew because the 0xFF may have come in an earlier piece; it stands one byte before the
    // code, hence pos - 1.
    const unsigned char head[2] = {0xFF, static_cast<unsigned char>(code)};
    w->code = code;
    if (!tell(w, SEG_MARKER, head, 2, pos - 1))
        return S_STOPPED;
    // The end marker has no length either, but it leads to the trailing bytes and so is tested
    // before the standalone codes.
    if (code == M_EOI)
        return S_TRAILING;
    return segments_standalone(code) ? S_MARKER_FF : S_LENGTH_HIGH;
}

int after_segment(const segment_walker *w)
{
    return w->code == M_SOS ? S_CODED : S_MARKER_FF;
}

// In strict mode three things fail that are otherwise passed over: bytes between segments, a
// stuffed zero where a marker code is due, and a length below 2.
bool strict(const segment_walker *w)
{
    return w->mode == SEGMENTS_STRICT;
}

/* data[i] is an 0xFF after an 0xFF: the one before it and all but the last
 * of the run from data[i] are fill bytes, told; the last may begin what
 * follows.  Where the walk goes on. */
size_t pass_fill(segment_walker *w, const unsigned char *data, size_t i, size_t size,
                 unsigned long long at)
{
    // In FF FF FF D9 the first 0xFF is already consumed, so n is 2: the first two are told as
    // fill, from one byte back, and the third belongs to D9.
    size_t n = 0;
    while (i + n < size && data[i + n] == 0xFF)
        n++;
    return tell(w, SEG_FILL, data + i, n, at - 1) ? i + n : i;
}

} // namespace

int segments_standalone(int code)
{
    return code == M_TEM || (code >= M_RST0 && code <= M_RST7) || code == M_SOI;
}

// As decoder, the walk begins behind the start-of-image marker, so the first byte fed must be the
// one at offset 2. Strict mode takes the datastream from its very first byte.
void segments_begin(segment_walker *w, segments_mode mode, segment_sink sink, void *arg)
{
    memset(w, 0, sizeof *w);
    w->mode = mode;
    w->sink = sink;
    w->arg = arg;
    w->state = mode == SEGMENTS_AS_DECODER ? S_MARKER_FF : S_SOI_FF;
    w->pos = mode == SEGMENTS_AS_DECODER ? 2 : 0;
}

// All that must outlast a piece is kept in w, so the data can be cut anywhere, even between an
// 0xFF and its code. Coded data or a segment's body may then be told in several events.
int segments_feed(segment_walker *w, const unsigned char *data, size_t size)
{
    size_t i = 0;
    while (i < size && w->state != S_FAILED && w->state != S_STOPPED) {
        const unsigned char c = data[i];
        const unsigned long long at = w->pos + i;
        switch (w->state) {
        case S_SOI_FF:
            w->state = c == 0xFF ? S_SOI : S_FAILED;
            i++;
            break;
        case S_SOI:
            w->state = c == M_SOI ? state_after_marker(w, c, at) : S_FAILED;
            i++;
            break;
        case S_MARKER_FF: {
            if (c == 0xFF) {
                w->state = S_MARKER;
                i++;
                break;
            }
            if (strict(w)) {
                // The byte is not consumed; the failed state ends the loop.
                w->state = S_FAILED;
                break;
            }
            /* The decoder passes over what is no marker between segments. */
            const void *ff = memchr(data + i, 0xFF, size - i);
            const size_t end = ff == NULL ? size : static_cast<const unsigned char *>(ff) - data;
            if (tell(w, SEG_BETWEEN, data + i, end - i, at))
                i = end;
            break;
        }
        case S_MARKER:
            if (c == 0xFF) {
                i = pass_fill(w, data, i, size, at);
            } else if (c == 0 && strict(w)) {
                w->state = S_FAILED;
            } else if (c == 0) { /* a stuffed zero: no marker either */
                const unsigned char stuffed[2] = {0xFF, 0};
                if (tell(w, SEG_BETWEEN, stuffed, 2, at - 1))
                    w->state = S_MARKER_FF;
                i++;
            } else {
                w->state = state_after_marker(w, c, at);
                i++;
            }
            break;
        case S_LENGTH_HIGH:
            // Kept in w, as the low byte may come with the next piece.
            w->length_high = c;
            w->state = S_LENGTH_LOW;
            i++;
            break;
        case S_LENGTH_LOW: {
            const size_t length = (static_cast<size_t>(w->length_high) << 8) | c;
            const unsigned char bytes[2] = {w->length_high, c};
            i++;
            if (!tell(w, SEG_LENGTH, bytes, 2, at - 1))
                break;
            /* A length that does not count itself: the decoder takes it as
             * an empty segment. */
            w->remaining = length >= 2 ? length - 2 : 0;
            // A length of 00 43 leaves 65 body bytes. With none left the body state is skipped,
            // since it would wait for a byte and tell an empty body.
            w->state = length < 2 && strict(w) ? S_FAILED
                       : w->remaining > 0       ? S_BODY
                                                : after_segment(w);
            break;
        }
        case S_BODY: {
            const size_t n = size - i < w->remaining ? size - i : w->remaining;
            if (!tell(w, SEG_BODY, data + i, n, at))
                break;
            w->remaining -= n;
            i += n;
            if (w->remaining == 0)
                w->state = after_segment(w);
            break;
        }
        case S_CODED: {
            const void *ff = memchr(data + i, 0xFF, size - i);
            const size_t end = ff == NULL ? size : static_cast<const unsigned char *>(ff) - data;
            /* A stuffed zero in the same piece: its 0xFF ends the piece told. */
            const bool stuffed = end + 1 < size && data[end + 1] == 0;
            const size_t told = stuffed ? end + 1 : end;
            // Nothing is told when the 0xFF comes first and no zero follows it in this piece.
            if (told > i && !tell(w, SEG_CODED, data + i, told - i, at))
                break;
            i = stuffed ? end + 2 : ff == NULL ? size : end + 1;
            if (ff != NULL && !stuffed)
                w->state = S_CODED_FF;
            break;
        }
        case S_CODED_FF:
            if (c == 0xFF) {
                i = pass_fill(w, data, i, size, at);
                break;
            }
            i++;
            if (c == 0) {
                // The zero shows that the 0xFF held back was data, so it is told now, at its own
                // position.
                const unsigned char stuffed = 0xFF;
                if (tell(w, SEG_CODED, &stuffed, 1, at - 1))
                    w->state = S_CODED;
            } else if (c >= M_RST0 && c <= M_RST7) {
                // A restart marker leaves w->code at the scan's, so the sink finds the restart
                // number only in these two bytes.
                const unsigned char head[2] = {0xFF, c};
                if (tell(w, SEG_RESTART, head, 2, at - 1))
                    w->state = S_CODED;
            } else {
                // Any other code ends the coded data and is handled as a marker between segments
                // is.
                w->state = state_after_marker(w, c, at);
            }
            break;
        case S_TRAILING:
            if (tell(w, SEG_TRAILING, data + i, size - i, at))
                i = size;
            break;
        }
    }
    // Counts the whole piece even if the walk halted within it, so after a halt pos does not say
    // where that happened.
    w->pos += size;
    return w->state == S_STOPPED ? 1 : w->state == S_FAILED ? -1 : 0;
}

// An 0xFF held back in a scan still counts as coded data, though it may turn out to begin a
// marker. The default covers the opening marker and the wait for the next one.
segments_place segments_where(const segment_walker *w)
{
    switch (w->state) {
    case S_LENGTH_HIGH:
    case S_LENGTH_LOW:
    case S_BODY:
        return SEGMENTS_IN_SEGMENT;
    case S_CODED:
    case S_CODED_FF:
        return SEGMENTS_IN_CODED;
    case S_TRAILING:
        return SEGMENTS_AFTER_END;
    case S_FAILED:
    case S_STOPPED:
        return SEGMENTS_HALTED;
    default:
        return SEGMENTS_BETWEEN;
    }
}
