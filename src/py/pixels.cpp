/* pixels.cpp: pixels in and out of the image object.
 *
 * to_pixels and Jto_pixels decode what the attributes or the block store
 * hold, through an intermediate JPEG in memory; spatial gives one
 * component's inverse DCT without rounding; the class methods from_pixels
 * and from_coefficients make new objects, by compressing pixels, or by
 * writing arrays, into a JPEG in memory that is then loaded as data.  The
 * codec work is in pixel_codec.cpp.
 */
#include "pixels.h"
#include "copying.h"
#include "load.h"
#include "save.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <jerror.h>

#include "held_memory.h"
#include "load_limits.h"
#include "encoder.h"

#include "../core/pixel_codec.h"

/* The codec's limit on a picture's width and height. */
static const int MAX_DIMENSION = static_cast<int>(JPEG_MAX_DIMENSION);

/* --- options by name ------------------------------------------------------ */

typedef struct {
    const char *name;
    int value;
} named_value;

/* The value of name in table (ending with a null name), or -1 with a
 * ValueError listing the names the argument takes. */
static int value_of(const named_value *table, const char *name, const char *argument)
{
    for (const named_value *e = table; e->name != NULL; e++)
        if (strcmp(e->name, name) == 0)
            return e->value;
    char names[128] = "";
    for (const named_value *e = table; e->name != NULL; e++) {
        strncat(names, e == table ? "'" : ", '", sizeof names - strlen(names) - 1);
        strncat(names, e->name, sizeof names - strlen(names) - 1);
        strncat(names, "'", sizeof names - strlen(names) - 1);
    }
    PyErr_Format(PyExc_ValueError, "%s must be one of %s, not '%.50s'", argument, names, name);
    return -1;
}

static const named_value COLOURS[] = {{"auto", JCS_UNKNOWN}, {"rgb", JCS_RGB},
                                      {"gray", JCS_GRAYSCALE}, {"ycbcr", JCS_YCbCr},
                                      {NULL, 0}};
static const named_value DCT_METHODS[] = {{"islow", JDCT_ISLOW}, {"ifast", JDCT_IFAST},
                                          {"float", JDCT_FLOAT}, {NULL, 0}};
/* Sampling factors of the first component, h * 16 + v. */
static const named_value SUBSAMPLINGS[] = {{"4:4:4", 0x11}, {"4:2:2", 0x21}, {"4:2:0", 0x22},
                                           {"4:4:0", 0x12}, {"4:1:1", 0x41}, {NULL, 0}};

/* A true/false argument: 0 or 1, or -1 with the exception of its truth. */
static int flag_of(PyObject *value, int fallback)
{
    return value == NULL ? fallback : PyObject_IsTrue(value);
}

/* --- decoding --------------------------------------------------------------- */

typedef struct {
    J_COLOR_SPACE colour;
    J_DCT_METHOD dct_method;
    int fancy_upsampling;
    const char *colour_name;
} decode_options;

static int parse_decode_options(PyObject *args, PyObject *kw, decode_options *options)
{
    static const char *kwlist[] = {"colour", "dct_method", "fancy_upsampling", NULL};
    const char *colour = "auto", *dct = "islow";
    PyObject *fancy = NULL;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|ssO", const_cast<char **>(kwlist), &colour, &dct,
                                     &fancy))
        return -1;
    const int space = value_of(COLOURS, colour, "colour");
    const int method = space < 0 ? -1 : value_of(DCT_METHODS, dct, "dct_method");
    const int upsampling = method < 0 ? -1 : flag_of(fancy, 1);
    if (upsampling < 0)
        return -1;
    options->colour = static_cast<J_COLOR_SPACE>(space);
    options->dct_method = static_cast<J_DCT_METHOD>(method);
    options->fancy_upsampling = upsampling;
    options->colour_name = colour;
    return 0;
}

static const char MSG_DECODE_ERROR[] = "Error decoding the image";

/* The exception of a failed decoding step. */
static void decoding_failed(const pixel_decoding *d, const decode_options *options)
{
    if (d->trap.cause == TRAP_REFUSED && d->trap.detail == PIXELS_INTERRUPTED)
        return; /* the signal handler's exception is set */
    if (d->trap.cause == TRAP_CODEC_ERROR && d->jerr.msg_code == JERR_CONVERSION_NOTIMPL) {
        PyErr_Format(PyExc_ValueError, "colour '%s' is not available for jpeg_color_space %d",
                     options->colour_name, static_cast<int>(d->cinfo.jpeg_color_space));
        return;
    }
    compat_raise_io_error(MSG_DECODE_ERROR, NULL, d->trap.message, 0);
}

/* The pixels of size bytes of JPEG at data: (height, width) for one colour
 * component, (height, width, components) else.  Null with an exception. */
static PyObject *decode_memory(const unsigned char *data, size_t size,
                               const decode_options *options)
{
    pixel_decoding *d = static_cast<pixel_decoding *>(calloc(1, sizeof(pixel_decoding)));
    if (d == NULL)
        return PyErr_NoMemory();
    d->colour = options->colour;
    d->dct_method = options->dct_method;
    d->fancy_upsampling = options->fancy_upsampling;
    /* The call's first step, the stream's coding, began the pause between
     * looks at the signals; the decoding goes on with it rather than
     * beginning another, so that a handler stops the call as soon. */
    if (VANTREL_PY3)
        d->interrupted = compat_interrupted;
    int status;
    BEGIN_WITHOUT_INTERPRETER
    status = decoding_start(d, data, size);
    END_WITHOUT_INTERPRETER
    PyArrayObject *pixels = NULL;
    if (status == 0) {
        const int channels = d->cinfo.out_color_components;
        npy_intp dims[3] = {static_cast<npy_intp>(d->cinfo.output_height),
                            static_cast<npy_intp>(d->cinfo.output_width), channels};
        pixels = reinterpret_cast<PyArrayObject *>(
            PyArray_SimpleNew(channels == 1 ? 2 : 3, dims, NPY_UINT8));
    }
    if (pixels != NULL) {
        uint8_t *out = static_cast<uint8_t *>(PyArray_DATA(pixels));
        BEGIN_WITHOUT_INTERPRETER
        status = decoding_finish(d, out);
        END_WITHOUT_INTERPRETER
        if (status != 0) {
            Py_DECREF(pixels);
            pixels = NULL;
        }
    }
    if (status != 0)
        decoding_failed(d, options);
    BEGIN_WITHOUT_INTERPRETER
    decoding_destroy(d);
    END_WITHOUT_INTERPRETER
    free(d);
    return reinterpret_cast<PyObject *>(pixels);
}

