/* pycompat.h: what differs between Python 2.7 and Python 3, in one place.
 *
 * The rest of the module is written once against these names: integers,
 * bytes and text, paths, the module's printed lines, the exceptions of a
 * failed load or save, and module creation.  Definitions are in
 * pycompat.cpp.
 */
#ifndef VANTREL_PYCOMPAT_H
#define VANTREL_PYCOMPAT_H

#include <Python.h>

#if PY_MAJOR_VERSION >= 3
#define VANTREL_PY3 1
/* Integers are one type in Python 3. */
#define PyInt_FromLong PyLong_FromLong
#define PyInt_AS_LONG PyLong_AsLong
#define MODULE_INIT_FUNC(name) PyMODINIT_FUNC PyInit_##name(void)
#define MODULE_INIT_RETURN(module) return (module)
#else
#define VANTREL_PY3 0
#define MODULE_INIT_FUNC(name) PyMODINIT_FUNC init##name(void)
#define MODULE_INIT_RETURN(module) \
    do {                           \
        (void)(module);            \
        return;                    \
    } while (0)
#endif

/* Runs statements with the interpreter lock released, in Python 3, so that
 * other threads run meanwhile; Python 2.7 keeps the lock throughout.  The
 * statements touch no Python object. */
#if VANTREL_PY3
#define WITHOUT_INTERPRETER(...)     \
    do {                             \
        Py_BEGIN_ALLOW_THREADS       \
        __VA_ARGS__;                 \
        Py_END_ALLOW_THREADS         \
    } while (0)
#else
#define WITHOUT_INTERPRETER(...) \
    do {                         \
        __VA_ARGS__;             \
    } while (0)
#endif

/* For the codec's progress monitor, with the interpreter lock released:
 * in Python 3, in the main thread, runs the handlers of pending signals (the
 * lock taken for it) and gives non-zero when one raised, its exception then
 * set.  It looks at most once every 20 ms (less often when taking the lock
 * was slow), however often it is asked, so a caller may ask at every step.  Always 0 in Python 2.7, which
 * keeps the lock throughout. */
int compat_interrupted(void *unused);

/* Called as a call that asks compat_interrupted starts: signals that came
 * before it have been handled by the interpreter already, so the first look
 * waits one pause (a short call then never takes the lock for it). */
void compat_pause_signal_checks(void);

/* Whether the calling thread runs signal handlers: the main thread in
 * Python 3; in Python 2.7, which does not say, any thread may be it. */
int compat_handles_signals(void);

/* Records the thread that runs signal handlers; called at module start. */
void compat_note_main_thread(void);

/* The module object, with no functions of its own; null with an exception
 * on failure. */
PyObject *compat_create_module(const char *name, const char *doc);

/* An "O&" converter for paths: *result becomes a new bytes object holding
 * the path as the operating system takes it.  Python 3 takes str, bytes and
 * any os.PathLike, converted with the file-system encoding; Python 2.7 a
 * str as it is, or a unicode string encoded as the built-in open encodes
 * it.  A path with a NUL byte is refused. */
int compat_path_converter(PyObject *value, void *result);

/* True for a binary writer that is not a path: an object with write()
 * that is no str, bytes or os.PathLike. */
int compat_is_writer(PyObject *value);

/* What a writer is offered the rest of a JPEG from, sliced with
 * PySequence_GetSlice: a memoryview of the bytes in Python 3, whose slices
 * copy nothing; the str itself in Python 2.7, whose writers may take str
 * alone.  A new reference, or null with an exception. */
PyObject *compat_sliceable_bytes(PyObject *bytes);

/* The filename attribute for a converted path: str in both, decoded with
 * the file-system encoding in Python 3. */
PyObject *compat_filename_from_path(PyObject *path_bytes);

/* A comment's bytes: bytes, or str encoded as UTF-8, in Python 3; str or
 * unicode in the default encoding in Python 2.7.  The bytes belong to value
 * (or to a cache it holds).  0, or -1 with the conversion's exception. */
int compat_comment_bytes(PyObject *value, const char **data, Py_ssize_t *length);

/* A comment of the load: bytes in Python 3, str in Python 2.7. */
PyObject *compat_comment_from_bytes(const char *data, Py_ssize_t length);

/* A text object's UTF-8 (Python 3) or its bytes (Python 2.7); valid while
 * the object lives.  Null with an exception on failure. */
const char *compat_text_utf8(PyObject *text);

/* The module's printed lines: through the C library's stdout in Python 2.7,
 * through sys.stdout in Python 3.  text is printed up to its first NUL. */
void compat_print(const char *text);

/* Sets the exception of a failed file or codec operation of the load, the
 * save and Jwrite.  Python 2.7 raises IOError(message) as it always has.
 * Python 3 raises OSError carrying the path as its filename (when one is
 * given): built from error_number when it is not 0, so that a missing file
 * raises FileNotFoundError with message as its strerror, and otherwise with
 * message as its one argument and the codec's own message, when there is
 * one, as codec_message. */
void compat_raise_io_error(const char *message, PyObject *filename, const char *codec_message,
                           int error_number);

#endif /* VANTREL_PYCOMPAT_H */
