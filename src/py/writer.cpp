/* writer.cpp: handing a finished JPEG to a writer's write().
 *
 * A writer may take less than it is given, as a raw stream does: the rest is
 * offered again until all is taken, as io.BufferedWriter offers it.  What
 * write() returns says how much it took:
 *   - an integer (not a bool): that many bytes from the start of what it was
 *     given;
 *   - None from a raw stream (io.RawIOBase): nothing, as taking any would
 *     block;
 *   - None or anything else from any other writer: everything, as writers
 *     that return nothing (a 2.7 file, most writers of one's own) take all.
 * A writer that takes nothing several times in a row, or that says it took
 * more than it was given, fails the call with OSError (IOError in 2.7); one
 * that would block, with BlockingIOError, which tells how much was taken.
 */
#include "jpegobject.h"

#include <errno.h>
#include <stdio.h>

/* Calls in a row that may take nothing before the write gives up. */
static const int MAX_CALLS_TAKING_NOTHING = 3;

/* Attribute name of the io module, a new reference; null with an
 * exception. */
static PyObject *io_attribute(const char *name)
{
    PyObject *io = PyImport_ImportModule("io");
    PyObject *value = io == NULL ? NULL : PyObject_GetAttrString(io, name);
    Py_XDECREF(io);
    return value;
}

/* Whether None from the writer's write() means that it took nothing: 1, 0,
 * or -1 with an exception. */
static int is_raw_stream(PyObject *writer)
{
    PyObject *raw = io_attribute("RawIOBase");
    const int status = raw == NULL ? -1 : PyObject_IsInstance(writer, raw);
    Py_XDECREF(raw);
    return status;
}

static void raise_would_block(Py_ssize_t written, Py_ssize_t total)
{
    PyObject *type = io_attribute("BlockingIOError");
    if (type == NULL)
        return;
    char text[120];
    snprintf(text, sizeof text, "the writer would block: %zd of %zd bytes written", written, total);
    PyObject *exc = PyObject_CallFunction(type, const_cast<char *>("isn"), EAGAIN, text, written);
    if (exc != NULL)
        PyErr_SetObject(type, exc);
    Py_XDECREF(exc);
    Py_DECREF(type);
}

/* How many of the offered bytes one write() took, from what it returned:
 * 0 to offered, or -1 with an exception (the writer's own, or OSError for a
 * count that cannot be). */
static Py_ssize_t bytes_taken(PyObject *returned, int raw, Py_ssize_t offered, Py_ssize_t written,
                              Py_ssize_t total)
{
    if (returned == Py_None && raw) {
        raise_would_block(written, total);
        return -1;
    }
    if (returned == Py_None || PyBool_Check(returned) || !PyIndex_Check(returned))
        return offered;
    const Py_ssize_t count = PyNumber_AsSsize_t(returned, PyExc_OverflowError);
    if (count == -1 && PyErr_Occurred())
        return -1;
    if (count < 0 || count > offered) {
        PyErr_Format(PyExc_IOError, "the writer's write() said it took %zd of %zd bytes", count,
                     offered);
        return -1;
    }
    return count;
}

/* What is still to write, from offset: the bytes themselves at first, then
 * a slice of them (a new reference, or null). */
static PyObject *rest_of(PyObject *bytes, PyObject **view, Py_ssize_t offset)
{
    if (offset == 0) {
        Py_INCREF(bytes);
        return bytes;
    }
    if (*view == NULL && (*view = compat_sliceable_bytes(bytes)) == NULL)
        return NULL;
    return PySequence_GetSlice(*view, offset, PyBytes_GET_SIZE(bytes));
}

PyObject *write_to_writer(PyObject *writer, PyObject *bytes)
{
    if (bytes == NULL)
        return NULL;
    const Py_ssize_t total = PyBytes_GET_SIZE(bytes);
    const int raw = is_raw_stream(writer);
    PyObject *view = NULL;
    Py_ssize_t written = 0;
    int idle = 0; /* calls in a row that took nothing */
    while (raw >= 0 && written < total) {
        PyObject *rest = rest_of(bytes, &view, written);
        PyObject *returned = rest == NULL ? NULL
                                          : PyObject_CallMethod(writer, const_cast<char *>("write"),
                                                                const_cast<char *>("(O)"), rest);
        const Py_ssize_t offered = total - written;
        Py_XDECREF(rest);
        if (returned == NULL)
            break;
        const Py_ssize_t taken = bytes_taken(returned, raw, offered, written, total);
        Py_DECREF(returned);
        if (taken < 0)
            break;
        written += taken;
        idle = taken == 0 ? idle + 1 : 0;
        if (idle == MAX_CALLS_TAKING_NOTHING) {
            PyErr_Format(PyExc_IOError, "the writer took none of the last %zd bytes (%zd of %zd written)",
                         offered, written, total);
            break;
        }
    }
    Py_XDECREF(view);
    Py_DECREF(bytes);
    if (written < total || PyErr_Occurred())
        return NULL;
    Py_RETURN_NONE;
}