/* An empty memory output with room for the usual intermediate stream of a
 * picture, about a byte a pixel (within 64 KB to 64 MB), so that it seldom grows: 0, or -1 with
 * MemoryError. */
static int reserve_stream(memory_output *stream, int width, int height)
{
    memset(stream, 0, sizeof *stream);
    const size_t pixels = width > 0 && height > 0 ? static_cast<size_t>(width) * height : 0;
    const size_t least = 1 << 16, most = 1 << 26;
    if (byte_buffer_reserve(&stream->bytes, pixels < least ? least : pixels > most ? most : pixels) == 0)
        return 0;
    PyErr_NoMemory();
    return -1;
}

/* --- decoding the coefficients directly ------------------------------------- */

/* The default options, which the direct decoder gives as the codec does.
 * Its equality with the codec is proven against the x86-64 and aarch64
 * builds, whose vector code treats out-of-range values as the plain code
 * does within the decoder's limits; another architecture's vector code may
 * saturate its own way there, so elsewhere the codec decodes. */
static bool direct_options(const decode_options *options)
{
#if defined(__x86_64__) || defined(_M_X64) || defined(__aarch64__) || defined(_M_ARM64)
    return options->dct_method == JDCT_ISLOW && options->fancy_upsampling;
#else
    (void)options;
    return false;
#endif
}

/* Runs a started decoder into out, with the interpreter lock released: a
 * DIRECT_ status, or DIRECT_CODEC_FAILED with trap's message. */
typedef int (*decoder_runner)(coefficient_decoder *d, void *arg, codec_trap *trap, uint8_t *out);
enum { DIRECT_CODEC_FAILED = -4 };

/* The pixels of layout, which run decodes: the array, or null with an
 * exception, or null without one when the codec must decode instead
 * (*declined set). */
static PyObject *direct_pixels(const picture_layout *layout, decoder_runner run, void *arg,
                               int *declined)
{
    *declined = 0;
    coefficient_decoder *d = static_cast<coefficient_decoder *>(calloc(1, sizeof *d));
    codec_trap *trap = static_cast<codec_trap *>(calloc(1, sizeof *trap));
    int status = DIRECT_NO_MEMORY;
    if (d != NULL && trap != NULL)
        status = coefficient_decoder_start(d, layout);
    PyArrayObject *pixels = NULL;
    if (status == DIRECT_DONE) {
        const int channels = d->out_components;
        npy_intp dims[3] = {layout->height, layout->width, channels};
        pixels = reinterpret_cast<PyArrayObject *>(
            PyArray_SimpleNew(channels == 1 ? 2 : 3, dims, NPY_UINT8));
        if (pixels == NULL)
            status = DIRECT_NO_MEMORY;
    }
    if (pixels != NULL) {
        uint8_t *out = static_cast<uint8_t *>(PyArray_DATA(pixels));
        if (VANTREL_PY3)
            compat_pause_signal_checks();
        BEGIN_WITHOUT_INTERPRETER
        status = run(d, arg, trap, out);
        END_WITHOUT_INTERPRETER
        if (status != DIRECT_DONE)
            Py_CLEAR(pixels);
    }
    if (status == DIRECT_DECLINED)
        *declined = 1;
    else if (status == DIRECT_NO_MEMORY && !PyErr_Occurred())
        PyErr_NoMemory();
    else if (status == DIRECT_CODEC_FAILED)
        compat_raise_io_error(MSG_DECODE_ERROR, NULL, trap->message, 0);
    /* DIRECT_INTERRUPTED: the signal handler's exception is set */
    if (d != NULL)
        coefficient_decoder_release(d);
    free(d);
    free(trap);
    return reinterpret_cast<PyObject *>(pixels);
}

typedef struct {
    PyObject *pixels; /* the result, or null */
} attribute_decoding;

static int run_on_mosaics(coefficient_decoder *d, void *arg, codec_trap *trap, uint8_t *out)
{
    (void)trap;
    return coefficient_decoder_run_mosaics(d, static_cast<const coefficient_mosaic *>(arg),
                                           VANTREL_PY3 ? compat_interrupted : NULL, out);
}

/* With the attributes held and checked (object_decoding_picture). */
static int decode_attributes(const picture_layout *layout, const coefficient_mosaic *mosaics,
                             void *arg)
{
    attribute_decoding *job = static_cast<attribute_decoding *>(arg);
    int declined;
    job->pixels = direct_pixels(layout, run_on_mosaics, const_cast<coefficient_mosaic *>(mosaics),
                                &declined);
    return job->pixels != NULL ? 0 : declined ? 1 : -1;
}

/* The block store's picture, from its decompressor: 0, or 1 when the
 * stream to decode would not carry it as it stands (a component's table
 * replaced after its scans). */
static int store_picture(const jpeg_stuff *store, J_COLOR_SPACE out_space, picture_layout *layout)
{
    const struct jpeg_decompress_struct *cinfo = &store->cinfo;
    memset(layout, 0, sizeof *layout);
    layout->width = static_cast<int>(cinfo->image_width);
    layout->height = static_cast<int>(cinfo->image_height);
    layout->components = cinfo->num_components;
    layout->jpeg_space = cinfo->jpeg_color_space;
    layout->out_space = out_space;
    if (cinfo->num_components < 1 || cinfo->num_components > MAX_COMPONENTS)
        return 1;
    for (int c = 0; c < cinfo->num_components; c++) {
        const jpeg_component_info *comp = &cinfo->comp_info[c];
        const JQUANT_TBL *table = comp->quant_tbl_no >= 0 && comp->quant_tbl_no < NUM_QUANT_TBLS
                                      ? cinfo->quant_tbl_ptrs[comp->quant_tbl_no]
                                      : NULL;
        if (table == NULL ||
            (comp->quant_table != NULL &&
             memcmp(comp->quant_table->quantval, table->quantval, sizeof table->quantval) != 0))
            return 1;
        layout->comp[c].h_samp = comp->h_samp_factor;
        layout->comp[c].v_samp = comp->v_samp_factor;
        memcpy(layout->comp[c].quant, table->quantval, sizeof layout->comp[c].quant);
    }
    return 0;
}

