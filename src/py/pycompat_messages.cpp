/* pycompat_messages.cpp: how the module tells what happened, in Python 2.7
 * and in Python 3 (see the messages section of pycompat.h).
 *
 * Python 2.7 prints its lines on the C library's standard output and raises
 * IOError(message), as it always has.  Python 3 writes nothing to file
 * descriptors 1 or 2: its lines are records of the logger "vantrel", and its
 * file and codec failures are instances of vantrel.JPEGError, which reads as
 * one sentence.  Codec warnings become vantrel.JPEGWarning in both, when the
 * caller asks for them.
 */
#include "pycompat_messages.h"
#include "pycompat.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

/* The warning category, made at module start; it lives for good. */
static PyObject *jpeg_warning;

static const char JPEG_WARNING_DOC[] =
    "A warning of the JPEG codec about the data it decoded or wrote: damage it "
    "decoded past (a truncated file, corrupt entropy-coded data).  filename "
    "names the file (None for data in memory), codec_message is the codec's "
    "own text.";

/* The text of the warning for warnings that found no place in the trap. */
static const char MSG_UNKEPT_WARNINGS[] = "%ld more codec warnings of other texts";

#if VANTREL_PY3
#define TEXT_FROM_UTF8(s) PyUnicode_DecodeUTF8((s), static_cast<Py_ssize_t>(strlen(s)), "replace")
#else
#define TEXT_FROM_UTF8(s) PyString_FromString(s)
#endif

/* The text a warning shows: text, then the file's name as repr gives it. */
static PyObject *shown_text(const char *text, PyObject *filename)
{
    if (filename == NULL)
        return TEXT_FROM_UTF8(text);
    PyObject *name = PyObject_Repr(filename);
    if (name == NULL)
        return NULL;
#if VANTREL_PY3
    PyObject *codec_message = TEXT_FROM_UTF8(text);
    PyObject *shown = codec_message == NULL ? NULL : PyUnicode_FromFormat("%U: %U", codec_message, name);
    Py_XDECREF(codec_message);
#else
    PyObject *shown = PyString_FromFormat("%s: %s", text, PyString_AS_STRING(name));
#endif
    Py_DECREF(name);
    return shown;
}

/* A JPEGWarning of text naming filename (or nothing, for null or None). */
static PyObject *new_jpeg_warning(const char *text, PyObject *filename)
{
    if (filename == Py_None)
        filename = NULL;
    PyObject *shown = shown_text(text, filename);
    PyObject *warning = shown == NULL ? NULL : PyObject_CallFunctionObjArgs(jpeg_warning, shown, NULL);
    Py_XDECREF(shown);
    if (warning == NULL)
        return NULL;
    PyObject *codec_message = TEXT_FROM_UTF8(text);
    if (codec_message == NULL ||
        PyObject_SetAttrString(warning, "filename", filename != NULL ? filename : Py_None) < 0 ||
        PyObject_SetAttrString(warning, "codec_message", codec_message) < 0)
        Py_CLEAR(warning);
    Py_XDECREF(codec_message);
    return warning;
}

int compat_warn_text(const char *text, PyObject *filename)
{
    PyObject *warning = new_jpeg_warning(text, filename);
    if (warning == NULL)
        return -1;
    /* warnings.warn with an instance: its class is the category, and the
     * warning is told at the Python line that called the module. */
    PyObject *module = PyImport_ImportModule("warnings");
    PyObject *result =
        module == NULL ? NULL : PyObject_CallMethod(module, const_cast<char *>("warn"),
                                                    const_cast<char *>("(O)"), warning);
    Py_XDECREF(module);
    Py_DECREF(warning);
    if (result == NULL)
        return -1;
    Py_DECREF(result);
    return 0;
}

int compat_warn_codec(const codec_trap *trap, PyObject *filename)
{
    if (trap->warning_texts == 0)
        return 0;
    /* A failure already raised stays the call's exception, unless a warning
     * filter makes a warning an error: that came first. */
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    int status = 0;
    for (int i = 0; i < trap->warning_texts && status == 0; i++)
        status = compat_warn_text(trap->warning_text[i], filename);
    if (status == 0 && trap->warnings_unkept > 0) {
        char text[64];
        snprintf(text, sizeof text, MSG_UNKEPT_WARNINGS, trap->warnings_unkept);
        status = compat_warn_text(text, filename);
    }
    if (status < 0) {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
        return -1;
    }
    PyErr_Restore(type, value, traceback);
    return 0;
}

