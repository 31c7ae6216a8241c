/* jpegobject.cpp: the vantrel module and its image object type Tesslin.
 *
 * Top to bottom: the object record and the error trap, file replacement,
 * loading (the initialiser), saving, the block-access methods over the block
 * store of jpeg.h, the remaining method, destruction, the tables and the type,
 * and module initialisation last.
 *
 * Codec calls that can end in a longjmp run in small plain functions over
 * plain records; the Python-facing routines around them own every reference
 * explicitly and release it on one cleanup path.
 */
#include <Python.h>
#include <structmember.h>

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "jpeg.h"

extern "C" {
#include <jpegint.h> /* jround_up */
}

/* Messages of the load, the save and the block methods. */
static const char MSG_CANT_OPEN[] = "Can't open file";
static const char MSG_CANT_OPEN_2[] = "Can't open file 2";
static const char MSG_READ_ERROR[] = "Error reading file";
static const char MSG_READ_ERROR_2[] = "Error reading file 2";
static const char MSG_UNKNOWN_COLOUR_SPACE[] = "Unknown Colour Space";
static const char MSG_WRITE_ERROR[] = "Error writing file";
static const char MSG_QUANT_RANGE[] = "Quantisation table entries out of range 1..65535";
static const char MSG_COMPONENT_RANGE[] = "Component value out of range";
static const char MSG_BLOCK_RANGE[] = "Coordinates or component out of range";
static const char MSG_BYTEARRAY_SMALL[] = "Byte array too small";
static const char MSG_JWRITE_OPEN[] = "Could not open file for writing";
static const char MSG_JWRITE_ERROR[] = "Could not write jpeg";

static const int BLOCK_BYTES = DCTSIZE2 * sizeof(JCOEF);

typedef struct {
    PyObject_HEAD
    int image_width;
    int image_height;
    int image_components;
    int image_color_space;
    int jpeg_components;
    int jpeg_color_space;
    PyObject *comments;
    PyObject *coef_arrays;
    PyObject *quant_tables;
    int optimize_coding;
    PyObject *comp_info;
    int progressive_mode;
    PyObject *filename;
    jpeg_stuff stuff;
} jpegObject;

/* Stores value (a new reference, or null) in *field and then releases the old
 * value, so the field never names a released object. */
static void replace_field(PyObject **field, PyObject *value)
{
    PyObject *old = *field;
    *field = value;
    Py_XDECREF(old);
}

/* ---------------------------------------------------------------------------
 * The error trap of the load and the save: a fatal codec error prints its
 * message on standard output and jumps back to the recovery point of the call.
 */

typedef struct {
    struct jpeg_error_mgr pub; /* first: the codec's err pointer is ours too */
    jmp_buf setjmp_buffer;
} my_error_mgr;

typedef my_error_mgr *my_error_ptr;

static void my_error_exit(j_common_ptr cinfo)
{
    my_error_ptr err = reinterpret_cast<my_error_ptr>(cinfo->err);
    char buffer[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, buffer);
    printf("Error: %s\n", buffer);
    longjmp(err->setjmp_buffer, 1);
}

/* ---------------------------------------------------------------------------
 * Output files.  A save or Jwrite replaces its target only with a complete
 * file: the JPEG is written into a new file beside the target and renamed
 * over it once the codec has finished and the stream closed cleanly.  A
 * target that exists and is not a regular file (a device, a FIFO) cannot be
 * replaced and is written directly.
 */

typedef struct {
    char *target; /* the path to write, symbolic links resolved */
    char *temp;   /* the new file beside it, or null when writing directly */
    FILE *stream;
} output_file;

static char *copy_string(const char *s, size_t n)
{
    char *copy = static_cast<char *>(PyMem_Malloc(n + 1));
    if (copy != NULL) {
        memcpy(copy, s, n);
        copy[n] = '\0';
    }
    return copy;
}

static size_t directory_length(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash == NULL ? 0 : static_cast<size_t>(slash - path) + 1;
}

/* The file that writing to path would reach: path with its symbolic links
 * followed, also a dangling one.  Null with errno set on failure. */
