/* save.cpp: saving the image object's attributes to a JPEG file.
 *
 * Everything is read from the attributes and checked first, into a plain
 * record of owned references and numbers; the compressor then works on that
 * record alone, under the error trap, with no interpreter call.
 */
#include "save.h"
#include "writer.h"
#include "faithful.h"
#include "source.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>

#include "comments.h"
#include "encoder.h"

#include "../core/coefficients.h"
#include "path_output.h"

#include "../core/output.h"
#include "../core/pixel_codec.h"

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
    comment_list comment_segments;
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
    comments_release(&plan->comment_segments);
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
    return comments_read(plan->comments, COMMENTS_LIST, &plan->comment_segments);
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
        const long wb = max_of(1L, blocks_across(plan->image_width, f[KEY_H_SAMP], static_cast<int>(max_h)));
        const long hb = max_of(1L, blocks_across(plan->image_height, f[KEY_V_SAMP], static_cast<int>(max_v)));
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

/* The decoding reads int32 arrays (the direct path and the stream alike): a
 * wider one whose values fit is narrowed (its copy is the save's own), one
 * that holds a value beyond 32 bits cannot be decoded. */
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

/* The compressor's frame from the plan: plain numbers and the memory of
 * the plan's own arrays, which the plan holds while the codec reads it. */
