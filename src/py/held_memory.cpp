/* held_memory.cpp: arrays and buffers held for a call that reads them with
 * the interpreter lock released (see held_memory.h). */
#include "held_memory.h"

/* The object whose memory array views: the array that owns it, or another
 * kind of object that lent it to numpy.  Borrowed. */
static PyObject *memory_owner(PyArrayObject *array)
{
    PyObject *owner = reinterpret_cast<PyObject *>(array);
    while (PyArray_Check(owner) && PyArray_BASE(reinterpret_cast<PyArrayObject *>(owner)) != NULL)
        owner = PyArray_BASE(reinterpret_cast<PyArrayObject *>(owner));
    return owner;
}

/* A weak reference to the array that owns array's memory, or null when
 * another kind of object owns it (its export holds it).  0, or -1 with an
 * exception. */
static int pin_owner(PyArrayObject *array, PyObject **pin)
{
    *pin = NULL;
    PyObject *owner = memory_owner(array);
    if (!PyArray_Check(owner))
        return 0;
    *pin = PyWeakref_NewRef(owner, NULL);
    return *pin == NULL ? -1 : 0;
}

static bool readable_as(PyArrayObject *array, int type)
{
    return PyArray_EquivTypenums(PyArray_TYPE(array), type) && PyArray_ISNOTSWAPPED(array) &&
           PyArray_IS_C_CONTIGUOUS(array) && PyArray_ISALIGNED(array);
}

int hold_array(PyArrayObject *array, int type, held_array *held)
{
    held->array = NULL;
    held->pin = NULL;
    if (readable_as(array, type)) {
        /* A plain view: a subclass's own methods and layout play no part. */
        held->array = reinterpret_cast<PyArrayObject *>(PyArray_View(array, NULL, &PyArray_Type));
        if (held->array == NULL)
            return -1;
        if (pin_owner(held->array, &held->pin) == 0)
            return 0;
        /* Not pinned: a copy instead. */
        PyErr_Clear();
        Py_CLEAR(held->array);
    }
    held->array = reinterpret_cast<PyArrayObject *>(PyArray_FromArray(
        array, PyArray_DescrFromType(type),
        NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_ENSUREARRAY | NPY_ARRAY_ENSURECOPY |
            NPY_ARRAY_FORCECAST));
    return held->array == NULL ? -1 : 0;
}

void release_held_array(held_array *held)
{
    Py_CLEAR(held->pin);
    Py_CLEAR(held->array);
}

int pin_exported_memory(PyObject *exporter, PyObject **pin)
{
    *pin = NULL;
    if (PyMemoryView_Check(exporter) && PyMemoryView_GET_BUFFER(exporter)->obj != NULL)
        exporter = PyMemoryView_GET_BUFFER(exporter)->obj;
    if (!PyArray_Check(exporter))
        return 0;
    return pin_owner(reinterpret_cast<PyArrayObject *>(exporter), pin);
}