static char *resolve_links(const char *path)
{
    char *current = copy_string(path, strlen(path));
    for (int hops = 0; current != NULL; hops++) {
        struct stat st;
        if (lstat(current, &st) != 0 || !S_ISLNK(st.st_mode))
            return current;
        if (hops == 40) {
            errno = ELOOP;
            break;
        }
        char link[PATH_MAX];
        ssize_t n = readlink(current, link, sizeof link);
        if (n < 0 || n == static_cast<ssize_t>(sizeof link))
            break;
        /* A relative link is relative to the directory holding it. */
        size_t dir = link[0] == '/' ? 0 : directory_length(current);
        char *next = static_cast<char *>(PyMem_Malloc(dir + n + 1));
        if (next == NULL) {
            errno = ENOMEM;
            break;
        }
        memcpy(next, current, dir);
        memcpy(next + dir, link, n);
        next[dir + n] = '\0';
        PyMem_Free(current);
        current = next;
    }
    PyMem_Free(current);
    return NULL;
}

static mode_t creation_mode(void)
{
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

static void output_close(output_file *out)
{
    if (out->stream != NULL)
        fclose(out->stream);
    out->stream = NULL;
}

static void output_free(output_file *out)
{
    PyMem_Free(out->target);
    PyMem_Free(out->temp);
    out->target = out->temp = NULL;
}

/* Opens the stream that will replace path: 0, or -1 with errno set. */
static int output_open(const char *path, output_file *out)
{
    out->target = out->temp = NULL;
    out->stream = NULL;
    out->target = resolve_links(path);
    if (out->target == NULL)
        return -1;

    struct stat st;
    mode_t mode;
    if (stat(out->target, &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            out->stream = fopen(out->target, "wb");
            if (out->stream == NULL)
                goto fail;
            return 0;
        }
        /* Refuse a target that could not be written in place. */
        int fd = open(out->target, O_WRONLY);
        if (fd < 0)
            goto fail;
        close(fd);
        mode = st.st_mode & 07777;
    } else if (errno == ENOENT) {
        mode = creation_mode();
    } else {
        goto fail;
    }

    {
        /* A short name of its own, so that any name the target may have
         * leaves room for it. */
        static const char name[] = ".vantrel-XXXXXX";
        size_t dir = directory_length(out->target);
        out->temp = static_cast<char *>(PyMem_Malloc(dir + sizeof name));
        if (out->temp == NULL) {
            errno = ENOMEM;
            goto fail;
        }
        memcpy(out->temp, out->target, dir);
        memcpy(out->temp + dir, name, sizeof name);
        int fd = mkstemp(out->temp);
        if (fd < 0)
            goto fail;
        if (fchmod(fd, mode) != 0 || (out->stream = fdopen(fd, "wb")) == NULL) {
            int saved = errno;
            close(fd);
            unlink(out->temp);
            errno = saved;
            goto fail;
        }
    }
    return 0;

fail:
    {
        int saved = errno;
        output_free(out);
        errno = saved;
    }
    return -1;
}

/* Closes the stream and puts the new file in place of the target: 0, or -1
 * with errno set, the target then as it was. */
static int output_commit(output_file *out)
{
    int status = fclose(out->stream);
    out->stream = NULL;
    if (status == 0 && out->temp != NULL)
        status = rename(out->temp, out->target);
    if (status != 0 && out->temp != NULL) {
        int saved = errno;
        unlink(out->temp);
        errno = saved;
    }
    output_free(out);
    return status == 0 ? 0 : -1;
}

/* Gives up the new file, leaving the target as it was. */
static void output_discard(output_file *out)
{
    output_close(out);
    if (out->temp != NULL)
        unlink(out->temp);
    output_free(out);
}

/* ---------------------------------------------------------------------------
 * Loading.  The first pass reads the file into the attributes with a
 * decompressor of its own; the second opens the block store on it.
 */

static int components_of(J_COLOR_SPACE space)
{
    switch (space) {
    case JCS_GRAYSCALE:
        return 1;
    case JCS_RGB:
    case JCS_YCbCr:
        return 3;
    case JCS_CMYK:
    case JCS_YCCK:
        return 4;
    default:
        return 0;
    }
}

/* Inserts key: int(value) into dict; -1 with an exception on failure. */
static int set_int_item(PyObject *dict, const char *key, long value)
{
    PyObject *number = PyInt_FromLong(value);
    if (number == NULL)
        return -1;
    int status = PyDict_SetItemString(dict, key, number);
    Py_DECREF(number);
    return status;
}

static bool in_first_scan(j_decompress_ptr cinfo, const jpeg_component_info *comp)
{
    for (int i = 0; i < cinfo->comps_in_scan; i++)
        if (cinfo->cur_comp_info[i] == comp)
            return true;
    return false;
}

static PyObject *new_comp_info(j_decompress_ptr cinfo)
{
    PyObject *list = PyList_New(cinfo->num_components);
    if (list == NULL)
        return NULL;
    for (int n = 0; n < cinfo->num_components; n++) {
        const jpeg_component_info *c = &cinfo->comp_info[n];
        /* Only the first scan header has given table numbers so far; for a
         * component outside it the codec's fields hold nothing yet, and
         * table 0 is reported. */
        const bool scanned = in_first_scan(cinfo, c);
        PyObject *dict = PyDict_New();
        if (dict == NULL)
            goto fail;
        PyList_SET_ITEM(list, n, dict); /* the list owns it from here */
        if (set_int_item(dict, "component_id", c->component_id) < 0 ||
            set_int_item(dict, "h_samp_factor", c->h_samp_factor) < 0 ||
            set_int_item(dict, "v_samp_factor", c->v_samp_factor) < 0 ||
            set_int_item(dict, "quant_tbl_no", c->quant_tbl_no) < 0 ||
            set_int_item(dict, "ac_tbl_no", scanned ? c->ac_tbl_no : 0) < 0 ||
            set_int_item(dict, "dc_tbl_no", scanned ? c->dc_tbl_no : 0) < 0)
            goto fail;
    }
    return list;
fail:
    Py_DECREF(list);
    return NULL;
}

static PyObject *new_comments(j_decompress_ptr cinfo)
{
    PyObject *list = PyList_New(0);
    if (list == NULL)
        return NULL;
    for (jpeg_saved_marker_ptr m = cinfo->marker_list; m != NULL; m = m->next) {
        if (m->marker != JPEG_COM)
            continue;
        PyObject *text = PyString_FromStringAndSize(reinterpret_cast<const char *>(m->data),
                                                    m->data_length);
        if (text == NULL || PyList_Append(list, text) < 0) {
            Py_XDECREF(text);
            Py_DECREF(list);
            return NULL;
        }
        Py_DECREF(text);
    }
    return list;
}

static PyArrayObject *new_int_array(npy_intp rows, npy_intp cols)
{
    npy_intp dims[2] = {rows, cols};
    return reinterpret_cast<PyArrayObject *>(PyArray_SimpleNew(2, dims, NPY_INT));
}

static PyObject *new_quant_tables(j_decompress_ptr cinfo)
{
    PyObject *list = PyList_New(NUM_QUANT_TBLS);
    if (list == NULL)
        return NULL;
    for (int i = 0; i < NUM_QUANT_TBLS; i++) {
        const JQUANT_TBL *table = cinfo->quant_tbl_ptrs[i];
        if (table == NULL) {
            Py_INCREF(Py_None);
            PyList_SET_ITEM(list, i, Py_None);
            continue;
        }
        PyArrayObject *array = new_int_array(DCTSIZE, DCTSIZE);
        if (array == NULL) {
            Py_DECREF(list);
            return NULL;
        }
        npy_int *values = static_cast<npy_int *>(PyArray_DATA(array));
        for (int k = 0; k < DCTSIZE2; k++)
            values[k] = table->quantval[k];
        PyList_SET_ITEM(list, i, reinterpret_cast<PyObject *>(array));
    }
    return list;
}

/* Writes one block row into its band of 8 array rows: the component's
 * blocks as a row-major mosaic, sign-extended to 32 bits. */
static void copy_block_row(const JBLOCKROW blocks, JDIMENSION wb, npy_int *band)
{
    const size_t row_stride = static_cast<size_t>(wb) * DCTSIZE;
    for (int u = 0; u < DCTSIZE; u++) {
        npy_int *dst = band + u * row_stride;
        for (JDIMENSION bx = 0; bx < wb; bx++) {
            const JCOEF *src = blocks[bx] + u * DCTSIZE;
            for (int v = 0; v < DCTSIZE; v++)
                dst[v] = src[v];
            dst += DCTSIZE;
        }
    }
}

static npy_int *band_of(npy_int *out, const jpeg_component_info *comp, JDIMENSION by)
{
    return out + static_cast<size_t>(by) * DCTSIZE * DCTSIZE * comp->width_in_blocks;
}

/* Copies a component out of the decompressor's own arrays, asking for each
 * block row once, read-only. */
static void copy_blocks_out(j_decompress_ptr cinfo, jvirt_barray_ptr handle,
                            const jpeg_component_info *comp, npy_int *out)
{
    for (JDIMENSION by = 0; by < comp->height_in_blocks; by++) {
        JBLOCKARRAY row = (*cinfo->mem->access_virt_barray)(
            reinterpret_cast<j_common_ptr>(cinfo), handle, by, 1, FALSE);
        copy_block_row(row[0], comp->width_in_blocks, band_of(out, comp, by));
    }
}

/* Copies component n out of an open block store, a block row at a time.
 * -1 if the store refuses a row. */
static int copy_store_blocks(jpeg_stuff *store, int n, npy_int *out)
{
    const jpeg_component_info *comp = &store->cinfo.comp_info[n];
    for (JDIMENSION by = 0; by < comp->height_in_blocks; by++) {
        JBLOCKARRAY row = get_coeff_barray_rows(store, static_cast<int32_t>(by), n, 1);
        if (row == NULL)
            return -1;
        copy_block_row(row[0], comp->width_in_blocks, band_of(out, comp, by));
    }
    return 0;
}

/* The first pass.  Lives in the caller's frame: what changes after the
 * recovery point is set is reached through a pointer to it. */
typedef struct {
    struct jpeg_decompress_struct cinfo;
    my_error_mgr jerr;
    FILE *infile;
    PyObject *pending; /* coefficient list being filled, not yet an attribute */
    jpeg_stuff *store; /* an open store of the same file, or null */
} first_pass;

/* Steps of the first pass between its codec calls.  Returns 0, or -1 with an
 * exception set.  Python objects made here are either attributes already or
 * held in pass->pending, so a jump out of a codec call loses none. */
static int read_attributes(jpegObject *self, first_pass *pass)
{
    j_decompress_ptr cinfo = &pass->cinfo;
    jpeg_CreateDecompress(cinfo, JPEG_LIB_VERSION, sizeof(struct jpeg_decompress_struct));
    jpeg_stdio_src(cinfo, pass->infile);
    jpeg_save_markers(cinfo, JPEG_COM, 0xFFFF);
    jpeg_read_header(cinfo, TRUE);

    const int components = components_of(cinfo->out_color_space);
    if (components == 0) {
        PyErr_SetString(PyExc_IOError, MSG_UNKNOWN_COLOUR_SPACE);
        return -1;
    }
    cinfo->out_color_components = components;

    self->image_width = cinfo->image_width;
    self->image_height = cinfo->image_height;
    self->image_color_space = cinfo->out_color_space;
    self->image_components = cinfo->out_color_components;
    self->jpeg_color_space = cinfo->jpeg_color_space;
    self->jpeg_components = cinfo->num_components;
    self->optimize_coding = 1;
    self->progressive_mode = cinfo->progressive_mode;

    /* Only what precedes the first scan is known here: later COM markers and
     * tables are not seen. */
    PyObject *value = new_comp_info(cinfo);
    if (value == NULL)
        return -1;
    replace_field(&self->comp_info, value);
    if ((value = new_comments(cinfo)) == NULL)
        return -1;
    replace_field(&self->comments, value);
    if ((value = new_quant_tables(cinfo)) == NULL)
        return -1;
    replace_field(&self->quant_tables, value);

    /* With the store open on the file, this pass needs no more than the
     * header: the coefficients come from the store. */
    jvirt_barray_ptr *coeffs = pass->store == NULL ? jpeg_read_coefficients(cinfo) : NULL;

    /* The new arrays replace the old ones only when all are filled; until
     * then the attribute is unset, never a list with unfilled items. */
    replace_field(&self->coef_arrays, NULL);
    pass->pending = PyList_New(cinfo->num_components);
    if (pass->pending == NULL)
        return -1;
    for (int n = 0; n < cinfo->num_components; n++) {
        /* Sized by the decoder whose coefficients fill it. */
        const jpeg_component_info *comp =
            pass->store == NULL ? &cinfo->comp_info[n] : &pass->store->cinfo.comp_info[n];
        PyArrayObject *array = new_int_array(static_cast<npy_intp>(comp->height_in_blocks) * DCTSIZE,
                                             static_cast<npy_intp>(comp->width_in_blocks) * DCTSIZE);
        if (array == NULL)
            return -1;
        PyList_SET_ITEM(pass->pending, n, reinterpret_cast<PyObject *>(array));
        npy_int *out = static_cast<npy_int *>(PyArray_DATA(array));
        if (pass->store == NULL) {
            copy_blocks_out(cinfo, coeffs[n], comp, out);
        } else if (copy_store_blocks(pass->store, n, out) < 0) {
            PyErr_SetString(PyExc_IOError, MSG_READ_ERROR);
            return -1;
        }
    }
    replace_field(&self->coef_arrays, pass->pending);
    pass->pending = NULL;

    /* A pass that read the header only is simply destroyed. */
    if (pass->store == NULL)
        jpeg_finish_decompress(cinfo);
    return 0;
}

/* Runs the first pass under the error trap; always leaves the decompressor
 * destroyed.  0, or -1 with an exception set. */
static int run_first_pass(jpegObject *self, first_pass *pass)
{
    pass->cinfo.err = jpeg_std_error(&pass->jerr.pub);
    pass->jerr.pub.error_exit = my_error_exit;
    if (_setjmp(pass->jerr.setjmp_buffer) != 0) {
        Py_CLEAR(pass->pending);
        jpeg_destroy_decompress(&pass->cinfo);
        PyErr_SetString(PyExc_IOError, MSG_READ_ERROR);
        return -1;
    }
    const int status = read_attributes(self, pass);
    Py_CLEAR(pass->pending);
    jpeg_destroy_decompress(&pass->cinfo);
    return status;
}

/* Loads into an object whose store is closed, decoding the file once: the
 * store reads it, and the attribute pass takes the header from the stream
 * and the coefficients from the store.  A file that the store refuses still
 * fills the attributes through a full pass of their own, whose failure, if
 * any, is the one reported; the store then stays closed.  Closes the
 * stream.  0, or -1 with an exception set. */
static int load_into_new_store(jpegObject *self, first_pass *pass)
{
    const bool opened = readjpeg(pass->infile, &self->stuff) == 0;
    if (!opened)
        jpeg_destroy_decompress(&self->stuff.cinfo);
    rewind(pass->infile);
    pass->store = opened ? &self->stuff : NULL;
    int status = run_first_pass(self, pass);
    fclose(pass->infile);
    if (status == 0 && !opened) {
        PyErr_SetString(PyExc_IOError, MSG_READ_ERROR_2);
        status = -1;
    }
    if (status != 0)
        closejpeg(&self->stuff);
    return status;
}

static int jpegInit(jpegObject *self, PyObject *args, PyObject *kw)
{
    static const char *kwlist[] = {"file", NULL};
    const char *path;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "s", const_cast<char **>(kwlist), &path))
        return -1;

    PyObject *name = PyString_FromString(path);
    if (name == NULL)
        return -1;
    replace_field(&self->filename, name);

    first_pass pass;
    memset(&pass, 0, sizeof pass); /* destroying a decompressor never created is safe */
    pass.infile = fopen(path, "rb");
    if (pass.infile == NULL) {
        PyErr_SetString(PyExc_IOError, MSG_CANT_OPEN);
        return -1;
    }
    if (self->stuff.src_coeffs == NULL)
        return load_into_new_store(self, &pass);

    /* A loaded object keeps its store until the new file has passed: two
     * decoders, the attributes' own and then the new store's. */
    const int status = run_first_pass(self, &pass);
    fclose(pass.infile);
    if (status != 0)
        return -1;

    FILE *infile = fopen(path, "rb");
    if (infile == NULL) {
        PyErr_SetString(PyExc_IOError, MSG_CANT_OPEN_2);
        return -1;
    }
    closejpeg(&self->stuff);
    if (readjpeg(infile, &self->stuff) != 0) {
        jpeg_destroy_decompress(&self->stuff.cinfo);
        fclose(infile);
        PyErr_SetString(PyExc_IOError, MSG_READ_ERROR_2);
        return -1;
    }
    /* The store has read the datastream through its end marker. */
    fclose(infile);
    return 0;
}

