/* save.cpp: saving the image object's attributes to a JPEG file.
 *
 * Everything is read from the attributes and checked first, into a plain
 * record of owned references and numbers; the compressor then works on that
 * record alone, under the error trap, with no interpreter call.
 */
#include "jpegobject.h"
#include "faithful.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include "codable.h"
#include "output.h"
#include "pixel_codec.h"

/* The codec's rounding of a block count up to a multiple of the sampling
 * factor. */
static long round_up(long value, long multiple)
{
    value += multiple - 1;
    return value - value % multiple;
}

static long max_of(long a, long b)
{
    return a > b ? a : b;
}

/* The keys of a comp_info dictionary with the values the codec can code. */
typedef struct {
    const char *key;
    long low, high;
} component_key;

static const component_key COMPONENT_KEYS[] = {
    {"component_id", 0, 255},
    {"h_samp_factor", 1, MAX_SAMP_FACTOR},
    {"v_samp_factor", 1, MAX_SAMP_FACTOR},
    {"quant_tbl_no", 0, NUM_QUANT_TBLS - 1},
    {"ac_tbl_no", 0, NUM_HUFF_TBLS - 1},
    {"dc_tbl_no", 0, NUM_HUFF_TBLS - 1},
};
enum { KEY_ID, KEY_H_SAMP, KEY_V_SAMP, KEY_QUANT, KEY_AC, KEY_DC, KEY_COUNT };

/* A COM segment's length field counts itself. */
static const Py_ssize_t MAX_COMMENT_BYTES = 65533;

/* A coefficient array is read with the interpreter lock released, so the
 * save reads only memory that it owns: a plain array of its own, either a
 * view of the attribute's memory, held so that numpy refuses to resize or
 * free it meanwhile, or a copy where the values must be converted anyway.
 * Its values are checked as the compressor copies them, on the memory it
 * copies from, so the values checked are the values written. */
typedef struct {
    int fields[KEY_COUNT];    /* in the order of COMPONENT_KEYS */
    PyObject *source;         /* owned: the attribute's array */
    PyArrayObject *coefs;     /* owned: the plan's own C-contiguous two-dimensional array */
    int type;                 /* of coefs: NPY_INT32, NPY_INT64 or NPY_UINT64 */
    PyObject *pin;            /* owned, or null: a weak reference to the owner of the
                               * memory that coefs views (numpy refuses to resize
                               * an array that has one) */
} save_component;

typedef struct {
    PyObject *text;           /* owned: the comment object its bytes belong to */
    const char *data;
    Py_ssize_t length;
} save_comment;

/* Everything the compressor reads.  The attribute values are held by
 * references of the save's own from the start: converting a value can run
 * Python code, which may replace the attribute meanwhile. */
typedef struct {
    PyObject *comp_info, *coef_arrays, *quant_tables, *comments; /* owned, or null */
    PyObject *filename;       /* owned, or null */
    PyObject *target;         /* filename when the save writes to it, else null:
                               * the file that exceptions and warnings name */
    int image_width, image_height, image_components, image_color_space;
    int optimize_coding, jpeg_components, jpeg_color_space, progressive_mode;
    save_component comps[MAX_COMPONENTS];
    int comps_ready;          /* entries of comps holding a reference */
    npy_int64 quant[NUM_QUANT_TBLS][DCTSIZE2];
    int quant_defined[NUM_QUANT_TBLS];
    save_comment *comments_data; /* PyMem array */
    Py_ssize_t ncomments;
    /* An intermediate stream for decoding: sequential, in one pass with
     * tables for every symbol, no comments. */
    int for_decoding;
    faithful_plan *coding;    /* a coding of its own (faithful, or optimize_coding 0), or null */
} save_plan;

static void plan_release(save_plan *plan)
{
    for (int i = 0; i < plan->comps_ready; i++) {
        Py_XDECREF(plan->comps[i].pin);
        Py_XDECREF(plan->comps[i].coefs);
        Py_XDECREF(plan->comps[i].source);
    }
    for (Py_ssize_t i = 0; i < plan->ncomments; i++)
        Py_DECREF(plan->comments_data[i].text);
    PyMem_Free(plan->comments_data);
    Py_XDECREF(plan->filename);
    Py_XDECREF(plan->comp_info);
    Py_XDECREF(plan->coef_arrays);
    Py_XDECREF(plan->quant_tables);
    Py_XDECREF(plan->comments);
}

static int require_set(PyObject *value, const char *name)
{
    if (value != NULL)
        return 0;
    PyErr_Format(PyExc_TypeError, "%s has been deleted: the save needs it", name);
    return -1;
}

/* Item i of one of the plan's lists, as a new reference; null with the list
 * lookup's own exception. */
static PyObject *list_item(PyObject *list, Py_ssize_t i)
{
    PyObject *item = PyList_GetItem(list, i);
    Py_XINCREF(item);
    return item;
}

/* value as an integer numpy array; null with TypeError for anything else. */
static PyArrayObject *integer_array(PyObject *value, const char *what, int index)
{
    if (!PyArray_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s[%d] must be a numpy integer array, not %.100s", what,
                     index, Py_TYPE(value)->tp_name);
        return NULL;
    }
    PyArrayObject *array = reinterpret_cast<PyArrayObject *>(value);
    if (!PyArray_ISINTEGER(array)) {
        PyErr_Format(PyExc_TypeError, "%s[%d] must hold integers, not %.100s", what, index,
                     PyArray_DESCR(array)->typeobj->tp_name);
        return NULL;
    }
    return array;
}

/* A new C-contiguous copy or view of array with elements of the given type;
 * the caller has checked that every value fits. */
static PyArrayObject *as_array_of(PyArrayObject *array, int type)
{
    return reinterpret_cast<PyArrayObject *>(PyArray_FromArray(
        array, PyArray_DescrFromType(type),
        NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_ENSUREARRAY | NPY_ARRAY_FORCECAST));
}

/* One value of comp_info[n], checked as the number it is.  0, or -1 with an
 * exception naming the entry. */
