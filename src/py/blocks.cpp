/* blocks.cpp: the block-access methods, over the block store alone, never
 * the attributes.
 */
#include "blocks.h"
#include "attributes.h"
#include "writer.h"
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

/* What Jwrite writes and the file it names. */
typedef struct {
    jpegObject *self;
    PyObject *path; /* bytes, from the path converter */
} store_target;

static int produce_store(FILE *stream, void *arg, char *message, int *)
{
    return code_store(static_cast<store_target *>(arg)->self->stuff, stream, NULL, message);
}

static int produce_faithful_store(FILE *stream, void *arg, char *, int *error_number)
{
    const store_target *target = static_cast<store_target *>(arg);
    PyObject *name = compat_filename_from_path(target->path);
    PyObject *bytes = name == NULL ? NULL : faithful_store_coded(target->self, name);
    Py_XDECREF(name);
    if (bytes == NULL)
        return PRODUCE_RAISED;
    const int status = produce_data(stream, PyBytes_AS_STRING(bytes),
                                     static_cast<size_t>(PyBytes_GET_SIZE(bytes)), error_number);
    Py_DECREF(bytes);
    return status;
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

PyObject *jpegObject_Jgetcompdim(jpegObject *self, PyObject *args)
{
    int comp;
    if (!PyArg_ParseTuple(args, "i", &comp))
        return NULL;
    AS_ONE_CALL(self, get_comp_dim(self, comp));
}

PyObject *jpegObject_Jgetblock(jpegObject *self, PyObject *args)
{
    int x, y, comp;
    if (!PyArg_ParseTuple(args, "iii", &x, &y, &comp))
        return NULL;
    AS_ONE_CALL(self, get_block(self, x, y, comp));
}

PyObject *jpegObject_Jsetblock(jpegObject *self, PyObject *args)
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
        bytes = PyBytes_FromStringAndSize(reinterpret_cast<const char *>(memory.bytes.data),
                                          static_cast<Py_ssize_t>(memory.bytes.size));
    else if (status > 0)
        compat_raise_store_error(failure, NULL, message);
    memory_output_free(&memory);
    return bytes;
}

/* Jtobytes' JPEG as one call on the object. */
static PyObject *whole_store_bytes(jpegObject *self, int faithful)
{
    AS_ONE_CALL(self, faithful ? faithful_store_coded(self, NULL) : store_bytes(self, MSG_JWRITE_ERROR));
}

PyObject *jpegObject_Jtobytes(jpegObject *self, PyObject *args, PyObject *kw)
{
    const int flag = faithful_keyword(kw, "Jtobytes");
    if (flag < 0 || !PyArg_ParseTuple(args, ":Jtobytes"))
        return NULL;
    return whole_store_bytes(self, flag);
}

PyObject *jpegObject_Jwrite(jpegObject *self, PyObject *args, PyObject *kw)
{
    const int flag = faithful_keyword(kw, "Jwrite");
    PyObject *target;
    if (flag < 0 || !PyArg_ParseTuple(args, "O", &target))
        return NULL;
    const int writer = compat_is_writer(target);
    if (writer < 0)
        return NULL;
    /* The writer is called with the object free again, as for save. */
    if (writer)
        return write_to_writer(target, whole_store_bytes(self, flag));
    PyObject *path; /* bytes, from the path converter */
    if (!compat_path_converter(target, &path))
        return NULL;
    PyObject *result = NULL;
    store_target where = {self, path};
    if (object_enter(self) == 0) {
        result = write_path(path, NULL, PATH_AS_JWRITE, flag ? produce_faithful_store : produce_store,
                            &where);
        object_leave(self);
    }
    Py_DECREF(path);
    return result;
}

/* ---------------------------------------------------------------------------
 * Whole components as blocks: blocks() over the attributes, Jgetblocks and
 * Jsetblocks over the store.
 */

static const char MSG_NOT_LIST[] = "coef_arrays must be a list of arrays";
static const char MSG_NOT_BLOCK_ARRAY[] =
    "coef_arrays[%zd] is not a 2-D numpy array: blocks() can only view an array";
