/* source.h: the bytes of the image object's source, kept while the object
 * holds what they decode to.
 *
 * A clean load keeps the JPEG it read (bytes, small beside the arrays) and
 * a signature of every attribute it set that a save writes.  While the
 * attributes match their signatures, the coefficient arrays equal the
 * block store and the store is as the load left it, the object holds
 * exactly what its source decodes to: an unedited faithful save hands the
 * source back, and copies and pickles carry it with only what differs from
 * it (core/changes.h).  Numpy arrays and lists change in place without the
 * object seeing it, so edits are found by looking, except in values that
 * no Python code has reached since the load made them (attributes.h):
 * those are as loaded.
 */
#ifndef VANTREL_SOURCE_H
#define VANTREL_SOURCE_H

#include "jpegobject.h"

#include <stddef.h>

/* A load begins, or something else replaces what the object holds: it no
 * longer holds its source. */
void source_forget(jpegObject *self);

/* A load without warnings has filled the object from data (a new reference
 * to bytes, taken over here).  0, or -1 with an exception. */
int source_keep(jpegObject *self, PyObject *data);

/* Whether attribute i (attributes.h), one the load of the source set,
 * still holds what that load gave.  Never raises. */
bool source_attribute_as_loaded(jpegObject *self, int i);

/* Whether coef_arrays are still the arrays the load exported from the
 * block store, reached by no Python code since: they hold what the source
 * decodes to, and need no comparison. */
bool source_arrays_fresh(const jpegObject *self);

/* Whether the coefficient arrays equal the open block store: 1, 0, or -1
 * with an exception. */
int source_arrays_as_stored(jpegObject *self);

/* The source, a new reference, when the object holds exactly what it
 * decodes to: the attributes, the store, and (with_arrays) the coefficient
 * arrays.  Null without an exception when it does not, null with one on
 * failure. */
PyObject *source_if_unedited(jpegObject *self, int with_arrays);

/* Loads bytes (the source an object kept) into target as a load of data
 * does, under the default limits, with any codec warning refusing it and
 * nothing printed: 0, or -1 with an exception (load.cpp). */
int load_source_data(jpegObject *target, PyObject *bytes);

/* Copies: the copy holds what self holds. */
void source_copy(jpegObject *self, jpegObject *copy);

/* The differences of coef_arrays, or of the block store, from base (the
 * source decoded, with the same block grids): a list of bytes, one per
 * component (core/changes.h), a new reference; None when the arrays are
 * not arrays of the grids' shapes; null with an exception. */
PyObject *source_array_changes(jpegObject *self, jpeg_stuff *base);
PyObject *source_store_changes(jpegObject *self, jpeg_stuff *base);

/* Each component's block grid of an open store exported into a mosaic of
 * its own (store_export_component; malloc'ed, the caller frees them either
 * way), with the interpreter lock released: 0, or -1 with MemoryError or
 * the exception raise_failure sets from the codec's message. */
int export_store_mosaics(jpeg_stuff *store, int32_t **mosaics,
                         void (*raise_failure)(const char *codec_message));

/* Applies such lists of differences to an object that has just loaded its
 * source: 0, or -1 with ValueError. */
int source_apply_array_changes(jpegObject *self, PyObject *changes);
int source_apply_store_changes(jpegObject *self, PyObject *changes);

/* A new block store holding self's blocks, decoded from the source and
 * changed where self's store differs from it (self must hold a source and
 * an open store); null with an exception. */
jpeg_stuff *source_store_copy(jpegObject *self, const char *failure);

#endif /* VANTREL_SOURCE_H */