static int component_value(PyObject *dict, int n, const component_key *k, int *out)
{
    /* A missing key, or a dictionary that is not one, gives no value. */
    PyObject *value = PyDict_Check(dict) ? PyDict_GetItemString(dict, k->key) : NULL;
    if (value == NULL) {
        PyErr_Format(PyExc_TypeError, "comp_info[%d] has no integer '%s'", n, k->key);
        return -1;
    }
    if (!PyIndex_Check(value)) {
        PyErr_Format(PyExc_TypeError, "comp_info[%d]['%s'] must be an integer, not %.100s", n,
                     k->key, Py_TYPE(value)->tp_name);
        return -1;
    }
    /* An exception of the value's own __index__ is the caller's. */
    Py_INCREF(value);
    PyObject *number = PyNumber_Index(value);
    Py_DECREF(value);
    if (number == NULL)
        return -1;
    int overflow = 0;
    const PY_LONG_LONG v = PyLong_AsLongLongAndOverflow(number, &overflow);
    Py_DECREF(number);
    if (v == -1 && PyErr_Occurred())
        return -1;
    if (overflow != 0 || v < k->low || v > k->high) {
        PyErr_Format(PyExc_ValueError, "comp_info[%d]['%s'] must be %ld to %ld", n, k->key,
                     k->low, k->high);
        return -1;
    }
    *out = static_cast<int>(v);
    return 0;
}

static int plan_component_count(const save_plan *plan)
{
    if (plan->jpeg_components > MAX_COMPONENTS) {
        PyErr_Format(PyExc_ValueError, "jpeg_components is %d; at most %d components are possible",
                     plan->jpeg_components, MAX_COMPONENTS);
        return -1;
    }
    return 0;
}

static int plan_components(save_plan *plan)
{
    for (int n = 0; n < plan->jpeg_components; n++) {
        PyObject *dict = list_item(plan->comp_info, n);
        if (dict == NULL)
            return -1;
        int status = 0;
        for (int k = 0; k < KEY_COUNT && status == 0; k++)
            status = component_value(dict, n, &COMPONENT_KEYS[k], &plan->comps[n].fields[k]);
        Py_DECREF(dict);
        if (status < 0)
            return -1;
    }
    return 0;
}

/* The element type that holds every value of an integer array as it is. */
static int lossless_type(PyArrayObject *array)
{
    const npy_intp size = PyArray_ITEMSIZE(array);
    if (PyArray_ISSIGNED(array) ? size <= 4 : size <= 2)
        return NPY_INT32;
    return PyArray_ISSIGNED(array) || size <= 4 ? NPY_INT64 : NPY_UINT64;
}

/* Points comp at memory of its own with array's values: array's own memory
 * where it is native int32 in C order, else a copy.  0, or -1 with an
 * exception. */
static int own_coefficients(save_component *comp, PyArrayObject *array)
{
    comp->type = lossless_type(array);
    if (PyArray_ISSIGNED(array) && PyArray_ITEMSIZE(array) == 4 && PyArray_ISNOTSWAPPED(array) &&
        PyArray_IS_C_CONTIGUOUS(array) && PyArray_ISALIGNED(array)) {
        /* A plain view (a subclass's own methods and data layout play no
         * part), whose base is the array that owns the memory. */
        comp->coefs = reinterpret_cast<PyArrayObject *>(
            PyArray_View(array, NULL, &PyArray_Type));
        if (comp->coefs == NULL)
            return -1;
        PyObject *owner = PyArray_BASE(comp->coefs);
        if (owner == NULL || !PyArray_Check(owner))
            return 0; /* memory of another kind of object, held by its export */
        comp->pin = PyWeakref_NewRef(owner, NULL);
        if (comp->pin != NULL)
            return 0;
        /* Not pinned: a copy instead. */
        PyErr_Clear();
        Py_CLEAR(comp->coefs);
    }
    comp->coefs = reinterpret_cast<PyArrayObject *>(PyArray_FromArray(
        array, PyArray_DescrFromType(comp->type),
        NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_ENSUREARRAY | NPY_ARRAY_ENSURECOPY |
            NPY_ARRAY_FORCECAST));
    return comp->coefs == NULL ? -1 : 0;
}

static int plan_coefficients(save_plan *plan)
{
    if (require_set(plan->coef_arrays, "coef_arrays") < 0)
        return -1;
    for (int i = 0; i < plan->jpeg_components; i++) {
        PyObject *item = list_item(plan->coef_arrays, i);
        if (item == NULL)
            return -1;
        PyArrayObject *array = integer_array(item, "coef_arrays", i);
        if (array != NULL && PyArray_NDIM(array) != 2) {
            PyErr_Format(PyExc_ValueError, "coef_arrays[%d] must be two-dimensional, not %d", i,
                         PyArray_NDIM(array));
            array = NULL;
        }
        if (array != NULL && (PyArray_DIM(array, 0) > INT_MAX || PyArray_DIM(array, 1) > INT_MAX)) {
            PyErr_Format(PyExc_ValueError, "coef_arrays[%d] is too large", i);
            array = NULL;
        }
        save_component *comp = &plan->comps[i];
        comp->source = item;
        plan->comps_ready = i + 1;
        if (array == NULL || own_coefficients(comp, array) < 0)
            return -1;
    }
    return 0;
}

/* A table must hold exactly 64 values, as 8 x 8 or as a row of 64. */
static bool is_table_shape(PyArrayObject *array)
{
    const int nd = PyArray_NDIM(array);
    if (nd == 1)
        return PyArray_DIM(array, 0) == DCTSIZE2;
    return nd == 2 && PyArray_DIM(array, 0) == DCTSIZE && PyArray_DIM(array, 1) == DCTSIZE;
}

static int plan_quant_table(save_plan *plan, PyObject *item, int j)
{
    PyArrayObject *array = integer_array(item, "quant_tables", j);
    if (array == NULL)
        return -1;
    if (!is_table_shape(array)) {
        PyErr_Format(PyExc_ValueError, "quant_tables[%d] must hold 64 values (8x8 or 64)", j);
        return -1;
    }
    /* In 64 bits an unsigned value too large for it turns negative, so
     * every value outside 1..65535 stays outside. */
    PyArrayObject *wide = as_array_of(array, NPY_INT64);
    if (wide == NULL)
        return -1;
    const npy_int64 *q = static_cast<const npy_int64 *>(PyArray_DATA(wide));
    int status = 0;
    for (int k = 0; k < DCTSIZE2; k++) {
        plan->quant[j][k] = q[k];
        if (plan->quant[j][k] < 1 || plan->quant[j][k] > 65535)
            status = -1;
    }
    Py_DECREF(wide);
    if (status < 0)
        compat_raise_io_error(MSG_QUANT_RANGE, plan->target, NULL, 0);
    plan->quant_defined[j] = status == 0;
    return status;
}

