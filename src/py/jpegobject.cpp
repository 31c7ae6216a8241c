/* jpegobject.cpp: the vantrel module and its image object type Tesslin.
 *
 * Top to bottom: the shared helpers and messages, the module's printed
 * lines, printColourCodes and destruction, the tables and the type, and
 * module initialisation last.  The load, the save and the block methods are
 * in load.cpp, save.cpp and blocks.cpp; the version, the constants and the
 * repr in describe.cpp.
 */
#define VANTREL_DEFINES_ARRAY_API
#include "jpegobject.h"
#include "load_limits.h"
#include "pool_arrays.h"

#include <structmember.h>

#include <stdio.h>
#include <stdlib.h>

const char MSG_CANT_OPEN[] = "Can't open file";
const char MSG_READ_ERROR[] = "Error reading file";
const char MSG_READ_ERROR_2[] = "Error reading file 2";
const char MSG_UNKNOWN_COLOUR_SPACE[] = "Unknown Colour Space";
const char MSG_WRITE_ERROR[] = "Error writing file";
const char MSG_QUANT_RANGE[] = "Quantisation table entries out of range 1..65535";
const char MSG_COMPONENT_RANGE[] = "Component value out of range";
const char MSG_BLOCK_RANGE[] = "Coordinates or component out of range";
const char MSG_BYTEARRAY_SMALL[] = "Byte array too small";
const char MSG_JWRITE_OPEN[] = "Could not open file for writing";
const char MSG_JWRITE_ERROR[] = "Could not write jpeg";

void replace_field(PyObject **field, PyObject *value)
{
    PyObject *old = *field;
    *field = value;
    Py_XDECREF(old);
}

static const char MSG_BUSY[] = "the Tesslin object is busy with another call";

/* In a forked child, the call that another thread was running at the fork
 * is lost: the object is left as that call would leave it had it failed
 * there.  A load may have replaced attributes already, and the object then
 * holds no file; any other call changes nothing that its failure would not
 * leave as it is. */
static void mend_lost_call(jpegObject *self)
{
    const int kind = self->lock.lost_kind;
    self->lock.lost_kind = 0;
    if (kind == CALL_LOAD) {
        Py_INCREF(Py_None);
        replace_field(&self->filename, Py_None);
    }
}

int object_enter_as(jpegObject *self, int kind)
{
    if (object_lock_acquire(&self->lock, kind, MSG_BUSY) < 0)
        return -1;
    if (self->lock.lost_kind != 0)
        mend_lost_call(self);
    return 0;
}

int object_enter(jpegObject *self)
{
    return object_enter_as(self, CALL_OTHER);
}

void object_leave(jpegObject *self)
{
    object_lock_release(&self->lock);
}

/* ---------------------------------------------------------------------------
 * The module's lines (compat_line: standard output in 2.7, the logger in 3).
 */

int print_error_line(const char *codec_message)
{
    char line[JMSG_LENGTH_MAX + 16];
    snprintf(line, sizeof line, "Error: %s", codec_message);
    return compat_line(line);
}

int print_comment_lines(int index, const char *text)
{
    char line[64];
    snprintf(line, sizeof line, "jpegSave() Comment(%i)", index);
    if (compat_line(line) < 0)
        return -1;
    return compat_line(text); /* ends at the first NUL byte */
}

/* ---------------------------------------------------------------------------
 * The rest of the object: printColourCodes and destruction.
 */

/* Its whole work is to print, on request: in Python 3 it writes to
 * sys.stdout as print() does, not to the logger. */
static PyObject *printColourCodes(jpegObject *, PyObject *, PyObject *)
{
    static const struct {
        const char *name;
        int code;
    } codes[] = {{"JCS_GRAYSCALE", JCS_GRAYSCALE}, {"JCS_RGB", JCS_RGB}, {"JCS_YCbCr", JCS_YCbCr},
                 {"JCS_CMYK", JCS_CMYK}, {"JCS_YCCK", JCS_YCCK}};
    for (size_t i = 0; i < sizeof codes / sizeof codes[0]; i++) {
        char line[32];
        snprintf(line, sizeof line, "%s\t = %i\n", codes[i].name, codes[i].code);
        if (compat_print(line) < 0)
            return NULL;
    }
    Py_RETURN_NONE;
}

/* The five object attributes can hold the object itself (comments = [im]):
 * the type takes part in garbage collection over them. */