/* The trap's warning texts, joined with "; ", into text (of size bytes),
 * cut short if they do not fit. */
static void joined_warnings(const codec_trap *trap, char *text, size_t size)
{
    size_t used = 0;
    text[0] = '\0';
    for (int i = 0; i <= trap->warning_texts && used + 1 < size; i++) {
        char unkept[64];
        const char *part = trap->warning_text[i];
        if (i == trap->warning_texts) {
            if (trap->warnings_unkept == 0)
                break;
            snprintf(unkept, sizeof unkept, MSG_UNKEPT_WARNINGS, trap->warnings_unkept);
            part = unkept;
        }
        const int n = snprintf(text + used, size - used, "%s%s", used > 0 ? "; " : "", part);
        used += n < 0 ? 0 : static_cast<size_t>(n);
    }
}

void compat_raise_refusing_warnings(const char *message, PyObject *filename,
                                    const codec_trap *trap)
{
    if (!VANTREL_PY3) {
        trap_print_warning(trap);
        compat_raise_io_error(message, filename, NULL, 0);
        return;
    }
    char text[TRAP_WARNING_TEXTS * (JMSG_LENGTH_MAX + 2) + 64];
    joined_warnings(trap, text, sizeof text);
    compat_raise_io_error(message, filename, text, 0);
}

int compat_report_codec_warnings(const codec_trap *trap, PyObject *filename, int told_in_2_7)
{
    if (VANTREL_PY3 || told_in_2_7)
        return compat_warn_codec(trap, filename);
    trap_print_warning(trap);
    return 0;
}

#if VANTREL_PY3

/* The exception classes of Python 3, written in Python: what they add to
 * OSError is how they read and how they are pickled.  JPEGError is the
 * class of every file and codec failure; a failure with an errno is an
 * instance of a subclass that is also the errno's own OSError subclass
 * (FileNotFoundError, PermissionError, IsADirectoryError, ...), and for a
 * file that could not be opened for writing by Jwrite also a ValueError,
 * as that failure always was.  The subclasses are made when first needed;
 * a pickle names JPEGError._remake and the errno kind, which find them
 * again. */
static const char ERRORS_SOURCE[] =
    "import builtins\n"
    "import os\n"
    "\n"
    "class JPEGError(OSError):\n"
    "    \"\"\"A load, save or Jwrite that failed for its file or the codec.\n"
    "\n"
    "    strerror says what failed (the fixed text), filename on which file\n"
    "    (None for data in memory), codec_message why, as the codec said it\n"
    "    (None where the codec said nothing); errno is the system's error\n"
    "    number, or None.  A failure with an errno is also an instance of\n"
    "    that errno's OSError subclass, such as FileNotFoundError.\"\"\"\n"
    "\n"
    "    codec_message = None\n"
    "\n"
    "    def __str__(self):\n"
    "        if self.strerror is None and self.filename is None and not self.codec_message:\n"
    "            return OSError.__str__(self)    # made by a program: JPEGError('text')\n"
    "        text = '' if self.strerror is None else str(self.strerror)\n"
    "        if self.filename is not None:\n"
    "            text += ' %r' % (self.filename,)\n"
    "        reason = self.codec_message\n"
    "        if not reason and self.errno:\n"
    "            reason = os.strerror(self.errno)\n"
    "        return '%s: %s' % (text, reason) if reason else text\n"
    "\n"
    "    def __reduce__(self):\n"
    "        # The classes made here have no name to be found by: a pickle names\n"
    "        # their errno kind, by its name (protocols 0 to 2 would store every\n"
    "        # OSError subclass as OSError).  A program's own subclass pickles as\n"
    "        # OSError's do.\n"
    "        key = [k for k, c in _classes.items() if c is type(self)]\n"
    "        if not key:\n"
    "            return OSError.__reduce__(self)\n"
    "        kind, for_writing = key[0]\n"
    "        state = dict(self.__dict__)\n"
    "        for name in ('errno', 'strerror', 'filename', 'filename2'):\n"
    "            if getattr(self, name) is not None:\n"
    "                state[name] = getattr(self, name)\n"
    "        return (JPEGError._remake, (kind.__name__, for_writing, self.args, state))\n"
    "\n"
    "    @staticmethod\n"
    "    def _remake(kind, for_writing, args, state):\n"
    "        kind = getattr(builtins, kind)\n"
    "        if not (isinstance(kind, type) and issubclass(kind, OSError)):\n"
    "            kind = OSError\n"
    "        error = JPEGError._class(kind, for_writing)(*args)\n"
    "        for name, value in state.items():\n"
    "            setattr(error, name, value)\n"
    "        return error\n"
    "\n"
    "    @staticmethod\n"
    "    def _class(kind, for_writing):\n"
    "        cls = _classes.get((kind, for_writing))\n"
    "        if cls is None:\n"
    "            bases = (JPEGError,) if kind is OSError else (JPEGError, kind)\n"
    "            if for_writing:\n"
    "                bases += (ValueError,)\n"
    "            name = 'JPEGError' if kind is OSError else kind.__name__\n"
    "            cls = type(name, bases, {'__module__': __name__, '__doc__': JPEGError.__doc__})\n"
    "            _classes[(kind, for_writing)] = cls\n"
    "        return cls\n"
    "\n"
    "    @staticmethod\n"
    "    def _make(errno, strerror, filename=None, codec_message=None, for_writing=False):\n"
    "        kind = type(OSError(errno, strerror)) if errno else OSError\n"
    "        cls = JPEGError._class(kind, for_writing)\n"
    "        if errno:\n"
    "            error = cls(errno, strerror) if filename is None else cls(errno, strerror, filename)\n"
    "        else:\n"
    "            error = cls(strerror)\n"
    "            error.strerror, error.filename = strerror, filename\n"
    "        if codec_message:\n"
    "            error.codec_message = codec_message\n"
    "        return error\n"
    "\n"
    "_classes = {(OSError, False): JPEGError}\n";