static int plan_quant_tables(save_plan *plan)
{
    if (require_set(plan->quant_tables, "quant_tables") < 0)
        return -1;
    for (int j = 0; j < NUM_QUANT_TBLS; j++) {
        PyObject *item = list_item(plan->quant_tables, j);
        if (item == NULL)
            return -1;
        const int status = item == Py_None ? 0 : plan_quant_table(plan, item, j);
        Py_DECREF(item);
        if (status < 0)
            return -1;
    }
    return 0;
}

static int plan_comments(save_plan *plan)
{
    PyObject *list = plan->comments;
    if (list == NULL || !PyList_Check(list)) {
        PyErr_SetString(PyExc_TypeError, "comments must be a list of strings");
        return -1;
    }
    const Py_ssize_t n = PyList_GET_SIZE(list);
    plan->comments_data =
        static_cast<save_comment *>(PyMem_Malloc((n > 0 ? n : 1) * sizeof(save_comment)));
    if (plan->comments_data == NULL) {
        PyErr_NoMemory();
        return -1;
    }
    /* The list may shrink while an item converts: its size is read anew. */
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list) && i < n; i++) {
        PyObject *text = list_item(list, i);
        if (text == NULL)
            return -1;
        save_comment *c = &plan->comments_data[i];
        c->text = text;
        plan->ncomments = i + 1;
        const char *data;
        /* A text comment's encoded bytes are kept alive by the text object
         * itself, which the plan holds. */
        if (compat_comment_bytes(text, &data, &c->length) < 0)
            return -1;
        if (c->length > MAX_COMMENT_BYTES) {
            PyErr_Format(PyExc_ValueError, "comments[%zd] is %zd bytes; a COM marker holds at most %zd",
                         i, c->length, MAX_COMMENT_BYTES);
            return -1;
        }
        c->data = data;
    }
    return 0;
}

/* The colour space a reader will decode the file in is told by its markers
 * (JFIF for grey and YCbCr, Adobe for RGB, CMYK and YCCK), and each needs
 * its own number of components. */
static int plan_check_colour_space(const save_plan *plan)
{
    int components = 0;
    switch (plan->jpeg_color_space) {
    case JCS_GRAYSCALE: components = 1; break;
    case JCS_RGB:
    case JCS_YCbCr: components = 3; break;
    case JCS_CMYK:
    case JCS_YCCK: components = 4; break;
    default:
        PyErr_Format(PyExc_ValueError,
                     "jpeg_color_space %d cannot be written: a file says only 1 to 5",
                     plan->jpeg_color_space);
        return -1;
    }
    if (plan->jpeg_components != components) {
        PyErr_Format(PyExc_ValueError, "jpeg_color_space %d is written with %d components, not %d",
                     plan->jpeg_color_space, components, plan->jpeg_components);
        return -1;
    }
    return 0;
}

static const char MSG_PROGRESSIVE_RANGE[] = "progressive_mode must be 0 or 1, not %d";

static int plan_check_progressive(const save_plan *plan)
{
    if (plan->progressive_mode == 0 || plan->progressive_mode == 1)
        return 0;
    PyErr_Format(PyExc_ValueError, MSG_PROGRESSIVE_RANGE, plan->progressive_mode);
    return -1;
}

static long blocks_for(long pixels, long samp, long max_samp)
{
    if (pixels <= 0)
        return 0;
    return (pixels * samp + max_samp * DCTSIZE - 1) / (max_samp * DCTSIZE);
}

/* Each coefficient array must cover its component's block grid, which the
 * codec derives from the image size and the sampling factors, and hold at
 * least one block: the codec sizes its arrays from it and divides by the
 * number of blocks in a row. */
static int plan_check_grids(const save_plan *plan)
{
    long max_h = 1, max_v = 1;
    for (int n = 0; n < plan->jpeg_components; n++) {
        max_h = max_of(max_h, plan->comps[n].fields[KEY_H_SAMP]);
        max_v = max_of(max_v, plan->comps[n].fields[KEY_V_SAMP]);
    }
    for (int n = 0; n < plan->jpeg_components; n++) {
        const int *f = plan->comps[n].fields;
        const long wb = max_of(1L, blocks_for(plan->image_width, f[KEY_H_SAMP], max_h));
        const long hb = max_of(1L, blocks_for(plan->image_height, f[KEY_V_SAMP], max_v));
        PyArrayObject *array = plan->comps[n].coefs;
        if (PyArray_DIM(array, 0) / DCTSIZE < hb || PyArray_DIM(array, 1) / DCTSIZE < wb) {
            PyErr_Format(PyExc_ValueError,
                         "coef_arrays[%d] is smaller than the block grid of component %d "
                         "(%ld x %ld blocks)", n, n, hb, wb);
            return -1;
        }
    }
    return 0;
}

/* The fixed tables of a stream to decode code DC coefficients up to a
 * limit, and every AC coefficient but -32768: the exception of array n
 * holding another, which the codec's reads of it found (mosaic_source). */
static void undecodable_error(int n)
{
    PyErr_Format(PyExc_ValueError,
                 "coef_arrays[%d] holds a coefficient that cannot be decoded: DC "
                 "coefficients must be within -%d..%d, the others within -32767..32767",
                 n, DECODABLE_DC_LIMIT, DECODABLE_DC_LIMIT);
}

/* Whether a value of a wide array fits in 32 bits. */
static inline bool fits_32_bits(npy_int64 v)
{
    return v >= INT32_MIN && v <= INT32_MAX;
}

static inline bool fits_32_bits(npy_uint64 v)
{
    return v <= static_cast<npy_uint64>(INT32_MAX);
}

template <typename T>
static bool all_fit_32_bits(const T *values, npy_intp count)
{
    for (npy_intp i = 0; i < count; i++) {
        if (!fits_32_bits(values[i]))
            return false;
    }
    return true;
}

/* The stream to decode reads int32 arrays: a wider one whose values fit is
 * narrowed (its copy is the save's own), one that holds a value beyond 32
 * bits cannot be decoded. */
