/* attributes.h: the image object's attributes in one table, and which of
 * their values no Python code has reached.
 *
 * Every attribute is a field of the object that copies and pickles carry:
 * an int (a member of the type) or an object reference (a getter and a
 * setter that behave as an object member does: None while unset, any value
 * assigned, del unsets it).  The source's record (source.h) signs the
 * fields a load sets from the JPEG's data.
 *
 * A load stores the objects it makes as fresh: no one else holds them and
 * the collector neither lists them nor finds them through the object, so
 * they stay what the load made until the getter hands one out, the setter
 * replaces it, or the object's own code lets it out (blocks() views over
 * coef_arrays).  A fresh value needs no comparison to be known unchanged.
 * The marks are read and written with the interpreter lock held.
 */
#ifndef VANTREL_ATTRIBUTES_H
#define VANTREL_ATTRIBUTES_H

#include "jpegobject.h"

#include <stddef.h>

typedef struct {
    const char *name;
    size_t offset;
    bool is_object;   /* else an int */
    bool from_source; /* a load sets it from the JPEG's data and a save writes it */
    const char *doc;
} saved_attribute;

enum { SAVED_ATTRIBUTE_COUNT = 20 };
extern const saved_attribute SAVED_ATTRIBUTES[SAVED_ATTRIBUTE_COUNT];

/* The index of the attribute at offset in the object. */
int attribute_index(size_t offset);

/* The field of attribute i in object. */
PyObject **attribute_object(jpegObject *object, int i);
int *attribute_int(jpegObject *object, int i);

/* Stores value (a new reference that the caller made and shares with no
 * one, or null) in the object attribute at offset, as fresh. */
void attribute_store_fresh(jpegObject *self, size_t offset, PyObject *value);

/* Whether object attribute i holds a fresh value. */
bool attribute_is_fresh(const jpegObject *self, int i);

/* Python code may reach the value of object attribute i from now on, or
 * the object's own code has changed it. */
void attribute_reveal(jpegObject *self, int i);

/* Moves object attribute i (its value, fresh or not) from one object to
 * another; from's field is left unset. */
void attribute_move(jpegObject *to, jpegObject *from, int i);

/* tp_traverse over the attributes: fresh values hold nothing that could
 * lead back to the object, and are not shown. */
int attributes_traverse(jpegObject *self, visitproc visit, void *arg);

/* Gives the type its members (the ints) and its getters and setters (the
 * objects). */
void attributes_fill_type(PyTypeObject *type);

#endif /* VANTREL_ATTRIBUTES_H */