typedef struct {
    coefficient_decoder *d;
    jpeg_stuff *store;
    uint8_t *out;
} store_filling;

/* Block row by of component c as the codec's memory manager hands it out:
 * it is decoded before the next access. */
static int store_row(void *arg, int c, size_t by, block_row *row)
{
    store_filling *job = static_cast<store_filling *>(arg);
    if (VANTREL_PY3 && compat_interrupted(NULL))
        return -1;
    j_common_ptr cinfo = reinterpret_cast<j_common_ptr>(&job->store->cinfo);
    JBLOCKARRAY rows = (*cinfo->mem->access_virt_barray)(cinfo, job->store->src_coeffs[c],
                                                         static_cast<JDIMENSION>(by), 1, FALSE);
    row->first = rows[0][0];
    row->block_step = DCTSIZE2;
    row->line_step = DCTSIZE;
    row->element_bits = 16;
    return 0;
}

/* Under the store's trap. */
static int decode_store_rows(void *arg)
{
    store_filling *job = static_cast<store_filling *>(arg);
    return coefficient_decoder_run(job->d, store_row, job, job->out);
}

static int run_on_store(coefficient_decoder *d, void *arg, codec_trap *trap, uint8_t *out)
{
    store_filling job = {d, static_cast<jpeg_stuff *>(arg), out};
    memset(trap, 0, sizeof *trap);
    j_common_ptr cinfo = reinterpret_cast<j_common_ptr>(&job.store->cinfo);
    if (trap_run(trap, cinfo, decode_store_rows, &job) == 0)
        return DIRECT_DONE;
    return trap->cause == TRAP_REFUSED ? trap->detail : DIRECT_CODEC_FAILED;
}

static PyObject *attributes_to_pixels(jpegObject *self, const decode_options *options)
{
    if (direct_options(options)) {
        attribute_decoding job = {NULL};
        const int status = object_decoding_picture(self, options->colour, decode_attributes, &job);
        if (status <= 0)
            return job.pixels;
    }
    memory_output stream;
    if (reserve_stream(&stream, self->image_width, self->image_height) < 0)
        return NULL;
    PyObject *pixels = NULL;
    if (object_decoding_stream(self, &stream) == 0)
        pixels = decode_memory(stream.bytes.data, stream.bytes.size, options);
    memory_output_free(&stream);
    return pixels;
}

static const char MSG_STORE_CLOSED[] = "the block store is not open";

static PyObject *store_to_pixels(jpegObject *self, const decode_options *options)
{
    jpeg_stuff *store = self->stuff;
    if (store == NULL || store->src_coeffs == NULL) {
        PyErr_SetString(PyExc_ValueError, MSG_STORE_CLOSED);
        return NULL;
    }
    picture_layout layout;
    if (direct_options(options) && store_picture(store, options->colour, &layout) == 0) {
        int declined;
        PyObject *pixels = direct_pixels(&layout, run_on_store, store, &declined);
        if (!declined)
            return pixels;
    }
    memory_output stream;
    if (reserve_stream(&stream, static_cast<int>(store->cinfo.image_width),
                       static_cast<int>(store->cinfo.image_height)) < 0)
        return NULL;
    compression *c = compression_new();
    if (c == NULL) {
        memory_output_free(&stream);
        PyErr_NoMemory();
        return NULL;
    }
    c->store = store;
    c->how = CODE_DECODABLE;
    c->memory = &stream;
    c->interrupted = VANTREL_PY3 ? compat_interrupted : NULL;
    const int status = encode_run(c, NULL);
    const codec_trap *trap = &c->trap;
    PyObject *pixels = NULL;
    if (status == 0)
        pixels = decode_memory(stream.bytes.data, stream.bytes.size, options);
    else if (trap->cause == TRAP_REFUSED && trap->detail == COMPRESS_UNDECODABLE)
        PyErr_Format(PyExc_ValueError,
                     "the block store holds a coefficient that cannot be decoded: DC "
                     "coefficients must be within -%d..%d, the others within -32767..32767",
                     DECODABLE_DC_LIMIT, DECODABLE_DC_LIMIT);
    else if (!(trap->cause == TRAP_REFUSED && trap->detail == COMPRESS_INTERRUPTED))
        compat_raise_io_error(MSG_DECODE_ERROR, NULL, trap->message, 0);
    /* else the signal handler's exception is set */
    free(c);
    memory_output_free(&stream);
    return pixels;
}

PyObject *jpegObject_to_pixels(jpegObject *self, PyObject *args, PyObject *kw)
{
    decode_options options;
    if (parse_decode_options(args, kw, &options) < 0 || object_enter(self) < 0)
        return NULL;
    PyObject *pixels = attributes_to_pixels(self, &options);
    object_leave(self);
    return pixels;
}

PyObject *jpegObject_Jto_pixels(jpegObject *self, PyObject *args, PyObject *kw)
{
    decode_options options;
    if (parse_decode_options(args, kw, &options) < 0 || object_enter(self) < 0)
        return NULL;
    PyObject *pixels = store_to_pixels(self, &options);
    object_leave(self);
    return pixels;
}

/* --- the spatial domain -------------------------------------------------- */