static void plan_frame(const save_plan *plan, coef_frame *frame)
{
    memset(frame, 0, sizeof *frame);
    frame->image_width = plan->image_width;
    frame->image_height = plan->image_height;
    frame->image_components = plan->image_components;
    frame->image_color_space = plan->image_color_space;
    frame->jpeg_components = plan->jpeg_components;
    frame->jpeg_color_space = plan->jpeg_color_space;
    frame->optimize_coding = plan->optimize_coding;
    frame->progressive_mode = plan->progressive_mode;
    for (int n = 0; n < plan->jpeg_components; n++) {
        const save_component *comp = &plan->comps[n];
        frame_component *f = &frame->comps[n];
        f->component_id = comp->fields[KEY_ID];
        f->h_samp = comp->fields[KEY_H_SAMP];
        f->v_samp = comp->fields[KEY_V_SAMP];
        f->quant_tbl_no = comp->fields[KEY_QUANT];
        f->ac_tbl_no = comp->fields[KEY_AC];
        f->dc_tbl_no = comp->fields[KEY_DC];
        f->coefs.data = PyArray_DATA(comp->coefs);
        f->coefs.type = comp->type == NPY_INT32 ? COEF_INT32 : comp->type == NPY_INT64 ? COEF_INT64 : COEF_UINT64;
        f->coefs.rows = static_cast<size_t>(PyArray_DIM(comp->coefs, 0));
        f->coefs.cols = static_cast<size_t>(PyArray_DIM(comp->coefs, 1));
    }
    for (int j = 0; j < NUM_QUANT_TBLS; j++) {
        frame->quant_defined[j] = plan->quant_defined[j];
        for (int k = 0; k < DCTSIZE2 && plan->quant_defined[j]; k++)
            frame->quant[j][k] = static_cast<unsigned int>(plan->quant[j][k]);
    }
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

/* What a save's compression failed on, as its exception; the codec's
 * warnings and each comment's lines reported first, in the order they
 * happened.  status is encode_run's.  0 when it did not fail, else -1 with
 * an exception set. */
static int report_compression(const save_plan *plan, const compression *c, int status)
{
    if (status < 0)
        return -1;
    if (compat_report_codec_warnings(&c->trap, plan->target, 0) < 0)
        return -1;
    const int lines = c->comments_begun > 0 ? compat_lines_wanted() : 0;
    for (size_t i = 0; lines > 0 && i < c->comments_begun; i++)
        if (print_comment_lines(static_cast<int>(i),
                                reinterpret_cast<const char *>(c->comments[i].data)) < 0)
            return -1;
    if (lines < 0)
        return -1;
    if (status == 0)
        return 0;
    const codec_trap *trap = &c->trap;
    const int detail = trap->cause == TRAP_REFUSED ? trap->detail : 0;
    if (detail == COMPRESS_INTERRUPTED)
        return -1; /* the signal handler's exception is set */
    if (detail == COMPRESS_OUT_OF_RANGE) {
        const outside_coefficient *o = &c->outside;
        PyErr_Format(PyExc_ValueError,
                     "coef_arrays[%d]: coefficient %s in block row %zd, column %zd is outside "
                     "-32768..32767",
                     o->component, o->value, static_cast<Py_ssize_t>(o->row / DCTSIZE),
                     static_cast<Py_ssize_t>(o->column / DCTSIZE));
    } else if (detail == COMPRESS_UNCODABLE) {
        uncodable_error(&c->uncodable);
    } else if (detail >= COMPRESS_UNDECODABLE_ARRAY) {
        undecodable_error(detail - COMPRESS_UNDECODABLE_ARRAY);
    } else if (detail >= COMPRESS_SMALL_ARRAY) {
        const int ci = detail - COMPRESS_SMALL_ARRAY;
        PyErr_Format(PyExc_ValueError,
                     "coef_arrays[%d] is smaller than the block grid of component %d", ci, ci);
    } else if (print_error_line(trap->message) == 0) {
        compat_raise_io_error(MSG_WRITE_ERROR, plan->target, trap->message, 0);
    }
    return -1;
}

static void raise_outside(int n, const outside_coefficient *found)
{
    PyErr_Format(PyExc_ValueError,
                 "coef_arrays[%d]: coefficient %s in block row %zd, column %zd is outside -32768..32767",
                 n, found->value, static_cast<Py_ssize_t>(found->row / DCTSIZE),
                 static_cast<Py_ssize_t>(found->column / DCTSIZE));
}

/* Component n's coefficients, the top-left wb by hb blocks, as int32
 * values in a mosaic of exactly that grid (null: only looked at); false at
 * the first value outside 16 bits, found. */
template <typename T>
static bool copy_checked_grid(const T *src, size_t cols, unsigned int wb, unsigned int hb, int32_t *mosaic,
                              outside_coefficient *found)
{
    const size_t width = static_cast<size_t>(wb) * DCTSIZE;
    for (size_t y = 0; y < static_cast<size_t>(hb) * DCTSIZE; y++) {
        const T *row = src + y * cols;
        for (size_t x = 0; x < width; x++) {
            if (coef_outside_16_bits(row[x])) {
                found->row = y;
                found->column = x;
                coef_format(found->value, sizeof found->value, row[x]);
                return false;
            }
            if (mosaic != NULL)
                mosaic[y * width + x] = static_cast<int32_t>(row[x]);
        }
    }
    return true;
}

/* The wb by hb blocks of frame component n as an int32 mosaic: a
 * malloc'ed copy (*copy), or with view the array's own int32 memory
 * (*copy null), or null with an exception (a value outside 16 bits, as a
 * codec save reports it, found in a copy: a view is checked with
 * check_view). */
static const int32_t *int32_mosaic_of(const coef_frame *frame, int n, unsigned int wb, unsigned int hb,
                                      bool view, int32_t **copy)
{
    const coef_mosaic *m = &frame->comps[n].coefs;
    *copy = NULL;
    if (m->rows < static_cast<size_t>(hb) * DCTSIZE || m->cols < static_cast<size_t>(wb) * DCTSIZE) {
        PyErr_Format(PyExc_ValueError, "coef_arrays[%d] is smaller than the block grid of component %d",
                     n, n);
        return NULL;
    }
    if (view && m->type == COEF_INT32)
        return static_cast<const int32_t *>(m->data);
    int32_t *mosaic = static_cast<int32_t *>(malloc(sizeof(int32_t) * DCTSIZE2 * wb * hb + 1));
    if (mosaic == NULL) {
        PyErr_NoMemory();
        return NULL;
    }
    outside_coefficient found;
    bool ok;
    BEGIN_WITHOUT_INTERPRETER
    ok = m->type == COEF_INT32
             ? copy_checked_grid(static_cast<const int32_t *>(m->data), m->cols, wb, hb, mosaic, &found)
         : m->type == COEF_INT64
             ? copy_checked_grid(static_cast<const int64_t *>(m->data), m->cols, wb, hb, mosaic, &found)
             : copy_checked_grid(static_cast<const uint64_t *>(m->data), m->cols, wb, hb, mosaic, &found);
    END_WITHOUT_INTERPRETER
    if (ok) {
        *copy = mosaic;
        return mosaic;
    }
    free(mosaic);
    raise_outside(n, &found);
    return NULL;
}

/* A view of frame component n's int32 memory holds no value outside 16
 * bits: 0, or -1 with ValueError. */
static int check_view(const coef_frame *frame, int n, unsigned int wb, unsigned int hb)
{
    const coef_mosaic *m = &frame->comps[n].coefs;
    outside_coefficient found;
    bool ok;
    BEGIN_WITHOUT_INTERPRETER
    ok = copy_checked_grid(static_cast<const int32_t *>(m->data), m->cols, wb, hb, static_cast<int32_t *>(NULL),
                           &found);
    END_WITHOUT_INTERPRETER
    if (ok)
        return 0;
    raise_outside(n, &found);
    return -1;
}

static int32_t *grid_copy(const coef_frame *frame, int n, unsigned int wb, unsigned int hb)
{
    int32_t *copy;
    return int32_mosaic_of(frame, n, wb, hb, false, &copy) == NULL ? NULL : copy;
}

/* A faithful save writes what the file will hold, or nothing: every
 * component's quantisation table defined, and every bit of the
 * coefficients sent by the scan script.  0, or -1 with ValueError. */
static int check_faithful_plan(const save_plan *plan, const coef_frame *frame)
{
    const faithful_plan *coding = plan->coding;
    const int count = frame->jpeg_components;
    for (int n = 0; n < count; n++) {
        const int j = frame->comps[n].quant_tbl_no;
        if (!frame->quant_defined[j]) {
            PyErr_Format(PyExc_ValueError, "comp_info[%d] uses quant_tables[%d], which holds no table",
                         n, j);
            return -1;
        }
    }
    layout_sent_bits sent;
    if (faithful_script_sends_all(coding, count, &sent))
        return 0;
    unsigned int wb[MAX_COMPONENTS], hb[MAX_COMPONENTS];
    int32_t *mosaics[MAX_COMPONENTS];
    memset(mosaics, 0, sizeof mosaics);
    int status = 0;
    for (int n = 0; n < count && status == 0; n++) {
        wb[n] = static_cast<unsigned int>(frame->comps[n].coefs.cols / DCTSIZE);
        hb[n] = static_cast<unsigned int>(frame->comps[n].coefs.rows / DCTSIZE);
        mosaics[n] = grid_copy(frame, n, wb[n], hb[n]);
        status = mosaics[n] == NULL ? -1 : 0;
    }
    if (status == 0)
        status = faithful_check_sent(&sent, mosaics, wb, hb, count);
    for (int n = 0; n < count; n++)
        free(mosaics[n]);
    return status;
}

/* The file the project's coder wrote, moved into memory (a save with a
 * coding of its own always goes through memory). */
static void put_file(byte_buffer *out, memory_output *memory)
{
    memory_output_free(memory);
    memory->bytes = *out;
    memset(out, 0, sizeof *out);
}

/* The frame's blocks for the project's coder: each component's int32
 * memory where it has it (checked once the coder is chosen), else a copy
 * (checked as it is made). */
struct frame_blocks {
    const coef_frame *frame;
    int32_t *copies[MAX_COMPONENTS];
};

static int fill_from_frame(void *blocks, layout_rows *rows)
{
    frame_blocks *b = static_cast<frame_blocks *>(blocks);
    for (int n = 0; n < rows->count; n++) {
        rows->mosaic[n] = int32_mosaic_of(b->frame, n, rows->wb[n], rows->hb[n], true, &b->copies[n]);
        rows->stride[n] = b->copies[n] == NULL ? b->frame->comps[n].coefs.cols : 0;
        if (rows->mosaic[n] == NULL)
            return -1;
    }
    return 1;
}

static int check_frame_views(void *blocks, const layout_rows *rows)
{
    frame_blocks *b = static_cast<frame_blocks *>(blocks);
    for (int n = 0; n < rows->count; n++)
        if (b->copies[n] == NULL && check_view(b->frame, n, rows->wb[n], rows->hb[n]) < 0)
            return -1;
    return 0;
}

/* The faithful file written by the project's coder where the codec's
 * writer cannot write it, moved into memory: 1 when written, 0 when the codec's
 * writer is to write it, -1 with an exception. */
static int code_with_own_coder(const save_plan *plan, const coef_frame *frame,
                               memory_output *memory)
{
    frame_blocks blocks;
    memset(&blocks, 0, sizeof blocks);
    blocks.frame = frame;
    own_coding from;
    memset(&from, 0, sizeof from);
    from.count = frame->jpeg_components;
    for (int n = 0; n < from.count; n++) {
        from.h_samp[n] = frame->comps[n].h_samp;
        from.v_samp[n] = frame->comps[n].v_samp;
        memcpy(from.quant[n], frame->quant[frame->comps[n].quant_tbl_no], sizeof from.quant[n]);
    }
    from.comments = plan->comment_segments.segments;
    from.comment_count = static_cast<int>(plan->comment_segments.count);
    from.fill = fill_from_frame;
    from.check = check_frame_views;
    from.blocks = &blocks;
    byte_buffer out;
    memset(&out, 0, sizeof out);
    const int status = encode_own(plan->coding, &from, &out, MSG_WRITE_ERROR, plan->filename);
    if (status == 1)
        put_file(&out, memory);
    byte_buffer_free(&out);
    for (int n = 0; n < MAX_COMPONENTS; n++)
        free(blocks.copies[n]);
    return status;
}

/* Checks the plan and compresses it into stream, or into memory (a save
 * with a coding of its own into memory only).  0, or -1 with an exception
 * set. */
static int compress_to(save_plan *plan, FILE *stream, memory_output *memory)
{
    if (make_plan(plan) < 0)
        return -1;
    coef_frame *frame = static_cast<coef_frame *>(PyMem_Malloc(sizeof(coef_frame)));
    compression *c = compression_new();
    if (frame == NULL || c == NULL) {
        PyMem_Free(frame);
        free(c);
        PyErr_NoMemory();
        return -1;
    }
    plan_frame(plan, frame);
    if (plan->coding != NULL && plan->coding->coding.faithful) {
        int own = check_faithful_plan(plan, frame);
        if (own == 0)
            own = code_with_own_coder(plan, frame, memory);
        if (own != 0) {
            PyMem_Free(frame);
            free(c);
            return own < 0 ? -1 : 0;
        }
    }
    c->frame = frame;
    c->how = plan->for_decoding ? CODE_DECODABLE : CODE_OWN;
    if (!plan->for_decoding) {
        c->comments = plan->comment_segments.segments;
        c->comment_count = static_cast<size_t>(plan->comment_segments.count);
    }
    c->interrupted = VANTREL_PY3 ? compat_interrupted : NULL;
    /* 2.7 leaves it to the codec's own refusal, as it always has. */
    c->name_uncodable = VANTREL_PY3;
    memory_output coded;
    memset(&coded, 0, sizeof coded);
    c->file = plan->coding != NULL ? NULL : stream;
    c->memory = plan->coding != NULL ? &coded : memory;
    int status = report_compression(plan, c, encode_run(c, plan->coding));
    if (status == 0 && plan->coding != NULL)
        status = encode_file(plan->coding, &coded, memory, MSG_WRITE_ERROR, plan->filename);
    memory_output_free(&coded);
    PyMem_Free(frame);
    free(c);
    return status;
}

/* The save's file: coded straight into the stream, or (a coding of its
 * own, which is spliced or checked in memory) written there once whole. */
static int produce_saved(FILE *stream, void *arg, char *, int *error_number)
{
    save_plan *plan = static_cast<save_plan *>(arg);
    if (plan->coding == NULL)
        return compress_to(plan, stream, NULL) == 0 ? PRODUCED : PRODUCE_RAISED;
    memory_output file;
    memset(&file, 0, sizeof file);
    int status = PRODUCE_RAISED;
    if (compress_to(plan, NULL, &file) == 0)
        status = produce_data(stream, file.bytes.data, file.bytes.size, error_number);
    memory_output_free(&file);
    return status;
}

/* The JPEG as bytes, or null with an exception set. */
static PyObject *save_to_bytes(save_plan *plan)
{
    memory_output memory;
    memset(&memory, 0, sizeof memory);
    PyObject *bytes = NULL;
    if (compress_to(plan, NULL, &memory) == 0)
        bytes = PyBytes_FromStringAndSize(reinterpret_cast<const char *>(memory.bytes.data),
                                          static_cast<Py_ssize_t>(memory.bytes.size));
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

/* The picture a checked plan describes, and its arrays: 0, or 1 when the
 * plan holds what the stream to decode codes in its own way (a table
 * missing, or arrays of a wider type). */
static int plan_picture(const save_plan *plan, J_COLOR_SPACE out_space, picture_layout *layout,
                        coefficient_mosaic *mosaics)
{
    memset(layout, 0, sizeof *layout);
    layout->width = plan->image_width;
    layout->height = plan->image_height;
    layout->components = plan->jpeg_components;
    layout->jpeg_space = static_cast<J_COLOR_SPACE>(plan->jpeg_color_space);
    layout->out_space = out_space;
    for (int n = 0; n < plan->jpeg_components; n++) {
        const save_component *comp = &plan->comps[n];
        const int slot = comp->fields[KEY_QUANT];
        if (!plan->quant_defined[slot] || PyArray_TYPE(comp->coefs) != NPY_INT32)
            return 1;
        picture_component *pc = &layout->comp[n];
        pc->h_samp = comp->fields[KEY_H_SAMP];
        pc->v_samp = comp->fields[KEY_V_SAMP];
        for (int k = 0; k < DCTSIZE2; k++)
            pc->quant[k] = static_cast<uint16_t>(plan->quant[slot][k]);
        mosaics[n].data = static_cast<const int32_t *>(PyArray_DATA(comp->coefs));
        mosaics[n].rows = static_cast<size_t>(PyArray_DIM(comp->coefs, 0));
        mosaics[n].cols = static_cast<size_t>(PyArray_DIM(comp->coefs, 1));
    }
    return 0;
}

int object_decoding_picture(jpegObject *self, J_COLOR_SPACE out_space, decoding_picture_use use,
                            void *arg)
{
    save_plan plan;
    memset(&plan, 0, sizeof plan);
    hold_attributes(self, &plan);
    plan.for_decoding = 1;
    int status = make_plan(&plan);
    if (status == 0) {
        picture_layout layout;
        coefficient_mosaic mosaics[MAX_COMPONENTS];
        status = plan_picture(&plan, out_space, &layout, mosaics);
        if (status == 0)
            status = use(&layout, mosaics, arg);
    }
    plan_release(&plan);
    return status;
}

/* The JPEG of the attributes as bytes, or null with an exception set. */
static PyObject *saved_bytes(jpegObject *self, int faithful)
{
    /* An unedited object's faithful JPEG is its source. */
    PyObject *source = faithful ? source_if_unedited(self, 1) : NULL;
    if (source != NULL || PyErr_Occurred())
        return source;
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
    PyObject *source = NULL;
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
    /* An unedited object's faithful JPEG is its source. */
    if (faithful && (source = source_if_unedited(self, 1)) == NULL && PyErr_Occurred())
        goto done;
    /* Everything is held before the conversion of filename, which can run
     * Python code that replaces attributes. */
    if (source != NULL) {
        plan.filename = self->filename;
        Py_XINCREF(plan.filename);
    } else if (hold_save(self, faithful, &plan, &coding) < 0) {
        goto done;
    }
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
    result = source != NULL ? write_path(path, plan.target, PATH_AS_SAVE, produce_bytes, source)
                            : write_path(path, plan.target, PATH_AS_SAVE, produce_saved, &plan);
done:
    Py_XDECREF(source);
    faithful_plan_release(&coding);
    plan_release(&plan);
    Py_XDECREF(path);
    Py_XDECREF(given);
    object_leave(self);
    return result;
}
