/* copying.cpp: copies and pickles of the image object.
 *
 * A copy shares (copy.copy) or copies (copy.deepcopy) the attribute values
 * and always has a block store of its own with the same blocks.  A pickle
 * holds the attributes as they are and the block store as an exact JPEG of
 * its coefficients, reopened when the object is unpickled.
 */
#include "jpegobject.h"
#include "faithful.h"

#include <stdlib.h>

static const char *const ATTRIBUTES[] = {
    "image_width", "image_height", "image_components", "image_color_space",
    "jpeg_components", "jpeg_color_space", "optimize_coding", "progressive_mode",
    "comp_info", "coef_arrays", "quant_tables", "comments", "filename",
    "markers", "restart_interval", "arith_code", "scan_script", "dc_huff_tables",
    "ac_huff_tables",
};
static const int ATTRIBUTE_COUNT = sizeof ATTRIBUTES / sizeof ATTRIBUTES[0];

/* The instance dictionary of a subclass's object (a new reference), or
 * null, with no exception, for the type itself. */
static PyObject *instance_dict(PyObject *object)
{
    PyObject *dict = PyObject_GetAttrString(object, "__dict__");
    if (dict == NULL || !PyDict_Check(dict)) {
        PyErr_Clear();
        Py_XDECREF(dict);
        return NULL;
    }
    return dict;
}

/* Adds values to the instance dictionary of object, if it has one. */
static int update_instance_dict(PyObject *object, PyObject *values)
{
    PyObject *dict = instance_dict(object);
    const int status = dict == NULL ? 0 : PyDict_Update(dict, values);
    Py_XDECREF(dict);
    return status;
}

static const char MSG_STORE_NOT_COPIED[] = "the block store could not be copied";
static const char MSG_STORE_NOT_RESTORED[] = "the pickled block store could not be read";

/* A new object of self's type whose initialiser has not run. */
static jpegObject *new_empty(jpegObject *self)
{
    PyObject *args = PyTuple_New(0);
    if (args == NULL)
        return NULL;
    PyTypeObject *type = Py_TYPE(self);
    PyObject *copy = type->tp_new(type, args, NULL);
    Py_DECREF(args);
    return reinterpret_cast<jpegObject *>(copy);
}

/* Gives copy a block store of its own with self's blocks: 0, or -1 with an
 * exception set.  A closed store stays closed. */
static int copy_store(jpegObject *self, jpegObject *copy)
{
    if (self->stuff == NULL || self->stuff->src_coeffs == NULL)
        return 0;
    /* self is held by this call, and copy is not yet seen by anyone. */
    jpeg_stuff *store = self->stuff;
    WITHOUT_INTERPRETER(store = store_copy(store));
    copy->stuff = store;
    if (copy->stuff != NULL)
        return 0;
    compat_raise_io_error(MSG_STORE_NOT_COPIED, NULL, NULL, 0);
    return -1;
}

/* Each attribute of self, passed through convert (null: shared), set on
 * copy; then the instance dictionary of a subclass, the same way.  0, or -1
 * with an exception set. */
static int copy_attributes(jpegObject *self, jpegObject *copy, PyObject *deepcopy, PyObject *memo)
{
    PyObject *target = reinterpret_cast<PyObject *>(copy);
    for (int i = 0; i < ATTRIBUTE_COUNT; i++) {
        PyObject *value = PyObject_GetAttrString(reinterpret_cast<PyObject *>(self), ATTRIBUTES[i]);
        if (value != NULL && deepcopy != NULL) {
            PyObject *copied = PyObject_CallFunctionObjArgs(deepcopy, value, memo, NULL);
            Py_DECREF(value);
            value = copied;
        }
        const int status = value == NULL ? -1 : PyObject_SetAttrString(target, ATTRIBUTES[i], value);
        Py_XDECREF(value);
        if (status < 0)
            return -1;
    }
    PyObject *dict = instance_dict(reinterpret_cast<PyObject *>(self));
    if (dict == NULL)
        return 0;
    PyObject *values = deepcopy == NULL ? PyDict_Copy(dict)
                                        : PyObject_CallFunctionObjArgs(deepcopy, dict, memo, NULL);
    Py_DECREF(dict);
    const int status = values == NULL ? -1 : update_instance_dict(target, values);
    Py_XDECREF(values);
    return status;
}

/* copy.copy and copy.deepcopy (deepcopy with the memo). */
static PyObject *make_copy(jpegObject *self, PyObject *deepcopy, PyObject *memo)
{
    if (object_enter(self) < 0)
        return NULL;
    jpegObject *copy = new_empty(self);
    int status = copy == NULL ? -1 : 0;
    if (status == 0 && memo != NULL) {
        /* The copy stands for self from here on, also inside its own
         * attributes (comments = [self]). */
        PyObject *key = PyLong_FromVoidPtr(self);
        status = key == NULL ? -1 : PyDict_SetItem(memo, key, reinterpret_cast<PyObject *>(copy));
        Py_XDECREF(key);
    }
    if (status == 0)
        status = copy_store(self, copy);
    if (status == 0)
        status = copy_attributes(self, copy, deepcopy, memo);
    if (status == 0)
        faithful_copy_source(self, copy);
    object_leave(self);
    if (status < 0) {
        Py_XDECREF(copy);
        return NULL;
    }
    return reinterpret_cast<PyObject *>(copy);
}