/* An integer from comp_info[component][key]: 0, or -1 with an exception. */
static int component_number(PyObject *comp_info, Py_ssize_t component, const char *key, long *out)
{
    PyObject *dict = comp_info == NULL || !PySequence_Check(comp_info)
                         ? NULL
                         : PySequence_GetItem(comp_info, component);
    /* A sequence's own exception is the caller's, but for an index beyond it. */
    if (dict == NULL && PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_IndexError))
        return -1;
    PyObject *value = dict == NULL || !PyDict_Check(dict) ? NULL : PyDict_GetItemString(dict, key);
    Py_XINCREF(value);
    Py_XDECREF(dict);
    if (value == NULL) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "comp_info[%zd] has no integer '%s'", component, key);
        return -1;
    }
    *out = PyLong_AsLong(value);
    Py_DECREF(value);
    return *out == -1 && PyErr_Occurred() ? -1 : 0;
}

/* The 64 steps of quant_tables[slot], natural order: 0, or -1 with an
 * exception. */
static int quant_steps(PyObject *quant_tables, long slot, double *steps)
{
    PyObject *item = quant_tables == NULL || !PySequence_Check(quant_tables) || slot < 0
                         ? NULL
                         : PySequence_GetItem(quant_tables, slot);
    /* A sequence's own exception is the caller's, but for an index beyond it. */
    if (item == NULL && PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_IndexError))
        return -1;
    if (item == NULL || item == Py_None) {
        PyErr_Clear();
        Py_XDECREF(item);
        PyErr_Format(PyExc_ValueError, "quant_tables[%ld] is not a table", slot);
        return -1;
    }
    PyArrayObject *table = reinterpret_cast<PyArrayObject *>(
        PyArray_FROMANY(item, NPY_FLOAT64, 1, 2, NPY_ARRAY_CARRAY | NPY_ARRAY_ENSURECOPY));
    Py_DECREF(item);
    if (table == NULL)
        return -1;
    int status = 0;
    if (PyArray_SIZE(table) != DCTSIZE2) {
        PyErr_Format(PyExc_ValueError, "quant_tables[%ld] must hold 64 values (8x8 or 64)", slot);
        status = -1;
    } else {
        memcpy(steps, PyArray_DATA(table), DCTSIZE2 * sizeof(double));
    }
    Py_DECREF(table);
    return status;
}

/* The coefficients of a component as the C routine reads them, held for
 * the call: an int32 array's own memory, or a float64 copy of any other
 * integer array.  0, or -1 with an exception. */
typedef struct {
    held_array held;
    int whole; /* the values are int32 */
} coefficient_source;

static int take_spatial_coefficients(PyObject *value, Py_ssize_t component, coefficient_source *source)
{
    if (!PyArray_Check(value) || !PyArray_ISINTEGER(reinterpret_cast<PyArrayObject *>(value))) {
        PyErr_Format(PyExc_TypeError, "coef_arrays[%zd] must be a numpy integer array", component);
        return -1;
    }
    PyArrayObject *array = reinterpret_cast<PyArrayObject *>(value);
    if (PyArray_NDIM(array) != 2 || PyArray_DIM(array, 0) % DCTSIZE != 0 ||
        PyArray_DIM(array, 1) % DCTSIZE != 0) {
        PyErr_Format(PyExc_ValueError,
                     "coef_arrays[%zd] must be two-dimensional, of whole 8x8 blocks", component);
        return -1;
    }
    source->whole = PyArray_EquivTypenums(PyArray_TYPE(array), NPY_INT32);
    return hold_array(array, source->whole ? NPY_INT32 : NPY_FLOAT64, &source->held);
}

static PyObject *spatial_of(PyObject *coef_arrays, PyObject *comp_info, PyObject *quant_tables,
                            Py_ssize_t component)
{
    if (coef_arrays == NULL || !PySequence_Check(coef_arrays)) {
        PyErr_SetString(PyExc_TypeError, "coef_arrays must be a list of arrays");
        return NULL;
    }
    const Py_ssize_t count = PySequence_Size(coef_arrays);
    if (count < 0)
        return NULL; /* the sequence's own __len__ raised */
    if (component < 0 || component >= count) {
        PyErr_Format(PyExc_IndexError, "component %zd is out of range 0..%zd", component,
                     count - 1);
        return NULL;
    }
    long slot;
    double steps[DCTSIZE2];
    if (component_number(comp_info, component, "quant_tbl_no", &slot) < 0 ||
        quant_steps(quant_tables, slot, steps) < 0)
        return NULL;
    PyObject *item = PySequence_GetItem(coef_arrays, component);
    if (item == NULL)
        return NULL;
    coefficient_source source;
    memset(&source, 0, sizeof source);
    const int status = take_spatial_coefficients(item, component, &source);
    Py_DECREF(item);
    PyArrayObject *out = status < 0 ? NULL : reinterpret_cast<PyArrayObject *>(
        PyArray_SimpleNew(2, PyArray_DIMS(source.held.array), NPY_FLOAT64));
    if (out != NULL) {
        const size_t rows = static_cast<size_t>(PyArray_DIM(out, 0));
        const size_t cols = static_cast<size_t>(PyArray_DIM(out, 1));
        double *values = static_cast<double *>(PyArray_DATA(out));
        const void *data = PyArray_DATA(source.held.array);
        const int whole = source.whole;
        BEGIN_WITHOUT_INTERPRETER
        if (whole)
            spatial_blocks(static_cast<const int32_t *>(data), rows, cols, steps, values);
        else
            spatial_blocks_of_doubles(static_cast<const double *>(data), rows, cols, steps, values);
        END_WITHOUT_INTERPRETER
    }
    release_held_array(&source.held);
    return reinterpret_cast<PyObject *>(out);
}

PyObject *jpegObject_spatial(jpegObject *self, PyObject *args, PyObject *kw)
{
    static const char *kwlist[] = {"component", NULL};
    Py_ssize_t component;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "n", const_cast<char **>(kwlist), &component))
        return NULL;
    /* The attribute values are held: reading them can run Python code. */
    PyObject *coef_arrays = self->coef_arrays, *comp_info = self->comp_info,
             *quant_tables = self->quant_tables;
    Py_XINCREF(coef_arrays);
    Py_XINCREF(comp_info);
    Py_XINCREF(quant_tables);
    PyObject *result = spatial_of(coef_arrays, comp_info, quant_tables, component);
    Py_XDECREF(coef_arrays);
    Py_XDECREF(comp_info);
    Py_XDECREF(quant_tables);
    return result;
}