static const char MSG_NOT_BLOCK_GRID[] =
    "coef_arrays[%zd] has shape (%zd, %zd): blocks() needs sides that are multiples of 8";
static const char MSG_BLOCKS_DTYPE[] =
    "Jsetblocks takes an int16 numpy array of shape (rows, cols, 8, 8)";
static const char MSG_BLOCKS_SHAPE[] = "Jsetblocks: component %d needs blocks of shape (%d, %d, 8, 8)";

/* The (rows, cols, 8, 8) view of a 2-D array: its strides suffice for any
 * layout, so the view shares the array's memory whatever its order. */
static PyObject *block_view(PyObject *item, Py_ssize_t component)
{
    if (!PyArray_Check(item) || PyArray_NDIM(reinterpret_cast<PyArrayObject *>(item)) != 2) {
        PyErr_Format(PyExc_TypeError, MSG_NOT_BLOCK_ARRAY, component);
        return NULL;
    }
    PyArrayObject *array = reinterpret_cast<PyArrayObject *>(item);
    const npy_intp *shape = PyArray_DIMS(array), *steps = PyArray_STRIDES(array);
    if (shape[0] % DCTSIZE != 0 || shape[1] % DCTSIZE != 0) {
        PyErr_Format(PyExc_ValueError, MSG_NOT_BLOCK_GRID, component,
                     static_cast<Py_ssize_t>(shape[0]), static_cast<Py_ssize_t>(shape[1]));
        return NULL;
    }
    npy_intp dims[4] = {shape[0] / DCTSIZE, shape[1] / DCTSIZE, DCTSIZE, DCTSIZE};
    npy_intp strides[4] = {steps[0] * DCTSIZE, steps[1] * DCTSIZE, steps[0], steps[1]};
    PyArray_Descr *descr = PyArray_DESCR(array);
    Py_INCREF(descr); /* the new array takes it */
    PyObject *view = PyArray_NewFromDescr(&PyArray_Type, descr, 4, dims, strides,
                                          PyArray_DATA(array),
                                          PyArray_FLAGS(array) & NPY_ARRAY_WRITEABLE, NULL);
    if (view == NULL)
        return NULL;
    Py_INCREF(item); /* the view's base, which keeps the memory alive */
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject *>(view), item) < 0) {
        Py_DECREF(view);
        return NULL;
    }
    return view;
}

PyObject *jpegObject_blocks(jpegObject *self, PyObject *args, PyObject *kw)
{
    static const char *kwlist[] = {"component", NULL};
    Py_ssize_t component;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "n", const_cast<char **>(kwlist), &component))
        return NULL;
    /* Held while the view is made over its item. */
    PyObject *coef_arrays = self->coef_arrays;
    if (coef_arrays == NULL || !PyList_Check(coef_arrays)) {
        PyErr_SetString(PyExc_TypeError, MSG_NOT_LIST);
        return NULL;
    }
    Py_INCREF(coef_arrays);
    PyObject *result = NULL;
    const Py_ssize_t count = PyList_GET_SIZE(coef_arrays);
    if (component < 0 || component >= count) {
        PyErr_Format(PyExc_IndexError, "component %zd is out of range 0..%zd", component,
                     count - 1);
    } else {
        /* The view lets Python code change the array in place. */
        attribute_reveal(self, attribute_index(offsetof(jpegObject, coef_arrays)));
        result = block_view(PyList_GET_ITEM(coef_arrays, component), component);
    }
    Py_DECREF(coef_arrays);
    return result;
}

/* The blocks of a component of the store, or null with the exception set
 * for a component outside it. */
static const jpeg_component_info *store_component(const jpeg_stuff *stuff, int comp)
{
    if (comp < 0 || comp >= store_components(stuff)) {
        PyErr_SetString(PyExc_ValueError, MSG_COMPONENT_RANGE);
        return NULL;
    }
    return &stuff->cinfo.comp_info[comp];
}

