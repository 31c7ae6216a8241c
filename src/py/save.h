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

/* Runs use(layout, mosaics, arg) on the attributes, checked as for a
 * stream to decode (with the same exceptions) and held, their arrays
 * pinned, while it runs: its result (0 done, 1 declined, -1 with an
 * exception), 1 for attributes that only the stream codes, or -1 with an
 * exception of the checks. */
typedef int (*decoding_picture_use)(const picture_layout *layout,
                                    const coefficient_mosaic *mosaics, void *arg);
int object_decoding_picture(jpegObject *self, J_COLOR_SPACE out_space, decoding_picture_use use,
                            void *arg);

#endif /* VANTREL_SAVE_H */
