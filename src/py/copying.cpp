/* copying.cpp: copies and pickles of the image object.
 *
 * A copy shares (copy.copy) or copies (copy.deepcopy) the attribute values
 * and always has a block store of its own with the same blocks.  A pickle
 * of an object that keeps its source (source.h) holds the source's bytes
 * and what differs from what they decode to: the attributes that changed,
 * and the coefficients of the arrays and of the block store as coded
 * differences.  Any other pickle (and those of earlier versions) holds the
 * attributes as they are and the block store as an exact JPEG of its
 * coefficients, reopened when the object is unpickled.
 */
#include "copying.h"
#include "attributes.h"
#include "blocks.h"
#include "load.h"
#include "load_limits.h"
#include "faithful.h"
#include "source.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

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

/* True for an object that no load, unpickling or copy has written into: no
 * block store and no object attribute. */
static bool never_used(const jpegObject *object)
{
    return object->stuff == NULL && object->comments == NULL && object->coef_arrays == NULL &&
           object->quant_tables == NULL && object->comp_info == NULL && object->filename == NULL;
}

jpegObject *new_unused_object(PyTypeObject *type, const char *purpose, const jpegObject *self)
{
    PyObject *args = PyTuple_New(0);
    if (args == NULL)
        return NULL;
    PyObject *made = type->tp_new(type, args, NULL);
    Py_DECREF(args);
    if (made == NULL)
        return NULL;
    if (!PyObject_TypeCheck(made, type)) {
        PyErr_Format(PyExc_TypeError, "%s needs a new, unused %.100s from its __new__, not a %.100s",
                     purpose, type->tp_name, Py_TYPE(made)->tp_name);
        Py_DECREF(made);
        return NULL;
    }
    jpegObject *object = reinterpret_cast<jpegObject *>(made);
    if (object == self || !never_used(object)) {
        PyErr_Format(PyExc_TypeError, "%s needs a new, unused %.100s from its __new__, not %s",
                     purpose, type->tp_name, object == self ? "the object copied" : "an object in use");
        Py_DECREF(made);
        return NULL;
    }
    return object;
}

/* A new object of self's type whose initialiser has not run. */
static jpegObject *new_empty(jpegObject *self)
{
    return new_unused_object(Py_TYPE(self), "a copy", self);
}

/* Gives copy a block store of its own with self's blocks, through an exact
 * JPEG of them decoded under the default load limits: 0, or -1 with an
 * exception set.  A closed store stays closed. */
static int copy_store(jpegObject *self, jpegObject *copy)
{
    if (self->stuff == NULL || self->stuff->src_coeffs == NULL)
        return 0;
    /* Decoding the source costs less than coding the store first. */
    if (self->source_data != NULL) {
        copy->stuff = source_store_copy(self, MSG_STORE_NOT_COPIED);
        return copy->stuff != NULL ? 0 : -1;
    }
    memory_output memory;
    memset(&memory, 0, sizeof memory);
    /* self is held by this call, and copy is not yet seen by anyone. */
    jpeg_stuff *store = self->stuff;
    int status;
    BEGIN_WITHOUT_INTERPRETER
    status = writejpeg_memory(store, &memory);
    END_WITHOUT_INTERPRETER
    if (status == 0)
        copy->stuff = open_store_from_memory(memory.bytes.data, static_cast<unsigned long>(memory.bytes.size),
                                             MSG_STORE_NOT_COPIED);
    else
        compat_raise_store_error(MSG_STORE_NOT_COPIED, NULL, store->message);
    memory_output_free(&memory);
    return copy->stuff != NULL ? 0 : -1;
}

/* Each attribute of self, passed through convert (null: shared), set on
 * copy; then the instance dictionary of a subclass, the same way.  0, or -1
 * with an exception set. */