static int plan_check_decodable(save_plan *plan)
{
    for (int n = 0; n < plan->jpeg_components; n++) {
        save_component *comp = &plan->comps[n];
        if (comp->type == NPY_INT32)
            continue;
        const npy_intp count = PyArray_SIZE(comp->coefs);
        const bool fits =
            comp->type == NPY_INT64
                ? all_fit_32_bits(static_cast<const npy_int64 *>(PyArray_DATA(comp->coefs)), count)
                : all_fit_32_bits(static_cast<const npy_uint64 *>(PyArray_DATA(comp->coefs)), count);
        if (!fits) {
            undecodable_error(n);
            return -1;
        }
        PyArrayObject *narrow = as_array_of(comp->coefs, NPY_INT32);
        if (narrow == NULL)
            return -1;
        Py_DECREF(comp->coefs);
        comp->coefs = narrow;
        comp->type = NPY_INT32;
    }
    return 0;
}

/* Takes the attribute values, before anything that can run Python code. */
static void hold_attributes(jpegObject *self, save_plan *plan)
{
    plan->image_width = self->image_width;
    plan->image_height = self->image_height;
    plan->image_components = self->image_components;
    plan->image_color_space = self->image_color_space;
    plan->optimize_coding = self->optimize_coding;
    plan->jpeg_components = self->jpeg_components;
    plan->jpeg_color_space = self->jpeg_color_space;
    plan->progressive_mode = self->progressive_mode;
    plan->comp_info = self->comp_info;
    plan->coef_arrays = self->coef_arrays;
    plan->quant_tables = self->quant_tables;
    plan->comments = self->comments;
    plan->filename = self->filename;
    Py_XINCREF(plan->filename);
    Py_XINCREF(plan->comp_info);
    Py_XINCREF(plan->coef_arrays);
    Py_XINCREF(plan->quant_tables);
    Py_XINCREF(plan->comments);
}

/* *held, an attribute value the save holds, replaced by a new list of its
 * items: any sequence will do, and the save's own list cannot change while
 * conversions run Python code.  It must hold at least needed items.  0, or
 * -1 with an exception naming the attribute. */
static int hold_as_list(PyObject **held, const char *name, Py_ssize_t needed, const char *what)
{
    if (require_set(*held, name) < 0)
        return -1;
    if (!PySequence_Check(*held) || PyDict_Check(*held)) {
        PyErr_Format(PyExc_TypeError, "%s must be a sequence of %s, not %.100s", name, what,
                     Py_TYPE(*held)->tp_name);
        return -1;
    }
    PyObject *list = PySequence_List(*held);
    if (list == NULL)
        return -1;
    Py_DECREF(*held);
    *held = list;
    if (PyList_GET_SIZE(list) < needed) {
        PyErr_Format(PyExc_ValueError, "%s holds %zd %s; the save needs %zd", name,
                     PyList_GET_SIZE(list), what, needed);
        return -1;
    }
    return 0;
}

static int plan_lists(save_plan *plan)
{
    const Py_ssize_t components = plan->jpeg_components > 0 ? plan->jpeg_components : 0;
    if (hold_as_list(&plan->comp_info, "comp_info", components, "component dictionaries") < 0 ||
        hold_as_list(&plan->coef_arrays, "coef_arrays", components, "coefficient arrays") < 0 ||
        hold_as_list(&plan->quant_tables, "quant_tables", NUM_QUANT_TBLS, "quantisation tables") < 0)
        return -1;
    return 0;
}

/* Reads and checks everything the save needs from the values held: 0, or
 * -1 with an exception. */
static int make_plan(save_plan *plan)
{
    if (plan_component_count(plan) < 0 || plan_lists(plan) < 0 || plan_components(plan) < 0 ||
        plan_coefficients(plan) < 0 || plan_check_grids(plan) < 0 || plan_quant_tables(plan) < 0 ||
        plan_comments(plan) < 0 || plan_check_colour_space(plan) < 0 || plan_check_progressive(plan) < 0)
        return -1;
    return plan->for_decoding ? plan_check_decodable(plan) : 0;
}

/* The trap's details of a refused compression besides an array's index +
 * 1: a signal handler's stop, a coefficient that did not fit in 16 bits,
 * and a coefficient a stream to decode cannot code (+ the array's index). */
enum {
    SAVE_INTERRUPTED = -1,
    SAVE_OUT_OF_RANGE = -2,
    SAVE_UNCODABLE = -3, /* beyond what the frame's Huffman codes code */
    SAVE_UNDECODABLE = 1000
};

/* The first coefficient found that a block cannot hold. */
typedef struct {
    int component;
    npy_intp row, column;     /* in the array */
    char value[24];
} outside_coefficient;

typedef struct {
    const save_plan *plan;
    struct jpeg_progress_mgr progress;
    FILE *outfile;            /* or null, for memory */
    memory_output *memory;
    Py_ssize_t comments_begun; /* COM markers the codec was given */
    outside_coefficient outside;
    uncodable_coefficient uncodable;
    struct jpeg_compress_struct cinfo;
    struct jpeg_error_mgr jerr;
    codec_trap trap;
} save_job;

/* Called by the codec before each iMCU row it compresses, and by the copy
 * into its blocks before each row: asks whether a signal handler wants the
 * work stopped. */
static void watch_compression(j_common_ptr cinfo)
{
    if (compat_interrupted(NULL))
        trap_refuse(cinfo, SAVE_INTERRUPTED);
}

/* Whether a coefficient value is one that a 16-bit block cannot hold, in
 * the three element types of a plan's arrays. */
static inline bool outside_16_bits(npy_int32 v)
{
    return static_cast<npy_uint32>(v) + 32768u > 65535u;
}

static inline bool outside_16_bits(npy_int64 v)
{
    return static_cast<npy_uint64>(v) + 32768u > 65535u;
}

static inline bool outside_16_bits(npy_uint64 v)
{
    return v > 32767u;
}

static void format_value(char *text, size_t size, npy_int32 v)
{
    snprintf(text, size, "%d", static_cast<int>(v));
}

static void format_value(char *text, size_t size, npy_int64 v)
{
    snprintf(text, size, "%lld", static_cast<long long>(v));
}

static void format_value(char *text, size_t size, npy_uint64 v)
{
    snprintf(text, size, "%llu", static_cast<unsigned long long>(v));
}

