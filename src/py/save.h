/* save.h: the save of the attributes: save, tobytes, and the stream to_pixels
 * decodes. */
#ifndef VANTREL_SAVE_H
#define VANTREL_SAVE_H

#include "jpegobject.h"

PyObject *jpegSave(jpegObject *self, PyObject *args, PyObject *kw);
PyObject *jpegObject_tobytes(jpegObject *self, PyObject *args, PyObject *kw);

/* The attributes as a sequential JPEG in memory, coded in one pass with
 * fixed tables for every symbol, for decoding to pixels.  0, or -1 with an
 * exception. */
int object_decoding_stream(jpegObject *self, memory_output *out);

#endif /* VANTREL_SAVE_H */