static int jpegTraverse(jpegObject *self, visitproc visit, void *arg)
{
    Py_VISIT(self->comp_info);
    Py_VISIT(self->quant_tables);
    Py_VISIT(self->comments);
    Py_VISIT(self->coef_arrays);
    Py_VISIT(self->filename);
    Py_VISIT(self->markers);
    Py_VISIT(self->scan_script);
    Py_VISIT(self->dc_huff_tables);
    Py_VISIT(self->ac_huff_tables);
    Py_VISIT(self->source_signature);
    return 0;
}

static int jpegClear(jpegObject *self)
{
    Py_CLEAR(self->comp_info);
    Py_CLEAR(self->quant_tables);
    Py_CLEAR(self->comments);
    Py_CLEAR(self->coef_arrays);
    Py_CLEAR(self->filename);
    Py_CLEAR(self->markers);
    Py_CLEAR(self->scan_script);
    Py_CLEAR(self->dc_huff_tables);
    Py_CLEAR(self->ac_huff_tables);
    Py_CLEAR(self->source_skeleton);
    Py_CLEAR(self->source_data);
    Py_CLEAR(self->source_signature);
    return 0;
}

void free_store(jpeg_stuff *store)
{
    if (store != NULL)
        WITHOUT_INTERPRETER(store_destroy(store); free(store));
}

static void jpegDel(jpegObject *self)
{
    PyObject_GC_UnTrack(self);
    /* Unreachable now: no other thread can reach the store while it is
     * freed. */
    free_store(self->stuff);
    self->stuff = NULL;
    jpegClear(self);
    Py_TYPE(self)->tp_free(reinterpret_cast<PyObject *>(self));
}

/* ---------------------------------------------------------------------------
 * Tables and the type.
 */

/* Keyword methods reach the interpreter as PyCFunction; the cast goes through
 * the generic function type, which compilers accept without a warning. */
#define KEYWORD_METHOD(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f))

