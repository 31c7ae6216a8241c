/* source.cpp: the bytes of the image object's source, kept while the
 * object holds what they decode to (see source.h).
 */
#include "source.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "../core/changes.h"
#include "attributes.h"
#include "load.h"
#include "load_limits.h"

// The one text for changes that cannot be applied: a list of the wrong shape, an item that does
// not decode, and a codec failure, which adds the codec's own message.
static const char MSG_BAD_CHANGES[] = "the pickled changes of the coefficients cannot be read";

/* --- signatures ---------------------------------------------------------
 *
 * A signature codes a value of the plain kinds the load makes (None,
 * integers, bytes, text, lists, tuples, dictionaries and numpy arrays of
 * those exact types) with a tag and a length before each part, so that
 * two values have the same signature only when they are equal.  Anything
 * else, a subclass included, has none: such a value counts as changed.
 * Making one runs no Python code. */

enum { SIGNATURE_DEPTH = 8 };

// Writes nine bytes, the tag and then the number as eight bytes in the machine's order. With heads
// of one fixed size, a head cannot be mistaken for the data beside it: None is 'N' and eight zero
// bytes.
static int put_tag(byte_buffer *out, char tag, uint64_t number)
{
    unsigned char head[1 + sizeof number];
    head[0] = static_cast<unsigned char>(tag);
    memcpy(head + 1, &number, sizeof number);
    return byte_buffer_append(out, head, sizeof head);
}

// The size goes before the bytes, so neighbouring parts cannot run together: the texts "ab", "c"
// and "a", "bc" sign differently. When the second append fails, the head stays in the buffer, so a
// caller must drop the output after -1.
static int put_part(byte_buffer *out, char tag, const void *data, size_t size)
{
    return put_tag(out, tag, size) < 0 || byte_buffer_append(out, data, size) < 0 ? -1 : 0;
}

static int sign_array(PyArrayObject *array, byte_buffer *out)
{
    // The data is signed as one run of bytes, which needs contiguous elements in native order.
    // Object elements are pointers, whose bytes do not tell whether the values are equal, so type
    // numbers from NPY_OBJECT up get no signature.
    if (!PyArray_IS_C_CONTIGUOUS(array) || !PyArray_ISNOTSWAPPED(array) ||
        PyArray_DESCR(array)->type_num >= NPY_OBJECT)
        return -1;
    const int ndim = PyArray_NDIM(array);
    // Type and shape go in before the data, since equal bytes can belong to different arrays: 2 x
    // 8 and 4 x 4 zeros of one type differ only in their 's' parts.
    if (put_tag(out, 'A', static_cast<uint64_t>(PyArray_TYPE(array))) < 0 ||
        put_tag(out, 'd', static_cast<uint64_t>(ndim)) < 0)
        return -1;
    for (int i = 0; i < ndim; i++)
        if (put_tag(out, 's', static_cast<uint64_t>(PyArray_DIM(array, i))) < 0)
            return -1;
    return put_part(out, 'b', PyArray_DATA(array), static_cast<size_t>(PyArray_NBYTES(array)));
}

