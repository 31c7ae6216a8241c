/* attributes.cpp: the image object's attributes in one table, their
 * getters and setters, and the marks of the fresh values (see
 * attributes.h).
 */
#include "attributes.h"

#include <structmember.h>

#define INT_ATTRIBUTE(name, from_source, doc) {#name, offsetof(jpegObject, name), false, from_source, doc}
#define OBJECT_ATTRIBUTE(name, from_source, doc) {#name, offsetof(jpegObject, name), true, from_source, doc}
const saved_attribute SAVED_ATTRIBUTES[SAVED_ATTRIBUTE_COUNT] = {
    INT_ATTRIBUTE(image_width, true, "The width of the image"),
    INT_ATTRIBUTE(image_height, true, "The height of the image"),
    INT_ATTRIBUTE(image_components, true, "Number of colour components"),
    INT_ATTRIBUTE(image_color_space, true, "Color space of the decompressed image"),
    INT_ATTRIBUTE(jpeg_components, true, "Number of colour components in the JPEG representation"),
    INT_ATTRIBUTE(jpeg_color_space, true, "Color space of the JPEG representation"),
    INT_ATTRIBUTE(optimize_coding, true,
                  DOC_NOW("Flag to say if the Huffmann tables should be optimized on saving. "
                          "This should always be 1 (TRUE).",
                          "1 (what a load sets): the default save computes optimal tables.  0: it "
                          "codes with the object's dc_huff_tables and ac_huff_tables (the standard "
                          "tables for a slot holding None), and refuses tables that cannot code the "
                          "coefficients.")),
    INT_ATTRIBUTE(progressive_mode, true, "Flag to say if Progressive mode should be used."),
    OBJECT_ATTRIBUTE(comp_info, true,
                     DOC_NOW("Component info (List of Dictionaries).",
                             "One dictionary per component: component_id, h_samp_factor, v_samp_factor, quant_tbl_no, ac_tbl_no, dc_tbl_no.")),
    /* Compared with the block store rather than signed. */
    OBJECT_ATTRIBUTE(coef_arrays, false,
                     DOC_NOW("Coefficient arrays.",
                             "One int32 array per component, of shape (8 x block rows, 8 x block columns), each 8x8 block in natural order; blocks(c) views one as (rows, cols, 8, 8).  save() takes any integer dtype.")),
    OBJECT_ATTRIBUTE(quant_tables, true,
                     DOC_NOW("Quantisation Tables.",
                             "Four slots: an 8x8 int32 array in natural order, or None for a slot the file leaves empty.")),
    OBJECT_ATTRIBUTE(comments, true,
                     DOC_NOW("JPEG Comments (List of Strings).",
                             "The COM segments before the first scan, as bytes; save() takes bytes or str (written as UTF-8).")),
    OBJECT_ATTRIBUTE(filename, false,
                     DOC_NOW("Filename.",
                             "The file loaded, and the file save() writes when given none; None for an object loaded from memory.")),
    INT_ATTRIBUTE(damaged, false,
                  "1 when the codec warned about the data that the last load decoded "
                  "(a damaged file loaded with strict=False), else 0."),
    OBJECT_ATTRIBUTE(markers, true,
                     "The source's APPn segments before its first scan, in file order: "
                     "a list of (code, data)."),
    INT_ATTRIBUTE(restart_interval, true, "The source's restart interval in MCUs (0: none)."),
    INT_ATTRIBUTE(arith_code, true, "1 for an arithmetic-coded source, else 0."),
    OBJECT_ATTRIBUTE(scan_script, true,
                     "The source's scans in file order: a list of (components, Ss, Se, Ah, Al)."),
    OBJECT_ATTRIBUTE(dc_huff_tables, true,
                     "The source's DC Huffman tables, 4 slots: None or (counts, values)."),
    OBJECT_ATTRIBUTE(ac_huff_tables, true,
                     "The source's AC Huffman tables, 4 slots: None or (counts, values)."),
};
#undef INT_ATTRIBUTE
#undef OBJECT_ATTRIBUTE
/* The fresh marks are the bits of an unsigned. */
static_assert(SAVED_ATTRIBUTE_COUNT <= 32, "more attributes than bits");

int attribute_index(size_t offset)
{
    for (int i = 0; i < SAVED_ATTRIBUTE_COUNT; i++)
        if (SAVED_ATTRIBUTES[i].offset == offset)
            return i;
    return -1;
}

PyObject **attribute_object(jpegObject *object, int i)
{
    return reinterpret_cast<PyObject **>(reinterpret_cast<char *>(object) + SAVED_ATTRIBUTES[i].offset);
}