/* One row of a band of blocks, u the row within the blocks: count values
 * of src into blocks.  Gives whether any was outside 16 bits (which it then
 * cuts to its low bits). */
template <typename T>
static inline bool copy_row(const T *src, JBLOCKROW blocks, int u, JDIMENSION count)
{
    bool outside = false;
    for (JDIMENSION bx = 0; bx < count; bx++) {
        JCOEF *dst = blocks[bx] + u * DCTSIZE;
        for (int v = 0; v < DCTSIZE; v++) {
            const T x = src[v];
            outside |= outside_16_bits(x);
            dst[v] = static_cast<JCOEF>(x);
        }
        src += DCTSIZE;
    }
    return outside;
}

/* The row again, value by value, after copy_row found one outside: the
 * first such value ends the compression.  Read once more, it may have
 * changed meanwhile (another thread writing the array); then what is
 * written now is what was checked. */
template <typename T>
static void copy_row_checked(save_job *job, int ci, const T *src, JBLOCKROW blocks, int u,
                             JDIMENSION count, npy_intp row)
{
    for (npy_intp i = 0; i < static_cast<npy_intp>(count) * DCTSIZE; i++) {
        const T x = src[i];
        if (outside_16_bits(x)) {
            outside_coefficient *o = &job->outside;
            o->component = ci;
            o->row = row;
            o->column = i;
            format_value(o->value, sizeof o->value, x);
            trap_refuse(reinterpret_cast<j_common_ptr>(&job->cinfo), SAVE_OUT_OF_RANGE);
        }
        blocks[i / DCTSIZE][u * DCTSIZE + i % DCTSIZE] = static_cast<JCOEF>(x);
    }
}

/* Copies component ci of the plan into its virtual array, one block row
 * access each, over the compressor's own block counts. */
template <typename T>
static void copy_component_in(save_job *job, int ci, jvirt_barray_ptr handle, const T *data,
                              npy_intp cols)
{
    j_compress_ptr cinfo = &job->cinfo;
    const jpeg_component_info *comp = &cinfo->comp_info[ci];
    for (JDIMENSION by = 0; by < comp->height_in_blocks; by++) {
        if (cinfo->progress != NULL)
            watch_compression(reinterpret_cast<j_common_ptr>(cinfo));
        JBLOCKARRAY row = (*cinfo->mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(cinfo),
                                                             handle, by, 1, TRUE);
        const T *band = data + static_cast<size_t>(by) * DCTSIZE * cols;
        for (int u = 0; u < DCTSIZE; u++) {
            const T *src = band + u * cols;
            if (copy_row(src, row[0], u, comp->width_in_blocks))
                copy_row_checked(job, ci, src, row[0], u, comp->width_in_blocks,
                                 static_cast<npy_intp>(by) * DCTSIZE + u);
        }
    }
}

/* Copies the plan's coefficients into the codec's arrays.  An array smaller
 * than its component's block grid ends the compression, its index + 1 the
 * trap's detail; so does a value outside 16 bits, as SAVE_OUT_OF_RANGE. */
static void copy_blocks_in(save_job *job, jvirt_barray_ptr *handles)
{
    j_compress_ptr cinfo = &job->cinfo;
    for (int ci = 0; ci < cinfo->num_components; ci++) {
        const jpeg_component_info *comp = &cinfo->comp_info[ci];
        const save_component *plan_comp = &job->plan->comps[ci];
        PyArrayObject *array = plan_comp->coefs;
        const npy_intp rows = PyArray_DIM(array, 0), cols = PyArray_DIM(array, 1);
        if (rows < static_cast<npy_intp>(comp->height_in_blocks) * DCTSIZE ||
            cols < static_cast<npy_intp>(comp->width_in_blocks) * DCTSIZE)
            trap_refuse(reinterpret_cast<j_common_ptr>(cinfo), ci + 1);
        const void *data = PyArray_DATA(array);
        switch (plan_comp->type) {
        case NPY_INT32:
            copy_component_in(job, ci, handles[ci], static_cast<const npy_int32 *>(data), cols);
            break;
        case NPY_INT64:
            copy_component_in(job, ci, handles[ci], static_cast<const npy_int64 *>(data), cols);
            break;
        default:
            copy_component_in(job, ci, handles[ci], static_cast<const npy_uint64 *>(data), cols);
            break;
        }
    }
}

static void install_quant_tables(j_compress_ptr cinfo, const save_plan *plan)
{
    for (int j = 0; j < NUM_QUANT_TBLS; j++) {
        if (cinfo->quant_tbl_ptrs[j] == NULL)
            cinfo->quant_tbl_ptrs[j] = jpeg_alloc_quant_table(reinterpret_cast<j_common_ptr>(cinfo));
        if (!plan->quant_defined[j]) {
            cinfo->quant_tbl_ptrs[j] = NULL;
            continue;
        }
        for (int k = 0; k < DCTSIZE2; k++)
            cinfo->quant_tbl_ptrs[j]->quantval[k] = static_cast<UINT16>(plan->quant[j][k]);
    }
}