/* --- new objects ------------------------------------------------------------ */

/* A new object of type, loaded from jpeg (bytes) as Tesslin(data=jpeg, ...)
 * loads it, with max_pixels passed on when given. */
static PyObject *object_from_bytes(PyObject *type, PyObject *jpeg, PyObject *max_pixels,
                                   const char *purpose)
{
    PyTypeObject *tp = reinterpret_cast<PyTypeObject *>(type);
    PyObject *empty = PyTuple_New(0);
    PyObject *kw = empty == NULL ? NULL : Py_BuildValue("{s:O}", "data", jpeg);
    if (kw != NULL && max_pixels != NULL && PyDict_SetItemString(kw, "max_pixels", max_pixels) < 0)
        Py_CLEAR(kw);
    PyObject *object =
        kw == NULL ? NULL : reinterpret_cast<PyObject *>(new_unused_object(tp, purpose, NULL));
    if (object != NULL && jpegInit(reinterpret_cast<jpegObject *>(object), empty, kw) < 0)
        Py_CLEAR(object);
    Py_XDECREF(kw);
    Py_XDECREF(empty);
    return object;
}

/* The pixels argument: a uint8 array, held for the call in C order while
 * the codec reads it.  0, or -1 with an exception. */
typedef struct {
    PyObject *array; /* owned: the argument as an array */
    held_array held;
    int width, height, components;
} pixel_source;

static int take_pixels(PyObject *value, pixel_source *source)
{
    PyArrayObject *array = reinterpret_cast<PyArrayObject *>(PyArray_FromAny(value, NULL, 0, 0, 0, NULL));
    if (array == NULL)
        return -1;
    source->array = reinterpret_cast<PyObject *>(array);
    if (PyArray_TYPE(array) != NPY_UINT8) {
        PyErr_Format(PyExc_TypeError, "pixels must be a uint8 array, not %.50s",
                     PyArray_DESCR(array)->typeobj->tp_name);
        return -1;
    }
    const int nd = PyArray_NDIM(array);
    if (nd != 2 && !(nd == 3 && PyArray_DIM(array, 2) == 3)) {
        PyErr_SetString(PyExc_ValueError,
                        "pixels must have the shape (height, width) or (height, width, 3)");
        return -1;
    }
    const npy_intp height = PyArray_DIM(array, 0), width = PyArray_DIM(array, 1);
    if (height < 1 || width < 1 || height > MAX_DIMENSION || width > MAX_DIMENSION) {
        PyErr_Format(PyExc_ValueError, "pixels must be 1 to %d pixels high and wide, not %zd x %zd",
                     MAX_DIMENSION, static_cast<Py_ssize_t>(height),
                     static_cast<Py_ssize_t>(width));
        return -1;
    }
    source->height = static_cast<int>(height);
    source->width = static_cast<int>(width);
    source->components = nd == 2 ? 1 : 3;
    return hold_array(array, NPY_UINT8, &source->held);
}

static void release_pixels(pixel_source *source)
{
    release_held_array(&source->held);
    Py_XDECREF(source->array);
}

/* The explicit quantisation tables: a list of one table per slot used (one
 * for grey, one or two for colour), each 64 integers 1..32767 in natural
 * order, 8x8 or flat.  0, or -1 with an exception. */
static int take_quant_tables(PyObject *value, int components, pixel_compression *p)
{
    const Py_ssize_t most = components == 1 ? 1 : 2;
    const Py_ssize_t count = PySequence_Check(value) ? PySequence_Size(value) : -1;
    if (count < 0 && PyErr_Occurred())
        return -1; /* the sequence's own __len__ raised */
    if (count < 1 || count > most) {
        PyErr_Format(PyExc_ValueError, "quant_tables must be a list of 1 to %zd tables", most);
        return -1;
    }
    for (Py_ssize_t j = 0; j < count; j++) {
        PyObject *item = PySequence_GetItem(value, j);
        if (item == NULL)
            return -1;
        PyArrayObject *table = PyArray_Check(item) ? reinterpret_cast<PyArrayObject *>(item) : NULL;
        if (table == NULL || !PyArray_ISINTEGER(table)) {
            PyErr_Format(PyExc_TypeError, "quant_tables[%zd] must be a numpy integer array", j);
            Py_DECREF(item);
            return -1;
        }
        PyArrayObject *wide = PyArray_SIZE(table) != DCTSIZE2 ? NULL :
            reinterpret_cast<PyArrayObject *>(PyArray_FromArray(
                table, PyArray_DescrFromType(NPY_INT64), NPY_ARRAY_CARRAY | NPY_ARRAY_FORCECAST));
        Py_DECREF(item);
        if (wide == NULL) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError, "quant_tables[%zd] must hold 64 values (8x8 or 64)", j);
            return -1;
        }
        const npy_int64 *q = static_cast<const npy_int64 *>(PyArray_DATA(wide));
        int status = 0;
        for (int k = 0; k < DCTSIZE2; k++) {
            if (q[k] < 1 || q[k] > 32767)
                status = -1;
            p->tables[j][k] = static_cast<unsigned int>(q[k]);
        }
        Py_DECREF(wide);
        if (status < 0) {
            PyErr_Format(PyExc_ValueError, "quant_tables[%zd] must hold values 1 to 32767", j);
            return -1;
        }
    }
    p->table_count = static_cast<int>(count);
    return 0;
}

/* An integer argument within low..high: 0, or -1 with ValueError naming it. */
static int int_within(int value, int low, int high, const char *name)
{
    if (value >= low && value <= high)
        return 0;
    PyErr_Format(PyExc_ValueError, "%s must be %d to %d, not %d", name, low, high, value);
    return -1;
}


/* The limit of max_pixels as the load takes it (None: no limit; not
 * given: the load's default): 0 when the picture is within it, or -1 with
 * the load's exception. */
