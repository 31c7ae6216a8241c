/* blocks.cpp: the block-access methods, over the block store alone, never
 * the attributes.
 */
#include "jpegobject.h"
#include "faithful.h"

#include <errno.h>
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

/* The exception of a block that the store did not give: outside the grid,
 * or (never seen for a block inside it) refused by the codec, whose message
 * is told first. */
static void block_refused(const jpeg_stuff *stuff)
{
    if (stuff != NULL && compat_tell_store_message(stuff->message) < 0)
        return;
    PyErr_SetString(PyExc_ValueError, MSG_BLOCK_RANGE);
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
        block_refused(self->stuff);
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
    else if (check_block_coords(self->stuff, x, y, comp) != 0)
        PyErr_SetString(PyExc_ValueError, MSG_BLOCK_RANGE);
    else {
        faithful_before_store_change(self);
        if ((block = get_coeff_block(self->stuff, x, y, comp)) == NULL) {
            block_refused(self->stuff);
        } else {
            memcpy(block, view.buf, BLOCK_BYTES);
            self->store_edited = 1;
            Py_INCREF(Py_None);
            result = Py_None;
        }
    }
    PyBuffer_Release(&view);
    return result;
}

/* Jwrite's exceptions name the file it writes. */
static PyObject *write_store(jpegObject *self, PyObject *path)
{
    output_file out;
    const char *target = PyBytes_AS_STRING(path);
    jpeg_stuff *store = self->stuff;
    int status, error_number = 0;
    WITHOUT_INTERPRETER(status = output_open(target, &out); error_number = errno);
    if (status != 0) {
        PyObject *name = compat_filename_from_path(path);
        if (name != NULL)
            compat_raise_open_error(MSG_JWRITE_OPEN, name, error_number);
        Py_XDECREF(name);
        return NULL;
    }
    error_number = 0; /* only a failed close below sets it */
    WITHOUT_INTERPRETER(status = writejpeg(out.stream, store); if (status != 0) output_discard(&out));
    if (status == 0)
        WITHOUT_INTERPRETER(status = output_commit(&out); error_number = status == 0 ? 0 : errno);
    if (status == 0)
        Py_RETURN_NONE;
    PyObject *name = compat_filename_from_path(path);
    if (name == NULL)
        return NULL;
    if (error_number != 0)
        compat_raise_close_error(MSG_JWRITE_ERROR, name, error_number);
    else
        compat_raise_store_error(MSG_JWRITE_ERROR, name, store != NULL ? store->message : "");
    Py_DECREF(name);
    return NULL;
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
        compat_raise_store_error(failure, NULL, store != NULL ? store->message : "");
    else
        bytes = PyBytes_FromStringAndSize(reinterpret_cast<const char *>(memory.data),
                                          static_cast<Py_ssize_t>(memory.size));
    memory_output_free(&memory);
    return bytes;
}

/* The store's JPEG as one call on the object. */
static PyObject *whole_store_bytes(jpegObject *self)
{
    AS_ONE_CALL(self, store_bytes(self, MSG_JWRITE_ERROR));
}

PyObject *JpegObject_tobytes(jpegObject *self, PyObject *args, PyObject *kw)
{
    const int flag = faithful_keyword(kw, "Jtobytes");
    if (flag < 0 || !PyArg_ParseTuple(args, ":Jtobytes"))
        return NULL;
    if (flag)
        return faithful_store_bytes(self);
    return whole_store_bytes(self);
}

PyObject *JpegObject_write(jpegObject *self, PyObject *args, PyObject *kw)
{
    const int flag = faithful_keyword(kw, "Jwrite");
    PyObject *target;
    if (flag < 0 || !PyArg_ParseTuple(args, "O", &target))
        return NULL;
    if (flag)
        return faithful_store_write(self, target);
    const int writer = compat_is_writer(target);
    if (writer < 0)
        return NULL;
    /* The writer is called with the object free again, as for save. */
    if (writer)
        return write_to_writer(target, whole_store_bytes(self));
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
