/* faithful.h: the image object's record of its source's layout, and the
 * plan a save codes with (layout.h does the Python-free work).
 *
 * A load records the source's skeleton and the attributes markers,
 * restart_interval, arith_code, scan_script, dc_huff_tables and
 * ac_huff_tables.  For a save, tobytes, Jwrite or Jtobytes with
 * faithful=True, the plan read from them has the codec code the
 * coefficients with the source's parameters, and the encoder (encoder.h)
 * rebuilds the file in the source's layout; a default save with
 * optimize_coding 0 has a plan of the object's Huffman tables alone.
 */
#ifndef VANTREL_FAITHFUL_H
#define VANTREL_FAITHFUL_H

#include "jpegobject.h"
#include "../core/layout.h"
#include "../core/rebuild.h"

/* The load's record, from the bytes of the source it read (or, for a file,
 * from the file read once more), with the MCU padding blocks of the store
 * that read it.  A source it cannot walk is recorded as
 * unknown, with empty attributes.  0, or -1 with an exception (no
 * memory). */
int faithful_record(jpegObject *self, jpeg_stuff *store, const unsigned char *data, size_t size);
/* Why a loaded object has no layout: source_unknown. */
enum { SOURCE_NEVER_LOADED = 0, SOURCE_NOT_REGULAR = 1, SOURCE_UNREADABLE = 2 };
int faithful_record_file(jpegObject *self, jpeg_stuff *store, FILE *file);

/* What a save codes with, read from the attributes, with references of its
 * own to what the coding points into. */
typedef struct {
    layout_coding coding;
    PyObject *held;           /* list of the objects whose bytes coding uses */
    layout_marker *markers;   /* PyMem */
    jpeg_scan_info *scans;    /* PyMem */
    int warned;
    /* The project's coder writes the file where the codec's writer cannot: */
    int own_possible;         /* the attributes keep the source's scans */
    int own_needed;           /* the source holds what only it writes */
    int pad_bit;
    layout_info info;         /* the source's layout, when own_possible */
    const int16_t *padding[MAX_COMPONENTS]; /* the padding blocks the load kept */
    size_t padding_blocks[MAX_COMPONENTS];
} faithful_plan;

/* For a save of self (faithful non-zero: faithful=True): 1 with the plan
 * filled when the save needs a coding of its own, 0 when it codes as it
 * always has, -1 with an exception.  Release the plan either way. */
int faithful_plan_prepare(jpegObject *self, int faithful, faithful_plan *plan);
void faithful_plan_release(faithful_plan *plan);

/* A coding that layout_splice could not fit into the source's layout:
 * ValueError with why when it is known, else failure's IOError. */
void faithful_raise_misfit(const char *why, const char *failure, PyObject *filename);

/* For a faithful plan: ValueError naming the band and component when the
 * components' blocks (count mosaics, grids of wb by hb blocks) hold a bit
 * that the plan's scans do not send, -1; else 0.  script_sends_all first
 * tells whether the blocks need looking at (1: not). */
int faithful_script_sends_all(const faithful_plan *plan, int components, layout_sent_bits *sent);
int faithful_check_sent(const layout_sent_bits *sent, int32_t *const *mosaics,
                        const unsigned int *wb, const unsigned int *hb, int count);

/* The keyword faithful: 0 or 1, or -1 with an exception. */
int faithful_flag(PyObject *value);

/* The keywords of a method whose only keyword is faithful: its flag, or
 * -1 with TypeError for any other keyword. */
int faithful_keyword(PyObject *kw, const char *method);

/* The block store's coefficients in the source's layout, as Jtobytes and
 * Jwrite with faithful=True write them: new bytes, or null with an
 * exception (naming filename, where not null).  The caller holds the
 * object. */
PyObject *faithful_store_coded(jpegObject *self, PyObject *filename);

/* Jsetblock and Jsetblocks call this before they change the store, whose
 * blocks until then are the source's; the object no longer takes the store
 * for its source's. */
void faithful_before_store_change(jpegObject *self);

/* Copies and pickles: the record that is not an attribute. */
void faithful_copy_source(jpegObject *self, jpegObject *copy);
PyObject *faithful_source_state(jpegObject *self); /* new reference, or null */
/* state may be null; a skeleton of None keeps the one the object holds. */
int faithful_restore_source(jpegObject *self, PyObject *state);

#endif /* VANTREL_FAITHFUL_H */