/* ---------------------------------------------------------------------------
 * Saving.  Everything is read from the attributes and checked first, into a
 * plain record of owned references and numbers; the compressor then works
 * on that record alone, under the error trap, with no interpreter call.
 */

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
        max_h = MAX(max_h, plan->comps[n].fields[KEY_H_SAMP]);
        max_v = MAX(max_v, plan->comps[n].fields[KEY_V_SAMP]);
    }
    for (int n = 0; n < plan->jpeg_components; n++) {
        const int *f = plan->comps[n].fields;
        const long wb = MAX(1L, blocks_for(plan->image_width, f[KEY_H_SAMP], max_h));
        const long hb = MAX(1L, blocks_for(plan->image_height, f[KEY_V_SAMP], max_v));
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
    my_error_mgr jerr;
    int short_component; /* a coefficient array smaller than its block grid */
} save_job;

/* Copies the plan's coefficients into the codec's arrays, one block row
 * access each, over the compressor's own block counts.  -1 if an array is
 * smaller than its component's block grid. */
static int copy_blocks_in(save_job *job, jvirt_barray_ptr *handles)
{
    j_compress_ptr cinfo = &job->cinfo;
    for (int ci = 0; ci < cinfo->num_components; ci++) {
        const jpeg_component_info *comp = &cinfo->comp_info[ci];
        PyArrayObject *array = job->plan->comps[ci].coefs;
        const npy_intp rows = PyArray_DIM(array, 0), cols = PyArray_DIM(array, 1);
        if (rows < static_cast<npy_intp>(comp->height_in_blocks) * DCTSIZE ||
            cols < static_cast<npy_intp>(comp->width_in_blocks) * DCTSIZE) {
            job->short_component = ci;
            return -1;
        }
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
    return 0;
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
static int compress_plan(save_job *job)
{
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
            static_cast<JDIMENSION>(jround_up(comp->width_in_blocks, comp->h_samp_factor)),
            static_cast<JDIMENSION>(jround_up(comp->height_in_blocks, comp->v_samp_factor)),
            static_cast<JDIMENSION>(comp->v_samp_factor));
    }
    jpeg_write_coefficients(cinfo, handles);

    /* From here the block counts are the codec's own, from the image size. */
    if (copy_blocks_in(job, handles) < 0)
        return -1;
    install_quant_tables(cinfo, plan);
    for (Py_ssize_t i = 0; i < plan->ncomments; i++) {
        const save_comment *c = &plan->comments[i];
        printf("jpegSave() Comment(%i)\n", static_cast<int>(i));
        printf("%s\n", c->data);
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
    job->cinfo.err = jpeg_std_error(&job->jerr.pub);
    job->jerr.pub.error_exit = my_error_exit;
    if (_setjmp(job->jerr.setjmp_buffer) != 0) {
        jpeg_destroy_compress(&job->cinfo);
        PyErr_SetString(PyExc_IOError, MSG_WRITE_ERROR);
        return -1;
    }
    const int status = compress_plan(job);
    jpeg_destroy_compress(&job->cinfo);
    if (status != 0) {
        const int ci = job->short_component;
        PyErr_Format(PyExc_ValueError,
                     "coef_arrays[%d] is smaller than the block grid of component %d", ci, ci);
    }
    return status;
}

static PyObject *jpegSave(jpegObject *self, PyObject *args, PyObject *kw)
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

/* ---------------------------------------------------------------------------
 * Block access: the block store alone, never the attributes.
 */

static int store_components(const jpeg_stuff *stuff)
{
    return stuff->src_coeffs != NULL ? stuff->cinfo.num_components : 0;
}

static PyObject *JpegObject_getCompDim(jpegObject *self, PyObject *args)
{
    int comp;
    if (!PyArg_ParseTuple(args, "i", &comp))
        return NULL;
    if (comp < 0 || comp >= store_components(&self->stuff)) {
        PyErr_SetString(PyExc_ValueError, MSG_COMPONENT_RANGE);
        return NULL;
    }
    const jpeg_component_info *info = &self->stuff.cinfo.comp_info[comp];
    return Py_BuildValue("(ii)", static_cast<int>(info->width_in_blocks),
                         static_cast<int>(info->height_in_blocks));
}

static PyObject *JpegObject_getBlock(jpegObject *self, PyObject *args)
{
    int x, y, comp;
    if (!PyArg_ParseTuple(args, "iii", &x, &y, &comp))
        return NULL;
    JCOEFPTR block = get_coeff_block(&self->stuff, x, y, comp);
    if (block == NULL) {
        PyErr_SetString(PyExc_ValueError, MSG_BLOCK_RANGE);
        return NULL;
    }
    return PyByteArray_FromStringAndSize(reinterpret_cast<const char *>(block), BLOCK_BYTES);
}

static PyObject *JpegObject_setBlock(jpegObject *self, PyObject *args)
{
    int x, y, comp;
    PyObject *data;
    if (!PyArg_ParseTuple(args, "iiiO!", &x, &y, &comp, &PyByteArray_Type, &data))
        return NULL;
    if (PyByteArray_GET_SIZE(data) < BLOCK_BYTES) {
        PyErr_SetString(PyExc_ValueError, MSG_BYTEARRAY_SMALL);
        return NULL;
    }
    JCOEFPTR block = get_coeff_block(&self->stuff, x, y, comp);
    if (block == NULL) {
        PyErr_SetString(PyExc_ValueError, MSG_BLOCK_RANGE);
        return NULL;
    }
    memcpy(block, PyByteArray_AS_STRING(data), BLOCK_BYTES);
    Py_RETURN_NONE;
}

static PyObject *JpegObject_write(jpegObject *self, PyObject *args)
{
    const char *path;
    if (!PyArg_ParseTuple(args, "s", &path))
        return NULL;
    output_file out;
    if (output_open(path, &out) != 0) {
        PyErr_SetString(PyExc_ValueError, MSG_JWRITE_OPEN);
        return NULL;
    }
    if (writejpeg(out.stream, &self->stuff) != 0) {
        output_discard(&out);
        PyErr_SetString(PyExc_IOError, MSG_JWRITE_ERROR);
        return NULL;
    }
    if (output_commit(&out) != 0)
        return PyErr_SetFromErrno(PyExc_IOError);
    Py_RETURN_NONE;
}

/* ---------------------------------------------------------------------------
 * The rest of the object: printColourCodes and destruction.
 */

static PyObject *printColourCodes(jpegObject *, PyObject *, PyObject *)
{
    printf("JCS_GRAYSCALE\t = %i\n", JCS_GRAYSCALE);
    printf("JCS_RGB\t = %i\n", JCS_RGB);
    printf("JCS_YCbCr\t = %i\n", JCS_YCbCr);
    printf("JCS_CMYK\t = %i\n", JCS_CMYK);
    printf("JCS_YCCK\t = %i\n", JCS_YCCK);
    Py_RETURN_NONE;
}

static void jpegDel(jpegObject *self)
{
    /* A store that never opened, or failed to, holds no codec memory. */
    if (self->stuff.src_coeffs != NULL)
        closejpeg(&self->stuff);
    Py_XDECREF(self->comp_info);
    Py_XDECREF(self->quant_tables);
    Py_XDECREF(self->comments);
    Py_XDECREF(self->coef_arrays);
    Py_XDECREF(self->filename);
    Py_TYPE(self)->tp_free(reinterpret_cast<PyObject *>(self));
}

/* ---------------------------------------------------------------------------
 * Tables and the type.
 */

/* Keyword methods reach the interpreter as PyCFunction; the cast goes through
 * the generic function type, which compilers accept without a warning. */
#define KEYWORD_METHOD(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f))

static PyMethodDef jpegObject_methods[] = {
    {"save", KEYWORD_METHOD(jpegSave), METH_VARARGS | METH_KEYWORDS,
     "Save the image back to file. (filename optional)"},
    {"printColourCodes", KEYWORD_METHOD(printColourCodes),
     METH_VARARGS | METH_KEYWORDS, "Print the colour space codes used."},
    {"Jgetcompdim", reinterpret_cast<PyCFunction>(JpegObject_getCompDim), METH_VARARGS,
     "get component dimensions"},
    {"Jgetblock", reinterpret_cast<PyCFunction>(JpegObject_getBlock), METH_VARARGS, "get a block"},
    {"Jsetblock", reinterpret_cast<PyCFunction>(JpegObject_setBlock), METH_VARARGS, "set a block"},
    {"Jwrite", reinterpret_cast<PyCFunction>(JpegObject_write), METH_VARARGS, "write to file"},
    {NULL, NULL, 0, NULL},
};

#define MEMBER(name, kind, doc) \
    {const_cast<char *>(#name), kind, offsetof(jpegObject, name), 0, const_cast<char *>(doc)}

static PyMemberDef jpegObject_members[] = {
    MEMBER(image_width, T_INT, "The width of the image"),
    MEMBER(image_height, T_INT, "The height of the image"),
    MEMBER(image_components, T_INT, "Number of colour components"),
    MEMBER(image_color_space, T_INT, "Color space of the decompressed image"),
    MEMBER(jpeg_components, T_INT, "Number of colour components in the JPEG representation"),
    MEMBER(jpeg_color_space, T_INT, "Color space of the JPEG representation"),
    MEMBER(optimize_coding, T_INT,
           "Flag to say if the Huffmann tables should be optimized on saving. "
           "This should always be 1 (TRUE)."),
    MEMBER(progressive_mode, T_INT, "Flag to say if Progressive mode should be used."),
    MEMBER(comp_info, T_OBJECT, "Component info (List of Dictionaries)."),
    MEMBER(coef_arrays, T_OBJECT, "Coefficient arrays."),
    MEMBER(quant_tables, T_OBJECT, "Quantisation Tables."),
    MEMBER(comments, T_OBJECT, "JPEG Comments (List of Strings)."),
    MEMBER(filename, T_OBJECT, "Filename."),
    {NULL, 0, 0, 0, NULL},
};

#undef MEMBER

static PyTypeObject jpegObjectType = {
    PyVarObject_HEAD_INIT(NULL, 0)
    "vantrel.Tesslin",                        /* tp_name */
    sizeof(jpegObject),                       /* tp_basicsize */
    0,                                        /* tp_itemsize */
    reinterpret_cast<destructor>(jpegDel),    /* tp_dealloc */
    0,                                        /* tp_print */
    0,                                        /* tp_getattr */
    0,                                        /* tp_setattr */
    0,                                        /* tp_compare */
    0,                                        /* tp_repr */
    0,                                        /* tp_as_number */
    0,                                        /* tp_as_sequence */
    0,                                        /* tp_as_mapping */
    0,                                        /* tp_hash */
    0,                                        /* tp_call */
    0,                                        /* tp_str */
    0,                                        /* tp_getattro */
    0,                                        /* tp_setattro */
    0,                                        /* tp_as_buffer */
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, /* tp_flags */
    "JPEG object to load and save JPEG files and give access to the JPEG "
    "representation of images, i.e. to the quantised DCT coefficients and "
    "quantisation tables. It is rather crude most non-essential metadata are "
    "discarded. Huffmann tables are also discarded, and new optimised tables "
    "are always recomputed when the image is saved.", /* tp_doc */
    0,                                        /* tp_traverse */
    0,                                        /* tp_clear */
    0,                                        /* tp_richcompare */
    0,                                        /* tp_weaklistoffset */
    0,                                        /* tp_iter */
    0,                                        /* tp_iternext */
    jpegObject_methods,                       /* tp_methods */
    jpegObject_members,                       /* tp_members */
    0,                                        /* tp_getset */
    0,                                        /* tp_base */
    0,                                        /* tp_dict */
    0,                                        /* tp_descr_get */
    0,                                        /* tp_descr_set */
    0,                                        /* tp_dictoffset */
    reinterpret_cast<initproc>(jpegInit),     /* tp_init */
    0,                                        /* tp_alloc */
    0,                                        /* tp_new */
    0,                                        /* tp_free */
    0,                                        /* tp_is_gc */
    0,                                        /* tp_bases */
    0,                                        /* tp_mro */
    0,                                        /* tp_cache */
    0,                                        /* tp_subclasses */
    0,                                        /* tp_weaklist */
    0,                                        /* tp_del */
    0,                                        /* tp_version_tag */
};

/* ---------------------------------------------------------------------------
 * Module initialisation.
 */

static const char MSG_NUMPY_IMPORT[] = "numpy.core.multiarray failed to import";

PyMODINIT_FUNC initvantrel(void)
{
    /* Where numpy itself cannot be imported, what is printed is the import
     * failure of its array interface, not numpy's own error.  The module is
     * the one whose table numpy's import step reads. */
    PyObject *multiarray = PyImport_ImportModule("numpy.core._multiarray_umath");
    if (multiarray == NULL) {
        PyErr_SetString(PyExc_ImportError, MSG_NUMPY_IMPORT);
        PyErr_Print();
        PyErr_SetString(PyExc_ImportError, MSG_NUMPY_IMPORT);
        return;
    }
    Py_DECREF(multiarray);
    /* On failure numpy's macro prints the cause (version or byte-order
     * mismatch, a missing table), sets the same ImportError and returns. */
    import_array();

    PyObject *module = Py_InitModule3("vantrel", NULL, "JPEG Larkspire");
    if (module == NULL)
        return;
    jpegObjectType.tp_new = PyType_GenericNew;
    if (PyType_Ready(&jpegObjectType) < 0)
        return;
    /* PyModule_AddObject takes this reference; the type lives for good. */
    Py_INCREF(&jpegObjectType);
    PyModule_AddObject(module, "Tesslin", reinterpret_cast<PyObject *>(&jpegObjectType));
}
