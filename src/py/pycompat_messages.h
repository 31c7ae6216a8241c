/* pycompat_messages.h: the module's messages in each interpreter's way.
 *
 * Python 2.7 prints the module's lines on the C library's standard output
 * and raises IOError(message), as it always has.  Python 3 writes nothing
 * to file descriptors 1 or 2: the lines are DEBUG records of the logger
 * "vantrel", and file and codec failures raise vantrel.JPEGError (an
 * OSError) naming the file and the codec's reason.  Codec warnings become
 * vantrel.JPEGWarning (a UserWarning) where the caller asks for them. */
#ifndef VANTREL_PYCOMPAT_MESSAGES_H
#define VANTREL_PYCOMPAT_MESSAGES_H

#include <Python.h>

#include "../core/trap.h"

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

#endif /* VANTREL_PYCOMPAT_MESSAGES_H */