/* The compression itself: codec calls and plain data only. */
static int compress_plan(void *arg)
{
    save_job *job = static_cast<save_job *>(arg);
    const save_plan *plan = job->plan;
    j_compress_ptr cinfo = &job->cinfo;

    jpeg_CreateCompress(cinfo, JPEG_LIB_VERSION, sizeof(struct jpeg_compress_struct));
    if (VANTREL_PY3) {
        job->progress.progress_monitor = watch_compression;
        cinfo->progress = &job->progress;
    }
    if (job->outfile != NULL)
        jpeg_stdio_dest(cinfo, job->outfile);
    else
        memory_output_attach(cinfo, job->memory);
    cinfo->image_width = plan->image_width;
    cinfo->image_height = plan->image_height;
    cinfo->input_components = plan->image_components;
    cinfo->in_color_space = static_cast<J_COLOR_SPACE>(plan->image_color_space);
    /* A stream to decode is the module's own business: no codec notes. */
    if (plan->for_decoding)
        cinfo->err->trace_level = -1;
    jpeg_set_defaults(cinfo);
    /* The colour-space setter chooses the markers that tell a reader how to
     * decode the file: JFIF for grey and YCbCr, Adobe with its transform for
     * RGB, CMYK and YCCK.  The component entries it sets are replaced
     * below. */
    jpeg_set_colorspace(cinfo, static_cast<J_COLOR_SPACE>(plan->jpeg_color_space));

    cinfo->optimize_coding = plan->optimize_coding;
    cinfo->num_components = plan->jpeg_components;
    cinfo->progressive_mode = plan->for_decoding ? FALSE : plan->progressive_mode;
    /* A transcoding compressor takes the coded size from these. */
    cinfo->jpeg_width = plan->image_width;
    cinfo->jpeg_height = plan->image_height;

    for (int n = 0; n < plan->jpeg_components; n++) {
        jpeg_component_info *comp = &cinfo->comp_info[n];
        const int *f = plan->comps[n].fields;
        comp->component_id = f[KEY_ID];
        comp->h_samp_factor = f[KEY_H_SAMP];
        comp->v_samp_factor = f[KEY_V_SAMP];
        comp->quant_tbl_no = f[KEY_QUANT];
        comp->ac_tbl_no = f[KEY_AC];
        comp->dc_tbl_no = f[KEY_DC];
    }
    /* A stream to decode is coded in one pass with fixed tables; a coding
     * of the save's own brings its tables; else no Huffman tables: the
     * codec computes optimal ones. */
    const int optimal = !plan->for_decoding && plan->coding == NULL;
    if (plan->for_decoding)
        install_full_huffman_tables(cinfo);
    for (int i = 0; i < NUM_HUFF_TBLS && optimal; i++)
        cinfo->ac_huff_tbl_ptrs[i] = NULL;
    for (int i = 0; i < NUM_HUFF_TBLS && optimal; i++)
        cinfo->dc_huff_tbl_ptrs[i] = NULL;
    /* A progressive source stays progressive, with the codec's standard
     * progression for these components. */
    if (plan->progressive_mode && !plan->for_decoding)
        jpeg_simple_progression(cinfo);
    if (plan->coding != NULL)
        layout_configure(cinfo, &plan->coding->coding);

    const int count = plan->jpeg_components > 0 ? plan->jpeg_components : 0;
    jvirt_barray_ptr *handles = static_cast<jvirt_barray_ptr *>((*cinfo->mem->alloc_small)(
        reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE, sizeof(jvirt_barray_ptr) * count));
    /* A stream to decode reads the coefficients straight from the arrays
     * as it codes them, checking each for its range. */
    mosaic_source *sources = static_cast<mosaic_source *>((*cinfo->mem->alloc_small)(
        reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE, sizeof(mosaic_source) * (count + 1)));
    for (int i = 0; i < count && plan->for_decoding; i++) {
        PyArrayObject *array = plan->comps[i].coefs;
        handles[i] = mosaic_source_attach(
            cinfo, &sources[i], i, static_cast<const int32_t *>(PyArray_DATA(array)),
            static_cast<size_t>(PyArray_DIM(array, 0)), static_cast<size_t>(PyArray_DIM(array, 1)),
            i + 1, SAVE_UNDECODABLE + i);
    }
    for (int i = 0; i < count && !plan->for_decoding; i++) {
        jpeg_component_info *comp = &cinfo->comp_info[i];
        PyArrayObject *array = plan->comps[i].coefs;
        comp->height_in_blocks = static_cast<int>(PyArray_DIM(array, 0)) / DCTSIZE;
        comp->width_in_blocks = static_cast<int>(PyArray_DIM(array, 1)) / DCTSIZE;
        handles[i] = (*cinfo->mem->request_virt_barray)(
            reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE, TRUE,
            static_cast<JDIMENSION>(round_up(comp->width_in_blocks, comp->h_samp_factor)),
            static_cast<JDIMENSION>(round_up(comp->height_in_blocks, comp->v_samp_factor)),
            static_cast<JDIMENSION>(comp->v_samp_factor));
    }
    jpeg_write_coefficients(cinfo, handles);

    /* From here the block counts are the codec's own, from the image size. */
    if (!plan->for_decoding) {
        copy_blocks_in(job, handles);
        /* 2.7 leaves it to the codec's own refusal, as it always has. */
        if (VANTREL_PY3 && find_uncodable(cinfo, handles, &job->uncodable))
            trap_refuse(reinterpret_cast<j_common_ptr>(cinfo), SAVE_UNCODABLE);
    }
    install_quant_tables(cinfo, plan);
    for (Py_ssize_t i = 0; i < plan->ncomments && !plan->for_decoding; i++) {
        const save_comment *c = &plan->comments_data[i];
        job->comments_begun = i + 1;
        jpeg_write_marker(cinfo, JPEG_COM, reinterpret_cast<const JOCTET *>(c->data),
                          static_cast<unsigned int>(c->length));
    }
    jpeg_finish_compress(cinfo);
    return 0;
}

/* The exception of a coefficient that the frame's Huffman codes cannot
 * code: an AC coefficient's range, or a DC coefficient's difference from
 * the one coded before it, at the point transform of the scan that codes
 * it first. */
static void uncodable_error(const uncodable_coefficient *u)
{
    char shift[48] = "";
    if (u->point_transform > 0)
        snprintf(shift, sizeof shift, " at point transform %d", u->point_transform);
    if (u->is_dc) {
        PyErr_Format(PyExc_ValueError,
                     "coef_arrays[%d]: DC coefficient %d in block row %lu, column %lu is %d from "
                     "the DC coded before it%s, outside -%d..%d (a Huffman-coded file of 8-bit "
                     "samples)",
                     u->component, u->value, u->block_row, u->block_column, u->difference, shift,
                     CODABLE_DC_DIFFERENCE_LIMIT, CODABLE_DC_DIFFERENCE_LIMIT);
        return;
    }
    const int most = ((CODABLE_AC_LIMIT + 1) << u->point_transform) - 1;
    PyErr_Format(PyExc_ValueError,
                 "coef_arrays[%d]: coefficient %d in block row %lu, column %lu is outside "
                 "-%d..%d%s (a Huffman-coded file of 8-bit samples)",
                 u->component, u->value, u->block_row, u->block_column, most, most, shift);
}

/* Runs compress_plan under the error trap; the compressor is always
 * destroyed.  0, or -1 with an exception set. */
