/* pixels.h: pixels in and out of the object: to_pixels, Jto_pixels, spatial,
 * from_pixels, from_coefficients. */
#ifndef VANTREL_PIXELS_H
#define VANTREL_PIXELS_H

#include "jpegobject.h"

PyObject *jpegObject_to_pixels(jpegObject *self, PyObject *args, PyObject *kw);
PyObject *jpegObject_Jto_pixels(jpegObject *self, PyObject *args, PyObject *kw);
PyObject *jpegObject_spatial(jpegObject *self, PyObject *args, PyObject *kw);
PyObject *jpegObject_from_pixels(PyObject *type, PyObject *args, PyObject *kw);
PyObject *jpegObject_from_coefficients(PyObject *type, PyObject *args, PyObject *kw);

#endif /* VANTREL_PIXELS_H */
