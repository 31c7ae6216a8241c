/* save.cpp: saving the image object's attributes to a JPEG file.
 *
 * Everything is read from the attributes and checked first, into a plain
 * record of owned references and numbers; the compressor then works on that
 * record alone, under the error trap, with no interpreter call.
 */
#include "jpegobject.h"

#include <limits.h>
#include <string.h>

#include "output.h"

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

static const char *const COMPONENT_KEYS[] = {
    "component_id", "h_samp_factor", "v_samp_factor", "quant_tbl_no", "ac_tbl_no", "dc_tbl_no",
};
enum { KEY_ID, KEY_H_SAMP, KEY_V_SAMP, KEY_QUANT, KEY_AC, KEY_DC, KEY_COUNT };

typedef struct {
    int fields[KEY_COUNT];    /* in the order of COMPONENT_KEYS */
    PyArrayObject *coefs;     /* owned: C-contiguous int32, two-dimensional */
} save_component;

typedef struct {
    PyObject *text;           /* owned: the comment object its bytes belong to */
    const char *data;
    Py_ssize_t length;
} save_comment;

typedef struct {
    int image_width, image_height, image_components, image_color_space;
    int optimize_coding, jpeg_components, jpeg_color_space, progressive_mode;
    save_component comps[MAX_COMPONENTS];
    int comps_ready;          /* entries of comps holding a reference */
    PyArrayObject *quant[NUM_QUANT_TBLS]; /* owned int32 arrays; null for None */
    save_comment *comments;   /* PyMem array */
    Py_ssize_t ncomments;
} save_plan;

static void plan_release(save_plan *plan)
{
    for (int i = 0; i < plan->comps_ready; i++)
        Py_XDECREF(plan->comps[i].coefs);
    for (int j = 0; j < NUM_QUANT_TBLS; j++)
        Py_XDECREF(plan->quant[j]);
    for (Py_ssize_t i = 0; i < plan->ncomments; i++)
        Py_DECREF(plan->comments[i].text);
    PyMem_Free(plan->comments);
}

static int require_set(PyObject *value, const char *name)
{
    if (value != NULL)
        return 0;
    PyErr_Format(PyExc_TypeError, "%s has been deleted: the save needs it", name);
    return -1;
}

/* value's numbers as a new C-contiguous int32 array, converted as numpy casts
 * integers; null with TypeError for anything but an integer array. */
static PyArrayObject *as_int32_array(PyObject *value, const char *what, int index)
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
    return reinterpret_cast<PyArrayObject *>(PyArray_FromArray(
        array, PyArray_DescrFromType(NPY_INT32),
        NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_ENSUREARRAY | NPY_ARRAY_FORCECAST));
}

/* The six numbers of comp_info[n]: 0, or -1 with an exception. */
static int plan_component(PyObject *list, int n, int *fields)
{
    PyObject *dict = PyList_GetItem(list, n);
    if (dict == NULL)
        return -1;
    Py_INCREF(dict);
    for (int k = 0; k < KEY_COUNT; k++) {
        /* A missing key or a dictionary that is not one gives no value, which
         * the conversion refuses with TypeError. */
        long value = PyInt_AsLong(PyDict_GetItemString(dict, COMPONENT_KEYS[k]));
        if (value == -1 && PyErr_Occurred()) {
            Py_DECREF(dict);
            return -1;
        }
        fields[k] = static_cast<int>(value);
    }
    Py_DECREF(dict);
    if (fields[KEY_H_SAMP] < 1 || fields[KEY_V_SAMP] < 1) {
        PyErr_Format(PyExc_ValueError, "comp_info[%d]: sampling factors must be at least 1", n);
        return -1;
    }
    /* The codec indexes its table slots with this number unchecked. */
    if (fields[KEY_QUANT] < 0 || fields[KEY_QUANT] >= NUM_QUANT_TBLS) {
        PyErr_Format(PyExc_ValueError, "comp_info[%d]: quant_tbl_no must be 0 to 3, not %d", n,
                     fields[KEY_QUANT]);
        return -1;
    }
    return 0;
}

static int plan_components(jpegObject *self, save_plan *plan)
{
    if (plan->jpeg_components > MAX_COMPONENTS) {
        PyErr_Format(PyExc_ValueError, "jpeg_components is %d; at most %d components are possible",
                     plan->jpeg_components, MAX_COMPONENTS);
        return -1;
    }
    if (require_set(self->comp_info, "comp_info") < 0)
        return -1;
    /* A value's __int__ may run any code, even replace the attribute: hold
     * the list and each dictionary while reading them. */
    PyObject *list = self->comp_info;
    Py_INCREF(list);
    int status = 0;
    for (int n = 0; n < plan->jpeg_components && status == 0; n++)
        status = plan_component(list, n, plan->comps[n].fields);
    Py_DECREF(list);
    return status;
}

