/* blocks.cpp: the block-access methods, over the block store alone, never
 * the attributes.
 */
#include "jpegobject.h"

#include <string.h>

#include "output.h"

static const int BLOCK_BYTES = DCTSIZE2 * sizeof(JCOEF);

static int store_components(const jpeg_stuff *stuff)
{
    return stuff != NULL && stuff->src_coeffs != NULL ? stuff->cinfo.num_components : 0;
}

PyObject *JpegObject_getCompDim(jpegObject *self, PyObject *args)
{
    int comp;
    if (!PyArg_ParseTuple(args, "i", &comp))
        return NULL;
    if (comp < 0 || comp >= store_components(self->stuff)) {
        PyErr_SetString(PyExc_ValueError, MSG_COMPONENT_RANGE);
        return NULL;
    }
    const jpeg_component_info *info = &self->stuff->cinfo.comp_info[comp];
    return Py_BuildValue("(ii)", static_cast<int>(info->width_in_blocks),
                         static_cast<int>(info->height_in_blocks));
}

PyObject *JpegObject_getBlock(jpegObject *self, PyObject *args)
{
    int x, y, comp;
    if (!PyArg_ParseTuple(args, "iii", &x, &y, &comp))
        return NULL;
    JCOEFPTR block = get_coeff_block(self->stuff, x, y, comp);
    if (block == NULL) {
        PyErr_SetString(PyExc_ValueError, MSG_BLOCK_RANGE);
        return NULL;
    }
    return PyByteArray_FromStringAndSize(reinterpret_cast<const char *>(block), BLOCK_BYTES);
}

PyObject *JpegObject_setBlock(jpegObject *self, PyObject *args)
{
    int x, y, comp;
    PyObject *data;
    if (!PyArg_ParseTuple(args, "iiiO!", &x, &y, &comp, &PyByteArray_Type, &data))
        return NULL;
    if (PyByteArray_GET_SIZE(data) < BLOCK_BYTES) {
        PyErr_SetString(PyExc_ValueError, MSG_BYTEARRAY_SMALL);
        return NULL;
    }
    JCOEFPTR block = get_coeff_block(self->stuff, x, y, comp);
    if (block == NULL) {
        PyErr_SetString(PyExc_ValueError, MSG_BLOCK_RANGE);
        return NULL;
    }
    memcpy(block, PyByteArray_AS_STRING(data), BLOCK_BYTES);
    Py_RETURN_NONE;
}

PyObject *JpegObject_write(jpegObject *self, PyObject *args)
{
    const char *path;
    if (!PyArg_ParseTuple(args, "s", &path))
        return NULL;
    output_file out;
    if (output_open(path, &out) != 0) {
        PyErr_SetString(PyExc_ValueError, MSG_JWRITE_OPEN);
        return NULL;
    }
    if (writejpeg(out.stream, self->stuff) != 0) {
        output_discard(&out);
        PyErr_SetString(PyExc_IOError, MSG_JWRITE_ERROR);
        return NULL;
    }
    if (output_commit(&out) != 0)
        return PyErr_SetFromErrno(PyExc_IOError);
    Py_RETURN_NONE;
}