// Signs a value by its exact type and calls itself for the members of containers. On -1 the buffer
// may hold a partial signature, and a Python error from converting an integer or text has been
// cleared, so the caller simply treats the value as unsigned.
static int sign(PyObject *value, byte_buffer *out, int depth)
{
    // Depths 0 to 8 are accepted. The limit also ends the recursion for a list that contains
    // itself, which gets no signature.
    if (depth > SIGNATURE_DEPTH)
        return -1;
    /* A deleted attribute. */
    if (value == NULL)
        return put_tag(out, 'X', 0);
    if (value == Py_None)
        return put_tag(out, 'N', 0);
#if !VANTREL_PY3
    // A Python 2 int shares the tag 'I' with a long, so 5 and 5L have the same signature.
    if (PyInt_CheckExact(value))
        return put_tag(out, 'I', static_cast<uint64_t>(PyInt_AS_LONG(value)));
#endif
    if (PyLong_CheckExact(value)) {
        // An integer outside 64 bits, such as 2 to the power 63, sets overflow without raising. A
        // result of -1 is also a legal value, so it counts as an error only when an exception is
        // set.
        int overflow = 0;
        const long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (overflow != 0 || (number == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return -1;
        }
        return put_tag(out, 'I', static_cast<uint64_t>(number));
    }
    if (PyBytes_CheckExact(value))
        return put_part(out, 'B', PyBytes_AS_STRING(value), static_cast<size_t>(PyBytes_GET_SIZE(value)));
    if (PyUnicode_CheckExact(value)) {
        // Encoding can fail, for instance on a lone surrogate; the text then has no signature and
        // no exception is left behind.
        PyObject *utf8 = PyUnicode_AsUTF8String(value);
        if (utf8 == NULL) {
            PyErr_Clear();
            return -1;
        }
        const int status = put_part(out, 'U', PyBytes_AS_STRING(utf8), static_cast<size_t>(PyBytes_GET_SIZE(utf8)));
        Py_DECREF(utf8);
        return status;
    }
    if (PyList_CheckExact(value) || PyTuple_CheckExact(value)) {
        const bool list = PyList_CheckExact(value);
        const Py_ssize_t n = list ? PyList_GET_SIZE(value) : PyTuple_GET_SIZE(value);
        // Lists and tuples have tags of their own, so [1, 2] and (1, 2) differ. The count marks
        // where the members end, which keeps [[1], 2] apart from [[1, 2]].
        if (put_tag(out, list ? 'L' : 'T', static_cast<uint64_t>(n)) < 0)
            return -1;
        for (Py_ssize_t i = 0; i < n; i++)
            if (sign(list ? PyList_GET_ITEM(value, i) : PyTuple_GET_ITEM(value, i), out, depth + 1) < 0)
                return -1;
        return 0;
    }
    // Entries are signed in iteration order. Two equal dictionaries that iterate in different
    // orders therefore sign differently, which errs towards counting the value as changed.
    if (PyDict_CheckExact(value)) {
        if (put_tag(out, 'D', static_cast<uint64_t>(PyDict_Size(value))) < 0)
            return -1;
        Py_ssize_t position = 0;
        PyObject *key, *item;
        while (PyDict_Next(value, &position, &key, &item))
            if (sign(key, out, depth + 1) < 0 || sign(item, out, depth + 1) < 0)
                return -1;
        return 0;
    }
    if (PyArray_CheckExact(value))
        return sign_array(reinterpret_cast<PyArrayObject *>(value), out);
    // Floats end here, and so do True and False, because bool is a subclass of int and fails the
    // exact type checks.
    return -1;
}

/* Appends the signature of attribute i: 0, or -1 when its value has none
 * or there is no memory. */
static int sign_attribute(jpegObject *self, int i, byte_buffer *out)
{
    // An attribute is either a Python object or a plain C int in the struct. The int is signed
    // with the tag of a Python integer.
    if (SAVED_ATTRIBUTES[i].is_object)
        return sign(*attribute_object(self, i), out, 0);
    return put_tag(out, 'I', static_cast<uint64_t>(*attribute_int(self, i)));
}

/* Whether attribute i, one the load of the source set, still holds what
 * that load gave.  scratch is a buffer to sign into. */
static bool attribute_as_loaded(jpegObject *self, int i, byte_buffer *scratch)
{
    if (!SAVED_ATTRIBUTES[i].from_source || self->source_signature == NULL)
        return false;
    // A fresh object has not been reached by Python code, so it needs no signing; for arrays this
    // saves copying their whole data into the buffer.
    if (SAVED_ATTRIBUTES[i].is_object && attribute_is_fresh(self, i))
        return true;
    // The entry is None when the load left no signature. That fails the bytes check below, so the
    // attribute counts as changed even if its value can be signed now.
    PyObject *kept = PyTuple_GET_ITEM(self->source_signature, i);
    // Only the size is reset, so one allocation serves a run of attributes. Without the reset, the
    // signature would follow the previous one and fail to match.
    scratch->size = 0;
    return PyBytes_Check(kept) && sign_attribute(self, i, scratch) == 0 &&
           scratch->size == static_cast<size_t>(PyBytes_GET_SIZE(kept)) &&
           memcmp(scratch->data, PyBytes_AS_STRING(kept), scratch->size) == 0;
}

/* --- the record ---------------------------------------------------------- */

void source_forget(jpegObject *self)
{
    replace_field(&self->source_data, NULL);
    replace_field(&self->source_signature, NULL);
    // The flag describes the store relative to the kept source, so it is cleared together with
    // that source.
    self->store_edited = 0;
}

/* The signature of attribute i as the load left it, a new reference: None
 * when it has none, or when Python code reached the value during the load
 * (another thread, while the codec ran): what the load gave is then not
 * known.  Null with an exception. */
static PyObject *loaded_signature(jpegObject *self, int i)
{
    const saved_attribute *a = &SAVED_ATTRIBUTES[i];
    byte_buffer out;
    memset(&out, 0, sizeof out);
    // Only objects need the freshness test; an integer attribute is signed as it stands.
    const bool known = a->from_source && (!a->is_object || attribute_is_fresh(self, i));
    // A failed signature, lack of memory included, gives None rather than an exception, so the
    // load still succeeds and the attribute later counts as changed. Null comes only from failing
    // to make the bytes object.
    PyObject *result = !known || sign_attribute(self, i, &out) < 0
                           ? (Py_INCREF(Py_None), Py_None)
                           : PyBytes_FromStringAndSize(reinterpret_cast<const char *>(out.data),
                                                       static_cast<Py_ssize_t>(out.size));
    byte_buffer_free(&out);
    return result;
}

// Takes over the caller's reference to data, on failure too, where it is released. The old record
// is dropped first, so a failure leaves no record instead of one that belongs to an earlier load.
int source_keep(jpegObject *self, PyObject *data)
{
    source_forget(self);
    PyObject *signature = PyTuple_New(SAVED_ATTRIBUTE_COUNT);
    // Clearing the tuple on a failed item also ends the loop. Slots not yet filled are null, which
    // the tuple's deallocation allows.
    for (int i = 0; signature != NULL && i < SAVED_ATTRIBUTE_COUNT; i++) {
        PyObject *item = loaded_signature(self, i);
        if (item == NULL)
            Py_CLEAR(signature);
        else
            PyTuple_SET_ITEM(signature, i, item);
    }
    if (signature == NULL) {
        Py_DECREF(data);
        return -1;
    }
    replace_field(&self->source_data, data);
    replace_field(&self->source_signature, signature);
    return 0;
}

// Answers for a single attribute with a buffer of its own; source_if_unedited goes through many
// and shares one buffer among them.
bool source_attribute_as_loaded(jpegObject *self, int i)
{
    byte_buffer scratch;
    memset(&scratch, 0, sizeof scratch);
    const bool same = attribute_as_loaded(self, i, &scratch);
    byte_buffer_free(&scratch);
    return same;
}

bool source_arrays_fresh(const jpegObject *self)
{
    return attribute_is_fresh(self, attribute_index(offsetof(jpegObject, coef_arrays)));
}

static bool store_is_open(const jpegObject *self)
{
    return self->stuff != NULL && self->stuff->src_coeffs != NULL;
}

/* --- the arrays beside a store --------------------------------------------
 *
 * The arrays are read with the interpreter lock released: the call holds a
 * reference to each (an exact numpy array, whose memory then stays), as a
 * save does. */

typedef struct {
    // The first count entries of arrays are owned references; the rest are not set.
    int count;
    PyArrayObject *arrays[MAX_COMPONENTS]; /* owned */
} held_arrays;

// Must run with the interpreter lock held, since dropping a reference may free an array. The count
// goes back to zero, so a second call releases nothing.
static void release_arrays(held_arrays *held)
{
    for (int n = 0; n < held->count; n++)
        Py_DECREF(held->arrays[n]);
    held->count = 0;
}

/* Holds coef_arrays when they are int32 mosaics of the grids of store:
 * true, or false (nothing held) when they are anything else. */
static bool hold_mosaics(jpegObject *self, const jpeg_stuff *store, held_arrays *held)
{
    held->count = 0;
    PyObject *list = self->coef_arrays;
    // The number of entries must match the store's components and fit the fixed array before any
    // item is looked at.
    const int components = store->cinfo.num_components;
    if (list == NULL || !PyList_CheckExact(list) || PyList_GET_SIZE(list) != components ||
        components > MAX_COMPONENTS)
        return false;
    for (int n = 0; n < components; n++) {
        PyObject *item = PyList_GET_ITEM(list, n);
        const jpeg_component_info *comp = &store->cinfo.comp_info[n];
        if (!PyArray_CheckExact(item))
            break;
        PyArrayObject *array = reinterpret_cast<PyArrayObject *>(item);
        // Kind and item size are tested instead of the type number, because numpy may have two
        // type numbers for 32-bit integers. The shape is in values, rows first: a component 10
        // blocks wide and 6 high needs 48 x 80.
        if (!PyArray_ISSIGNED(array) || PyArray_ITEMSIZE(array) != 4 || !PyArray_ISNOTSWAPPED(array) ||
            !PyArray_IS_C_CONTIGUOUS(array) || !PyArray_ISALIGNED(array) || PyArray_NDIM(array) != 2 ||
            PyArray_DIM(array, 0) != static_cast<npy_intp>(comp->height_in_blocks) * DCTSIZE ||
            PyArray_DIM(array, 1) != static_cast<npy_intp>(comp->width_in_blocks) * DCTSIZE)
            break;
        Py_INCREF(item);
        // The count grows only with a reference taken, so when a later item is refused,
        // release_arrays drops exactly those held so far.
        held->arrays[held->count++] = array;
    }
    if (held->count == components)
        return true;
    release_arrays(held);
    return false;
}

// Always returns null, so callers can use it as the value of a failed call. Status -2 means no
// memory; otherwise the trap's message goes into the exception, so the trap must not be freed
// before this call.
static PyObject *store_failure(const char *failure, const codec_trap *trap, long status)
{
    if (status == -2)
        return PyErr_NoMemory();
    compat_raise_store_error(failure, NULL, trap->message);
    return NULL;
}

static const char MSG_NOT_COMPARED[] = "the coefficients could not be compared with the block store";

// Gives 1 when the arrays hold what the store does, 0 when they differ or cannot be compared as
// mosaics, and -1 with an exception when the comparison fails.
int source_arrays_as_stored(jpegObject *self)
{
    if (!store_is_open(self))
        return 0;
    held_arrays held;
    if (!hold_mosaics(self, self->stuff, &held))
        return 0;
    codec_trap *trap = static_cast<codec_trap *>(malloc(sizeof(codec_trap)));
    if (trap == NULL) {
        release_arrays(&held);
        PyErr_NoMemory();
        return -1;
    }
    trap_init(trap, 0);
    jpeg_stuff *store = self->stuff;
    long found = 0;
    // No Python object may be created or released until the lock is back; the references in held
    // keep the data in place. The loop stops at the first mosaic that differs (above 0) or fails
    // (below 0). No output buffer is passed, as only the answer is wanted.
    BEGIN_WITHOUT_INTERPRETER
    for (int n = 0; n < held.count && found == 0; n++)
        found = changes_of_mosaic(store, n, static_cast<const int32_t *>(PyArray_DATA(held.arrays[n])),
                                  NULL, 1, trap);
    END_WITHOUT_INTERPRETER
    release_arrays(&held);
    int result = found == 0 ? 1 : 0;
    if (found < 0) {
        store_failure(MSG_NOT_COMPARED, trap, found);
        result = -1;
    }
    free(trap);
    return result;
}

// Returns a new reference to the source bytes, or null. Null alone does not tell an edit from a
// failed comparison of the arrays, which leaves an exception set. Flags and signatures are tested
// first, so the arrays are compared with the store only when nothing else has ruled the source
// out.
PyObject *source_if_unedited(jpegObject *self, int with_arrays)
{
    if (self->source_data == NULL || self->source_skeleton == NULL || !store_is_open(self) ||
        self->store_edited)
        return NULL;
    byte_buffer scratch;
    memset(&scratch, 0, sizeof scratch);
    bool same = true;
    for (int i = 0; i < SAVED_ATTRIBUTE_COUNT && same; i++)
        same = !SAVED_ATTRIBUTES[i].from_source || attribute_as_loaded(self, i, &scratch);
    byte_buffer_free(&scratch);
    /* Arrays no Python code has reached still hold what the load exported
     * from the store, which no Jsetblock has changed since. */
    if (!same || (with_arrays && !source_arrays_fresh(self) && source_arrays_as_stored(self) <= 0))
        return NULL;
    Py_INCREF(self->source_data);
    return self->source_data;
}

// Both objects share the same bytes and tuple, which are immutable. References are taken first
// because replace_field takes over the one it is given. The edited flag goes along, so the copy
// does not pass as unedited when the original would not.
void source_copy(jpegObject *self, jpegObject *copy)
{
    Py_XINCREF(self->source_data);
    replace_field(&copy->source_data, self->source_data);
    Py_XINCREF(self->source_signature);
    replace_field(&copy->source_signature, self->source_signature);
    copy->store_edited = self->store_edited;
}

/* --- differences ----------------------------------------------------------- */

static bool same_grids(const jpeg_stuff *a, const jpeg_stuff *b)
{
    // Mosaics exported at the size of one store are compared with the blocks of the other, so the
    // component counts and block grids must agree before that starts.
    if (a->cinfo.num_components != b->cinfo.num_components)
        return false;
    for (int n = 0; n < a->cinfo.num_components; n++)
        if (a->cinfo.comp_info[n].width_in_blocks != b->cinfo.comp_info[n].width_in_blocks ||
            a->cinfo.comp_info[n].height_in_blocks != b->cinfo.comp_info[n].height_in_blocks)
            return false;
    return true;
}

/* The coded differences of each mosaic from base, with the interpreter
 * lock released: a list of bytes, or null with an exception. */
static PyObject *changes_list(jpeg_stuff *base, int32_t *const *mosaics, int count)
{
    // Zeroed buffers are empty ones, so the cleanup below can free each of the MAX_COMPONENTS
    // entries even when the coding stopped early.
    byte_buffer *coded = static_cast<byte_buffer *>(calloc(MAX_COMPONENTS, sizeof(byte_buffer)));
    codec_trap *trap = static_cast<codec_trap *>(malloc(sizeof(codec_trap)));
    if (coded == NULL || trap == NULL) {
        free(coded);
        free(trap);
        return PyErr_NoMemory();
    }
    trap_init(trap, 0);
    long status = 0;
    BEGIN_WITHOUT_INTERPRETER
    for (int n = 0; n < count && status >= 0; n++)
        status = changes_of_mosaic(base, n, mosaics[n], &coded[n], 0, trap);
    END_WITHOUT_INTERPRETER
    PyObject *list = status < 0 ? store_failure(MSG_NOT_COMPARED, trap, status) : PyList_New(count);
    // The coded bytes are copied into Python objects only once the lock is held again. A failure
    // clears the list, which ends the loop and becomes the null result.
    for (int n = 0; list != NULL && n < count; n++) {
        PyObject *bytes = PyBytes_FromStringAndSize(reinterpret_cast<const char *>(coded[n].data),
                                                    static_cast<Py_ssize_t>(coded[n].size));
        if (bytes == NULL)
            Py_CLEAR(list);
        else
            PyList_SET_ITEM(list, n, bytes);
    }
    for (int n = 0; n < MAX_COMPONENTS; n++)
        byte_buffer_free(&coded[n]);
    free(coded);
    free(trap);
    return list;
}

// Returns None, without an exception, when coef_arrays are not int32 mosaics of the grids of base,
// and null when the comparison fails.
PyObject *source_array_changes(jpegObject *self, jpeg_stuff *base)
{
    held_arrays held;
    if (!hold_mosaics(self, base, &held))
        Py_RETURN_NONE;
    int32_t *mosaics[MAX_COMPONENTS] = {NULL};
    for (int n = 0; n < held.count; n++)
        mosaics[n] = static_cast<int32_t *>(PyArray_DATA(held.arrays[n]));
    PyObject *list = changes_list(base, mosaics, held.count);
    release_arrays(&held);
    return list;
}

// Fills mosaics with one new buffer per component. The caller must pass entries set to null and
// free them after failure as well as success, since a failure can leave some allocated.
// raise_failure runs with the lock held and has to set the exception that goes with -1.
int export_store_mosaics(jpeg_stuff *store, int32_t **mosaics, void (*raise_failure)(const char *))
{
    const int count = store->cinfo.num_components;
    for (int n = 0; n < count; n++) {
        const jpeg_component_info *comp = &store->cinfo.comp_info[n];
        // Widened to size_t before multiplying, so the product is not computed in 32 bits on a
        // 64-bit platform. A grid of 10 x 6 blocks has 60 * 64 = 3840 values.
        const size_t values = static_cast<size_t>(comp->width_in_blocks) * comp->height_in_blocks * DCTSIZE2;
        // The extra byte keeps the request above zero; malloc(0) may return null, which would be
        // taken for lack of memory.
        if ((mosaics[n] = static_cast<int32_t *>(malloc(values * sizeof(int32_t) + 1))) == NULL) {
            PyErr_NoMemory();
            return -1;
        }
    }
    codec_trap *trap = static_cast<codec_trap *>(malloc(sizeof(codec_trap)));
    if (trap == NULL) {
        PyErr_NoMemory();
        return -1;
    }
    trap_init(trap, 0);
    int status = 0;
    BEGIN_WITHOUT_INTERPRETER
    for (int n = 0; n < count && status == 0; n++)
        status = store_export_component(store, n, mosaics[n], trap);
    END_WITHOUT_INTERPRETER
    if (status != 0)
        raise_failure(trap->message);
    free(trap);
    return status == 0 ? 0 : -1;
}

static void raise_not_compared(const char *codec_message)
{
    compat_raise_store_error(MSG_NOT_COMPARED, NULL, codec_message);
}

// Codes how this object's store differs from base, by exporting the store to mosaics and comparing
// those. None means there is no open store or the grids differ; null comes with an exception.
PyObject *source_store_changes(jpegObject *self, jpeg_stuff *base)
{
    if (!store_is_open(self) || !same_grids(self->stuff, base))
        Py_RETURN_NONE;
    int32_t *mosaics[MAX_COMPONENTS] = {NULL};
    const int count = self->stuff->cinfo.num_components;
    PyObject *list =
        export_store_mosaics(self->stuff, mosaics, raise_not_compared) < 0 ? NULL : changes_list(base, mosaics, count);
    // Runs after a failed export too: entries that were not reached are still null, which free
    // accepts.
    for (int n = 0; n < count; n++)
        free(mosaics[n]);
    return list;
}

/* The bytes of item n of a list of changes with count items: true, or
 * false with ValueError. */
static bool change_bytes(PyObject *changes, int count, int n, const unsigned char **data, size_t *size)
{
    // The item is borrowed and its bytes are not copied, so data is valid only while that bytes
    // object lives.
    PyObject *item = PyList_Check(changes) && PyList_GET_SIZE(changes) == count ? PyList_GET_ITEM(changes, n) : NULL;
    if (item == NULL || !PyBytes_Check(item)) {
        PyErr_SetString(PyExc_ValueError, MSG_BAD_CHANGES);
        return false;
    }
    *data = reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(item));
    *size = static_cast<size_t>(PyBytes_GET_SIZE(item));
    return true;
}