static int run_compression(save_job *job)
{
    int status;
    job->cinfo.err = trap_error_mgr(&job->jerr);
    compat_pause_signal_checks();
    /* Codec work and plain data only: the interpreter may run meanwhile. */
    WITHOUT_INTERPRETER(status = trap_run(&job->trap, reinterpret_cast<j_common_ptr>(&job->cinfo),
                                          compress_plan, job);
                        jpeg_destroy_compress(&job->cinfo));
    const save_plan *plan = job->plan;
    if (compat_report_codec_warnings(&job->trap, plan->target, 0) < 0)
        return -1;
    /* Each comment's lines, for the markers the codec was given, then the
     * codec's error, in the order they happened. */
    const int lines = job->comments_begun > 0 ? compat_lines_wanted() : 0;
    for (Py_ssize_t i = 0; lines > 0 && i < job->comments_begun; i++)
        if (print_comment_lines(static_cast<int>(i), plan->comments_data[i].data) < 0)
            return -1;
    if (lines < 0)
        return -1;
    if (status == 0)
        return 0;
    if (job->trap.cause == TRAP_REFUSED && job->trap.detail == SAVE_INTERRUPTED)
        return -1; /* the signal handler's exception is set */
    if (job->trap.cause == TRAP_REFUSED && job->trap.detail == SAVE_OUT_OF_RANGE) {
        const outside_coefficient *o = &job->outside;
        PyErr_Format(PyExc_ValueError,
                     "coef_arrays[%d]: coefficient %s in block row %zd, column %zd is outside "
                     "-32768..32767",
                     o->component, o->value, static_cast<Py_ssize_t>(o->row / DCTSIZE),
                     static_cast<Py_ssize_t>(o->column / DCTSIZE));
        return -1;
    }
    if (job->trap.cause == TRAP_REFUSED && job->trap.detail == SAVE_UNCODABLE) {
        uncodable_error(&job->uncodable);
        return -1;
    }
    if (job->trap.cause == TRAP_REFUSED && job->trap.detail >= SAVE_UNDECODABLE) {
        undecodable_error(job->trap.detail - SAVE_UNDECODABLE);
        return -1;
    }
    if (job->trap.cause == TRAP_REFUSED) {
        const int ci = job->trap.detail - 1;
        PyErr_Format(PyExc_ValueError,
                     "coef_arrays[%d] is smaller than the block grid of component %d", ci, ci);
    } else {
        if (print_error_line(job->trap.message) == 0)
            compat_raise_io_error(MSG_WRITE_ERROR, plan->target, job->trap.message, 0);
    }
    return -1;
}

/* The finished file: coded itself, or coded spliced into the source's
 * layout, into stream or memory.  0, or -1 with an exception set. */
static int put_coded(save_job *job, memory_output *coded, FILE *stream, memory_output *memory)
{
    layout_buffer out;
    memset(&out, 0, sizeof out);
    const layout_coding *coding = &job->plan->coding->coding;
    int status = 0;
    if (coding->faithful) {
        WITHOUT_INTERPRETER(status = layout_splice(coding, coded->data, coded->size, &out));
    } else {
        out.data = coded->data;
        out.size = out.capacity = coded->size;
        coded->data = NULL;
    }
    int error_number = 0;
    if (status != 0) {
        compat_raise_io_error(MSG_WRITE_ERROR, job->plan->filename,
                              "the coded file does not fit the source's layout", 0);
    } else if (stream != NULL) {
        WITHOUT_INTERPRETER(status = fwrite(out.data, 1, out.size, stream) == out.size ? 0 : -1;
                            error_number = errno);
        if (status != 0)
            compat_raise_io_error(MSG_WRITE_ERROR, job->plan->filename, NULL, error_number);
    } else {
        memory_output_free(memory);
        memory->data = out.data;
        memory->size = out.size;
        memory->capacity = out.capacity;
        out.data = NULL;
    }
    layout_buffer_free(&out);
    return status;
}

/* Fixed Huffman tables must hold every symbol the coefficients need (the
 * codec would code a missing one as nothing): a faithful save then turns to
 * optimal tables, a save with optimize_coding 0 is refused.  0, or -1 with
 * an exception. */
static int check_fixed_tables(save_plan *plan)
{
    faithful_plan *coding = plan->coding;
    const layout_coding *c = &coding->coding;
    /* The codec always optimises a progressive Huffman file. */
    if (c->optimize || c->arith_code || (!c->faithful && plan->progressive_mode))
        return 0;
    layout_component comps[MAX_COMPONENTS];
    for (int n = 0; n < plan->jpeg_components; n++) {
        const int *f = plan->comps[n].fields;
        PyArrayObject *array = plan->comps[n].coefs;
        comps[n].data = static_cast<const int32_t *>(PyArray_DATA(array));
        comps[n].stride = static_cast<size_t>(PyArray_DIM(array, 1));
        comps[n].h_samp = f[KEY_H_SAMP];
        comps[n].v_samp = f[KEY_V_SAMP];
        comps[n].dc_tbl_no = f[KEY_DC];
        comps[n].ac_tbl_no = f[KEY_AC];
    }
    int missing, is_dc = 0, slot = 0, symbol = 0;
    WITHOUT_INTERPRETER(missing = layout_find_missing(
                            comps, plan->jpeg_components, static_cast<unsigned int>(plan->image_width),
                            static_cast<unsigned int>(plan->image_height), c->faithful ? c->scans : NULL,
                            c->faithful ? c->scan_count : 0, c->faithful ? c->restart_interval : 0,
                            c->dc, c->ac, &is_dc, &slot, &symbol));
    return missing == 0 ? faithful_missing_symbol(coding, is_dc, slot, symbol) : 0;
}

/* A save with a coding of its own goes through memory. */
static int compress_coded(save_job *job, FILE *stream, memory_output *memory)
{
    memory_output coded;
    memset(&coded, 0, sizeof coded);
    job->outfile = NULL;
    job->memory = &coded;
    int status = check_fixed_tables(const_cast<save_plan *>(job->plan));
    if (status == 0)
        status = run_compression(job);
    if (status == 0)
        status = put_coded(job, &coded, stream, memory);
    memory_output_free(&coded);
    return status;
}

/* Checks the plan and compresses it into stream, or into memory.  0, or
 * -1 with an exception set. */
