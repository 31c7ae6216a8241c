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

/* Each method runs as one call on the object (object_enter); these are
 * their bodies. */

static PyObject *get_comp_dim(jpegObject *self, int comp)
{
    if (comp < 0 || comp >= store_components(self->stuff)) {
        PyErr_SetString(PyExc_ValueError, MSG_COMPONENT_RANGE);
        return NULL;
    }
    const jpeg_component_info *info = &self->stuff->cinfo.comp_info[comp];
    return Py_BuildValue("(ii)", static_cast<int>(info->width_in_blocks),
                         static_cast<int>(info->height_in_blocks));
}

static PyObject *get_block(jpegObject *self, int x, int y, int comp)
{
    /* The copy is made first: making it can run Python code, and the
     * block's address is good only until the store is next used. */
    PyObject *bytes = PyByteArray_FromStringAndSize(NULL, BLOCK_BYTES);
    if (bytes == NULL)
        return NULL;
    JCOEFPTR block = get_coeff_block(self->stuff, x, y, comp);
    if (block == NULL) {
        Py_DECREF(bytes);
        PyErr_SetString(PyExc_ValueError, MSG_BLOCK_RANGE);
        return NULL;
    }
    memcpy(PyByteArray_AS_STRING(bytes), block, BLOCK_BYTES);
    return bytes;
}

/* data is any object with the buffer protocol: a bytearray, bytes, a
 * memoryview, an int16 array.  Getting its buffer can run Python code, so
 * it comes before the block's address. */
static PyObject *set_block(jpegObject *self, int x, int y, int comp, PyObject *data)
{
    Py_buffer view;
    if (PyObject_GetBuffer(data, &view, PyBUF_SIMPLE) < 0)
        return NULL;
    PyObject *result = NULL;
    JCOEFPTR block = NULL;
    if (view.len < BLOCK_BYTES)
        PyErr_SetString(PyExc_ValueError, MSG_BYTEARRAY_SMALL);
    else if ((block = get_coeff_block(self->stuff, x, y, comp)) == NULL)
        PyErr_SetString(PyExc_ValueError, MSG_BLOCK_RANGE);
    else {
        memcpy(block, view.buf, BLOCK_BYTES);
        Py_INCREF(Py_None);
        result = Py_None;
    }
    PyBuffer_Release(&view);
    return result;
}

static PyObject *write_store(jpegObject *self, PyObject *path)
{
    output_file out;
    const char *target = PyBytes_AS_STRING(path);
    jpeg_stuff *store = self->stuff;
    int status, error_number = 0;
    WITHOUT_INTERPRETER(status = output_open(target, &out));
    if (status != 0) {
        PyErr_SetString(PyExc_ValueError, MSG_JWRITE_OPEN);
        return NULL;
    }
    WITHOUT_INTERPRETER(status = writejpeg(out.stream, store); if (status != 0) output_discard(&out));
    if (status != 0) {
        compat_raise_io_error(MSG_JWRITE_ERROR, NULL, NULL, 0);
        return NULL;
    }
    WITHOUT_INTERPRETER(status = output_commit(&out); error_number = errno);
    if (status != 0) {
        errno = error_number;
        return PyErr_SetFromErrno(PyExc_IOError);
    }
    Py_RETURN_NONE;
}

/* The body's result, run as one call on the object. */
#define AS_ONE_CALL(self, body)                  \
    do {                                         \
        if (object_enter(self) < 0)              \
            return NULL;                         \
        PyObject *result_ = (body);              \
        object_leave(self);                      \
        return result_;                          \
    } while (0)

PyObject *JpegObject_getCompDim(jpegObject *self, PyObject *args)
{
    int comp;
    if (!PyArg_ParseTuple(args, "i", &comp))
        return NULL;
    AS_ONE_CALL(self, get_comp_dim(self, comp));
}

PyObject *JpegObject_getBlock(jpegObject *self, PyObject *args)
{
    int x, y, comp;
    if (!PyArg_ParseTuple(args, "iii", &x, &y, &comp))
        return NULL;
    AS_ONE_CALL(self, get_block(self, x, y, comp));
}

PyObject *JpegObject_setBlock(jpegObject *self, PyObject *args)
{
    int x, y, comp;
    PyObject *data;
    if (!PyArg_ParseTuple(args, "iiiO", &x, &y, &comp, &data))
        return NULL;
    AS_ONE_CALL(self, set_block(self, x, y, comp, data));
}

PyObject *store_bytes(jpegObject *self, const char *failure)
{
    memory_output memory;
    memset(&memory, 0, sizeof memory);
    PyObject *bytes = NULL;
    jpeg_stuff *store = self->stuff;
    int status;
    WITHOUT_INTERPRETER(status = writejpeg_memory(store, &memory));
    if (status != 0)
        compat_raise_io_error(failure, NULL, NULL, 0);
    else
        bytes = PyBytes_FromStringAndSize(reinterpret_cast<const char *>(memory.data),
                                          static_cast<Py_ssize_t>(memory.size));
    memory_output_free(&memory);
    return bytes;
}

PyObject *JpegObject_tobytes(jpegObject *self, PyObject *)
{
    AS_ONE_CALL(self, store_bytes(self, MSG_JWRITE_ERROR));
}

PyObject *JpegObject_write(jpegObject *self, PyObject *args)
{
    PyObject *target;
    if (!PyArg_ParseTuple(args, "O", &target))
        return NULL;
    /* The writer is called with the object free again, as for save. */
    if (compat_is_writer(target))
        return write_to_writer(target, JpegObject_tobytes(self, NULL));
    PyObject *path; /* bytes, from the path converter */
    if (!compat_path_converter(target, &path))
        return NULL;
    PyObject *result = NULL;
    if (object_enter(self) == 0) {
        result = write_store(self, path);
        object_leave(self);
    }
    Py_DECREF(path);
    return result;
}