// Applies one item of changes to each array in turn. A failure part way leaves the earlier arrays
// changed, so after -1 the object must not be used as if nothing had happened.
int source_apply_array_changes(jpegObject *self, PyObject *changes)
{
    PyObject *list = self->coef_arrays;
    if (list == NULL || !PyList_Check(list)) {
        PyErr_SetString(PyExc_ValueError, MSG_BAD_CHANGES);
        return -1;
    }
    const int count = static_cast<int>(PyList_GET_SIZE(list));
    for (int n = 0; n < count; n++) {
        const unsigned char *data;
        size_t size;
        if (!change_bytes(changes, count, n, &data, &size))
            return -1;
        /* The arrays were made by the load that has just run: no one else
         * holds them. */
        PyArrayObject *array = reinterpret_cast<PyArrayObject *>(PyList_GET_ITEM(list, n));
        /* Changed, they no longer hold what the store does. */
        if (size > 0)
            attribute_reveal(self, attribute_index(offsetof(jpegObject, coef_arrays)));
        // The number of values goes along with the coded bytes, so that the decoder knows the
        // extent of the mosaic it writes to.
        if (changes_apply_to_mosaic(static_cast<int32_t *>(PyArray_DATA(array)),
                                    static_cast<size_t>(PyArray_SIZE(array)), data, size) != 0) {
            PyErr_SetString(PyExc_ValueError, MSG_BAD_CHANGES);
            return -1;
        }
    }
    return 0;
}