static int compress_to(save_plan *plan, FILE *stream, memory_output *memory)
{
    if (make_plan(plan) < 0)
        return -1;
    /* The codec records are large; keep them off the interpreter's stack. */
    save_job *job = static_cast<save_job *>(PyMem_Malloc(sizeof(save_job)));
    if (job == NULL) {
        PyErr_NoMemory();
        return -1;
    }
    memset(job, 0, sizeof *job);
    job->plan = plan;
    job->outfile = stream;
    job->memory = memory;
    const int status = plan->coding != NULL ? compress_coded(job, stream, memory) : run_compression(job);
    PyMem_Free(job);
    return status;
}

/* The save proper, with the path's bytes held by the caller. */
static PyObject *save_to_path(save_plan *plan, const char *path)
{
    output_file out;
    int status, error_number = 0;
    WITHOUT_INTERPRETER(status = output_open(path, &out); error_number = errno);
    if (status != 0) {
        compat_raise_io_error(MSG_CANT_OPEN, plan->target, NULL, error_number);
        return NULL;
    }
    if (compress_to(plan, out.stream, NULL) < 0) {
        WITHOUT_INTERPRETER(output_discard(&out));
        return NULL;
    }
    WITHOUT_INTERPRETER(status = output_commit(&out); error_number = errno);
    if (status != 0) {
        compat_raise_io_error(MSG_WRITE_ERROR, plan->target, NULL, error_number);
        return NULL;
    }
    Py_RETURN_NONE;
}

/* The JPEG as bytes, or null with an exception set. */
static PyObject *save_to_bytes(save_plan *plan)
{
    memory_output memory;
    memset(&memory, 0, sizeof memory);
    PyObject *bytes = NULL;
    if (compress_to(plan, NULL, &memory) == 0)
        bytes = PyBytes_FromStringAndSize(reinterpret_cast<const char *>(memory.data),
                                          static_cast<Py_ssize_t>(memory.size));
    memory_output_free(&memory);
    return bytes;
}

/* Takes the attributes and, where the save needs one, its coding (a
 * faithful save, or optimize_coding 0).  0, or -1 with an exception. */
static int hold_save(jpegObject *self, int faithful, save_plan *plan, faithful_plan *coding)
{
    hold_attributes(self, plan);
    const int prepared = faithful_plan_prepare(self, faithful, coding);
    if (prepared > 0)
        plan->coding = coding;
    return prepared < 0 ? -1 : 0;
}

int object_decoding_stream(jpegObject *self, memory_output *out)
{
    save_plan plan;
    memset(&plan, 0, sizeof plan);
    hold_attributes(self, &plan);
    plan.for_decoding = 1;
    const int status = compress_to(&plan, NULL, out);
    plan_release(&plan);
    return status;
}

/* The JPEG of the attributes as bytes, or null with an exception set. */
static PyObject *saved_bytes(jpegObject *self, int faithful)
{
    save_plan plan;
    memset(&plan, 0, sizeof plan);
    faithful_plan coding;
    PyObject *bytes = hold_save(self, faithful, &plan, &coding) < 0 ? NULL : save_to_bytes(&plan);
    faithful_plan_release(&coding);
    plan_release(&plan);
    return bytes;
}

/* save() into a writer (anything with write that is not a path): filename
 * stays as it is, and the writer receives the JPEG only once it is whole,
 * with the object free again. */
static PyObject *save_to_writer(jpegObject *self, PyObject *writer, int faithful)
{
    if (object_enter(self) < 0)
        return NULL;
    PyObject *bytes = saved_bytes(self, faithful);
    object_leave(self);
    return write_to_writer(writer, bytes);
}

PyObject *jpegObject_tobytes(jpegObject *self, PyObject *args, PyObject *kw)
{
    const int faithful = faithful_keyword(kw, "tobytes");
    if (faithful < 0 || !PyArg_ParseTuple(args, ":tobytes") || object_enter(self) < 0)
        return NULL;
    PyObject *bytes = saved_bytes(self, faithful);
    object_leave(self);
    return bytes;
}

static const char MSG_NO_TARGET[] = "no file to save to: pass a target";

PyObject *jpegSave(jpegObject *self, PyObject *args, PyObject *kw)
{
    static const char *kwlist[] = {"file", "faithful", NULL};
    PyObject *file = NULL, *faithful_value = NULL;
    if (PyTuple_GET_SIZE(args) > 1) {
        PyErr_SetString(PyExc_TypeError, "save() takes faithful as a keyword only");
        return NULL;
    }
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|OO", const_cast<char **>(kwlist), &file,
                                     &faithful_value))
        return NULL;
    const int faithful = faithful_flag(faithful_value);
    if (faithful < 0)
        return NULL;
    const int writer = file == NULL ? 0 : compat_is_writer(file);
    if (writer < 0)
        return NULL;
    /* filename stays as it is; the writer gets the JPEG only once it is
     * whole, and with the object free again, so that write() may hand it to
     * a thread that uses the object. */
    if (writer)
        return save_to_writer(self, file, faithful);
    PyObject *given = NULL; /* bytes, from the path converter */
    if (file != NULL && !compat_path_converter(file, &given))
        return NULL;
    if (object_enter(self) < 0) {
        Py_XDECREF(given);
        return NULL;
    }
    PyObject *result = NULL;
    PyObject *path = NULL;
    save_plan plan;
    memset(&plan, 0, sizeof plan);
    faithful_plan coding;
    memset(&coding, 0, sizeof coding);
    if (given != NULL) {
        PyObject *name = compat_filename_from_path(given);
        if (name == NULL)
            goto done;
        replace_field(&self->filename, name);
    }
    /* Everything is held before the conversion of filename, which can run
     * Python code that replaces attributes. */
    if (hold_save(self, faithful, &plan, &coding) < 0)
        goto done;
    if (given != NULL) {
        path = given;
        given = NULL;
    } else if (plan.filename == NULL || plan.filename == Py_None) {
        /* Loaded from memory, or the last load failed part-way. */
        PyErr_SetString(PyExc_ValueError, MSG_NO_TARGET);
        goto done;
    } else if (!compat_path_converter(plan.filename, &path)) {
        PyErr_Clear();
        compat_raise_io_error(MSG_CANT_OPEN, NULL, NULL, 0);
        goto done;
    }
    plan.target = plan.filename;
    result = save_to_path(&plan, PyBytes_AS_STRING(path));
done:
    faithful_plan_release(&coding);
    plan_release(&plan);
    Py_XDECREF(path);
    Py_XDECREF(given);
    object_leave(self);
    return result;
}
