/* load.cpp: loading a JPEG file into the image object (its initialiser).
 *
 * A load decodes the file once, into a new block store: the header first,
 * whose values become the attributes, then the coefficients, which are
 * copied out of the new store into the coefficient arrays.  The object's old
 * store is given up only once the new one has read the file; until then a
 * failure leaves it as it was.
 */
#include "jpegobject.h"

#include <stdlib.h>
#include <string.h>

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

/* The values that the header gives: the eight integers, comp_info, comments
 * and quant_tables.  Only what precedes the first scan is known here: later
 * COM markers and tables are not seen.  0, or -1 with an exception. */
static int take_header_attributes(jpegObject *self, j_decompress_ptr cinfo)
{
    self->image_width = cinfo->image_width;
    self->image_height = cinfo->image_height;
    self->image_color_space = cinfo->out_color_space;
    self->image_components = cinfo->out_color_components;
    self->jpeg_color_space = cinfo->jpeg_color_space;
    self->jpeg_components = cinfo->num_components;
    self->optimize_coding = 1;
    self->progressive_mode = cinfo->progressive_mode;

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
    return 0;
}

/* The coefficient arrays, copied out of the open store.  They replace the
 * old ones only when all are filled; until then the attribute is unset,
 * never a list with unfilled items.  0, or -1 with an exception. */
static int take_coefficients(jpegObject *self, jpeg_stuff *store, codec_trap *trap)
{
    replace_field(&self->coef_arrays, NULL);
    const int count = store->cinfo.num_components;
    PyObject *list = PyList_New(count);
    if (list == NULL)
        return -1;
    for (int n = 0; n < count; n++) {
        const jpeg_component_info *comp = &store->cinfo.comp_info[n];
        PyArrayObject *array = new_int_array(static_cast<npy_intp>(comp->height_in_blocks) * DCTSIZE,
                                             static_cast<npy_intp>(comp->width_in_blocks) * DCTSIZE);
        if (array == NULL) {
            Py_DECREF(list);
            return -1;
        }
        PyList_SET_ITEM(list, n, reinterpret_cast<PyObject *>(array));
        if (store_export_component(store, n, static_cast<int32_t *>(PyArray_DATA(array)), trap) < 0) {
            Py_DECREF(list);
            print_error_line(trap->message);
            PyErr_SetString(PyExc_IOError, MSG_READ_ERROR);
            return -1;
        }
    }
    replace_field(&self->coef_arrays, list);
    return 0;
}

/* A codec failure of the load: its "Error: " line, then the exception. */
static int read_failed(const codec_trap *trap)
{
    if (trap->cause == TRAP_CODEC_ERROR || trap->cause == TRAP_WARNING)
        print_error_line(trap->message);
    PyErr_SetString(PyExc_IOError, MSG_READ_ERROR);
    return -1;
}

/* Decodes the open stream into store and fills the attributes from it.
 * 0 when every attribute is filled; the caller then looks at the warnings.
 * -1 with an exception otherwise. */
static int read_into(jpegObject *self, FILE *infile, jpeg_stuff *store, codec_trap *trap)
{
    if (store_read_header(store, infile, trap) < 0)
        return read_failed(trap);
    j_decompress_ptr cinfo = &store->cinfo;
    const int components = components_of(cinfo->out_color_space);
    if (components == 0) {
        PyErr_SetString(PyExc_IOError, MSG_UNKNOWN_COLOUR_SPACE);
        return -1;
    }
    cinfo->out_color_components = components;
    if (take_header_attributes(self, cinfo) < 0)
        return -1;
    if (store_read_coefficients(store, trap) < 0)
        return read_failed(trap);
    return take_coefficients(self, store, trap);
}

/* Puts store in place of the object's block store, closing the old one. */
static void install_store(jpegObject *self, jpeg_stuff *store)
{
    jpeg_stuff *old = self->stuff;
    self->stuff = store;
    store_destroy(old);
    free(old);
}

int jpegInit(jpegObject *self, PyObject *args, PyObject *kw)
{
    static const char *kwlist[] = {"file", NULL};
    const char *path;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "s", const_cast<char **>(kwlist), &path))
        return -1;

    PyObject *name = PyString_FromString(path);
    if (name == NULL)
        return -1;
    replace_field(&self->filename, name);

    FILE *infile = fopen(path, "rb");
    if (infile == NULL) {
        PyErr_SetString(PyExc_IOError, MSG_CANT_OPEN);
        return -1;
    }
    jpeg_stuff *store = static_cast<jpeg_stuff *>(calloc(1, sizeof(jpeg_stuff)));
    codec_trap *trap = static_cast<codec_trap *>(calloc(1, sizeof(codec_trap)));
    int status = -1;
    if (store == NULL || trap == NULL) {
        PyErr_NoMemory();
    } else {
        status = read_into(self, infile, store, trap);
        trap_print_warning(trap);
    }
    fclose(infile);

    if (status == 0 && trap->warnings > 0) {
        /* Damage that the codec decoded past: the attributes hold what it
         * made of the file, but the block store refuses it. */
        install_store(self, NULL);
        PyErr_SetString(PyExc_IOError, MSG_READ_ERROR_2);
        status = -1;
    } else if (status == 0) {
        install_store(self, store);
        store = NULL;
    }
    store_destroy(store);
    free(store);
    free(trap);
    return status;
}
