/* blocks.cpp: the block-access methods, over the block store alone, never
 * the attributes.
 */
#include "jpegobject.h"
#include "faithful.h"

#include <errno.h>
#include <string.h>

#include "encoder.h"
#include "path_output.h"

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

/* The store's own JPEG (optimal tables, progressive when its source was)
 * into a stream or memory, stopped by a raising signal handler: 0; -1
 * with the handler's exception set; 1 with the codec's text in message. */
static int code_store(jpeg_stuff *store, FILE *stream, memory_output *memory, char *message)
{
    message[0] = '\0';
    if (store == NULL || store->src_coeffs == NULL)
        return 1;
    compression *c = compression_new();
    if (c == NULL) {
        PyErr_NoMemory();
        return -1;
    }
    c->store = store;
    c->how = CODE_OWN;
    c->file = stream;
    c->memory = memory;
    c->interrupted = VANTREL_PY3 ? compat_interrupted : NULL;
    trap_init(&c->trap, 1);
    const int status = encode_run(c, NULL);
    int result = 0;
    if (status != 0 && c->trap.cause == TRAP_REFUSED && c->trap.detail == COMPRESS_INTERRUPTED) {
        result = -1;
    } else if (status != 0) {
        if (c->trap.cause == TRAP_CODEC_ERROR || c->trap.cause == TRAP_WARNING)
            memcpy(message, c->trap.message, JMSG_LENGTH_MAX);
        result = 1;
    }
    free(c);
    return result;
}

static int produce_store(FILE *stream, void *arg, char *message, int *)
{
    return code_store(static_cast<jpeg_stuff *>(arg), stream, NULL, message);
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
    char message[JMSG_LENGTH_MAX];
    const int status = code_store(self->stuff, NULL, &memory, message);
    if (status == 0)
        bytes = PyBytes_FromStringAndSize(reinterpret_cast<const char *>(memory.data),
                                          static_cast<Py_ssize_t>(memory.size));
    else if (status > 0)
        compat_raise_store_error(failure, NULL, message);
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
        result = write_path(path, NULL, PATH_AS_JWRITE, produce_store, self->stuff);
        object_leave(self);
    }
    Py_DECREF(path);
    return result;
}