static int check_max_pixels(PyObject *max_pixels, const pixel_source *source)
{
    store_reading reading;
    store_reading_init(&reading);
    const int status = take_limits(max_pixels, NULL, NULL, &reading);
    store_reading_release(&reading);
    if (status < 0)
        return -1;
    if (reading.max_pixels == 0 ||
        static_cast<unsigned long long>(source->width) * source->height <= reading.max_pixels)
        return 0;
    compat_raise_io_error(MSG_OVER_PIXELS, NULL, NULL, 0);
    return -1;
}

/* The pixels compressed into memory; the JPEG as bytes, or null with an
 * exception. */
static PyObject *compressed(pixel_compression *p)
{
    memory_output out;
    memset(&out, 0, sizeof out);
    compression *c = compression_new();
    if (c == NULL) {
        PyErr_NoMemory();
        return NULL;
    }
    c->pixels = p;
    c->memory = &out;
    c->interrupted = VANTREL_PY3 ? compat_interrupted : NULL;
    const int status = encode_run(c, NULL);
    PyObject *jpeg = NULL;
    if (status == 0)
        jpeg = PyBytes_FromStringAndSize(reinterpret_cast<const char *>(out.bytes.data),
                                         static_cast<Py_ssize_t>(out.bytes.size));
    else if (!(c->trap.cause == TRAP_REFUSED && c->trap.detail == COMPRESS_INTERRUPTED))
        compat_raise_io_error(MSG_WRITE_ERROR, NULL, c->trap.message, 0);
    free(c);
    memory_output_free(&out);
    return jpeg;
}

PyObject *jpegObject_from_pixels(PyObject *type, PyObject *args, PyObject *kw)
{
    static const char *kwlist[] = {"pixels", "quality", "quant_tables", "subsampling", "dct_method",
                                   "optimize", "progressive", "smoothing", "force_baseline",
                                   "max_pixels", NULL};
    PyObject *value, *tables = Py_None, *optimize = NULL, *progressive = NULL, *baseline = NULL;
    PyObject *max_pixels = NULL;
    const char *subsampling = "4:2:0", *dct = "islow";
    pixel_compression p;
    memset(&p, 0, sizeof p);
    p.quality = 75;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|iOssOOiOO", const_cast<char **>(kwlist), &value,
                                     &p.quality, &tables, &subsampling, &dct, &optimize,
                                     &progressive, &p.smoothing, &baseline, &max_pixels))
        return NULL;
    const int sampling = value_of(SUBSAMPLINGS, subsampling, "subsampling");
    const int method = sampling < 0 ? -1 : value_of(DCT_METHODS, dct, "dct_method");
    if (method < 0 || int_within(p.quality, 1, 100, "quality") < 0 ||
        int_within(p.smoothing, 0, 100, "smoothing") < 0 ||
        (p.optimize = flag_of(optimize, 1)) < 0 || (p.progressive = flag_of(progressive, 0)) < 0 ||
        (p.force_baseline = flag_of(baseline, 0)) < 0)
        return NULL;
    p.h_samp = sampling >> 4;
    p.v_samp = sampling & 0xF;
    p.dct_method = static_cast<J_DCT_METHOD>(method);
    pixel_source source;
    memset(&source, 0, sizeof source);
    PyObject *result = NULL;
    if (take_pixels(value, &source) == 0 && check_max_pixels(max_pixels, &source) == 0 &&
        (tables == Py_None || take_quant_tables(tables, source.components, &p) == 0)) {
        p.pixels = static_cast<const uint8_t *>(PyArray_DATA(source.held.array));
        p.width = source.width;
        p.height = source.height;
        p.components = source.components;
        PyObject *jpeg = compressed(&p);
        if (jpeg != NULL)
            result = object_from_bytes(type, jpeg, max_pixels, "from_pixels");
        /* Without optimisation the file's tables are the standard ones, and
         * the object's saves keep them, as the compressor wrote them. */
        if (result != NULL)
            reinterpret_cast<jpegObject *>(result)->optimize_coding = p.optimize;
        Py_XDECREF(jpeg);
    }
    release_pixels(&source);
    return result;
}

/* The colour space of the pixels of a JPEG colour space, as a load gives
 * it (image_color_space); 0 when there is none. */
static int pixel_space_of(int jpeg_space)
{
    switch (jpeg_space) {
    case JCS_GRAYSCALE: return JCS_GRAYSCALE;
    case JCS_RGB:
    case JCS_YCbCr: return JCS_RGB;
    case JCS_CMYK:
    case JCS_YCCK: return JCS_CMYK;
    default: return 0;
    }
}

/* The blocks of coef_arrays[n] along an axis (0 rows, 1 columns), or 0
 * when it is not a two-dimensional array (refused later). */
static npy_intp array_blocks(PyObject *coef_arrays, Py_ssize_t n, int axis)
{
    PyObject *item = PyList_GET_ITEM(coef_arrays, n);
    if (!PyArray_Check(item) || PyArray_NDIM(reinterpret_cast<PyArrayObject *>(item)) != 2)
        return 0;
    return PyArray_DIM(reinterpret_cast<PyArrayObject *>(item), axis) / DCTSIZE;
}

/* The first component's sampling factor along an axis, from its blocks and
 * the second's: 2 where it has twice as many (one fewer when the picture
 * ends within a block of the second), else 1. */
static int first_factor(npy_intp first, npy_intp second)
{
    return second > 0 && first != second && (first == 2 * second || first == 2 * second - 1) ? 2
                                                                                           : 1;
}

/* comp_info's defaults: ids 1..n; the first component sampled as its
 * array's shape says against the second's, the others 1x1; tables 0 for
 * the first component and 1 (or 0 when slot 1 holds no table) for the
 * others. */
