/* held_memory.h: memory that a call reads with the interpreter lock
 * released, held for the whole call.
 *
 * numpy frees or moves an array's memory on resize(refcheck=False) whatever
 * buffer exports exist, but refuses to resize an array that a weak
 * reference points at.  So an array is read through a plain view of its
 * own, with a weak reference to the array that owns the memory; memory of
 * another kind of object is held by that object's own export.
 */
#ifndef VANTREL_HELD_MEMORY_H
#define VANTREL_HELD_MEMORY_H

#include "jpegobject.h"

typedef struct {
    PyArrayObject *array; /* owned: a plain C-contiguous, aligned, native array */
    PyObject *pin;        /* owned, or null: a weak reference to the owner of the
                           * memory that array views */
} held_array;

/* array's values as elements of type: a pinned view of array's own memory
 * where it already holds them so, else a copy (converted as numpy casts).
 * 0, or -1 with an exception; release_held_array in either case. */
int hold_array(PyArrayObject *array, int type, held_array *held);
void release_held_array(held_array *held);

/* A weak reference that keeps numpy from resizing the memory of the
 * exporter of a buffer (an array, or a memoryview of one) as *pin, or null
 * when the exporter is not numpy's.  0, or -1 with an exception. */
int pin_exported_memory(PyObject *exporter, PyObject **pin);

#endif
