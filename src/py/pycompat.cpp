/* pycompat.cpp: the Python 2.7 and Python 3 forms of pycompat.h. */
#include "pycompat.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

// Gives the rest of the module one set of functions over two interpreters, with the Python 3
// bodies first and the Python 2.7 bodies after them. Attribute lookup is shared by both, and the
// writer test builds on it. In Python 3 the signal functions work together through the recorded
// main thread's identifier and the time of the next look, so the thread must be recorded before a
// long call can be interrupted. The remaining functions convert paths, comments and text, and pass
// failures on as a Python exception.
int compat_has_attribute(PyObject *value, const char *name)
{
    PyObject *attribute = PyObject_GetAttrString(value, name);
    if (attribute != NULL) {
        Py_DECREF(attribute);
        return 1;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError))
        return -1;
    PyErr_Clear();
    return 0;
}

#if VANTREL_PY3

#include <pythread.h>

// Stays 0 until recorded. Thread identifiers are non-zero, so with 0 no thread counts as the main
// one and signals are not looked at.
static unsigned long main_thread;

// Each step runs only if the one before it gave an object, so a failure anywhere falls through to
// the cleanup. The error is cleared, and module start goes on without it.
void compat_note_main_thread(void)
{
    PyObject *threading = PyImport_ImportModule("threading");
    PyObject *thread = threading == NULL ? NULL : PyObject_CallMethod(threading, "main_thread", NULL);
    PyObject *ident = thread == NULL ? NULL : PyObject_GetAttrString(thread, "ident");
    main_thread = ident == NULL ? 0 : PyLong_AsUnsignedLong(ident);
    if (PyErr_Occurred())
        PyErr_Clear();
    Py_XDECREF(ident);
    Py_XDECREF(thread);
    Py_XDECREF(threading);
}

int compat_handles_signals(void)
{
    return PyThread_get_thread_ident() == main_thread;
}

/* Signals are looked at often enough that a handler stops a call well
 * within a tenth of a second.  Taking the interpreter lock for it can cost
 * the interpreter's switch interval (5 ms) while another thread runs Python
 * code, so the pause after a look grows with what the look cost, keeping
 * the looks under a tenth of the call's time. */
static const long long MS = 1000 * 1000;
static const long long SIGNAL_PAUSE_MIN_NS = 20 * MS, SIGNAL_PAUSE_MAX_NS = 80 * MS;
// Needs no lock, because both functions that use it compare the thread identifier first.
static long long next_signal_check_ns; /* the main thread's alone */

// The monotonic clock is used so that setting the system time can neither stall the looks nor
// bunch them together.
static long long monotonic_ns(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

void compat_pause_signal_checks(void)
{
    if (PyThread_get_thread_ident() == main_thread)
        next_signal_check_ns = monotonic_ns() + SIGNAL_PAUSE_MIN_NS;
}

int compat_interrupted(void *)
{
    if (PyThread_get_thread_ident() != main_thread)
        return 0;
    const long long start = monotonic_ns();
    if (start < next_signal_check_ns)
        return 0;
    // The caller runs without the interpreter lock, and handlers are Python code. An exception
    // they raise stays set in this thread's state after the release, for the caller to find once
    // it has the lock back.
    PyGILState_STATE state = PyGILState_Ensure();
    const int raised = PyErr_CheckSignals() < 0;
    PyGILState_Release(state);
    const long long end = monotonic_ns();
    // Nine times the cost makes the look one tenth of the cycle. A look of 5 ms gives a pause of
    // 45 ms; one of 1 ms gives 9 ms, raised to 20; one of 10 ms gives 90 ms, cut to 80.
    long long pause = 9 * (end - start);
    if (pause < SIGNAL_PAUSE_MIN_NS)
        pause = SIGNAL_PAUSE_MIN_NS;
    else if (pause > SIGNAL_PAUSE_MAX_NS)
        pause = SIGNAL_PAUSE_MAX_NS;
    next_signal_check_ns = end + pause;
    return raised;
}

// Static because the module object keeps pointing to it. The -1 says that the module keeps its
// state in globals.
static struct PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, NULL, NULL, -1, NULL, NULL, NULL, NULL, NULL,
};

PyObject *compat_create_module(const char *name, const char *doc)
{
    module_definition.m_name = name;
    module_definition.m_doc = doc;
    return PyModule_Create(&module_definition);
}

int compat_path_converter(PyObject *value, void *result)
{
    return PyUnicode_FSConverter(value, result);
}