PyObject *jpegObject_copy(jpegObject *self, PyObject *)
{
    return make_copy(self, NULL, NULL);
}

PyObject *jpegObject_deepcopy(jpegObject *self, PyObject *memo)
{
    if (!PyDict_Check(memo)) {
        PyErr_SetString(PyExc_TypeError, "__deepcopy__ takes the memo dictionary");
        return NULL;
    }
    PyObject *copy_module = PyImport_ImportModule("copy");
    PyObject *deepcopy = copy_module == NULL ? NULL : PyObject_GetAttrString(copy_module, "deepcopy");
    Py_XDECREF(copy_module);
    if (deepcopy == NULL)
        return NULL;
    PyObject *copy = make_copy(self, deepcopy, memo);
    Py_DECREF(deepcopy);
    return copy;
}

/* The store as a JPEG, or None for a closed store; null with an exception
 * set. */
static PyObject *store_state(jpegObject *self)
{
    if (self->stuff == NULL || self->stuff->src_coeffs == NULL)
        Py_RETURN_NONE;
    return store_bytes(self, MSG_STORE_NOT_COPIED);
}

/* (attributes, store JPEG or None, instance dictionary or None). */
static PyObject *object_state(jpegObject *self)
{
    PyObject *attributes = PyDict_New();
    if (attributes == NULL)
        return NULL;
    for (int i = 0; i < ATTRIBUTE_COUNT; i++) {
        PyObject *value = PyObject_GetAttrString(reinterpret_cast<PyObject *>(self), ATTRIBUTES[i]);
        const int status = value == NULL ? -1 : PyDict_SetItemString(attributes, ATTRIBUTES[i], value);
        Py_XDECREF(value);
        if (status < 0) {
            Py_DECREF(attributes);
            return NULL;
        }
    }
    /* The source's layout, which is no attribute, travels with them. */
    PyObject *source = faithful_source_state(self);
    if (source == NULL || PyDict_SetItemString(attributes, "source_layout", source) < 0) {
        Py_XDECREF(source);
        Py_DECREF(attributes);
        return NULL;
    }
    Py_DECREF(source);
    PyObject *store = store_state(self);
    PyObject *dict = instance_dict(reinterpret_cast<PyObject *>(self));
    PyObject *state = store == NULL ? NULL
                                    : PyTuple_Pack(3, attributes, store, dict != NULL ? dict : Py_None);
    Py_DECREF(attributes);
    Py_XDECREF(store);
    Py_XDECREF(dict);
    return state;
}

PyObject *jpegObject_reduce(jpegObject *self, PyObject *)
{
    if (object_enter(self) < 0)
        return NULL;
    PyObject *copyreg = PyImport_ImportModule(VANTREL_PY3 ? "copyreg" : "copy_reg");
    PyObject *newobj = copyreg == NULL ? NULL : PyObject_GetAttrString(copyreg, "__newobj__");
    Py_XDECREF(copyreg);
    PyObject *state = newobj == NULL ? NULL : object_state(self);
    PyObject *result = state == NULL ? NULL
                                     : Py_BuildValue("(O(O)O)", newobj, Py_TYPE(self), state);
    Py_XDECREF(newobj);
    Py_XDECREF(state);
    object_leave(self);
    return result;
}

static int restore_store(jpegObject *self, PyObject *store)
{
    jpeg_stuff *old = self->stuff;
    self->stuff = NULL;
    if (store != Py_None) {
        char *data;
        Py_ssize_t size;
        if (PyBytes_AsStringAndSize(store, &data, &size) < 0) {
            self->stuff = old;
            return -1;
        }
        jpeg_stuff *opened = static_cast<jpeg_stuff *>(calloc(1, sizeof(jpeg_stuff)));
        int status = -1;
        /* The bytes are immutable and held by the caller's state; self is
         * held by this call. */
        if (opened != NULL)
            WITHOUT_INTERPRETER(status = readjpeg_memory(reinterpret_cast<const unsigned char *>(data),
                                                         static_cast<unsigned long>(size), opened));
        if (status != 0) {
            free_store(opened);
            self->stuff = old;
            compat_raise_io_error(MSG_STORE_NOT_RESTORED, NULL, NULL, 0);
            return -1;
        }
        self->stuff = opened;
    }
    free_store(old);
    return 0;
}

PyObject *jpegObject_setstate(jpegObject *self, PyObject *state)
{
    PyObject *attributes, *store, *instance;
    if (!PyTuple_Check(state) ||
        !PyArg_ParseTuple(state, "O!OO", &PyDict_Type, &attributes, &store, &instance))
        return NULL;
    if (object_enter(self) < 0)
        return NULL;
    int status = restore_store(self, store);
    for (int i = 0; i < ATTRIBUTE_COUNT && status == 0; i++) {
        PyObject *value = PyDict_GetItemString(attributes, ATTRIBUTES[i]);
        if (value != NULL)
            status = PyObject_SetAttrString(reinterpret_cast<PyObject *>(self), ATTRIBUTES[i], value);
    }
    if (status == 0)
        status = faithful_restore_source(self, PyDict_GetItemString(attributes, "source_layout"));
    if (status == 0 && instance != Py_None)
        status = update_instance_dict(reinterpret_cast<PyObject *>(self), instance);
    object_leave(self);
    if (status < 0)
        return NULL;
    Py_RETURN_NONE;
}