static int plan_coefficients(jpegObject *self, save_plan *plan)
{
    if (require_set(self->coef_arrays, "coef_arrays") < 0)
        return -1;
    for (int i = 0; i < plan->jpeg_components; i++) {
        PyObject *item = PyList_GetItem(self->coef_arrays, i);
        if (item == NULL)
            return -1;
        PyArrayObject *array = as_int32_array(item, "coef_arrays", i);
        if (array == NULL)
            return -1;
        plan->comps[i].coefs = array;
        plan->comps_ready = i + 1;
        if (PyArray_NDIM(array) != 2) {
            PyErr_Format(PyExc_ValueError, "coef_arrays[%d] must be two-dimensional, not %d", i,
                         PyArray_NDIM(array));
            return -1;
        }
        if (PyArray_DIM(array, 0) > INT_MAX || PyArray_DIM(array, 1) > INT_MAX) {
            PyErr_Format(PyExc_ValueError, "coef_arrays[%d] is too large", i);
            return -1;
        }
    }
    return 0;
}

static int plan_quant_tables(jpegObject *self, save_plan *plan)
{
    if (require_set(self->quant_tables, "quant_tables") < 0)
        return -1;
    for (int j = 0; j < NUM_QUANT_TBLS; j++) {
        PyObject *item = PyList_GetItem(self->quant_tables, j);
        if (item == NULL)
            return -1;
        if (item == Py_None)
            continue;
        PyArrayObject *array = as_int32_array(item, "quant_tables", j);
        if (array == NULL)
            return -1;
        plan->quant[j] = array;
        if (PyArray_SIZE(array) < DCTSIZE2) {
            PyErr_Format(PyExc_ValueError, "quant_tables[%d] must hold 64 values, not %ld", j,
                         static_cast<long>(PyArray_SIZE(array)));
            return -1;
        }
        const npy_int32 *q = static_cast<const npy_int32 *>(PyArray_DATA(array));
        for (int k = 0; k < DCTSIZE2; k++) {
            if (q[k] < 1 || q[k] > 65535) {
                PyErr_SetString(PyExc_IOError, MSG_QUANT_RANGE);
                return -1;
            }
        }
    }
    return 0;
}

static int plan_comments(jpegObject *self, save_plan *plan)
{
    if (self->comments == NULL || !PyList_Check(self->comments)) {
        PyErr_SetString(PyExc_TypeError, "comments must be a list of strings");
        return -1;
    }
    const Py_ssize_t n = PyList_GET_SIZE(self->comments);
    plan->comments = static_cast<save_comment *>(PyMem_Malloc((n > 0 ? n : 1) * sizeof(save_comment)));
    if (plan->comments == NULL) {
        PyErr_NoMemory();
        return -1;
    }
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *text = PyList_GET_ITEM(self->comments, i);
        save_comment *c = &plan->comments[i];
        char *data;
        /* A unicode comment gives its bytes in the default encoding, kept
         * alive by the unicode object itself. */
        if (PyString_AsStringAndSize(text, &data, &c->length) < 0)
            return -1;
        Py_INCREF(text);
        c->text = text;
        c->data = data;
        plan->ncomments = i + 1;
    }
    return 0;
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

/* Reads and checks everything the save needs: 0, or -1 with an exception. */
static int make_plan(jpegObject *self, save_plan *plan)
{
    plan->image_width = self->image_width;
    plan->image_height = self->image_height;
    plan->image_components = self->image_components;
    plan->image_color_space = self->image_color_space;
    plan->optimize_coding = self->optimize_coding;
    plan->jpeg_components = self->jpeg_components;
    plan->jpeg_color_space = self->jpeg_color_space;
    plan->progressive_mode = self->progressive_mode;
    if (plan_components(self, plan) < 0 || plan_coefficients(self, plan) < 0 ||
        plan_check_grids(plan) < 0 || plan_quant_tables(self, plan) < 0 ||
        plan_comments(self, plan) < 0)
        return -1;
    return 0;
}

typedef struct {
    const save_plan *plan;
    FILE *outfile;
    struct jpeg_compress_struct cinfo;
    struct jpeg_error_mgr jerr;
    codec_trap trap;
} save_job;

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
            JBLOCKARRAY row = (*cinfo->mem->access_virt_barray)(
                reinterpret_cast<j_common_ptr>(cinfo), handles[ci], by, 1, TRUE);
            JBLOCKROW blocks = row[0];
            const npy_int32 *band = data + static_cast<size_t>(by) * DCTSIZE * cols;
            for (int u = 0; u < DCTSIZE; u++) {
                const npy_int32 *src = band + u * cols;
                for (JDIMENSION bx = 0; bx < comp->width_in_blocks; bx++) {
                    JCOEF *dst = blocks[bx] + u * DCTSIZE;
                    for (int v = 0; v < DCTSIZE; v++)
                        dst[v] = static_cast<JCOEF>(src[v]); /* low 16 bits, not clamped */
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
        if (plan->quant[j] == NULL) {
            cinfo->quant_tbl_ptrs[j] = NULL;
            continue;
        }
        const npy_int32 *q = static_cast<const npy_int32 *>(PyArray_DATA(plan->quant[j]));
        for (int k = 0; k < DCTSIZE2; k++)
            cinfo->quant_tbl_ptrs[j]->quantval[k] = static_cast<UINT16>(q[k]);
    }
}

