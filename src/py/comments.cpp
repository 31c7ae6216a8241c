/* comments.cpp: the comments attribute read for writing (see comments.h). */
#include "comments.h"

#include <string.h>

#include "pycompat.h"

// Copies the items into a tuple, has each converted to bytes and records a pointer and length for
// each as one COM segment. A failure part way leaves in the list what was built so far, for
// comments_release to free.
int comments_read(PyObject *value, comments_rule rule, comment_list *out)
{
    // Comes before the first return, so a release after an early failure finds only nulls, which
    // Py_XDECREF and PyMem_Free accept.
    memset(out, 0, sizeof *out);
    if (rule == COMMENTS_OPTIONAL && (value == NULL || value == Py_None))
        return 0;
    const bool fits = value != NULL && (PyList_Check(value) || (rule == COMMENTS_OPTIONAL && PyTuple_Check(value)));
    /* A tuple of its own: converting an item cannot change what is read. */
    PyObject *items = fits ? PySequence_Tuple(value) : NULL;
    if (items == NULL) {
        // The type was right but making the tuple failed, so its exception is already set and is
        // kept.
        if (fits)
            return -1;
        PyErr_SetString(PyExc_TypeError, rule == COMMENTS_LIST ? "comments must be a list of strings"
                                                               : "comments must be a list");
        return -1;
    }
    out->held = items;
    const Py_ssize_t n = PyTuple_GET_SIZE(items);
    // The extra element keeps the size above zero for an empty list.
    out->segments = static_cast<compress_comment *>(PyMem_Malloc((n + 1) * sizeof(compress_comment)));
    if (out->segments == NULL) {
        PyErr_NoMemory();
        return -1;
    }
    for (Py_ssize_t i = 0; i < n; i++) {
        const char *data;
        Py_ssize_t length;
        if (compat_comment_bytes(PyTuple_GET_ITEM(items, i), &data, &length) < 0)
            return -1;
        if (length > SEGMENT_DATA_MAX) {
            PyErr_Format(PyExc_ValueError, "comments[%zd] is %zd bytes; a COM marker holds at most %zd",
                         i, length, static_cast<Py_ssize_t>(SEGMENT_DATA_MAX));
            return -1;
        }
        out->segments[i].data = reinterpret_cast<const unsigned char *>(data);
        out->segments[i].length = static_cast<unsigned int>(length);
        // Counts only filled segments: if item 2 fails, count stays 2, for items 0 and 1.
        out->count = i + 1;
    }
    return 0;
}

void comments_release(comment_list *list)
{
    Py_XDECREF(list->held);
    PyMem_Free(list->segments);
    // Leaves nulls behind, so a second release does nothing.
    memset(list, 0, sizeof *list);
}
