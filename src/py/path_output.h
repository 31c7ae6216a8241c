/* path_output.h: the one writer of a JPEG to a path.
 *
 * save and Jwrite (faithful or not) write their file through it: a new file
 * beside the target (output.h), filled by the caller's producer, renamed
 * over the target only once it is complete, and given up on any failure,
 * the target then as it was.  Every failure names the file.
 */
#ifndef VANTREL_PATH_OUTPUT_H
#define VANTREL_PATH_OUTPUT_H

#include <Python.h>

#include <stdio.h>

/* What a producer gives. */
enum {
    PRODUCED = 0,
    PRODUCE_RAISED = -1,     /* an exception is set */
    PRODUCE_CODEC_FAILED = 1, /* the codec's text is in message */
    PRODUCE_WRITE_FAILED = 2  /* writing the stream failed, *error_number says why */
};

/* Fills stream with the JPEG, the interpreter lock held (it may release it
 * around codec work); message holds JMSG_LENGTH_MAX bytes. */
typedef int (*path_producer)(FILE *stream, void *arg, char *message, int *error_number);

/* The producer of a JPEG already made: arg is its bytes object, held by
 * the caller. */
int produce_bytes(FILE *stream, void *arg, char *message, int *error_number);

/* How a method tells its failures, as it always has: save's (IOError or
 * JPEGError "Can't open file" / "Error writing file") or Jwrite's ("Could
 * not open file for writing" / "Error writing to file", with 2.7's own
 * forms). */
typedef enum { PATH_AS_SAVE, PATH_AS_JWRITE } path_failures;

/* Writes the file at path (bytes, from the path converter); name is the
 * file that exceptions name (null: made from path).  Py_None, or null with
 * an exception. */
PyObject *write_path(PyObject *path, PyObject *name, path_failures failures, path_producer produce,
                     void *arg);

#endif /* VANTREL_PATH_OUTPUT_H */
