/* faithful.h: the image object's record of its source's layout, and the
 * faithful save over it (layout.h does the Python-free work).
 *
 * A load records the source's skeleton and the attributes markers,
 * restart_interval, arith_code, scan_script, dc_huff_tables and
 * ac_huff_tables.  A save, tobytes, Jwrite or Jtobytes with faithful=True
 * has the codec code the coefficients with the source's parameters and
 * rebuilds the file in the source's layout; a default save with
 * optimize_coding 0 codes with the object's Huffman tables.
 */
#ifndef VANTREL_FAITHFUL_H
#define VANTREL_FAITHFUL_H

#include "jpegobject.h"
#include "../core/layout.h"

/* The load's record, from the bytes of the source it read (or, for a file,
 * from the file read once more).  A source it cannot walk is recorded as
 * unknown, with empty attributes.  0, or -1 with an exception (no
 * memory). */
int faithful_record(jpegObject *self, const unsigned char *data, size_t size);
int faithful_record_file(jpegObject *self, FILE *file);

/* What a save codes with, read from the attributes, with references of its
 * own to what the coding points into. */
typedef struct {
    layout_coding coding;
    PyObject *held;           /* list of the objects whose bytes coding uses */
    layout_marker *markers;   /* PyMem */
    jpeg_scan_info *scans;    /* PyMem */
    int warned;
} faithful_plan;

/* For a save of self (faithful non-zero: faithful=True): 1 with the plan
 * filled when the save needs a coding of its own, 0 when it codes as it
 * always has, -1 with an exception.  Release the plan either way. */
int faithful_plan_prepare(jpegObject *self, int faithful, faithful_plan *plan);
void faithful_plan_release(faithful_plan *plan);

/* The keyword faithful: 0 or 1, or -1 with an exception. */
int faithful_flag(PyObject *value);

/* The keywords of a method whose only keyword is faithful: its flag, or
 * -1 with TypeError for any other keyword. */
int faithful_keyword(PyObject *kw, const char *method);

/* Jtobytes(faithful=True) and Jwrite(target, faithful=True). */
PyObject *faithful_store_bytes(jpegObject *self);
PyObject *faithful_store_write(jpegObject *self, PyObject *target);

/* Jsetblock calls this before it changes the store, whose blocks until
 * then are the source's. */
void faithful_before_store_change(jpegObject *self);

/* Copies and pickles: the record that is not an attribute. */
void faithful_copy_source(jpegObject *self, jpegObject *copy);
PyObject *faithful_source_state(jpegObject *self); /* new reference, or null */
int faithful_restore_source(jpegObject *self, PyObject *state); /* state may be null */

#endif /* VANTREL_FAITHFUL_H */
