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

/* Whether the collector tracks a container. */
#if PY_VERSION_HEX >= 0x03090000
#define compat_gc_is_tracked(object) PyObject_GC_IsTracked(object)
#else
#define compat_gc_is_tracked(object) _PyObject_GC_IS_TRACKED(object)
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

/* The module's messages, in each interpreter's way. */
#include "pycompat_messages.h"

#endif /* VANTREL_PYCOMPAT_H */
