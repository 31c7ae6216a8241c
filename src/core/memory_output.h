/* memory_output.h: the codec's destination into a growing byte buffer.
 *
 * Bytes in malloc'ed memory that grows as they come: a JPEG the codec
 * writes into memory, as its destination manager.  Nothing here knows about
 * Python.
 */
#ifndef VANTREL_MEMORY_OUTPUT_H
#define VANTREL_MEMORY_OUTPUT_H

#include <stddef.h>

#include "byte_buffer.h"
#include "libjpeg8.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The codec's destination over a byte buffer; an all-zero record is
 * empty. */
typedef struct {
    struct jpeg_destination_mgr pub; /* first: the codec's destination pointer is ours */
    byte_buffer bytes;
} memory_output;

/* Makes out, emptied, the destination of cinfo; the codec's error manager
 * reports running out of memory. */
void memory_output_attach(j_compress_ptr cinfo, memory_output *out);

void memory_output_free(memory_output *out);

#ifdef __cplusplus
}
#endif

#endif /* VANTREL_MEMORY_OUTPUT_H */
