/* pycompat.h: what differs between Python 2.7 and Python 3, in one place.
 *
 * The rest of the module is written once against these names: integers,
 * bytes and text, paths, the module's printed lines, warnings and the
 * exceptions of a failed load or save, and module creation.  Definitions
 * are in pycompat.cpp, those of the messages in pycompat_messages.cpp.
 */
#ifndef VANTREL_PYCOMPAT_H
#define VANTREL_PYCOMPAT_H

#include <Python.h>

#include "../core/trap.h"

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

/* A doc string led by its text signature, "name($self, /, arg)", which
 * Python 3 gives to inspect.signature and help() and keeps out of __doc__.
 * Python 2.7 has no such line: it gets the doc string alone, as it always
 * has. */
#if VANTREL_PY3
#define DOC_WITH_SIGNATURE(signature, doc) signature "\n--\n\n" doc
#else
#define DOC_WITH_SIGNATURE(signature, doc) doc
#endif

/* A doc string that keeps the module's first text and, in Python 3, goes on
 * with a paragraph on what holds now where later features changed it.
 * Python 2.7 keeps the first text alone. */
#if VANTREL_PY3
#define DOC_NOW(doc, now) doc "\n\n" now
#else
#define DOC_NOW(doc, now) doc
#endif

/* A new native str (str in both) from the interpreter's printf-style
 * format, where %s takes UTF-8 text; null with an exception on failure. */
#if VANTREL_PY3
#define compat_native_format PyUnicode_FromFormat
#else
#define compat_native_format PyString_FromFormat
#endif

/* Bracket a block that runs with the interpreter lock released, in Python
 * 3, so that other threads run meanwhile; Python 2.7 keeps the lock
 * throughout.  The block touches no Python object, and leaves only through
 * its end (no return, goto or break out of it), as with the interpreter's
 * own Py_BEGIN_ALLOW_THREADS and Py_END_ALLOW_THREADS. */
#if VANTREL_PY3
#define BEGIN_WITHOUT_INTERPRETER Py_BEGIN_ALLOW_THREADS
#define END_WITHOUT_INTERPRETER Py_END_ALLOW_THREADS
#else
#define BEGIN_WITHOUT_INTERPRETER {
#define END_WITHOUT_INTERPRETER }
#endif

/* The old form, which takes the statements as its argument; each use is
 * being turned into the bracketing pair above. */
#define WITHOUT_INTERPRETER(...)     \
    do {                             \
        BEGIN_WITHOUT_INTERPRETER    \
        __VA_ARGS__;                 \
        END_WITHOUT_INTERPRETER      \
    } while (0)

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

/* 1 for a binary writer that is not a path: an object with write() that is
 * no str, bytes or os.PathLike; 0 for anything else; -1 with the exception
 * when looking for the attributes raised something other than
 * AttributeError. */
int compat_is_writer(PyObject *value);

/* 1 if value has the attribute, 0 if getting it raises AttributeError, -1
 * with the exception when it raises anything else. */
int compat_has_attribute(PyObject *value, const char *name);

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

/* --- the module's messages (pycompat_messages.cpp) ----------------------
 *
 * Python 2.7 prints the module's lines on the C library's standard output
 * and raises IOError(message), as it always has.  Python 3 writes nothing
 * to file descriptors 1 or 2: the lines are DEBUG records of the logger
 * "vantrel", and file and codec failures raise vantrel.JPEGError (an
 * OSError) naming the file and the codec's reason.  Codec warnings become
 * vantrel.JPEGWarning (a UserWarning) where the caller asks for them. */

/* Adds JPEGWarning and JPEGError (in 2.7 the name of IOError) to the
 * module: 0, or -1 with an exception. */
int compat_add_message_types(PyObject *module);

/* Whether the module's lines are wanted: always in 2.7; in 3 while the
 * logger "vantrel" is enabled for DEBUG.  A caller with many lines to make
 * asks once.  1 or 0, or -1 with the exception the logging raised (in 3
 * its handlers, and signal handlers meanwhile, run Python code). */
int compat_lines_wanted(void);

/* One of the module's lines, text without its newline, cut at its first
 * NUL (in 3 bytes that are not UTF-8 are shown replaced).  0, or -1 with
 * the logging's exception, which then is the call's failure. */
int compat_line(const char *text);

/* Text that the caller asked to see printed (printColourCodes): the C
 * library's stdout in 2.7; sys.stdout in 3, as print() writes, nothing
 * where it is None.  0, or -1 with the stream's exception. */
int compat_print(const char *text);

/* Issues a JPEGWarning for text naming filename (null or None for no file):
 * shown as "text: 'filename'", with the attributes filename and
 * codec_message (the text).  0, or -1 when a warning filter raised. */
int compat_warn_text(const char *text, PyObject *filename);

/* Issues each distinct warning text of trap once, in the order the codec
 * gave them.  An exception already set stays set, unless a warning raised:
 * then that one is.  0, or -1 when a warning raised. */
int compat_warn_codec(const codec_trap *trap, PyObject *filename);

/* The codec's warnings of a call: told as by compat_warn_codec in 3, and
 * in 2.7 where the caller asks for them (a load with strict=False); else
 * 2.7 prints the first on standard error, as the codec's own manager did.
 * 0, or -1 when a warning raised. */
int compat_report_codec_warnings(const codec_trap *trap, PyObject *filename, int told_in_2_7);

/* The exception of a call refused for the codec's warnings (a strict
 * load), which are told by it alone: in 3 as compat_raise_io_error with
 * the warning texts joined with "; " as the codec message; 2.7 prints the
 * first on standard error, as the codec's own manager did, and raises
 * IOError(message). */
void compat_raise_refusing_warnings(const char *message, PyObject *filename,
                                    const codec_trap *trap);

/* Sets the exception of a failed file or codec operation of the load, the
 * save and Jwrite.  Python 2.7 raises IOError(message) as it always has.
 * Python 3 raises vantrel.JPEGError with message as its strerror, filename
 * (null for none), the codec's own message, when there is one, as
 * codec_message; with error_number not 0 it is also the errno's OSError
 * subclass (FileNotFoundError, ...).  It reads "message 'filename':
 * reason", the reason being the codec's message or the errno's text. */
void compat_raise_io_error(const char *message, PyObject *filename, const char *codec_message,
                           int error_number);

/* A failed block store operation whose codec message (empty for none) the
 * store kept: 2.7 prints the message on standard error, as the codec's
 * manager did, and raises IOError(message); 3 raises as
 * compat_raise_io_error. */
void compat_raise_store_error(const char *message, PyObject *filename, const char *codec_message);

/* A stream that could not be closed: IOError from the errno in 2.7, as it
 * always was; in 3 as compat_raise_io_error. */
void compat_raise_close_error(const char *message, PyObject *filename, int error_number);

/* A codec message of the block store (empty for none) that no exception
 * carries: on standard error in 2.7, a JPEGWarning in 3.  0, or -1 when a
 * warning filter raised. */
int compat_tell_store_message(const char *text);

/* The failure of Jwrite to open its file for writing: ValueError(message)
 * in 2.7; in 3 as compat_raise_io_error, and a ValueError too. */
void compat_raise_open_error(const char *message, PyObject *filename, int error_number);

#endif /* VANTREL_PYCOMPAT_H */