/* The doc strings lead with the methods' signatures (Python 3). */
static PyMethodDef jpegObject_methods[] = {
    {"save", KEYWORD_METHOD(jpegSave), METH_VARARGS | METH_KEYWORDS,
     DOC_WITH_SIGNATURE("save($self, /, file=None, *, faithful=False)",
                        "Save the image back to file. (filename optional)")},
    {"printColourCodes", KEYWORD_METHOD(printColourCodes), METH_VARARGS | METH_KEYWORDS,
     DOC_WITH_SIGNATURE("printColourCodes($self, /, *args, **kwargs)",
                        "Print the colour space codes used.")},
    {"Jgetcompdim", reinterpret_cast<PyCFunction>(JpegObject_getCompDim), METH_VARARGS,
     DOC_WITH_SIGNATURE("Jgetcompdim($self, comp, /)", "get component dimensions")},
    {"Jgetblock", reinterpret_cast<PyCFunction>(JpegObject_getBlock), METH_VARARGS,
     DOC_WITH_SIGNATURE("Jgetblock($self, x, y, comp, /)", "get a block")},
    {"Jsetblock", reinterpret_cast<PyCFunction>(JpegObject_setBlock), METH_VARARGS,
     DOC_WITH_SIGNATURE("Jsetblock($self, x, y, comp, data, /)", "set a block")},
    {"Jwrite", KEYWORD_METHOD(JpegObject_write), METH_VARARGS | METH_KEYWORDS,
     DOC_WITH_SIGNATURE("Jwrite($self, file, /, *, faithful=False)", "write to file")},
    {"tobytes", KEYWORD_METHOD(jpegObject_tobytes), METH_VARARGS | METH_KEYWORDS,
     DOC_WITH_SIGNATURE("tobytes($self, /, *, faithful=False)",
                        "The JPEG that save() would write, as bytes.")},
    {"Jtobytes", KEYWORD_METHOD(JpegObject_tobytes), METH_VARARGS | METH_KEYWORDS,
     DOC_WITH_SIGNATURE("Jtobytes($self, /, *, faithful=False)",
                        "The JPEG that Jwrite() would write, as bytes.")},
    {"__copy__", reinterpret_cast<PyCFunction>(jpegObject_copy), METH_NOARGS,
     DOC_WITH_SIGNATURE("__copy__($self, /)",
                        "A copy sharing the attribute values, with a block store of its own.")},
    {"__deepcopy__", reinterpret_cast<PyCFunction>(jpegObject_deepcopy), METH_O,
     DOC_WITH_SIGNATURE("__deepcopy__($self, memo, /)",
                        "A copy of the attribute values and of the block store.")},
    {"__reduce_ex__", reinterpret_cast<PyCFunction>(jpegObject_reduce), METH_VARARGS,
     DOC_WITH_SIGNATURE("__reduce_ex__($self, protocol, /)",
                        "Pickles the attributes and the block store (as an exact JPEG of it).")},
    {"__setstate__", reinterpret_cast<PyCFunction>(jpegObject_setstate), METH_O,
     DOC_WITH_SIGNATURE("__setstate__($self, state, /)", "Restores a pickled object.")},
    {"to_pixels", KEYWORD_METHOD(jpegObject_to_pixels), METH_VARARGS | METH_KEYWORDS,
     DOC_WITH_SIGNATURE(
         "to_pixels($self, /, colour='auto', dct_method='islow', fancy_upsampling=True)",
         "The image that the attributes describe, decoded in memory, as a uint8 array: "
         "(height, width) for grey, (height, width, 3) for 'rgb' and 'ycbcr', "
         "(height, width, 4) for CMYK.  colour is 'auto', 'rgb', 'gray' or 'ycbcr'; "
         "dct_method 'islow', 'ifast' or 'float'.")},
    {"Jto_pixels", KEYWORD_METHOD(JpegObject_to_pixels), METH_VARARGS | METH_KEYWORDS,
     DOC_WITH_SIGNATURE(
         "Jto_pixels($self, /, colour='auto', dct_method='islow', fancy_upsampling=True)",
         "The image that the block store holds, decoded in memory, as to_pixels() gives it.")},
    {"spatial", KEYWORD_METHOD(jpegObject_spatial), METH_VARARGS | METH_KEYWORDS,
     DOC_WITH_SIGNATURE(
         "spatial($self, /, component)",
         "One component without rounding, as float64 of the shape of coef_arrays[component]: "
         "each 8x8 block's orthonormal inverse DCT of its dequantised coefficients, plus 128, "
         "unclipped.")},
    {"from_pixels", KEYWORD_METHOD(jpegObject_from_pixels), METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     DOC_WITH_SIGNATURE(
         "from_pixels($type, /, pixels, quality=75, quant_tables=None, subsampling='4:2:0', "
         "dct_method='islow', optimize=True, progressive=False, smoothing=0, "
         "force_baseline=False, max_pixels=268435456)",
         "A new object compressed in memory from a uint8 array of shape (height, width) or "
         "(height, width, 3) RGB, as the codec's compressor program compresses it.")},
    {"from_coefficients", KEYWORD_METHOD(jpegObject_from_coefficients),
     METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     DOC_WITH_SIGNATURE(
         "from_coefficients($type, /, coef_arrays, quant_tables, comp_info=None, "
         "jpeg_color_space=None, image_width=None, image_height=None)",
         "A new object from coefficient arrays and quantisation tables alone.")},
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
    MEMBER(damaged, T_INT,
           "1 when the codec warned about the data that the last load decoded "
           "(a damaged file loaded with strict=False), else 0."),
    MEMBER(markers, T_OBJECT,
           "The source's APPn segments before its first scan, in file order: "
           "a list of (code, data)."),
    MEMBER(restart_interval, T_INT, "The source's restart interval in MCUs (0: none)."),
    MEMBER(arith_code, T_INT, "1 for an arithmetic-coded source, else 0."),
    MEMBER(scan_script, T_OBJECT,
           "The source's scans in file order: a list of (components, Ss, Se, Ah, Al)."),
    MEMBER(dc_huff_tables, T_OBJECT,
           "The source's DC Huffman tables, 4 slots: None or (counts, values)."),
    MEMBER(ac_huff_tables, T_OBJECT,
           "The source's AC Huffman tables, 4 slots: None or (counts, values)."),
    {NULL, 0, 0, 0, NULL},
};

#undef MEMBER

/* The constructor's signature: the limits' defaults are load.cpp's. */
static const char TYPE_DOC[] = DOC_WITH_SIGNATURE(
    "Tesslin(file=None, *, max_pixels=268435456, max_scans=1000, max_work=33554432, data=None, strict=True)",
    "JPEG object to load and save JPEG files and give access to the JPEG "
    "representation of images, i.e. to the quantised DCT coefficients and "
    "quantisation tables. It is rather crude most non-essential metadata are "
    "discarded. Huffmann tables are also discarded, and new optimised tables "
    "are always recomputed when the image is saved.");

