/* load_limits.h: the load's limits on the declared size, the number of scans and
 * the decoding work.
 *
 * Every decode of outside data runs under them: a load takes them from its
 * keywords, with the module's defaults for those not given; unpickling and
 * copies, which have no keywords, take the defaults.  The defaults are set
 * with vantrel.set_load_limits and read with vantrel.get_load_limits.
 */
#ifndef VANTREL_LOAD_LIMITS_H
#define VANTREL_LOAD_LIMITS_H

#include <Python.h>

#include "../core/store.h"

/* The load's limits into reading: each keyword value (null where not
 * given: the default) is None for no limit or a positive integer.  0, or
 * -1 with an exception. */
int take_limits(PyObject *max_pixels, PyObject *max_scans, PyObject *max_work,
                store_reading *reading);

/* A new block store (on the heap) on size bytes of JPEG, decoded as a load
 * decodes, under the default limits; any codec warning refuses it.  The
 * bytes must not change meanwhile: the decode runs without the interpreter
 * lock.  Null with an exception: the load's message of the limit that
 * refused it, else IOError(failure). */
jpeg_stuff *open_store_from_memory(const unsigned char *data, unsigned long size,
                                   const char *failure);

/* Adds set_load_limits and get_load_limits to the module: 0, or -1 with an
 * exception. */
int add_limit_functions(PyObject *module);

#endif /* VANTREL_LOAD_LIMITS_H */