static int copy_attributes(jpegObject *self, jpegObject *copy, PyObject *deepcopy, PyObject *memo)
{
    PyObject *target = reinterpret_cast<PyObject *>(copy);
    for (int i = 0; i < SAVED_ATTRIBUTE_COUNT; i++) {
        const char *name = SAVED_ATTRIBUTES[i].name;
        PyObject *value = PyObject_GetAttrString(reinterpret_cast<PyObject *>(self), name);
        if (value != NULL && deepcopy != NULL) {
            PyObject *copied = PyObject_CallFunctionObjArgs(deepcopy, value, memo, NULL);
            Py_DECREF(value);
            value = copied;
        }
        const int status = value == NULL ? -1 : PyObject_SetAttrString(target, name, value);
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
    if (status == 0) {
        faithful_copy_source(self, copy);
        source_copy(self, copy);
    }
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

/* The keys of a state that carries the source (no attributes). */
static const char KEY_SOURCE[] = "source";
static const char KEY_COEF_CHANGES[] = "coef_changes";
static const char KEY_STORE_CHANGES[] = "store_changes";

static int set_item(PyObject *attributes, const char *key, PyObject *value)
{
    const int status = value == NULL ? -1 : PyDict_SetItemString(attributes, key, value);
    Py_XDECREF(value);
    return status;
}

/* The attributes of a state without the source, all of them.  0, or -1
 * with an exception. */
static int put_attributes(jpegObject *self, PyObject *attributes)
{
    for (int i = 0; i < SAVED_ATTRIBUTE_COUNT; i++) {
        const char *name = SAVED_ATTRIBUTES[i].name;
        if (set_item(attributes, name, PyObject_GetAttrString(reinterpret_cast<PyObject *>(self), name)) < 0)
            return -1;
    }
    /* The source's layout, which is no attribute, travels with them. */
    return set_item(attributes, "source_layout", faithful_source_state(self));
}

/* The attributes of a state with the source: what differs from the load
 * of the source, the coefficients as differences from base (the source
 * decoded), and the source itself; *store becomes the source too (a pickle
 * holds it once) or, for a store that Jsetblock changed, with the
 * differences of the store from base.  0, or -1 with an exception. */
static int put_changes(jpegObject *self, PyObject *attributes, jpeg_stuff *base, PyObject **store)
{
    for (int i = 0; i < SAVED_ATTRIBUTE_COUNT; i++) {
        PyObject *value = NULL;
        if (SAVED_ATTRIBUTES[i].offset == offsetof(jpegObject, coef_arrays)) {
            /* Fresh arrays are what the source decodes to. */
            if (source_arrays_fresh(self))
                continue;
            PyObject *changes = source_array_changes(self, base);
            if (changes == NULL)
                return -1;
            if (changes != Py_None) {
                if (set_item(attributes, KEY_COEF_CHANGES, changes) < 0)
                    return -1;
                continue;
            }
            Py_DECREF(changes);
        } else if (source_attribute_as_loaded(self, i)) {
            continue;
        }
        const char *name = SAVED_ATTRIBUTES[i].name;
        value = PyObject_GetAttrString(reinterpret_cast<PyObject *>(self), name);
        if (set_item(attributes, name, value) < 0)
            return -1;
    }
    /* The layout is the source's: only what the object found out about it
     * travels. */
    if (set_item(attributes, "source_layout",
                 Py_BuildValue("(Oii)", Py_None, self->source_color_space, self->source_tables)) < 0)
        return -1;
    Py_INCREF(self->source_data);
    if (set_item(attributes, KEY_SOURCE, self->source_data) < 0)
        return -1;
    if (self->stuff == NULL || self->stuff->src_coeffs == NULL) {
        *store = (Py_INCREF(Py_None), Py_None);
        return 0;
    }
    if (self->store_edited) {
        PyObject *changes = source_store_changes(self, base);
        if (changes == NULL)
            return -1;
        if (changes == Py_None) {
            Py_DECREF(changes);
            return (*store = store_state(self)) == NULL ? -1 : 0;
        }
        if (set_item(attributes, KEY_STORE_CHANGES, changes) < 0)
            return -1;
    }
    Py_INCREF(self->source_data);
    *store = self->source_data;
    return 0;
}

/* The attributes and the store of a state that carries the source.  The
 * source decoded is the base of the differences: the store itself while
 * Jsetblock has left it as the source's. */
static int put_state_of_source(jpegObject *self, PyObject *attributes, PyObject **store)
{
    const bool store_is_base = self->stuff != NULL && self->stuff->src_coeffs != NULL && !self->store_edited;
    jpeg_stuff *base = self->stuff;
    if (!store_is_base) {
        PyObject *data = self->source_data;
        base = open_store_from_memory(reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(data)),
                                      static_cast<unsigned long>(PyBytes_GET_SIZE(data)), MSG_STORE_NOT_COPIED);
        if (base == NULL)
            return -1;
    }
    const int status = put_changes(self, attributes, base, store);
    if (!store_is_base)
        free_store(base);
    return status;
}

/* (attributes, store JPEG or None, instance dictionary or None). */
static PyObject *object_state(jpegObject *self)
{
    PyObject *attributes = PyDict_New();
    if (attributes == NULL)
        return NULL;
    PyObject *store = NULL;
    const int status = self->source_data != NULL ? put_state_of_source(self, attributes, &store)
                                                 : put_attributes(self, attributes);
    if (status < 0) {
        Py_XDECREF(store);
        Py_DECREF(attributes);
        return NULL;
    }
    if (store == NULL)
        store = store_state(self);
    /* Looking for the instance dictionary clears any exception: only once
     * the store is had. */
    PyObject *dict = store == NULL ? NULL : instance_dict(reinterpret_cast<PyObject *>(self));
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

static const char MSG_BAD_STATE[] =
    "__setstate__ takes (attributes dictionary, block store JPEG or None, instance "
    "dictionary or None)";

/* The base type, whose members hold the attributes: a subclass's bases
 * lead to it. */
static PyTypeObject *image_type(PyTypeObject *type)
{
    while (type->tp_base != NULL && type->tp_base != &PyBaseObject_Type)
        type = type->tp_base;
    return type;
}

/* The pickled attributes set on a scratch object of the base type, as the
 * attribute table checks each value; *given marks those present (bit i for
 * SAVED_ATTRIBUTES[i]).  A new reference, or null with the exception of
 * the first value refused. */
static jpegObject *checked_attributes(jpegObject *self, PyObject *attributes, unsigned *given)
{
    PyTypeObject *type = image_type(Py_TYPE(self));
    PyObject *scratch = type->tp_alloc(type, 0);
    if (scratch == NULL)
        return NULL;
    *given = 0;
    for (int i = 0; i < SAVED_ATTRIBUTE_COUNT; i++) {
        const char *name = SAVED_ATTRIBUTES[i].name;
        PyObject *value = PyDict_GetItemString(attributes, name);
        if (value == NULL)
            continue;
        /* The attribute table's own setter: the base type's descriptor. */
        PyObject *member = PyObject_GetAttrString(reinterpret_cast<PyObject *>(type), name);
        descrsetfunc set = member == NULL ? NULL : Py_TYPE(member)->tp_descr_set;
        /* A conversion may run Python code that changes the dictionary. */
        Py_INCREF(value);
        const int status = set == NULL ? -1 : set(member, scratch, value);
        Py_DECREF(value);
        if (member != NULL && set == NULL)
            PyErr_Format(PyExc_SystemError, "no attribute %s to restore", name);
        Py_XDECREF(member);
        if (status < 0) {
            Py_DECREF(scratch);
            return NULL;
        }
        *given |= 1u << i;
    }
    return reinterpret_cast<jpegObject *>(scratch);
}

/* Moves the fields marked in given from scratch to self: no step can fail. */
static void take_attributes(jpegObject *self, jpegObject *scratch, unsigned given)
{
    for (int i = 0; i < SAVED_ATTRIBUTE_COUNT; i++) {
        if (!(given & (1u << i)))
            continue;
        if (SAVED_ATTRIBUTES[i].is_object)
            attribute_move(self, scratch, i);
        else
            *attribute_int(self, i) = *attribute_int(scratch, i);
    }
}

/* The pickled store decoded into a new store (null for None, closed); 0, or
 * -1 with an exception. */
static int decoded_store(PyObject *store, jpeg_stuff **opened)
{
    *opened = NULL;
    if (store == Py_None)
        return 0;
    char *data;
    Py_ssize_t size;
    if (PyBytes_AsStringAndSize(store, &data, &size) < 0)
        return -1;
    /* The bytes are immutable and held by the caller's state. */
    *opened = open_store_from_memory(reinterpret_cast<const unsigned char *>(data),
                                     static_cast<unsigned long>(size), MSG_STORE_NOT_RESTORED);
    return *opened == NULL ? -1 : 0;
}

/* Every field of loaded that holds a value moved into self: no step can
 * fail. */
static void take_object(jpegObject *self, jpegObject *loaded)
{
    unsigned filled = 0;
    for (int i = 0; i < SAVED_ATTRIBUTE_COUNT; i++) {
        if (!SAVED_ATTRIBUTES[i].is_object || *attribute_object(loaded, i) != NULL)
            filled |= 1u << i;
    }
    jpeg_stuff *old = self->stuff;
    self->stuff = loaded->stuff;
    loaded->stuff = NULL;
    take_attributes(self, loaded, filled);
    faithful_copy_source(loaded, self);
    source_copy(loaded, self);
    free_store(old);
}

/* dict[key] as a new reference, or null when it is not there. */
static PyObject *held_item(PyObject *dict, const char *key)
{
    PyObject *item = PyDict_GetItemString(dict, key);
    Py_XINCREF(item);
    return item;
}

/* A state that carries the source: the object its load gives, with the
 * pickled attributes, store and differences applied, in a new object of
 * the base type (a new reference), or null with an exception. */
static jpegObject *restored_from_source(jpegObject *self, PyObject *attributes, PyObject *source,
                                        PyObject *store)
{
    if (!PyBytes_Check(source)) {
        PyErr_Format(PyExc_TypeError, "%s, not %.100s", MSG_BAD_STATE, Py_TYPE(source)->tp_name);
        return NULL;
    }
    PyTypeObject *type = image_type(Py_TYPE(self));
    jpegObject *loaded = reinterpret_cast<jpegObject *>(type->tp_alloc(type, 0));
    if (loaded == NULL)
        return NULL;
    int status = load_source_data(loaded, source);
    /* A store of its own, or none. */
    if (status == 0 && store != source &&
        (!PyBytes_Check(store) || PyBytes_GET_SIZE(store) != PyBytes_GET_SIZE(source) ||
         memcmp(PyBytes_AS_STRING(store), PyBytes_AS_STRING(source), PyBytes_GET_SIZE(source)) != 0)) {
        jpeg_stuff *opened = NULL;
        status = decoded_store(store, &opened);
        if (status == 0) {
            free_store(loaded->stuff);
            loaded->stuff = opened;
            loaded->store_edited = 1;
        }
    }
    PyObject *changes = status < 0 ? NULL : held_item(attributes, KEY_STORE_CHANGES);
    if (changes != NULL)
        status = source_apply_store_changes(loaded, changes);
    Py_XDECREF(changes);
    changes = status < 0 ? NULL : held_item(attributes, KEY_COEF_CHANGES);
    if (changes != NULL && PyDict_GetItemString(attributes, "coef_arrays") == NULL)
        status = source_apply_array_changes(loaded, changes);
    Py_XDECREF(changes);
    unsigned given = 0;
    jpegObject *scratch = status < 0 ? NULL : checked_attributes(self, attributes, &given);
    if (scratch == NULL)
        status = -1;
    PyObject *layout = status < 0 ? NULL : held_item(attributes, "source_layout");
    if (status == 0)
        status = faithful_restore_source(loaded, layout);
    Py_XDECREF(layout);
    if (status == 0)
        take_attributes(loaded, scratch, given);
    Py_XDECREF(scratch);
    if (status == 0)
        return loaded;
    Py_DECREF(loaded);
    return NULL;
}

/* Everything in the state is checked, and the store decoded, before any of
 * it is applied: a state that fails leaves the object as it was. */
PyObject *jpegObject_setstate(jpegObject *self, PyObject *state)
{
    PyObject *attributes, *store, *instance;
    if (!PyTuple_Check(state) || PyTuple_GET_SIZE(state) != 3 ||
        !PyDict_Check(attributes = PyTuple_GET_ITEM(state, 0)) ||
        !((store = PyTuple_GET_ITEM(state, 1)) == Py_None || PyBytes_Check(store)) ||
        !((instance = PyTuple_GET_ITEM(state, 2)) == Py_None || PyDict_Check(instance))) {
        PyErr_Format(PyExc_TypeError, "%s, not %.100s", MSG_BAD_STATE, Py_TYPE(state)->tp_name);
        return NULL;
    }
    PyObject *source = held_item(attributes, KEY_SOURCE);
    if (source != NULL) {
        /* The state's parts are held: the decode lets other threads run. */
        Py_INCREF(state);
        const int entered = object_enter(self);
        jpegObject *loaded = entered < 0 ? NULL : restored_from_source(self, attributes, source, store);
        Py_DECREF(source);
        if (entered < 0) {
            Py_DECREF(state);
            return NULL;
        }
        int status = loaded == NULL ? -1 : 0;
        if (status == 0 && instance != Py_None)
            status = update_instance_dict(reinterpret_cast<PyObject *>(self), instance);
        if (status == 0)
            take_object(self, loaded);
        Py_XDECREF(loaded);
        object_leave(self);
        Py_DECREF(state);
        if (status < 0)
            return NULL;
        Py_RETURN_NONE;
    }
    if (object_enter(self) < 0)
        return NULL;
    unsigned given = 0;
    jpeg_stuff *opened = NULL;
    jpegObject *scratch = checked_attributes(self, attributes, &given);
    int status = scratch == NULL ? -1 : decoded_store(store, &opened);
    /* The source's layout, which is no attribute, is checked on the
     * scratch object too. */
    if (status == 0)
        status = faithful_restore_source(scratch, PyDict_GetItemString(attributes, "source_layout"));
    if (status == 0 && instance != Py_None)
        status = update_instance_dict(reinterpret_cast<PyObject *>(self), instance);
    if (status == 0) {
        jpeg_stuff *old = self->stuff;
        self->stuff = opened;
        opened = NULL;
        take_attributes(self, scratch, given);
        faithful_copy_source(scratch, self);
        source_forget(self);
        free_store(old);
    }
    free_store(opened);
    Py_XDECREF(scratch);
    object_leave(self);
    if (status < 0)
        return NULL;
    Py_RETURN_NONE;
}
