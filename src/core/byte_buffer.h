/* byte_buffer.h: the growing buffer of bytes of the core.
 *
 * Bytes in malloc'ed memory that grows as they come: the coded data of a
 * scan, a skeleton or a file being put together, a JPEG the codec writes
 * into memory.  Header-only, so that the coder's own tests build with it
 * alone.  Nothing here knows about Python or the codec.
 */
#ifndef VANTREL_BYTE_BUFFER_H
#define VANTREL_BYTE_BUFFER_H

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* size bytes in data, of capacity; an all-zero record is empty.  failed:
 * a put ran out of memory, the bytes are gone and later puts do nothing. */
typedef struct {
    unsigned char *data;
    size_t size, capacity;
    int failed;
} byte_buffer;

static inline void byte_buffer_free(byte_buffer *b)
{
    free(b->data);
    b->data = NULL;
    b->size = b->capacity = 0;
}

/* Room for more bytes after size: 0, or -1 when there is no memory for
 * them (the bytes so far stay the buffer's). */
static inline int byte_buffer_reserve(byte_buffer *b, size_t more)
{
    if (b->capacity - b->size >= more)
        return 0;
    size_t capacity = b->capacity ? b->capacity : 4096;
    while (capacity - b->size < more) {
        if (capacity > ((size_t)-1) / 2)
            return -1;
        capacity *= 2;
    }
    /* Into a temporary first: the old bytes stay the buffer's if it fails. */
    unsigned char *grown = (unsigned char *)realloc(b->data, capacity);
    if (grown == NULL)
        return -1;
    b->data = grown;
    b->capacity = capacity;
    return 0;
}

/* Appends size bytes; out of memory, empties the buffer and sets failed. */
static inline void byte_buffer_put(byte_buffer *b, const void *data, size_t size)
{
    if (b->failed || size == 0)
        return;
    if (byte_buffer_reserve(b, size) != 0) {
        byte_buffer_free(b);
        b->failed = 1;
        return;
    }
    memcpy(b->data + b->size, data, size);
    b->size += size;
}

/* byte_buffer_put for callers that stop at the first failure: 0, or -1
 * when the memory ran out (the buffer is then empty). */
static inline int byte_buffer_append(byte_buffer *b, const void *data, size_t size)
{
    byte_buffer_put(b, data, size);
    return b->failed ? -1 : 0;
}

#ifdef __cplusplus
}
#endif

#endif /* VANTREL_BYTE_BUFFER_H */