/* JPEGError._make, kept from module start. */
static PyObject *make_error;

static int add_error_types(PyObject *module)
{
    PyObject *globals = PyDict_New();
    if (globals == NULL)
        return -1;
    PyObject *result = NULL, *error = NULL;
    PyObject *name = PyModule_GetNameObject(module);
    if (name != NULL && PyDict_SetItemString(globals, "__name__", name) == 0 &&
        PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins()) == 0)
        result = PyRun_String(ERRORS_SOURCE, Py_file_input, globals, globals);
    Py_XDECREF(name);
    Py_XDECREF(result);
    if (result != NULL && (error = PyDict_GetItemString(globals, "JPEGError")) != NULL)
        make_error = PyObject_GetAttrString(error, "_make");
    int status = -1;
    if (make_error != NULL) {
        Py_INCREF(error);
        status = PyModule_AddObject(module, "JPEGError", error);
        if (status < 0)
            Py_DECREF(error);
    }
    Py_DECREF(globals);
    return status;
}

/* Raises JPEGError._make(...). */
static void raise_error(const char *message, PyObject *filename, const char *codec_message,
                        int error_number, bool for_writing)
{
    PyObject *number = error_number != 0 ? PyLong_FromLong(error_number) : (Py_INCREF(Py_None), Py_None);
    PyObject *codec = codec_message == NULL || codec_message[0] == '\0' ? (Py_INCREF(Py_None), Py_None)
                                                                        : TEXT_FROM_UTF8(codec_message);
    PyObject *error = number == NULL || codec == NULL
                          ? NULL
                          : PyObject_CallFunction(make_error, "OsOOO", number, message,
                                                  filename != NULL ? filename : Py_None, codec,
                                                  for_writing ? Py_True : Py_False);
    Py_XDECREF(number);
    Py_XDECREF(codec);
    if (error == NULL)
        return;
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error)), error);
    Py_DECREF(error);
}

void compat_raise_io_error(const char *message, PyObject *filename, const char *codec_message,
                           int error_number)
{
    raise_error(message, filename, codec_message, error_number, false);
}

void compat_raise_open_error(const char *message, PyObject *filename, int error_number)
{
    raise_error(message, filename, NULL, error_number, true);
}

void compat_raise_store_error(const char *message, PyObject *filename, const char *codec_message)
{
    raise_error(message, filename, codec_message, 0, false);
}

void compat_raise_close_error(const char *message, PyObject *filename, int error_number)
{
    raise_error(message, filename, NULL, error_number, false);
}

int compat_tell_store_message(const char *text)
{
    return text[0] == '\0' ? 0 : compat_warn_text(text, NULL);
}