int compat_is_writer(PyObject *value)
{
    if (PyUnicode_Check(value) || PyBytes_Check(value))
        return 0;
    // Asked before write, so an object that has both counts as a path.
    const int path = compat_has_attribute(value, "__fspath__");
    if (path != 0)
        return path < 0 ? -1 : 0;
    return compat_has_attribute(value, "write");
}

PyObject *compat_sliceable_bytes(PyObject *bytes)
{
    return PyMemoryView_FromObject(bytes);
}

PyObject *compat_filename_from_path(PyObject *path_bytes)
{
    return PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(path_bytes),
                                            PyBytes_GET_SIZE(path_bytes));
}

int compat_comment_bytes(PyObject *value, const char **data, Py_ssize_t *length)
{
    if (PyBytes_Check(value)) {
        *data = PyBytes_AS_STRING(value);
        *length = PyBytes_GET_SIZE(value);
        return 0;
    }
    // The UTF-8 form is cached inside the str, so there is nothing to free. A str with a lone
    // surrogate cannot be encoded and gives -1.
    if (PyUnicode_Check(value)) {
        *data = PyUnicode_AsUTF8AndSize(value, length);
        return *data == NULL ? -1 : 0;
    }
    PyErr_Format(PyExc_TypeError, "a comment must be bytes or str, not %.100s",
                 Py_TYPE(value)->tp_name);
    return -1;
}

PyObject *compat_comment_from_bytes(const char *data, Py_ssize_t length)
{
    return PyBytes_FromStringAndSize(data, length);
}

const char *compat_text_utf8(PyObject *text)
{
    return PyUnicode_AsUTF8(text);
}

#else /* Python 2.7 */

void compat_note_main_thread(void)
{
}

int compat_handles_signals(void)
{
    return 1;
}

int compat_interrupted(void *)
{
    return 0;
}

void compat_pause_signal_checks(void)
{
}

PyObject *compat_create_module(const char *name, const char *doc)
{
    return Py_InitModule3(name, NULL, doc);
}

int compat_path_converter(PyObject *value, void *result)
{
    PyObject *bytes;
    if (PyString_Check(value)) {
        // Takes a reference so that both branches leave one that the caller must release.
        Py_INCREF(value);
        bytes = value;
    } else if (PyUnicode_Check(value)) {
        /* As the built-in open encodes a unicode path. */
        const char *encoding = Py_FileSystemDefaultEncoding != NULL
                                   ? Py_FileSystemDefaultEncoding
                                   : PyUnicode_GetDefaultEncoding();
        bytes = PyUnicode_AsEncodedString(value, encoding, "strict");
        if (bytes == NULL)
            return 0;
    } else {
        PyErr_Format(PyExc_TypeError, "a path must be a string, not %.100s",
                     Py_TYPE(value)->tp_name);
        return 0;
    }
    // strlen stops at the first NUL: a 3-byte path with a NUL in the middle measures 1, and the
    // mismatch refuses it.
    if (strlen(PyString_AS_STRING(bytes)) != static_cast<size_t>(PyString_GET_SIZE(bytes))) {
        Py_DECREF(bytes);
        PyErr_SetString(PyExc_TypeError, "a path must be a string without null bytes");
        return 0;
    }
    *static_cast<PyObject **>(result) = bytes;
    return 1;
}

int compat_is_writer(PyObject *value)
{
    if (PyString_Check(value) || PyUnicode_Check(value))
        return 0;
    return compat_has_attribute(value, "write");
}

PyObject *compat_sliceable_bytes(PyObject *bytes)
{
    Py_INCREF(bytes);
    return bytes;
}

PyObject *compat_filename_from_path(PyObject *path_bytes)
{
    return PyString_FromStringAndSize(PyString_AS_STRING(path_bytes), PyString_GET_SIZE(path_bytes));
}

int compat_comment_bytes(PyObject *value, const char **data, Py_ssize_t *length)
{
    char *bytes;
    // Passing length lets a comment contain NUL bytes; with a null length they would be an error.
    if (PyString_AsStringAndSize(value, &bytes, length) < 0)
        return -1;
    *data = bytes;
    return 0;
}

PyObject *compat_comment_from_bytes(const char *data, Py_ssize_t length)
{
    return PyString_FromStringAndSize(data, length);
}

const char *compat_text_utf8(PyObject *text)
{
    return PyString_AsString(text);
}

#endif
