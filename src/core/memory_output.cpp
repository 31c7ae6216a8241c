/* memory_output.cpp: the growing buffer the codec writes into memory (see
 * memory_output.h). */
#include "memory_output.h"

#include <jerror.h>

#include <stdlib.h>
#include <string.h>

namespace {

const size_t FIRST_CAPACITY = 64 * 1024;

memory_output *memory_of(j_compress_ptr cinfo)
{
    return reinterpret_cast<memory_output *>(cinfo->dest);
}

/* Grows the buffer to capacity, keeping what is written. */
void grow_memory(j_compress_ptr cinfo, memory_output *out, size_t capacity)
{
    unsigned char *data = static_cast<unsigned char *>(realloc(out->data, capacity));
    if (data == NULL) {
        cinfo->err->msg_code = JERR_OUT_OF_MEMORY;
        cinfo->err->msg_parm.i[0] = 10;
        (*cinfo->err->error_exit)(reinterpret_cast<j_common_ptr>(cinfo));
    }
    out->data = data;
    out->pub.next_output_byte = data + out->capacity;
    out->pub.free_in_buffer = capacity - out->capacity;
    out->capacity = capacity;
}

void init_memory(j_compress_ptr cinfo)
{
    memory_output *out = memory_of(cinfo);
    out->size = 0;
    if (out->data == NULL)
        grow_memory(cinfo, out, FIRST_CAPACITY);
    out->pub.next_output_byte = out->data;
    out->pub.free_in_buffer = out->capacity;
}

/* The codec calls this with the whole buffer full. */
boolean empty_memory(j_compress_ptr cinfo)
{
    memory_output *out = memory_of(cinfo);
    grow_memory(cinfo, out, out->capacity * 2);
    return TRUE;
}

void term_memory(j_compress_ptr cinfo)
{
    memory_output *out = memory_of(cinfo);
    out->size = out->capacity - out->pub.free_in_buffer;
}

} // namespace

void memory_output_attach(j_compress_ptr cinfo, memory_output *out)
{
    out->pub.init_destination = init_memory;
    out->pub.empty_output_buffer = empty_memory;
    out->pub.term_destination = term_memory;
    out->size = 0;
    cinfo->dest = &out->pub;
}

void memory_output_free(memory_output *out)
{
    free(out->data);
    out->data = NULL;
    out->size = out->capacity = 0;
}
