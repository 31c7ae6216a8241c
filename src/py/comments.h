/* comments.h: the comments attribute, read for writing as COM segments.
 *
 * save and tobytes, and the faithful Jwrite and Jtobytes, write the
 * object's comments after the headers; each is bytes or text (text written
 * as comment bytes of its interpreter, pycompat.h) of at most
 * SEGMENT_DATA_MAX bytes.
 */
#ifndef VANTREL_COMMENTS_H
#define VANTREL_COMMENTS_H

#include <Python.h>

#include "../core/compressor.h"

typedef struct {
    PyObject *held;             /* a tuple of the items, whose bytes the segments point into */
    compress_comment *segments; /* PyMem */
    Py_ssize_t count;
} comment_list;

/* How the comments attribute may be given. */
typedef enum {
    COMMENTS_LIST,     /* a list, required (the save's rule) */
    COMMENTS_OPTIONAL  /* a list or tuple, or None or unset for none (the block store's) */
} comments_rule;

/* The comments of value into out (empty on entry): 0, or -1 with
 * TypeError or ValueError naming the item.  Release out either way. */
int comments_read(PyObject *value, comments_rule rule, comment_list *out);
void comments_release(comment_list *list);

#endif /* VANTREL_COMMENTS_H */
