/* save.cpp: saving the image object's attributes to a JPEG file.
 *
 * Everything is read from the attributes and checked first, into a plain
 * record of owned references and numbers; the compressor then works on that
 * record alone, under the error trap, with no interpreter call.
 */
#include "jpegobject.h"

#include <errno.h>
#include <limits.h>
#include <string.h>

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

typedef struct {
    int fields[KEY_COUNT];    /* in the order of COMPONENT_KEYS */
    PyArrayObject *coefs;     /* owned: C-contiguous int32, two-dimensional */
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
} save_plan;

static void plan_release(save_plan *plan)
{
    for (int i = 0; i < plan->comps_ready; i++)
        Py_XDECREF(plan->comps[i].coefs);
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
    Py_INCREF(value);
    PyObject *number = PyNumber_Index(value);
    if (number == NULL) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "comp_info[%d]['%s'] must be an integer, not %.100s", n,
                     k->key, Py_TYPE(value)->tp_name);
        Py_DECREF(value);
        return -1;
    }
    Py_DECREF(value);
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

/* Names the first coefficient of array outside low..high, by its block:
 * sets ValueError, or whatever exception finding it raised. */
static void report_coefficient_outside(PyArrayObject *array, int index, PyObject *low,
                                       PyObject *high)
{
    PyObject *self = reinterpret_cast<PyObject *>(array);
    PyObject *below = PyObject_RichCompare(self, low, Py_LT);
    PyObject *above = below == NULL ? NULL : PyObject_RichCompare(self, high, Py_GT);
    PyObject *outside = above == NULL ? NULL : PyNumber_Or(below, above);
    PyObject *first = outside == NULL ? NULL : PyObject_CallMethod(outside, const_cast<char *>("argmax"), NULL);
    const Py_ssize_t flat = first == NULL ? -1 : PyNumber_AsSsize_t(first, NULL);
    Py_XDECREF(below);
    Py_XDECREF(above);
    Py_XDECREF(outside);
    Py_XDECREF(first);
    if (flat < 0 || PyErr_Occurred())
        return;
    const npy_intp cols = PyArray_DIM(array, 1);
    const npy_intp row = flat / cols, col = flat % cols;
    PyObject *value = PyArray_GETITEM(array, static_cast<char *>(PyArray_GETPTR2(array, row, col)));
    PyObject *text = value == NULL ? NULL : PyObject_Str(value);
    Py_XDECREF(value);
    if (text == NULL)
        return;
    PyErr_Format(PyExc_ValueError,
                 "coef_arrays[%d]: coefficient %.50s in block row %zd, column %zd is outside "
                 "-32768..32767", index, compat_text_utf8(text), static_cast<Py_ssize_t>(row / DCTSIZE),
                 static_cast<Py_ssize_t>(col / DCTSIZE));
    Py_DECREF(text);
}

/* Refuses a coefficient that a 16-bit block cannot hold, checked as the
 * number it is before any cast.  0, or -1 with an exception. */
