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

/* Room for at least `more` bytes after the `used` the codec has written,
 * keeping them; the codec's error manager reports running out of memory. */
void grow_memory(j_compress_ptr cinfo, memory_output *out, size_t used, size_t more)
{
    byte_buffer *b = &out->bytes;
    b->size = used;
    if (byte_buffer_reserve(b, more) != 0) {
        cinfo->err->msg_code = JERR_OUT_OF_MEMORY;
        cinfo->err->msg_parm.i[0] = 10;
        (*cinfo->err->error_exit)(reinterpret_cast<j_common_ptr>(cinfo));
    }
    out->pub.next_output_byte = b->data + used;
    out->pub.free_in_buffer = b->capacity - used;
}

void init_memory(j_compress_ptr cinfo)
{
    memory_output *out = memory_of(cinfo);
    grow_memory(cinfo, out, 0, out->bytes.capacity > 0 ? out->bytes.capacity : FIRST_CAPACITY);
}

/* The codec calls this with the whole buffer full. */
boolean empty_memory(j_compress_ptr cinfo)
{
    memory_output *out = memory_of(cinfo);
    grow_memory(cinfo, out, out->bytes.capacity, out->bytes.capacity);
    return TRUE;
}

void term_memory(j_compress_ptr cinfo)
{
    memory_output *out = memory_of(cinfo);
    out->bytes.size = out->bytes.capacity - out->pub.free_in_buffer;
}

} // namespace

void memory_output_attach(j_compress_ptr cinfo, memory_output *out)
{
    out->pub.init_destination = init_memory;
    out->pub.empty_output_buffer = empty_memory;
    out->pub.term_destination = term_memory;
    out->bytes.size = 0;
    cinfo->dest = &out->pub;
}

void memory_output_free(memory_output *out)
{
    byte_buffer_free(&out->bytes);
}
