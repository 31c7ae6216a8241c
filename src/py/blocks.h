/* blocks.h: the block methods: Jgetcompdim, Jgetblock, Jsetblock, Jwrite and
 * Jtobytes. */
#ifndef VANTREL_BLOCKS_H
#define VANTREL_BLOCKS_H

#include "jpegobject.h"

PyObject *jpegObject_Jgetcompdim(jpegObject *self, PyObject *args);
PyObject *jpegObject_Jgetblock(jpegObject *self, PyObject *args);
PyObject *jpegObject_Jsetblock(jpegObject *self, PyObject *args);
PyObject *jpegObject_Jwrite(jpegObject *self, PyObject *args, PyObject *kw);
PyObject *jpegObject_Jtobytes(jpegObject *self, PyObject *args, PyObject *kw);
PyObject *jpegObject_Jgetblocks(jpegObject *self, PyObject *args);
PyObject *jpegObject_Jsetblocks(jpegObject *self, PyObject *args);
PyObject *jpegObject_blocks(jpegObject *self, PyObject *args, PyObject *kw);

/* The block store's JPEG as bytes, as Jwrite writes it; null with an
 * IOError of the given message when the codec cannot write it. */
PyObject *store_bytes(jpegObject *self, const char *failure);

#endif /* VANTREL_BLOCKS_H */