/* The fields of a type record are not in the same order in every
 * interpreter: the record is filled by name when the module starts. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
static PyTypeObject jpegObjectType = {PyVarObject_HEAD_INIT(NULL, 0)};
#pragma GCC diagnostic pop

static void fill_type(PyTypeObject *type)
{
    type->tp_name = "vantrel.Tesslin";
    type->tp_basicsize = sizeof(jpegObject);
    type->tp_itemsize = 0;
    type->tp_dealloc = reinterpret_cast<destructor>(jpegDel);
    type->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    type->tp_doc = TYPE_DOC;
    type->tp_repr = reinterpret_cast<reprfunc>(jpegRepr);
    type->tp_traverse = reinterpret_cast<traverseproc>(jpegTraverse);
    type->tp_clear = reinterpret_cast<inquiry>(jpegClear);
    type->tp_methods = jpegObject_methods;
    type->tp_members = jpegObject_members;
    type->tp_init = reinterpret_cast<initproc>(jpegInit);
    type->tp_new = PyType_GenericNew;
    type->tp_free = PyObject_GC_Del;
}

/* ---------------------------------------------------------------------------
 * Module initialisation.
 */

/* Brings up numpy's array interface: 0, or -1 with the failure set.  As
 * numpy's own import macro does, the cause is printed and the import fails
 * with ImportError. */
static int import_numpy(void)
{
#if VANTREL_PY3
    if (_import_array() < 0) {
        PyErr_Print();
        PyErr_SetString(PyExc_ImportError, "numpy._core.multiarray failed to import");
        return -1;
    }
    return 0;
#else
    static const char MSG_NUMPY_IMPORT[] = "numpy.core.multiarray failed to import";
    /* Where numpy itself cannot be imported, what is printed is the import
     * failure of its array interface, not numpy's own error.  The module is
     * the one whose table numpy's import step reads. */
    PyObject *multiarray = PyImport_ImportModule("numpy.core._multiarray_umath");
    if (multiarray == NULL) {
        PyErr_SetString(PyExc_ImportError, MSG_NUMPY_IMPORT);
        PyErr_Print();
        PyErr_SetString(PyExc_ImportError, MSG_NUMPY_IMPORT);
        return -1;
    }
    Py_DECREF(multiarray);
    /* On failure numpy prints the cause (version or byte-order mismatch, a
     * missing table); the import fails with the same ImportError. */
    if (_import_array() < 0) {
        PyErr_Print();
        PyErr_SetString(PyExc_ImportError, MSG_NUMPY_IMPORT);
        return -1;
    }
    return 0;
#endif
}

MODULE_INIT_FUNC(vantrel)
{
    if (import_numpy() < 0)
        MODULE_INIT_RETURN(NULL);
    PyObject *module = compat_create_module("vantrel", "JPEG Larkspire");
    if (module == NULL)
        MODULE_INIT_RETURN(NULL);
    compat_note_main_thread();
    object_lock_init();
    /* Python 3: nothing of the module writes to the process's standard
     * error. */
    if (VANTREL_PY3)
        trap_show_trace = 0;
    /* Python 2.7's module is a borrowed reference: its import fails on the
     * exception. */
    if (add_module_constants(module) < 0 || compat_add_message_types(module) < 0 ||
        add_limit_functions(module) < 0 || add_pool_functions(module) < 0) {
        if (VANTREL_PY3)
            Py_DECREF(module);
        MODULE_INIT_RETURN(NULL);
    }
    fill_type(&jpegObjectType);
    if (PyType_Ready(&jpegObjectType) < 0)
        MODULE_INIT_RETURN(VANTREL_PY3 ? NULL : module);
    /* PyModule_AddObject takes this reference; the type lives for good. */
    Py_INCREF(&jpegObjectType);
    if (PyModule_AddObject(module, "Tesslin", reinterpret_cast<PyObject *>(&jpegObjectType)) < 0 &&
        VANTREL_PY3) {
        Py_DECREF(&jpegObjectType);
        Py_DECREF(module);
        MODULE_INIT_RETURN(NULL);
    }
    MODULE_INIT_RETURN(module);
}
