/* describe.h: __version__, the JCS_* constants and the repr. */
#ifndef VANTREL_DESCRIBE_H
#define VANTREL_DESCRIBE_H

#include "jpegobject.h"

/* The object's repr. */
PyObject *jpegRepr(jpegObject *self);

/* Adds __version__ and the JCS_* colour-space constants to the module: 0,
 * or -1 with the exception set. */
int add_module_constants(PyObject *module);

#endif /* VANTREL_DESCRIBE_H */