/* logging.getLogger("vantrel"), asked for at the first line; it lives for
 * good, as the logging module keeps it too. */
static PyObject *logger;
static const int LOG_DEBUG = 10;

/* The logging calls run Python code: a handler's exception, or that of a
 * signal handler run meanwhile (a KeyboardInterrupt), is the call's own. */
int compat_lines_wanted(void)
{
    if (logger == NULL) {
        PyObject *logging = PyImport_ImportModule("logging");
        logger = logging == NULL ? NULL
                                 : PyObject_CallMethod(logging, const_cast<char *>("getLogger"),
                                                       const_cast<char *>("s"), "vantrel");
        Py_XDECREF(logging);
        if (logger == NULL) {
            /* No logging to be had (an interpreter shutting down): no lines. */
            if (!PyErr_ExceptionMatches(PyExc_ImportError))
                return -1;
            PyErr_Clear();
            return 0;
        }
    }
    PyObject *enabled =
        PyObject_CallMethod(logger, const_cast<char *>("isEnabledFor"), const_cast<char *>("i"), LOG_DEBUG);
    if (enabled == NULL)
        return -1;
    const int wanted = PyObject_IsTrue(enabled);
    Py_DECREF(enabled);
    return wanted;
}

int compat_line(const char *text)
{
    const int wanted = compat_lines_wanted();
    if (wanted <= 0)
        return wanted;
    PyObject *line = TEXT_FROM_UTF8(text);
    /* A record of the text itself, with no arguments: logging formats
     * nothing in it. */
    PyObject *result = line == NULL ? NULL
                                    : PyObject_CallMethod(logger, const_cast<char *>("debug"),
                                                          const_cast<char *>("(O)"), line);
    Py_XDECREF(line);
    if (result == NULL)
        return -1;
    Py_DECREF(result);
    return 0;
}

int compat_print(const char *text)
{
    /* As print() does: sys.stdout, and nothing where there is none. */
    PyObject *out = PySys_GetObject("stdout");
    if (out == NULL || out == Py_None)
        return 0;
    return PyFile_WriteString(text, out);
}

#else /* Python 2.7 */

static int add_error_types(PyObject *module)
{
    /* Every failure is an IOError, as it always was: the name lets a
     * program catch the module's failures the same way in 2.7 and 3. */
    Py_INCREF(PyExc_IOError);
    if (PyModule_AddObject(module, "JPEGError", PyExc_IOError) < 0) {
        Py_DECREF(PyExc_IOError);
        return -1;
    }
    return 0;
}

void compat_raise_io_error(const char *message, PyObject *, const char *, int)
{
    PyErr_SetString(PyExc_IOError, message);
}

void compat_raise_open_error(const char *message, PyObject *, int)
{
    PyErr_SetString(PyExc_ValueError, message);
}

void compat_raise_store_error(const char *message, PyObject *, const char *codec_message)
{
    compat_tell_store_message(codec_message);
    PyErr_SetString(PyExc_IOError, message);
}

void compat_raise_close_error(const char *, PyObject *, int error_number)
{
    errno = error_number;
    PyErr_SetFromErrno(PyExc_IOError);
}

int compat_tell_store_message(const char *text)
{
    /* Where the codec's own manager printed it. */
    if (text[0] != '\0')
        fprintf(stderr, "%s\n", text);
    return 0;
}

int compat_lines_wanted(void)
{
    return 1;
}

int compat_line(const char *text)
{
    /* The C library's stream, not flushed: what the module has always
     * printed, where it has always printed it. */
    fputs(text, stdout);
    fputc('\n', stdout);
    return 0;
}

int compat_print(const char *text)
{
    fputs(text, stdout);
    return 0;
}

#endif

int compat_add_message_types(PyObject *module)
{
    jpeg_warning = PyErr_NewExceptionWithDoc(const_cast<char *>("vantrel.JPEGWarning"),
                                             const_cast<char *>(JPEG_WARNING_DOC),
                                             PyExc_UserWarning, NULL);
    if (jpeg_warning == NULL)
        return -1;
    /* The module's reference; jpeg_warning keeps one of its own. */
    Py_INCREF(jpeg_warning);
    if (PyModule_AddObject(module, "JPEGWarning", jpeg_warning) < 0) {
        Py_DECREF(jpeg_warning);
        return -1;
    }
    return add_error_types(module);
}
