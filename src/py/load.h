/* load.h: the load: the type's initialiser, from a path, bytes or a reader. */
#ifndef VANTREL_LOAD_H
#define VANTREL_LOAD_H

#include "jpegobject.h"

int jpegInit(jpegObject *self, PyObject *args, PyObject *kw);

/* A new block store (on the heap) on size bytes of JPEG, decoded as a load
 * decodes, under the default limits; any codec warning refuses it.  The
 * bytes must not change meanwhile: the decode runs without the interpreter
 * lock.  Null with an exception: the load's message of the limit that
 * refused it, else IOError(failure). */
jpeg_stuff *open_store_from_memory(const unsigned char *data, unsigned long size,
                                   const char *failure);

#endif /* VANTREL_LOAD_H */