static int check_coefficient_range(PyArrayObject *array, int index)
{
    if (PyArray_SIZE(array) == 0)
        return 0;
    PyObject *low = PyInt_FromLong(-32768), *high = PyInt_FromLong(32767);
    /* The array's own methods reduce over every axis, whichever numpy
     * runs. */
    PyObject *self = reinterpret_cast<PyObject *>(array);
    PyObject *least = low == NULL || high == NULL ? NULL : PyObject_CallMethod(self, const_cast<char *>("min"), NULL);
    PyObject *most = least == NULL ? NULL : PyObject_CallMethod(self, const_cast<char *>("max"), NULL);
    int status = -1;
    if (most != NULL) {
        const int below = PyObject_RichCompareBool(least, low, Py_LT);
        const int above = below < 0 ? -1 : PyObject_RichCompareBool(most, high, Py_GT);
        if (below == 0 && above == 0)
            status = 0;
        else if (below > 0 || above > 0)
            report_coefficient_outside(array, index, low, high);
    }
    Py_XDECREF(least);
    Py_XDECREF(most);
    Py_XDECREF(low);
    Py_XDECREF(high);
    return status;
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
        /* A stream to decode checks int32 arrays itself, in its one pass
         * over them (plan_check_decodable). */
        if (array != NULL && !(plan->for_decoding && PyArray_TYPE(array) == NPY_INT32) &&
            check_coefficient_range(array, i) != 0)
            array = NULL;
        PyArrayObject *coefs = array == NULL ? NULL : as_array_of(array, NPY_INT32);
        Py_DECREF(item);
        if (coefs == NULL)
            return -1;
        plan->comps[i].coefs = coefs;
        plan->comps_ready = i + 1;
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
        if (q[k] < 1 || q[k] > 65535)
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
 * limit, and every AC coefficient but -32768; an int32 array is checked
 * here alone. */
static int plan_check_decodable(const save_plan *plan)
{
    for (int n = 0; n < plan->jpeg_components; n++) {
        PyArrayObject *array = plan->comps[n].coefs;
        if (coefficients_decodable(static_cast<const int32_t *>(PyArray_DATA(array)),
                                   static_cast<size_t>(PyArray_DIM(array, 0)),
                                   static_cast<size_t>(PyArray_DIM(array, 1))) < 0) {
            PyErr_Format(PyExc_ValueError,
                         "coef_arrays[%d] holds a coefficient that cannot be decoded: DC "
                         "coefficients must be within -%d..%d, the others within -32767..32767",
                         n, DECODABLE_DC_LIMIT, DECODABLE_DC_LIMIT);
            return -1;
        }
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

/* The trap's detail when a signal handler stopped the compression. */
enum { SAVE_INTERRUPTED = -1 };

typedef struct {
    const save_plan *plan;
    struct jpeg_progress_mgr progress;
    FILE *outfile;            /* or null, for memory */
    memory_output *memory;
    Py_ssize_t comments_begun; /* COM markers the codec was given */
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

/* Copies the plan's coefficients into the codec's arrays, one block row
 * access each, over the compressor's own block counts.  An array smaller
 * than its component's block grid ends the compression, its index + 1 the
 * trap's detail. */
static void copy_blocks_in(save_job *job, jvirt_barray_ptr *handles)
{
    j_compress_ptr cinfo = &job->cinfo;
    for (int ci = 0; ci < cinfo->num_components; ci++) {
        const jpeg_component_info *comp = &cinfo->comp_info[ci];
        PyArrayObject *array = job->plan->comps[ci].coefs;
        const npy_intp rows = PyArray_DIM(array, 0), cols = PyArray_DIM(array, 1);
        if (rows < static_cast<npy_intp>(comp->height_in_blocks) * DCTSIZE ||
            cols < static_cast<npy_intp>(comp->width_in_blocks) * DCTSIZE)
            trap_refuse(reinterpret_cast<j_common_ptr>(cinfo), ci + 1);
        const npy_int32 *data = static_cast<const npy_int32 *>(PyArray_DATA(array));
        for (JDIMENSION by = 0; by < comp->height_in_blocks; by++) {
            if (cinfo->progress != NULL)
                watch_compression(reinterpret_cast<j_common_ptr>(cinfo));
            JBLOCKARRAY row = (*cinfo->mem->access_virt_barray)(
                reinterpret_cast<j_common_ptr>(cinfo), handles[ci], by, 1, TRUE);
            JBLOCKROW blocks = row[0];
            const npy_int32 *band = data + static_cast<size_t>(by) * DCTSIZE * cols;
            for (int u = 0; u < DCTSIZE; u++) {
                const npy_int32 *src = band + u * cols;
                for (JDIMENSION bx = 0; bx < comp->width_in_blocks; bx++) {
                    JCOEF *dst = blocks[bx] + u * DCTSIZE;
                    for (int v = 0; v < DCTSIZE; v++)
                        dst[v] = static_cast<JCOEF>(src[v]); /* checked to fit */
                    src += DCTSIZE;
                }
            }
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
    /* A stream to decode is coded in one pass with fixed tables; else no
     * Huffman tables: the codec computes optimal ones. */
    if (plan->for_decoding)
        install_full_huffman_tables(cinfo);
    for (int i = 0; i < NUM_HUFF_TBLS && !plan->for_decoding; i++)
        cinfo->ac_huff_tbl_ptrs[i] = NULL;
    for (int i = 0; i < NUM_HUFF_TBLS && !plan->for_decoding; i++)
        cinfo->dc_huff_tbl_ptrs[i] = NULL;
    /* A progressive source stays progressive, with the codec's standard
     * progression for these components. */
    if (plan->progressive_mode && !plan->for_decoding)
        jpeg_simple_progression(cinfo);

    const int count = plan->jpeg_components > 0 ? plan->jpeg_components : 0;
    jvirt_barray_ptr *handles = static_cast<jvirt_barray_ptr *>((*cinfo->mem->alloc_small)(
        reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE, sizeof(jvirt_barray_ptr) * count));
    for (int i = 0; i < count; i++) {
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
    copy_blocks_in(job, handles);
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
    const int status = run_compression(job);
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

/* Hands a finished JPEG to a writer's write(); None, or null. */
PyObject *write_to_writer(PyObject *writer, PyObject *bytes)
{
    if (bytes == NULL)
        return NULL;
    PyObject *written = PyObject_CallMethod(writer, const_cast<char *>("write"), const_cast<char *>("(O)"),
                                            bytes);
    Py_DECREF(bytes);
    if (written == NULL)
        return NULL;
    Py_DECREF(written);
    Py_RETURN_NONE;
}

/* save() into a writer (anything with write that is not a path): filename
 * stays as it is, and the writer receives the JPEG only once it is whole. */
static PyObject *save_to_writer(jpegObject *self, PyObject *writer)
{
    save_plan plan;
    memset(&plan, 0, sizeof plan);
    hold_attributes(self, &plan);
    PyObject *result = write_to_writer(writer, save_to_bytes(&plan));
    plan_release(&plan);
    return result;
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

PyObject *jpegObject_tobytes(jpegObject *self, PyObject *)
{
    if (object_enter(self) < 0)
        return NULL;
    save_plan plan;
    memset(&plan, 0, sizeof plan);
    hold_attributes(self, &plan);
    PyObject *bytes = save_to_bytes(&plan);
    plan_release(&plan);
    object_leave(self);
    return bytes;
}

static const char MSG_NO_TARGET[] = "no file to save to: pass a target";

PyObject *jpegSave(jpegObject *self, PyObject *args, PyObject *kw)
{
    static const char *kwlist[] = {"file", NULL};
    PyObject *file = NULL;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|O", const_cast<char **>(kwlist), &file))
        return NULL;
    const int writer = file == NULL ? 0 : compat_is_writer(file);
    if (writer < 0)
        return NULL;
    if (writer) {
        if (object_enter(self) < 0)
            return NULL;
        PyObject *result = save_to_writer(self, file);
        object_leave(self);
        return result;
    }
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
    if (given != NULL) {
        PyObject *name = compat_filename_from_path(given);
        if (name == NULL)
            goto done;
        replace_field(&self->filename, name);
    }
    /* Everything is held before the conversion of filename, which can run
     * Python code that replaces attributes. */
    hold_attributes(self, &plan);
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
    plan_release(&plan);
    Py_XDECREF(path);
    Py_XDECREF(given);
    object_leave(self);
    return result;
}
