/* copying.h: copies and pickles. */
#ifndef VANTREL_COPYING_H
#define VANTREL_COPYING_H

#include "jpegobject.h"

/* A new object of type whose initialiser has not run.  The type's __new__
 * may be a subclass's, which can return anything: only a new, unused
 * instance of the type (and never self, when given) is taken; else null
 * with a TypeError that names purpose. */
jpegObject *new_unused_object(PyTypeObject *type, const char *purpose, const jpegObject *self);
PyObject *jpegObject_copy(jpegObject *self, PyObject *unused);
PyObject *jpegObject_deepcopy(jpegObject *self, PyObject *memo);
PyObject *jpegObject_reduce(jpegObject *self, PyObject *args);
PyObject *jpegObject_setstate(jpegObject *self, PyObject *state);

#endif /* VANTREL_COPYING_H */