static PyObject *default_comp_info(PyObject *coef_arrays, int second_slot)
{
    const Py_ssize_t count = PyList_GET_SIZE(coef_arrays);
    const int h0 = count < 2 ? 1 : first_factor(array_blocks(coef_arrays, 0, 1),
                                                array_blocks(coef_arrays, 1, 1));
    const int v0 = count < 2 ? 1 : first_factor(array_blocks(coef_arrays, 0, 0),
                                                array_blocks(coef_arrays, 1, 0));
    PyObject *list = PyList_New(count);
    for (Py_ssize_t n = 0; list != NULL && n < count; n++) {
        const int slot = n == 0 ? 0 : second_slot;
        PyObject *dict = Py_BuildValue("{s:n,s:i,s:i,s:i,s:i,s:i}", "component_id", n + 1,
                                       "h_samp_factor", n == 0 ? h0 : 1, "v_samp_factor",
                                       n == 0 ? v0 : 1, "quant_tbl_no", slot, "ac_tbl_no", slot,
                                       "dc_tbl_no", slot);
        if (dict == NULL)
            Py_CLEAR(list);
        else
            PyList_SET_ITEM(list, n, dict);
    }
    return list;
}

/* The largest picture that every component's array covers: its width and
 * height in pixels.  -1 with an exception when an entry cannot be read. */
static int covered_size(PyObject *coef_arrays, PyObject *comp_info, int *width, int *height)
{
    const Py_ssize_t count = PyList_GET_SIZE(coef_arrays);
    long hmax = 1, vmax = 1, h[MAX_COMPONENTS], v[MAX_COMPONENTS];
    for (Py_ssize_t n = 0; n < count; n++) {
        if (component_number(comp_info, n, "h_samp_factor", &h[n]) < 0 ||
            component_number(comp_info, n, "v_samp_factor", &v[n]) < 0)
            return -1;
        if (h[n] < 1 || v[n] < 1 || h[n] > MAX_SAMP_FACTOR || v[n] > MAX_SAMP_FACTOR) {
            PyErr_Format(PyExc_ValueError, "comp_info[%zd] must have sampling factors 1 to %d", n,
                         MAX_SAMP_FACTOR);
            return -1;
        }
        hmax = h[n] > hmax ? h[n] : hmax;
        vmax = v[n] > vmax ? v[n] : vmax;
    }
    long long most_w = MAX_DIMENSION, most_h = MAX_DIMENSION;
    for (Py_ssize_t n = 0; n < count; n++) {
        PyObject *item = PyList_GET_ITEM(coef_arrays, n);
        if (!PyArray_Check(item) || PyArray_NDIM(reinterpret_cast<PyArrayObject *>(item)) != 2) {
            PyErr_Format(PyExc_TypeError, "coef_arrays[%zd] must be a two-dimensional numpy array", n);
            return -1;
        }
        PyArrayObject *array = reinterpret_cast<PyArrayObject *>(item);
        const long long w = static_cast<long long>(PyArray_DIM(array, 1)) * hmax / h[n];
        const long long hh = static_cast<long long>(PyArray_DIM(array, 0)) * vmax / v[n];
        most_w = w < most_w ? w : most_w;
        most_h = hh < most_h ? hh : most_h;
    }
    *width = static_cast<int>(most_w);
    *height = static_cast<int>(most_h);
    return 0;
}

/* Each array must be its component's block grid in the frame of width x
 * height pixels exactly: a larger one would lose what lies outside it.
 * covered_size has checked the arrays and sampling factors.  0, or -1 with
 * ValueError naming the array and both shapes. */
static int check_grids(PyObject *coef_arrays, PyObject *comp_info, int width, int height)
{
    const Py_ssize_t count = PyList_GET_SIZE(coef_arrays);
    long hmax = 1, vmax = 1, h[MAX_COMPONENTS], v[MAX_COMPONENTS];
    for (Py_ssize_t n = 0; n < count; n++) {
        if (component_number(comp_info, n, "h_samp_factor", &h[n]) < 0 ||
            component_number(comp_info, n, "v_samp_factor", &v[n]) < 0)
            return -1;
        hmax = h[n] > hmax ? h[n] : hmax;
        vmax = v[n] > vmax ? v[n] : vmax;
    }
    for (Py_ssize_t n = 0; n < count; n++) {
        PyArrayObject *array = reinterpret_cast<PyArrayObject *>(PyList_GET_ITEM(coef_arrays, n));
        const long long cols = (static_cast<long long>(width) * h[n] + hmax * DCTSIZE - 1) /
                               (hmax * DCTSIZE) * DCTSIZE;
        const long long rows = (static_cast<long long>(height) * v[n] + vmax * DCTSIZE - 1) /
                               (vmax * DCTSIZE) * DCTSIZE;
        if (PyArray_DIM(array, 0) != rows || PyArray_DIM(array, 1) != cols) {
            PyErr_Format(PyExc_ValueError,
                         "coef_arrays[%zd] has the shape (%zd, %zd), but the block grid of "
                         "component %zd in a %d x %d picture is (%lld, %lld)",
                         n, static_cast<Py_ssize_t>(PyArray_DIM(array, 0)),
                         static_cast<Py_ssize_t>(PyArray_DIM(array, 1)), n, width, height, rows,
                         cols);
            return -1;
        }
    }
    return 0;
}

/* An integer argument, never a float (which 2.7 would truncate): 0, or -1
 * with an exception. */
static int integer_of(PyObject *value, long *out)
{
    PyObject *number = PyNumber_Index(value);
    if (number == NULL)
        return -1;
    *out = PyLong_AsLong(number);
    Py_DECREF(number);
    return *out == -1 && PyErr_Occurred() ? -1 : 0;
}

/* 0 when every component's quant_tbl_no within 0..3 names a slot that
 * holds a table (the save refuses other numbers), or -1 with ValueError. */
static int tables_present(PyObject *comp_info, PyObject *quant_tables)
{
    for (Py_ssize_t n = 0; n < PyList_GET_SIZE(comp_info); n++) {
        long slot;
        if (component_number(comp_info, n, "quant_tbl_no", &slot) < 0)
            return -1;
        if (slot >= 0 && slot < NUM_QUANT_TBLS && PyList_GET_ITEM(quant_tables, slot) == Py_None) {
            PyErr_Format(PyExc_ValueError,
                         "comp_info[%zd] uses quantisation table %ld, which quant_tables does not hold",
                         n, slot);
            return -1;
        }
    }
    return 0;
}

