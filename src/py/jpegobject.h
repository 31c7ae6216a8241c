/* jpegobject.h: what the sections of the image object type share.
 *
 * The type itself, its tables and module initialisation are in
 * jpegobject.cpp; the load in load.cpp, the save in save.cpp, the block
 * methods in blocks.cpp.  Output files (output.h) and the block store
 * (jpeg.h) know nothing of Python.
 */
#ifndef VANTREL_JPEGOBJECT_H
#define VANTREL_JPEGOBJECT_H

#include <Python.h>

#include "pycompat.h"
#include <pythread.h>

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
/* The array interface's table is defined in jpegobject.cpp and shared by the
 * other sources. */
#define PY_ARRAY_UNIQUE_SYMBOL vantrel_ARRAY_API
#ifndef VANTREL_DEFINES_ARRAY_API
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

#include "../core/store.h"
#include "../core/coefficient_pixels.h"
#include "objectlock.h"

typedef struct {
    PyObject_HEAD
    int image_width;
    int image_height;
    int image_components;
    int image_color_space;
    int jpeg_components;
    int jpeg_color_space;
    PyObject *comments;
    PyObject *coef_arrays;
    PyObject *quant_tables;
    int optimize_coding;
    PyObject *comp_info;
    int progressive_mode;
    PyObject *filename;
    int damaged; /* the codec warned about the data of the last load */
    jpeg_stuff *stuff; /* the block store, on the heap; null or closed when not open */
    /* The source's layout, as the load recorded it (faithful.h). */
    PyObject *markers;
    int restart_interval;
    int arith_code;
    PyObject *scan_script;
    PyObject *dc_huff_tables;
    PyObject *ac_huff_tables;
    PyObject *source_skeleton; /* bytes, or null when unknown */
    PyObject *source_padding;  /* tuple of each component's MCU padding blocks (bytes), or null */
    int source_color_space;
    int source_tables;         /* whether its Huffman tables were optimal */
    int source_pad_bit;        /* the bit its encoder filled segments with */
    int source_ended_in_scan;  /* 0, or the scan (from 1) its data ended in */
    int source_ended_after_scan; /* 0, or the scan after which it ended */
    int source_unknown;        /* why a loaded source's layout is unknown (faithful.h) */
    /* The source's bytes while the object may hold what they decode to,
     * with the signatures of the attributes as the load set them, and
     * whether Jsetblock has changed the store since (source.h). */
    PyObject *source_data;
    PyObject *source_signature;
    int store_edited;
    /* Bit i: attribute i holds what the load made and no Python code has
     * reached it since (attributes.h). */
    unsigned fresh_attributes;
    object_lock lock;  /* one call at a time */
} jpegObject;

/* Messages of the load, the save and the block methods. */
extern const char MSG_CANT_OPEN[];
extern const char MSG_READ_ERROR[];
extern const char MSG_READ_ERROR_2[];
extern const char MSG_UNKNOWN_COLOUR_SPACE[];
extern const char MSG_WRITE_ERROR[];
extern const char MSG_OVER_PIXELS[];
extern const char MSG_QUANT_RANGE[];
extern const char MSG_COMPONENT_RANGE[];
extern const char MSG_BLOCK_RANGE[];
extern const char MSG_BYTEARRAY_SMALL[];
extern const char MSG_JWRITE_OPEN[];
extern const char MSG_JWRITE_ERROR[];

/* Stores value (a new reference, or null) in *field and then releases the old
 * value, so the field never names a released object. */
void replace_field(PyObject **field, PyObject *value);

/* The module's own lines (compat_line): the trap's "Error: " line and the
 * save's comment lines.  0, or -1 with the exception of the logging, which
 * then stands for the call's failure. */
int print_error_line(const char *codec_message);
int print_comment_lines(int index, const char *text);

/* Every load, save and block call runs between these.  A call from another
 * thread waits, with the interpreter lock released, for the calls that came
 * before it; a call from the same thread, which can only come from a
 * finalizer or a signal handler that runs inside the first call (or while it
 * waits), is refused with RuntimeError, so that no call frees what another
 * is still reading.  A signal handler that raises while a call waits ends
 * it.  enter gives 0, or -1 with the exception set.  A load enters as
 * CALL_LOAD: a forked child that loses it mends the object as a failed load
 * leaves it. */
enum { CALL_OTHER = 1, CALL_LOAD };
int object_enter_as(jpegObject *self, int kind);
int object_enter(jpegObject *self);
void object_leave(jpegObject *self);

/* Closes a block store and frees its record (null: nothing), with the
 * interpreter lock released: a large store's memory takes milliseconds to
 * give back. */
void free_store(jpeg_stuff *store);

#endif /* VANTREL_JPEGOBJECT_H */
