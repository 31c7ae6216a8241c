/* describe.cpp: what tells a program about the module and its objects: the
 * module's version and colour-space constants, and the objects' repr.
 */
#include "describe.h"

#include "../core/census.h"

/* The build passes the version of pyproject.toml as a bare token
 * (build_config.py checks that it is one). */
#ifndef VANTREL_VERSION
#error "VANTREL_VERSION comes from the build (build_config.py)"
#endif
#define VANTREL_QUOTE(token) #token
#define VANTREL_STRING(token) VANTREL_QUOTE(token)

/* ZIGZAG as a tuple of ints. */
static PyObject *new_zigzag_tuple(void)
{
    PyObject *order = PyTuple_New(DCTSIZE2);
    if (order == NULL)
        return NULL;
    for (Py_ssize_t k = 0; k < DCTSIZE2; k++) {
        PyObject *index = PyInt_FromLong(ZIGZAG[k]);
        if (index == NULL) {
            Py_DECREF(order);
            return NULL;
        }
        PyTuple_SET_ITEM(order, k, index); /* takes the reference */
    }
    return order;
}

int add_module_constants(PyObject *module)
{
    static const struct {
        const char *name;
        int code;
    } spaces[] = {{"JCS_UNKNOWN", JCS_UNKNOWN}, {"JCS_GRAYSCALE", JCS_GRAYSCALE},
                  {"JCS_RGB", JCS_RGB},         {"JCS_YCbCr", JCS_YCbCr},
                  {"JCS_CMYK", JCS_CMYK},       {"JCS_YCCK", JCS_YCCK}};
    if (PyModule_AddStringConstant(module, "__version__", VANTREL_STRING(VANTREL_VERSION)) < 0)
        return -1;
    for (size_t i = 0; i < sizeof spaces / sizeof spaces[0]; i++)
        if (PyModule_AddIntConstant(module, spaces[i].name, spaces[i].code) < 0)
            return -1;
    PyObject *zigzag = new_zigzag_tuple();
    /* PyModule_AddObject takes the reference only when it succeeds. */
    if (zigzag == NULL || PyModule_AddObject(module, "ZIGZAG", zigzag) < 0) {
        Py_XDECREF(zigzag);
        return -1;
    }
    return 0;
}

/* The name of a colour space as the repr shows it. */
static void colour_space_name(int space, char *name, size_t size)
{
    static const char *const names[] = {"unknown colour space", "greyscale", "RGB",
                                        "YCbCr", "CMYK", "YCCK"};
    if (space >= 0 && space < static_cast<int>(sizeof names / sizeof names[0]))
        PyOS_snprintf(name, size, "%s", names[space]);
    else
        PyOS_snprintf(name, size, "colour space %d", space);
}

/* The repr of a filename that is str or bytes (a subclass's own repr is not
 * called: the base type's is); null, with no exception, for anything else. */
static PyObject *filename_repr(PyObject *filename)
{
    PyObject *text = NULL;
    if (filename == NULL)
        return NULL;
    Py_INCREF(filename);
    if (PyUnicode_Check(filename))
        text = PyUnicode_Type.tp_repr(filename);
    else if (PyBytes_Check(filename))
        text = PyBytes_Type.tp_repr(filename);
    Py_DECREF(filename);
    /* A repr that cannot be made leaves the name out. */
    PyErr_Clear();
    return text;
}

/* "<vantrel.Tesslin 'photo.jpg' 640x480 YCbCr 3 components baseline>", from
 * the integer fields and the filename alone, so that it runs no code of the
 * attributes' values and takes no lock (a repr in a debugger or a log line
 * must not wait for a call that is running). */
PyObject *jpegRepr(jpegObject *self)
{
    const char *type_name = Py_TYPE(self)->tp_name;
    if (self->image_width == 0 && self->image_height == 0 && self->jpeg_components == 0)
        return compat_native_format("<%s empty>", type_name);
    char space[32], details[128];
    colour_space_name(self->jpeg_color_space, space, sizeof space);
    PyOS_snprintf(details, sizeof details, "%dx%d %s %d component%s %s", self->image_width,
                  self->image_height, space, self->jpeg_components,
                  self->jpeg_components == 1 ? "" : "s",
                  self->progressive_mode ? "progressive" : "baseline");
    PyObject *name = filename_repr(self->filename);
    if (name == NULL)
        return compat_native_format("<%s %s>", type_name, details);
    const char *name_text = compat_text_utf8(name);
    PyObject *text = name_text == NULL
                         ? NULL
                         : compat_native_format("<%s %s %s>", type_name, name_text, details);
    Py_DECREF(name);
    return text;
}
