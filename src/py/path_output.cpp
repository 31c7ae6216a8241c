/* path_output.cpp: the one writer of a JPEG to a path (see path_output.h). */
#include "path_output.h"

#include <errno.h>
#include <string.h>

#include "jpegobject.h"

#include "../core/output.h"

/* The exception of a failure: stage 0 opening, 1 the codec's, 2 writing or
 * committing the stream. */
static void raise_failure(path_failures failures, PyObject *name, int stage, const char *message,
                          int error_number)
{
    // Stage 1 passes the codec's text and error number 0; stages 0 and 2 pass the saved errno and
    // no text.
    if (failures == PATH_AS_SAVE) {
        if (stage == 1)
            compat_raise_io_error(MSG_WRITE_ERROR, name, message, 0);
        else
            compat_raise_io_error(stage == 0 ? MSG_CANT_OPEN : MSG_WRITE_ERROR, name, NULL,
                                  error_number);
    } else if (stage == 0) {
        compat_raise_open_error(MSG_JWRITE_OPEN, name, error_number);
    } else if (stage == 1) {
        compat_raise_store_error(MSG_JWRITE_ERROR, name, message);
    } else {
        compat_raise_close_error(MSG_JWRITE_ERROR, name, error_number);
    }
}

int produce_bytes(FILE *stream, void *arg, char *, int *error_number)
{
    // Pointer and size are taken while the interpreter lock is held; the caller's reference keeps
    // the bytes alive during the write without it. Empty bytes count as PRODUCED, since fwrite
    // returns 0, equal to size.
    PyObject *bytes = static_cast<PyObject *>(arg);
    const char *data = PyBytes_AS_STRING(bytes);
    const size_t size = static_cast<size_t>(PyBytes_GET_SIZE(bytes));
    int status;
    BEGIN_WITHOUT_INTERPRETER
    status = fwrite(data, 1, size, stream) == size ? PRODUCED : PRODUCE_WRITE_FAILED;
    *error_number = errno;
    END_WITHOUT_INTERPRETER
    return status;
}

PyObject *write_path(PyObject *path, PyObject *name, path_failures failures, path_producer produce,
                     void *arg)
{
    output_file out;
    int status, error_number = 0, stage = 0;
    char message[JMSG_LENGTH_MAX];
    // Gives raise_failure an empty string when the producer leaves no text.
    message[0] = '\0';
    BEGIN_WITHOUT_INTERPRETER
    status = output_open(PyBytes_AS_STRING(path), &out);
    // Copied before the interpreter lock is taken back, which may change errno.
    error_number = errno;
    END_WITHOUT_INTERPRETER
    if (status != 0) {
        // Stage stays 0, so this is reported as a failure to open, not to write.
        status = PRODUCE_WRITE_FAILED;
    } else {
        stage = 1;
        status = produce(out.stream, arg, message, &error_number);
        if (status == PRODUCE_WRITE_FAILED)
            stage = 2;
        BEGIN_WITHOUT_INTERPRETER
        if (status != PRODUCED) {
            // Reached for a raised exception too, so each failed producer gives up the new file.
            output_discard(&out);
        } else if (output_commit(&out) != 0) {
            // A complete JPEG can still fail here; stage moves from 1 to 2 so that errno is
            // reported instead of the codec's text.
            status = PRODUCE_WRITE_FAILED;
            error_number = errno;
            stage = 2;
        }
        END_WITHOUT_INTERPRETER
    }
    if (status == PRODUCED)
        Py_RETURN_NONE;
    // The producer's own exception goes to the caller unchanged.
    if (status == PRODUCE_RAISED)
        return NULL;
    // Only a name made here is owned and released below; the caller's is borrowed. If making it
    // fails, that exception replaces the file error.
    PyObject *own_name = name == NULL ? compat_filename_from_path(path) : NULL;
    if (name == NULL && own_name == NULL)
        return NULL;
    raise_failure(failures, name != NULL ? name : own_name, stage, message, error_number);
    Py_XDECREF(own_name);
    return NULL;
}
