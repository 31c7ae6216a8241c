/* writer.h: handing a finished JPEG to a writer (anything with write). */
#ifndef VANTREL_WRITER_H
#define VANTREL_WRITER_H

#include "jpegobject.h"

/* Hands a finished JPEG (a new reference, or null) to writer.write until
 * the writer has taken it all; None, or null with an exception
 * set. */
PyObject *write_to_writer(PyObject *writer, PyObject *bytes);

#endif /* VANTREL_WRITER_H */