/* A picture dimension: the one given, or the one the arrays cover. */
static int dimension(PyObject *given, int covered, const char *name, int *out)
{
    if (given == NULL || given == Py_None) {
        *out = covered;
    } else {
        long value;
        if (integer_of(given, &value) < 0)
            return -1;
        if (value < 1 || value > MAX_DIMENSION) {
            PyErr_Format(PyExc_ValueError, "%s must be 1 to %d", name, MAX_DIMENSION);
            return -1;
        }
        *out = static_cast<int>(value);
    }
    if (*out >= 1)
        return 0;
    PyErr_Format(PyExc_ValueError, "coef_arrays cover no pixels: %s is 0", name);
    return -1;
}

/* A list of the four quantisation slots from the given tables (None for a
 * slot with none). */
static PyObject *four_slots(PyObject *tables)
{
    PyObject *given = PySequence_List(tables);
    if (given == NULL)
        return NULL;
    const Py_ssize_t count = PyList_GET_SIZE(given);
    if (count < 1 || count > NUM_QUANT_TBLS) {
        PyErr_Format(PyExc_ValueError, "quant_tables must be a list of 1 to %d tables",
                     NUM_QUANT_TBLS);
        Py_DECREF(given);
        return NULL;
    }
    while (PyList_GET_SIZE(given) < NUM_QUANT_TBLS)
        if (PyList_Append(given, Py_None) < 0) {
            Py_DECREF(given);
            return NULL;
        }
    return given;
}

/* Fills a new, unloaded object with the attributes and writes them: the
 * JPEG as bytes, or null with the save's exception. */
static PyObject *written(PyObject *type, PyObject *coef_arrays, PyObject *quant_tables,
                         PyObject *comp_info, int space, int width, int height)
{
    /* A scratch object of the module's own type: no subclass's __new__ runs
     * for it. */
    PyTypeObject *tp = reinterpret_cast<PyTypeObject *>(type);
    while (tp->tp_flags & Py_TPFLAGS_HEAPTYPE)
        tp = tp->tp_base;
    PyObject *object =
        reinterpret_cast<PyObject *>(new_unused_object(tp, "from_coefficients", NULL));
    PyObject *comments = object == NULL ? NULL : PyList_New(0);
    if (comments == NULL) {
        Py_XDECREF(object);
        return NULL;
    }
    jpegObject *self = reinterpret_cast<jpegObject *>(object);
    const int count = static_cast<int>(PyList_GET_SIZE(coef_arrays));
    self->image_width = width;
    self->image_height = height;
    self->jpeg_components = self->image_components = count;
    self->jpeg_color_space = space;
    self->image_color_space = pixel_space_of(space);
    self->optimize_coding = 1;
    Py_INCREF(coef_arrays);
    replace_field(&self->coef_arrays, coef_arrays);
    Py_INCREF(quant_tables);
    replace_field(&self->quant_tables, quant_tables);
    Py_INCREF(comp_info);
    replace_field(&self->comp_info, comp_info);
    replace_field(&self->comments, comments);
    PyObject *no_arguments = PyTuple_New(0);
    PyObject *jpeg = no_arguments == NULL ? NULL : jpegObject_tobytes(self, no_arguments, NULL);
    Py_XDECREF(no_arguments);
    Py_DECREF(object);
    return jpeg;
}

PyObject *jpegObject_from_coefficients(PyObject *type, PyObject *args, PyObject *kw)
{
    static const char *kwlist[] = {"coef_arrays", "quant_tables", "comp_info", "jpeg_color_space",
                                   "image_width", "image_height", NULL};
    PyObject *arrays, *tables, *info = Py_None, *space_value = Py_None, *width_value = NULL,
             *height_value = NULL;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "OO|OOOO", const_cast<char **>(kwlist), &arrays,
                                     &tables, &info, &space_value, &width_value, &height_value))
        return NULL;
    PyObject *coef_arrays = PySequence_List(arrays);
    PyObject *quant_tables = coef_arrays == NULL ? NULL : four_slots(tables);
    PyObject *comp_info = NULL, *jpeg = NULL, *result = NULL;
    if (quant_tables == NULL)
        goto done;
    {
        const Py_ssize_t count = PyList_GET_SIZE(coef_arrays);
        if (count != 1 && count != 3 && count != 4) {
            PyErr_Format(PyExc_ValueError, "coef_arrays must hold 1, 3 or 4 arrays, not %zd", count);
            goto done;
        }
        long space = count == 1 ? JCS_GRAYSCALE : count == 3 ? JCS_YCbCr : JCS_CMYK;
        if (space_value != Py_None && integer_of(space_value, &space) < 0)
            goto done;
        if (pixel_space_of(static_cast<int>(space)) == 0) {
            PyErr_Format(PyExc_ValueError, "jpeg_color_space must be 1 to 5, not %ld", space);
            goto done;
        }
        if (info == Py_None)
            comp_info = default_comp_info(coef_arrays, PyList_GET_ITEM(quant_tables, 1) == Py_None ? 0 : 1);
        else
            comp_info = PySequence_List(info);
        if (comp_info == NULL)
            goto done;
        if (PyList_GET_SIZE(comp_info) != count) {
            PyErr_Format(PyExc_ValueError, "comp_info must hold %zd entries, one per array", count);
            goto done;
        }
        int covered_w, covered_h, width, height;
        if (tables_present(comp_info, quant_tables) < 0 ||
            covered_size(coef_arrays, comp_info, &covered_w, &covered_h) < 0 ||
            dimension(width_value, covered_w, "image_width", &width) < 0 ||
            dimension(height_value, covered_h, "image_height", &height) < 0 ||
            check_grids(coef_arrays, comp_info, width, height) < 0)
            goto done;
        jpeg = written(type, coef_arrays, quant_tables, comp_info, static_cast<int>(space), width,
                       height);
        if (jpeg != NULL)
            result = object_from_bytes(type, jpeg, Py_None, "from_coefficients");
    }
done:
    Py_XDECREF(jpeg);
    Py_XDECREF(comp_info);
    Py_XDECREF(quant_tables);
    Py_XDECREF(coef_arrays);
    return result;
}