// Applies the items component by component, with the lock released for the codec work. Status -1
// is a codec failure reported with the trap's message; another nonzero status means the changes
// are malformed and gives ValueError. Empty bytes stand for no difference and leave changed as it
// was.
static int apply_store_changes(jpeg_stuff *store, PyObject *changes, bool *changed)
{
    const int count = store->cinfo.num_components;
    for (int n = 0; n < count; n++) {
        const unsigned char *data;
        size_t size;
        if (!change_bytes(changes, count, n, &data, &size))
            return -1;
        codec_trap *trap = static_cast<codec_trap *>(malloc(sizeof(codec_trap)));
        if (trap == NULL) {
            PyErr_NoMemory();
            return -1;
        }
        trap_init(trap, 0);
        int status;
        BEGIN_WITHOUT_INTERPRETER
        status = changes_apply_to_store(store, n, data, size, trap);
        END_WITHOUT_INTERPRETER
        if (status == -1)
            compat_raise_store_error(MSG_BAD_CHANGES, NULL, trap->message);
        else if (status != 0)
            PyErr_SetString(PyExc_ValueError, MSG_BAD_CHANGES);
        free(trap);
        if (status != 0)
            return -1;
        *changed = *changed || size > 0;
    }
    return 0;
}

int source_apply_store_changes(jpegObject *self, PyObject *changes)
{
    if (!store_is_open(self)) {
        PyErr_SetString(PyExc_ValueError, MSG_BAD_CHANGES);
        return -1;
    }
    bool changed = false;
    const int status = apply_store_changes(self->stuff, changes, &changed);
    // Set even when the call fails: components before the failing one may already differ from the
    // source, and source_if_unedited must then refuse to return it.
    if (changed)
        self->store_edited = 1;
    return status;
}

// Opens a second store from the kept source, which must be present, and brings it to the state of
// this object's store. The caller owns the result and releases it with free_store.
jpeg_stuff *source_store_copy(jpegObject *self, const char *failure)
{
    PyObject *data = self->source_data;
    jpeg_stuff *copy = open_store_from_memory(reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(data)),
                                              static_cast<unsigned long>(PyBytes_GET_SIZE(data)), failure);
    // A store that was not edited still matches the source, so the newly opened one is already the
    // copy.
    if (copy == NULL || !self->store_edited)
        return copy;
    PyObject *changes = source_store_changes(self, copy);
    bool changed = false;
    // None from source_store_changes sets no exception, so one is raised just below, while null
    // already has its own. The value left in changed is not needed here.
    const int status = changes == NULL || changes == Py_None ? -1 : apply_store_changes(copy, changes, &changed);
    if (changes == Py_None)
        compat_raise_store_error(failure, NULL, "");
    Py_XDECREF(changes);
    if (status == 0)
        return copy;
    free_store(copy);
    return NULL;
}