int *attribute_int(jpegObject *object, int i)
{
    return reinterpret_cast<int *>(reinterpret_cast<char *>(object) + SAVED_ATTRIBUTES[i].offset);
}

/* --- fresh values -----------------------------------------------------------
 *
 * The values a load makes are lists (of arrays, dictionaries of ints, tuples
 * of ints and bytes).  Only the list can be changed in place and is ever
 * tracked by the collector, which would hand it out (gc.get_objects); the
 * dictionaries of ints are never tracked.  So a fresh list is untracked,
 * and tracked again when it leaves the fresh state. */

static unsigned bit(int i)
{
    return 1u << i;
}

void attribute_store_fresh(jpegObject *self, size_t offset, PyObject *value)
{
    const int i = attribute_index(offset);
    attribute_reveal(self, i);
    if (value != NULL) {
        if (PyList_CheckExact(value))
            PyObject_GC_UnTrack(value);
        self->fresh_attributes |= bit(i);
    }
    /* The mark and the value are in place before the old value goes, whose
     * release may run Python code. */
    replace_field(attribute_object(self, i), value);
}

bool attribute_is_fresh(const jpegObject *self, int i)
{
    return (self->fresh_attributes & bit(i)) != 0;
}

void attribute_reveal(jpegObject *self, int i)
{
    if (!attribute_is_fresh(self, i))
        return;
    self->fresh_attributes &= ~bit(i);
    PyObject *value = *attribute_object(self, i);
    if (value != NULL && PyList_CheckExact(value) && !compat_gc_is_tracked(value))
        PyObject_GC_Track(value);
}

void attribute_move(jpegObject *to, jpegObject *from, int i)
{
    attribute_reveal(to, i);
    PyObject **value = attribute_object(from, i);
    if (attribute_is_fresh(from, i)) {
        from->fresh_attributes &= ~bit(i);
        to->fresh_attributes |= bit(i);
    }
    PyObject *moved = *value;
    *value = NULL;
    replace_field(attribute_object(to, i), moved);
}

int attributes_traverse(jpegObject *self, visitproc visit, void *arg)
{
    for (int i = 0; i < SAVED_ATTRIBUTE_COUNT; i++)
        if (SAVED_ATTRIBUTES[i].is_object && !attribute_is_fresh(self, i))
            Py_VISIT(*attribute_object(self, i));
    return 0;
}

/* --- the type's getters and setters ------------------------------------------ */

static int index_of(void *closure)
{
    return static_cast<int>(static_cast<const saved_attribute *>(closure) - SAVED_ATTRIBUTES);
}

static PyObject *get_attribute(PyObject *object, void *closure)
{
    jpegObject *self = reinterpret_cast<jpegObject *>(object);
    const int i = index_of(closure);
    attribute_reveal(self, i);
    PyObject *value = *attribute_object(self, i);
    if (value == NULL)
        value = Py_None;
    Py_INCREF(value);
    return value;
}

/* Any value, or null for del, as an object member takes it. */
static int set_attribute(PyObject *object, PyObject *value, void *closure)
{
    jpegObject *self = reinterpret_cast<jpegObject *>(object);
    const int i = index_of(closure);
    attribute_reveal(self, i);
    Py_XINCREF(value);
    replace_field(attribute_object(self, i), value);
    return 0;
}

/* Filled from the table when the module starts; the empty entries after
 * the last one end them. */
static PyMemberDef jpegObject_members[SAVED_ATTRIBUTE_COUNT + 1];
static PyGetSetDef jpegObject_getset[SAVED_ATTRIBUTE_COUNT + 1];

void attributes_fill_type(PyTypeObject *type)
{
    PyMemberDef *members = jpegObject_members;
    PyGetSetDef *getset = jpegObject_getset;
    int m = 0, g = 0;
    for (int i = 0; i < SAVED_ATTRIBUTE_COUNT; i++) {
        const saved_attribute *a = &SAVED_ATTRIBUTES[i];
        if (a->is_object) {
            getset[g].name = const_cast<char *>(a->name);
            getset[g].get = get_attribute;
            getset[g].set = set_attribute;
            getset[g].doc = const_cast<char *>(a->doc);
            getset[g].closure = const_cast<saved_attribute *>(a);
            g++;
        } else {
            members[m].name = const_cast<char *>(a->name);
            members[m].type = T_INT;
            members[m].offset = static_cast<Py_ssize_t>(a->offset);
            members[m].flags = 0;
            members[m].doc = const_cast<char *>(a->doc);
            m++;
        }
    }
    type->tp_members = members;
    type->tp_getset = getset;
}