/* The compression itself: codec calls and plain data only. */
static int compress_plan(void *arg)
{
    save_job *job = static_cast<save_job *>(arg);
    const save_plan *plan = job->plan;
    j_compress_ptr cinfo = &job->cinfo;

    jpeg_CreateCompress(cinfo, JPEG_LIB_VERSION, sizeof(struct jpeg_compress_struct));
    jpeg_stdio_dest(cinfo, job->outfile);
    cinfo->image_width = plan->image_width;
    cinfo->image_height = plan->image_height;
    cinfo->input_components = plan->image_components;
    cinfo->in_color_space = static_cast<J_COLOR_SPACE>(plan->image_color_space);
    jpeg_set_defaults(cinfo);

    cinfo->optimize_coding = plan->optimize_coding;
    cinfo->num_components = plan->jpeg_components;
    cinfo->jpeg_color_space = static_cast<J_COLOR_SPACE>(plan->jpeg_color_space);
    cinfo->progressive_mode = plan->progressive_mode;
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
    /* No Huffman tables: the codec computes optimal ones. */
    for (int i = 0; i < NUM_HUFF_TBLS; i++)
        cinfo->ac_huff_tbl_ptrs[i] = NULL;
    for (int i = 0; i < NUM_HUFF_TBLS; i++)
        cinfo->dc_huff_tbl_ptrs[i] = NULL;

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
    for (Py_ssize_t i = 0; i < plan->ncomments; i++) {
        const save_comment *c = &plan->comments[i];
        print_comment_lines(static_cast<int>(i), c->data);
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
    job->cinfo.err = trap_error_mgr(&job->jerr);
    const int status = trap_run(&job->trap, reinterpret_cast<j_common_ptr>(&job->cinfo),
                                compress_plan, job);
    jpeg_destroy_compress(&job->cinfo);
    trap_print_warning(&job->trap);
    if (status == 0)
        return 0;
    if (job->trap.cause == TRAP_REFUSED) {
        const int ci = job->trap.detail - 1;
        PyErr_Format(PyExc_ValueError,
                     "coef_arrays[%d] is smaller than the block grid of component %d", ci, ci);
    } else {
        print_error_line(job->trap.message);
        PyErr_SetString(PyExc_IOError, MSG_WRITE_ERROR);
    }
    return -1;
}

PyObject *jpegSave(jpegObject *self, PyObject *args, PyObject *kw)
{
    static const char *kwlist[] = {"file", NULL};
    const char *file = NULL;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|s", const_cast<char **>(kwlist), &file))
        return NULL;

    PyObject *path_owner; /* keeps the path's bytes alive through the save */
    if (file != NULL) {
        PyObject *name = PyString_FromString(file);
        if (name == NULL)
            return NULL;
        replace_field(&self->filename, name);
    }
    path_owner = self->filename;
    const char *path = path_owner == NULL ? NULL : PyString_AsString(path_owner);
    if (path == NULL) {
        PyErr_Clear();
        PyErr_SetString(PyExc_IOError, MSG_CANT_OPEN);
        return NULL;
    }
    Py_INCREF(path_owner);

    PyObject *result = NULL;
    output_file out;
    save_plan plan;
    save_job *job = NULL;
    memset(&plan, 0, sizeof plan);
    if (output_open(path, &out) != 0) {
        PyErr_SetString(PyExc_IOError, MSG_CANT_OPEN);
        goto done;
    }
    if (make_plan(self, &plan) < 0) {
        output_discard(&out);
        goto done;
    }
    /* The codec records are large; keep them off the interpreter's stack. */
    job = static_cast<save_job *>(PyMem_Malloc(sizeof(save_job)));
    if (job == NULL) {
        PyErr_NoMemory();
        output_discard(&out);
        goto done;
    }
    memset(job, 0, sizeof *job);
    job->plan = &plan;
    job->outfile = out.stream;
    if (run_compression(job) < 0) {
        output_discard(&out);
        goto done;
    }
    if (output_commit(&out) != 0) {
        PyErr_SetString(PyExc_IOError, MSG_WRITE_ERROR);
        goto done;
    }
    Py_INCREF(Py_None);
    result = Py_None;
done:
    PyMem_Free(job);
    plan_release(&plan);
    Py_DECREF(path_owner);
    return result;
}

