/* memory_output.h: the growing buffer the codec writes into memory.
 *
 * Bytes in malloc'ed memory that grows as they come: a JPEG the codec
 * writes into memory, as its destination manager.  Nothing here knows about
 * Python.
 */
#ifndef VANTREL_MEMORY_OUTPUT_H
#define VANTREL_MEMORY_OUTPUT_H

#include <stddef.h>

#include "libjpeg8.h"

#ifdef __cplusplus
extern "C" {
#endif

/* data holds size bytes of capacity; an all-zero record is empty. */
typedef struct {
    struct jpeg_destination_mgr pub; /* first: the codec's destination pointer is ours */
    unsigned char *data;
    size_t size, capacity;
} memory_output;

/* Makes out, emptied, the destination of cinfo; the codec's error manager
 * reports running out of memory. */
void memory_output_attach(j_compress_ptr cinfo, memory_output *out);

void memory_output_free(memory_output *out);

#ifdef __cplusplus
}
#endif

#endif /* VANTREL_MEMORY_OUTPUT_H */