static PyObject *get_blocks(jpegObject *self, int comp)
{
    const jpeg_component_info *info = store_component(self->stuff, comp);
    if (info == NULL)
        return NULL;
    npy_intp dims[4] = {static_cast<npy_intp>(info->height_in_blocks),
                        static_cast<npy_intp>(info->width_in_blocks), DCTSIZE, DCTSIZE};
    PyObject *array = PyArray_SimpleNew(4, dims, NPY_INT16);
    if (array == NULL)
        return NULL;
    /* The new array is the call's own until it returns. */
    JCOEF *values = static_cast<JCOEF *>(PyArray_DATA(reinterpret_cast<PyArrayObject *>(array)));
    jpeg_stuff *store = self->stuff;
    int status;
    BEGIN_WITHOUT_INTERPRETER
    status = store_copy_component_blocks(store, comp, values, 0);
    END_WITHOUT_INTERPRETER
    if (status != 0) {
        Py_DECREF(array);
        block_refused(store);
        return NULL;
    }
    return array;
}

/* The store is written with the interpreter lock released, from memory
 * that cannot go away meanwhile: the array's own, held by a buffer export
 * (numpy then refuses to resize it), or for an array of another layout or
 * byte order a C-ordered copy of it. */
static PyObject *set_blocks(jpegObject *self, int comp, PyObject *blocks)
{
    const jpeg_component_info *info = store_component(self->stuff, comp);
    if (info == NULL)
        return NULL;
    if (!PyArray_Check(blocks) || PyArray_TYPE(reinterpret_cast<PyArrayObject *>(blocks)) != NPY_INT16) {
        PyErr_SetString(PyExc_TypeError, MSG_BLOCKS_DTYPE);
        return NULL;
    }
    PyArrayObject *given = reinterpret_cast<PyArrayObject *>(blocks);
    const npy_intp *shape = PyArray_DIMS(given);
    if (PyArray_NDIM(given) != 4 || shape[0] != static_cast<npy_intp>(info->height_in_blocks) ||
        shape[1] != static_cast<npy_intp>(info->width_in_blocks) || shape[2] != DCTSIZE ||
        shape[3] != DCTSIZE) {
        PyErr_Format(PyExc_ValueError, MSG_BLOCKS_SHAPE, comp,
                     static_cast<int>(info->height_in_blocks), static_cast<int>(info->width_in_blocks));
        return NULL;
    }
    PyObject *source;
    if (PyArray_ISCARRAY_RO(given) && PyArray_ISNOTSWAPPED(given)) {
        Py_INCREF(blocks);
        source = blocks;
    } else {
        source = PyArray_FromArray(given, PyArray_DescrFromType(NPY_INT16),
                                   NPY_ARRAY_CARRAY | NPY_ARRAY_ENSURECOPY);
        if (source == NULL)
            return NULL;
    }
    Py_buffer view;
    const int exported = PyObject_GetBuffer(source, &view, PyBUF_C_CONTIGUOUS);
    Py_DECREF(source); /* the export holds the array */
    if (exported < 0)
        return NULL;
    faithful_before_store_change(self);
    jpeg_stuff *store = self->stuff;
    JCOEF *values = static_cast<JCOEF *>(view.buf); /* only read */
    int status;
    BEGIN_WITHOUT_INTERPRETER
    status = store_copy_component_blocks(store, comp, values, 1);
    END_WITHOUT_INTERPRETER
    PyBuffer_Release(&view);
    if (status != 0) {
        block_refused(store);
        return NULL;
    }
    Py_RETURN_NONE;
}

PyObject *jpegObject_Jgetblocks(jpegObject *self, PyObject *args)
{
    int comp;
    if (!PyArg_ParseTuple(args, "i", &comp))
        return NULL;
    AS_ONE_CALL(self, get_blocks(self, comp));
}

PyObject *jpegObject_Jsetblocks(jpegObject *self, PyObject *args)
{
    int comp;
    PyObject *blocks;
    if (!PyArg_ParseTuple(args, "iO", &comp, &blocks))
        return NULL;
    AS_ONE_CALL(self, set_blocks(self, comp, blocks));
}
