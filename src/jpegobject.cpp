/* jpegobject.cpp: the vantrel module and its image object type Tesslin.
 *
 * Top to bottom: the shared helpers and messages, the module's printed
 * lines, printColourCodes and destruction, the tables and the type, and
 * module initialisation last.  The load, the save and the block methods are
 * in load.cpp, save.cpp and blocks.cpp.
 */
#define VANTREL_DEFINES_ARRAY_API
#include "jpegobject.h"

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

int object_enter(jpegObject *self)
{
    if (self->busy) {
        PyErr_SetString(PyExc_RuntimeError, MSG_BUSY);
        return -1;
    }
    self->busy = 1;
    return 0;
}

void object_leave(jpegObject *self)
{
    self->busy = 0;
}

/* ---------------------------------------------------------------------------
 * The module's lines on standard output, through the C library's stream and
 * not flushed.
 */

void print_error_line(const char *codec_message)
{
    printf("Error: %s\n", codec_message);
}

void print_comment_lines(int index, const char *text)
{
    printf("jpegSave() Comment(%i)\n", index);
    printf("%s\n", text); /* ends at the first NUL byte */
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

/* The five object attributes can hold the object itself (comments = [im]):
 * the type takes part in garbage collection over them. */
static int jpegTraverse(jpegObject *self, visitproc visit, void *arg)
{
    Py_VISIT(self->comp_info);
    Py_VISIT(self->quant_tables);
    Py_VISIT(self->comments);
    Py_VISIT(self->coef_arrays);
    Py_VISIT(self->filename);
    return 0;
}

static int jpegClear(jpegObject *self)
{
    Py_CLEAR(self->comp_info);
    Py_CLEAR(self->quant_tables);
    Py_CLEAR(self->comments);
    Py_CLEAR(self->coef_arrays);
    Py_CLEAR(self->filename);
    return 0;
}

static void jpegDel(jpegObject *self)
{
    PyObject_GC_UnTrack(self);
    /* A store that never opened, or failed to, holds no codec memory. */
    closejpeg(self->stuff);
    free(self->stuff);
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
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, /* tp_flags */
    "JPEG object to load and save JPEG files and give access to the JPEG "
    "representation of images, i.e. to the quantised DCT coefficients and "
    "quantisation tables. It is rather crude most non-essential metadata are "
    "discarded. Huffmann tables are also discarded, and new optimised tables "
    "are always recomputed when the image is saved.", /* tp_doc */
    reinterpret_cast<traverseproc>(jpegTraverse), /* tp_traverse */
    reinterpret_cast<inquiry>(jpegClear),     /* tp_clear */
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
    PyObject_GC_Del,                          /* tp_free: the collector's own */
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
