/* faithful.cpp: the source's layout as the image object keeps it, the
 * plan a save codes with, and the block store's faithful coding (see
 * faithful.h).
 */
#include "faithful.h"
#include "attributes.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "comments.h"
#include "encoder.h"
#include "source.h"

/* Whether the source's Huffman tables were the optimal ones for its own
 * coefficients: found out once, when first needed. */
enum { TABLES_UNKNOWN = 0, TABLES_FIXED = 1, TABLES_OPTIMAL = 2 };

/* --- the load's record ------------------------------------------------- */

static PyObject *new_markers(const layout_info *info, const unsigned char *skeleton)
{
    // The result is a list of (code, bytes) pairs in the source's order. An unknown source has
    // app_count 0, so the loop does not run and skeleton, null in that case, is not read.
    PyObject *list = PyList_New(info->app_count);
    for (int i = 0; list != NULL && i < info->app_count; i++) {
        const layout_app *app = &info->apps[i];
        PyObject *data = PyBytes_FromStringAndSize(reinterpret_cast<const char *>(skeleton + app->offset),
                                                   static_cast<Py_ssize_t>(app->length));
        // The N format hands data's reference to the pair, so data is not released here.
        // PyList_SET_ITEM below takes over the pair in the same way. When an item fails, clearing
        // the list releases the pairs already stored, and the null list is what tells take_record
        // of the failure.
        PyObject *item = data == NULL ? NULL : Py_BuildValue("(iN)", app->code, data);
        if (item == NULL) {
            Py_CLEAR(list);
            break;
        }
        PyList_SET_ITEM(list, i, item);
    }
    return list;
}

// Builds one (components, Ss, Se, Ah, Al) tuple per scan, the same shape that read_scan_entry
// takes apart again at a save. A sequential scan of three components reads as ((0, 1, 2), 0, 63,
// 0, 0).
static PyObject *new_scan_script(const layout_info *info)
{
    PyObject *list = PyList_New(info->scan_count);
    for (int i = 0; list != NULL && i < info->scan_count; i++) {
        const layout_scan *scan = &info->scans[i];
        PyObject *components = PyTuple_New(scan->comps_in_scan);
        for (int c = 0; components != NULL && c < scan->comps_in_scan; c++) {
            PyObject *index = PyInt_FromLong(scan->component_index[c]);
            // Clearing components ends the inner loop through its condition and makes item null
            // below, so one failed integer drops the whole list instead of leaving a tuple with an
            // empty slot.
            if (index == NULL)
                Py_CLEAR(components);
            else
                PyTuple_SET_ITEM(components, c, index);
        }
        PyObject *item = components == NULL ? NULL
                                             : Py_BuildValue("(Niiii)", components, scan->Ss,
                                                             scan->Se, scan->Ah, scan->Al);
        if (item == NULL) {
            Py_CLEAR(list);
            break;
        }
        PyList_SET_ITEM(list, i, item);
    }
    return list;
}

// Gives None for an undefined slot, else a pair of 16 counts and the symbol bytes. read_table
// reads the same form back, so a change of shape here has to be made there too.
static PyObject *new_table(const layout_table *table)
{
    if (!table->defined)
        Py_RETURN_NONE;
    PyObject *counts = PyTuple_New(16);
    for (int k = 0; counts != NULL && k < 16; k++) {
        // bits is indexed by code length, 1 to 16, and bits[0] counts nothing; the tuple starts at
        // 0, hence the shift by one. counts[1] is the number of 2-bit codes.
        PyObject *count = PyInt_FromLong(table->bits[k + 1]);
        if (count == NULL)
            Py_CLEAR(counts);
        else
            PyTuple_SET_ITEM(counts, k, count);
    }
    PyObject *values = counts == NULL ? NULL
                                      : PyBytes_FromStringAndSize(reinterpret_cast<const char *>(table->values),
                                                                  static_cast<Py_ssize_t>(table->count));
    if (values == NULL) {
        Py_XDECREF(counts);
        return NULL;
    }
    return Py_BuildValue("(NN)", counts, values);
}

// The list has NUM_HUFF_TBLS items, with None where a slot is undefined, so that an item's
// position stays the table number that a scan selects. read_tables insists on that same length.
static PyObject *new_tables(const layout_table *tables)
{
    PyObject *list = PyList_New(NUM_HUFF_TBLS);
    for (int i = 0; list != NULL && i < NUM_HUFF_TBLS; i++) {
        PyObject *item = new_table(&tables[i]);
        if (item == NULL)
            Py_CLEAR(list);
        else
            PyList_SET_ITEM(list, i, item);
    }
    return list;
}

/* Sets the recorded attributes from info (all empty for an unknown
 * source).  0, or -1 with an exception. */
static int take_record(jpegObject *self, PyObject *skeleton, const layout_info *info,
                       const layout_source_facts *facts, int unknown)
{
    const unsigned char *bytes =
        skeleton != NULL ? reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(skeleton)) : NULL;
    // The four objects are built before the first attribute is stored. If one of them fails, those
    // that were built are released and the object keeps the record it had, not a mixture of two
    // sources.
    PyObject *markers = new_markers(info, bytes);
    PyObject *script = new_scan_script(info);
    PyObject *dc = new_tables(info->dc);
    PyObject *ac = new_tables(info->ac);
    if (markers == NULL || script == NULL || dc == NULL || ac == NULL) {
        Py_XDECREF(markers);
        Py_XDECREF(script);
        Py_XDECREF(dc);
        Py_XDECREF(ac);
        return -1;
    }
    attribute_store_fresh(self, offsetof(jpegObject, markers), markers);
    attribute_store_fresh(self, offsetof(jpegObject, scan_script), script);
    attribute_store_fresh(self, offsetof(jpegObject, dc_huff_tables), dc);
    attribute_store_fresh(self, offsetof(jpegObject, ac_huff_tables), ac);
    self->restart_interval = static_cast<int>(info->restart_interval);
    self->arith_code = info->arith_code;
    // record_skeleton keeps its own reference and drops it after this call, so the field needs one
    // of its own.
    Py_XINCREF(skeleton);
    replace_field(&self->source_skeleton, skeleton);
    // The colour space is remembered beside the attribute, which the caller may change later;
    // check_frame compares the two before a save of the attributes' frame. The tables go back to
    // unknown because an answer found for an earlier source says nothing about this one.
    self->source_color_space = self->jpeg_color_space;
    self->source_tables = TABLES_UNKNOWN;
    self->source_pad_bit = facts->pad_bit;
    self->source_ended_in_scan = facts->ended_in_scan;
    self->source_ended_after_scan = facts->ended_after_scan;
    // The reason is kept just where there is no skeleton, since raise_no_layout reads it to
    // explain a refused faithful save.
    self->source_unknown = skeleton == NULL ? unknown : SOURCE_NEVER_LOADED;
    return 0;
}

/* The skeleton as bytes, or null (no exception) when the data was no
 * datastream the builder could read. */
static PyObject *skeleton_bytes(layout_skeleton_builder *builder, byte_buffer *buffer, int status,
                                layout_source_facts *facts)
{
    PyObject *bytes = NULL;
    // The builder is ended before status is looked at, so a failed feed ends it too. A failure of
    // either one gives null.
    if (layout_skeleton_end(builder, facts) >= 0 && status == 0)
        bytes = PyBytes_FromStringAndSize(reinterpret_cast<const char *>(buffer->data),
                                          static_cast<Py_ssize_t>(buffer->size));
    byte_buffer_free(buffer);
    // Failing to make the bytes object counts as an unknown source as well. The load itself goes
    // on, and a later faithful save is what reports that there is no layout.
    PyErr_Clear();
    return bytes;
}

/* Takes the record from the skeleton (null: an unknown source, for the
 * reason unknown). */
static int record_skeleton(jpegObject *self, PyObject *skeleton, const layout_source_facts *facts,
                           int unknown)
{
    // This function consumes the caller's reference to skeleton. A skeleton that was built but
    // cannot be described is dropped here, so that the object does not keep a layout its
    // attributes do not match, and the reason in unknown is recorded instead.
    layout_info info;
    memset(&info, 0, sizeof info);
    if (skeleton == NULL ||
        layout_describe(reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(skeleton)),
                        static_cast<size_t>(PyBytes_GET_SIZE(skeleton)), &info) != 0) {
        Py_CLEAR(skeleton);
        layout_info_free(&info);
        layout_describe(NULL, 0, &info); /* an empty record */
    }
    const int status = take_record(self, skeleton, &info, facts, unknown);
    layout_info_free(&info);
    Py_XDECREF(skeleton);
    return status;
}

/* The MCU padding blocks of the store's arrays, as a tuple of bytes (one
 * per component), or null (no exception) when there are none to keep. */
static PyObject *store_padding(jpeg_stuff *store)
{
    // Padding blocks fill up the MCUs of scans that interleave several components, so a store with
    // one component is given none. A missing or closed store also ends here with null.
    if (store == NULL || store->src_coeffs == NULL || store->cinfo.num_components < 2)
        return NULL;
    const int count = store->cinfo.num_components;
    PyObject *tuple = PyTuple_New(count);
    for (int n = 0; tuple != NULL && n < count; n++) {
        const size_t blocks = store_padding_blocks(store, n);
        // One coefficient takes two bytes, so a block is 64 * 2 = 128 bytes and three padding
        // blocks make 384. take_padding divides by the same number to get the block count back.
        PyObject *bytes = PyBytes_FromStringAndSize(NULL, static_cast<Py_ssize_t>(blocks * DCTSIZE2 * 2));
        if (bytes == NULL) {
            Py_CLEAR(tuple);
            break;
        }
        // The tuple owns bytes from here on, so clearing the tuple after a failed export releases
        // the buffer too. The export writes straight into the new object, which no other code has
        // been given yet.
        PyTuple_SET_ITEM(tuple, n, bytes);
        int16_t *out = reinterpret_cast<int16_t *>(PyBytes_AS_STRING(bytes));
        codec_trap trap;
        trap_init(&trap, 0);
        int status;
        BEGIN_WITHOUT_INTERPRETER
        status = store_export_padding(store, n, out, &trap);
        END_WITHOUT_INTERPRETER
        if (status != 0)
            Py_CLEAR(tuple);
    }
    // Padding is optional: after a failure the exception is dropped and null returned, and the
    // load succeeds without these blocks.
    PyErr_Clear();
    return tuple;
}

// Runs after the layout has been recorded and passes its status through. With status 0 the old
// padding is replaced even when the store yields none, so blocks of an earlier source do not
// outlive it.
static int record_padding(jpegObject *self, jpeg_stuff *store, int status)
{
    if (status == 0)
        replace_field(&self->source_padding, store_padding(store));
    return status;
}

// Records the layout of a source held in memory. The data is read without the interpreter lock, so
// the caller has to keep it alive and unchanged for the length of the call. Unreadable data is no
// error here: the record is then empty and the reason is SOURCE_UNREADABLE.
int faithful_record(jpegObject *self, jpeg_stuff *store, const unsigned char *data, size_t size)
{
    byte_buffer buffer;
    memset(&buffer, 0, sizeof buffer);
    layout_skeleton_builder builder;
    layout_skeleton_begin(&builder, &buffer);
    layout_source_facts facts;
    int status;
    BEGIN_WITHOUT_INTERPRETER
    status = layout_skeleton_feed(&builder, data, size);
    END_WITHOUT_INTERPRETER
    PyObject *skeleton = skeleton_bytes(&builder, &buffer, status, &facts);
    return record_padding(self, store, record_skeleton(self, skeleton, &facts, SOURCE_UNREADABLE));
}

/* Feeds the whole stream, from its start, to the builder, in pieces. */
static int feed_stream(FILE *file, layout_skeleton_builder *builder)
{
    static const size_t PIECE = 64 * 1024;
    unsigned char *piece = static_cast<unsigned char *>(malloc(PIECE));
    int status = piece == NULL || fseek(file, 0, SEEK_SET) != 0 ? -1 : 0;
    // n starts at PIECE to enter the loop, and a short read ends it. A file of 150000 bytes is fed
    // as 65536, 65536 and 18928 bytes; one of exactly 131072 bytes ends with a feed of none.
    for (size_t n = PIECE; status == 0 && n == PIECE;) {
        n = fread(piece, 1, PIECE, file);
        status = layout_skeleton_feed(builder, piece, n);
    }
    // fread also returns a short count on a read error, so without this test a file that failed
    // half way would pass for a complete, shorter one.
    if (status == 0 && ferror(file))
        status = -1;
    free(piece);
    return status;
}

// A pipe or a socket hands out its bytes once, and the decoder has already taken them. A failed
// fstat counts as not regular.
static bool is_regular(FILE *file)
{
    struct stat st;
    return fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode);
}

// Does for a file what faithful_record does for memory, by reading it from the start again. The
// file position is moved by this and not put back, so the caller must be done with the stream or
// seek by itself.
int faithful_record_file(jpegObject *self, jpeg_stuff *store, FILE *file)
{
    byte_buffer buffer;
    memset(&buffer, 0, sizeof buffer);
    layout_skeleton_builder builder;
    layout_skeleton_begin(&builder, &buffer);
    layout_source_facts facts;
    int status;
    bool regular;
    /* The file is read once more: only a regular file gives its bytes
     * again. */
    BEGIN_WITHOUT_INTERPRETER
    regular = is_regular(file);
    // When the file is not regular the builder is fed nothing and the status is -1. skeleton_bytes
    // still ends the builder and frees the buffer, so both cases leave by the same path.
    status = regular ? feed_stream(file, &builder) : -1;
    END_WITHOUT_INTERPRETER
    PyObject *skeleton = skeleton_bytes(&builder, &buffer, status, &facts);
    return record_padding(self, store, record_skeleton(self, skeleton, &facts,
                                                regular ? SOURCE_UNREADABLE : SOURCE_NOT_REGULAR));
}

/* --- reading the attributes ------------------------------------------- */

int faithful_flag(PyObject *value)
{
    // An absent argument means false. The truth test may run the value's own Python code, so -1
    // with an exception is a possible result that callers must tell apart from true.
    return value == NULL ? 0 : PyObject_IsTrue(value);
}

// Reads the single keyword that the methods of this kind accept: 0 or 1 for its truth, -1 with an
// exception. The value is borrowed from kw and tested before returning, so no reference is kept.
int faithful_keyword(PyObject *kw, const char *method)
{
    if (kw == NULL)
        return 0;
    PyObject *key, *value, *faithful = NULL;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kw, &pos, &key, &value)) {
        // Keys may be unicode or byte strings, depending on the Python version. Both are brought
        // to bytes with a reference of their own, so that the one release below fits either case.
        PyObject *name = PyUnicode_Check(key) ? PyUnicode_AsUTF8String(key) : (Py_INCREF(key), key);
        const bool known = name != NULL && PyBytes_Check(name) &&
                           strcmp(PyBytes_AS_STRING(name), "faithful") == 0;
        Py_XDECREF(name);
        if (!known) {
            // A key that could not be encoded has left an exception of its own, which is replaced
            // here by the TypeError about keywords.
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "%s() takes no keyword argument but faithful", method);
            return -1;
        }
        faithful = value;
    }
    return faithful_flag(faithful);
}

/* An integer low..high from value: 0, or -1 with an exception naming
 * what. */
static int bounded_int(PyObject *value, long low, long high, const char *what, long *out)
{
    if (value == NULL || !PyIndex_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be an integer", what);
        return -1;
    }
    /* An exception of the value's own __index__ is the caller's. */
    PyObject *number = PyNumber_Index(value);
    if (number == NULL)
        return -1;
    const long v = PyLong_Check(number) ? PyLong_AsLong(number) : PyInt_AS_LONG(number);
    Py_DECREF(number);
    // -1 is also a valid result of the conversion, so it counts as a failure just when an
    // exception is set. A number too large for a long raises OverflowError; that is cleared and
    // falls through to the ValueError with the range, so 10**30 gets the same message as 300 for a
    // limit of 255.
    if (v == -1 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError))
            return -1;
        PyErr_Clear();
    } else if (v >= low && v <= high) {
        *out = v;
        return 0;
    }
    PyErr_Format(PyExc_ValueError, "%s must be %ld to %ld", what, low, high);
    return -1;
}

/* The items of a list or tuple of the given length (any length for -1):
 * a new reference to a tuple, or null with TypeError. */
static PyObject *items_of(PyObject *value, Py_ssize_t length, const char *what)
{
    const bool listed = value != NULL && (PyList_Check(value) || PyTuple_Check(value));
    // A list is copied into a tuple, so Python code that runs while the items are read (an item's
    // __index__, say) cannot change the length or the items under the loop. A tuple subclass is
    // read through its iterator.
    PyObject *items = listed ? PySequence_Tuple(value) : NULL;
    if (listed && items == NULL)
        return NULL; /* a subclass's own iterator raised */
    if (items != NULL && (length < 0 || PyTuple_GET_SIZE(items) == length))
        return items;
    Py_XDECREF(items);
    if (length < 0)
        PyErr_Format(PyExc_TypeError, "%s must be a list", what);
    else
        PyErr_Format(PyExc_TypeError, "%s must be a list or tuple of %zd items", what, length);
    return NULL;
}

/* A copy of a bytes-like object's bytes as a new bytes object, or null
 * with TypeError. */
static PyObject *bytes_copy(PyObject *value, const char *what)
{
    Py_buffer view;
    if (value == NULL || !PyObject_CheckBuffer(value) || PyObject_GetBuffer(value, &view, PyBUF_SIMPLE) < 0) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "%s must be bytes", what);
        return NULL;
    }
    // The bytes are copied because the view is released at once. The plan keeps plain pointers
    // into the copy, and a bytearray could otherwise be changed or resized while the encoder runs
    // without the interpreter lock.
    PyObject *bytes = PyBytes_FromStringAndSize(static_cast<const char *>(view.buf), view.len);
    PyBuffer_Release(&view);
    return bytes;
}

// Turns one slot of a table attribute into a layout_table, the reverse of new_table. None leaves
// the table cleared, with defined 0, which is valid. After a failure the table may be partly
// filled, so callers must go by the status.
static int read_table(PyObject *item, const char *name, int slot, layout_table *table)
{
    memset(table, 0, sizeof *table);
    if (item == Py_None)
        return 0;
    char what[64];
    snprintf(what, sizeof what, "%s[%d]", name, slot);
    PyObject *pair = items_of(item, 2, what);
    if (pair == NULL)
        return -1;
    snprintf(what, sizeof what, "%s[%d] counts", name, slot);
    PyObject *counts = items_of(PyTuple_GET_ITEM(pair, 0), 16, what);
    snprintf(what, sizeof what, "%s[%d] values", name, slot);
    PyObject *values = counts == NULL ? NULL : bytes_copy(PyTuple_GET_ITEM(pair, 1), what);
    int status = values == NULL ? -1 : 0;
    for (int k = 0; status == 0 && k < 16; k++) {
        long count = 0;
        snprintf(what, sizeof what, "%s[%d] counts[%d]", name, slot, k);
        status = bounded_int(PyTuple_GET_ITEM(counts, k), 0, 255, what, &count);
        table->bits[k + 1] = static_cast<UINT8>(count);
    }
    // This has to come before the copy below, which takes its length from the caller's bytes: 256
    // values is the most a table of 8-bit symbols can hold.
    if (status == 0 && PyBytes_GET_SIZE(values) > 256) {
        PyErr_Format(PyExc_ValueError, "%s[%d] holds more than 256 values", name, slot);
        status = -1;
    }
    if (status == 0) {
        table->count = static_cast<int>(PyBytes_GET_SIZE(values));
        memcpy(table->values, PyBytes_AS_STRING(values), table->count);
        table->defined = 1;
        // The counts and values are in range by now, but together they may still describe no
        // usable code, which layout_table_fault decides. The first letter of the attribute's name
        // tells it the class: dc_huff_tables starts with d, ac_huff_tables does not.
        const char *fault = layout_table_fault(table, name[0] == 'd');
        if (fault != NULL) {
            PyErr_Format(PyExc_ValueError, "%s[%d] is no Huffman table the codec can code with: %s",
                         name, slot, fault);
            status = -1;
        }
    }
    Py_DECREF(pair);
    Py_XDECREF(counts);
    Py_XDECREF(values);
    return status;
}

/* dc_huff_tables or ac_huff_tables; None (never loaded) is four empty
 * slots. */
static int read_tables(PyObject *value, const char *name, layout_table *tables)
{
    // Every slot is cleared first, so a null or None attribute, or a failure part way through,
    // leaves the slots not reached undefined.
    memset(tables, 0, sizeof(layout_table) * NUM_HUFF_TBLS);
    if (value == NULL || value == Py_None)
        return 0;
    PyObject *items = items_of(value, NUM_HUFF_TBLS, name);
    if (items == NULL)
        return -1;
    int status = 0;
    for (int i = 0; status == 0 && i < NUM_HUFF_TBLS; i++)
        status = read_table(PyTuple_GET_ITEM(items, i), name, i, &tables[i]);
    Py_DECREF(items);
    return status;
}


static int read_markers(PyObject *value, faithful_plan *plan)
{
    if (value == NULL || value == Py_None)
        return 0;
    PyObject *items = items_of(value, -1, "markers");
    if (items == NULL)
        return -1;
    const Py_ssize_t n = PyTuple_GET_SIZE(items);
    // plan->held owns what the plan's raw pointers lead to. The tuple is added before any item is
    // looked at, since reading an item can run Python code that drops the last other reference to
    // it.
    int status = PyList_Append(plan->held, items);
    // One entry more than needed is allocated, so an empty list still gives a non-null block and
    // null means a lack of memory.
    plan->markers = static_cast<layout_marker *>(PyMem_Malloc((n + 1) * sizeof(layout_marker)));
    if (plan->markers == NULL && status == 0) {
        PyErr_NoMemory();
        status = -1;
    }
    for (Py_ssize_t i = 0; status == 0 && i < n; i++) {
        char what[48];
        snprintf(what, sizeof what, "markers[%zd]", i);
        PyObject *pair = items_of(PyTuple_GET_ITEM(items, i), 2, what);
        long code = 0;
        snprintf(what, sizeof what, "markers[%zd] code", i);
        // The codes of APP0 to APP15 are 0xE0 to 0xEF. Other segments, such as comments, cannot be
        // passed in through this attribute.
        status = pair == NULL ? -1 : bounded_int(PyTuple_GET_ITEM(pair, 0), 0xE0, 0xEF, what, &code);
        snprintf(what, sizeof what, "markers[%zd] data", i);
        PyObject *data = status < 0 ? NULL : bytes_copy(PyTuple_GET_ITEM(pair, 1), what);
        Py_XDECREF(pair);
        if (data == NULL || PyList_Append(plan->held, data) < 0) {
            Py_XDECREF(data);
            status = -1;
            break;
        }
        Py_DECREF(data); /* held by the plan */
        // A segment states its length in 16 bits, so longer data could not be written. The length
        // is refused here, where the index of the marker can still be named.
        if (PyBytes_GET_SIZE(data) > static_cast<Py_ssize_t>(SEGMENT_DATA_MAX)) {
            PyErr_Format(PyExc_ValueError, "markers[%zd] is %zd bytes; an APPn segment holds at most %zd",
                         i, PyBytes_GET_SIZE(data), static_cast<Py_ssize_t>(SEGMENT_DATA_MAX));
            status = -1;
            break;
        }
        layout_marker *m = &plan->markers[i];
        m->code = static_cast<int>(code);
        m->data = reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(data));
        m->length = static_cast<unsigned int>(PyBytes_GET_SIZE(data));
        // The count is raised after an entry is complete, so after a failure it covers just the
        // entries that were filled in.
        plan->coding.marker_count = static_cast<int>(i + 1);
    }
    plan->coding.markers = plan->markers;
    Py_DECREF(items);
    return status;
}

// Checks one (components, Ss, Se, Ah, Al) item and fills scan from it. components is the number of
// components in the source's frame; the indices have to be below it, since they are used as
// positions in the frame's component list.
static int read_scan_entry(PyObject *item, Py_ssize_t i, int components, jpeg_scan_info *scan)
{
    char what[48];
    snprintf(what, sizeof what, "scan_script[%zd]", i);
    PyObject *entry = items_of(item, 5, what);
    if (entry == NULL)
        return -1;
    snprintf(what, sizeof what, "scan_script[%zd] components", i);
    // Bytes are a sequence of integers in Python 3, so they would pass as a list of indices; they
    // are kept out by name.
    const bool sequence = PySequence_Check(PyTuple_GET_ITEM(entry, 0)) &&
                          !PyBytes_Check(PyTuple_GET_ITEM(entry, 0));
    PyObject *comps = sequence ? PySequence_Tuple(PyTuple_GET_ITEM(entry, 0)) : NULL;
    if (sequence && comps == NULL)
        return -1; /* the sequence's own __len__ or iterator raised */
    int status = 0;
    if (comps == NULL || PyTuple_GET_SIZE(comps) < 1 || PyTuple_GET_SIZE(comps) > MAX_COMPS_IN_SCAN) {
        PyErr_Format(PyExc_ValueError, "%s must be a tuple of 1 to %d component indices", what,
                     MAX_COMPS_IN_SCAN);
        status = -1;
    }
    // A refused tuple gives a count of 0, so the loops below are skipped and the spectral values
    // are stored as zeros.
    scan->comps_in_scan = status == 0 ? static_cast<int>(PyTuple_GET_SIZE(comps)) : 0;
    for (int c = 0; status == 0 && c < scan->comps_in_scan; c++) {
        long index = 0;
        status = bounded_int(PyTuple_GET_ITEM(comps, c), 0, components - 1, what, &index);
        scan->component_index[c] = static_cast<int>(index);
    }
    static const char *const FIELDS[] = {"Ss", "Se", "Ah", "Al"};
    static const long HIGH[] = {63, 63, 13, 13};
    long v[4] = {0, 0, 0, 0};
    for (int k = 0; status == 0 && k < 4; k++) {
        snprintf(what, sizeof what, "scan_script[%zd] %s", i, FIELDS[k]);
        status = bounded_int(PyTuple_GET_ITEM(entry, k + 1), 0, HIGH[k], what, &v[k]);
    }
    scan->Ss = static_cast<int>(v[0]);
    scan->Se = static_cast<int>(v[1]);
    scan->Ah = static_cast<int>(v[2]);
    scan->Al = static_cast<int>(v[3]);
    Py_XDECREF(comps);
    Py_DECREF(entry);
    return status;
}

static bool is_progressive_frame(int code)
{
    // SOF2, SOF6, SOF10 and SOF14 are the progressive frames of the JPEG standard; the last two
    // are arithmetic coded. Callers that need Huffman coding test arith_code as well.
    return code == 0xC2 || code == 0xC6 || code == 0xCA || code == 0xCE;
}

/* Where a cut source ended, for a message: "" for a whole one. */
static void where_it_ended(const jpegObject *self, char *text, size_t size)
{
    // A source can end inside a scan or between two scans, and 0 in both fields means neither.
    // Text is written in every case, so the caller can put it at the end of its message without a
    // test.
    if (self->source_ended_in_scan > 0)
        snprintf(text, size, " (the source ended inside scan %d)", self->source_ended_in_scan);
    else if (self->source_ended_after_scan > 0)
        snprintf(text, size, " (the source ended after scan %d)", self->source_ended_after_scan);
    else
        text[0] = 0;
}

// Reads the attribute into plan->scans, which the plan owns and faithful_plan_release frees. The
// scans themselves may be edited, but their number must be the source's, because the coded file is
// spliced into that layout scan by scan.
static int read_scan_script(const jpegObject *self, PyObject *value, const layout_info *info,
                            int components, faithful_plan *plan)
{
    PyObject *items = items_of(value, -1, "scan_script");
    if (items == NULL)
        return -1;
    const Py_ssize_t n = PyTuple_GET_SIZE(items);
    int status = 0;
    if (n != info->scan_count) {
        char ended[64];
        where_it_ended(self, ended, sizeof ended);
        PyErr_Format(PyExc_ValueError, "scan_script has %zd scans; the source's layout has %d%s", n,
                     info->scan_count, ended);
        status = -1;
    }
    plan->scans = status < 0 ? NULL : static_cast<jpeg_scan_info *>(PyMem_Malloc((n + 1) * sizeof(jpeg_scan_info)));
    if (status == 0 && plan->scans == NULL) {
        PyErr_NoMemory();
        status = -1;
    }
    for (Py_ssize_t i = 0; status == 0 && i < n; i++)
        status = read_scan_entry(PyTuple_GET_ITEM(items, i), i, components, &plan->scans[i]);
    if (status == 0 && n > 0) {
        // The first scan decides the kind of the script. Coefficients 0 to 63 in one scan make it
        // sequential, while a progressive script starts with a scan that sends less, such as 0 to
        // 0.
        const bool sequential = plan->scans[0].Ss == 0 && plan->scans[0].Se == DCTSIZE2 - 1;
        // Both sides are true when the two disagree: sequential is true and so is the frame's
        // progressive test, or both are false. An SOF2 frame with a first scan of 0 to 63 is
        // refused, and so is an SOF0 frame with one of 0 to 0.
        if (sequential == is_progressive_frame(info->frame_code)) {
            PyErr_Format(PyExc_ValueError, "scan_script is %s; the source's frame is not",
                         sequential ? "sequential" : "progressive");
            status = -1;
        }
    }
    plan->coding.scans = n > 0 ? plan->scans : NULL;
    plan->coding.scan_count = static_cast<int>(n);
    Py_DECREF(items);
    return status;
}

/* The attributes that the source's frame and markers fix. */
static int check_frame(jpegObject *self, const layout_info *info)
{
    // These checks are for a save that codes the attributes' frame. The store's own coding passes
    // check_attributes_frame as false and skips them, since it takes its blocks and dimensions
    // from the store.
    if (self->jpeg_components != info->components) {
        PyErr_Format(PyExc_ValueError,
                     "jpeg_components is %d; the source's frame has %d components",
                     self->jpeg_components, info->components);
        return -1;
    }
    if (static_cast<unsigned int>(self->image_width) != info->width ||
        static_cast<unsigned int>(self->image_height) != info->height) {
        PyErr_Format(PyExc_ValueError, "the image size %dx%d does not fit the source's frame (%ux%u)",
                     self->image_width, self->image_height, info->width, info->height);
        return -1;
    }
    if (self->jpeg_color_space != self->source_color_space) {
        PyErr_Format(PyExc_ValueError,
                     "jpeg_color_space %d does not fit the source's markers (colour space %d)",
                     self->jpeg_color_space, self->source_color_space);
        return -1;
    }
    return 0;
}

// Runs for every faithful plan, with the frame taken from the attributes or from the store. The
// kind of entropy coding is fixed by the source's frame header, which the file keeps, while the
// restart interval may be edited within the 16 bits of a DRI segment.
static int check_coding(jpegObject *self, const layout_info *info)
{
    if (self->arith_code != info->arith_code) {
        PyErr_Format(PyExc_ValueError, "arith_code %d does not fit the source's frame (SOF%d)",
                     self->arith_code, info->frame_code - 0xC0);
        return -1;
    }
    if (self->restart_interval < 0 || self->restart_interval > 65535) {
        PyErr_SetString(PyExc_ValueError, "restart_interval must be 0 to 65535");
        return -1;
    }
    return 0;
}

// The coefficient arrays are what matters here: a store whose src_coeffs is null has no blocks to
// count or code.
static bool store_open(const jpegObject *self)
{
    return self->stuff != NULL && self->stuff->src_coeffs != NULL;
}

// Compares the slots that the source defined. A slot that the census filled and the source did not
// is ignored, while a source table with no equal in the same slot makes the answer false.
static bool tables_match(const layout_table *source, const layout_table *coded)
{
    for (int i = 0; i < NUM_HUFF_TBLS; i++)
        if (source[i].defined && !layout_same_table(&source[i], &coded[i]))
            return false;
    return true;
}

/* The code counts of the JPEG standard's example tables (its Annex K),
 * which hold every symbol of their class: an encoder's optimal tables hold
 * only the symbols its blocks use. */
static const UINT8 STANDARD_COUNTS[4][16] = {
    {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0},
    {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0},
    {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d},
    {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77},
};

// Compares the 16 code counts and not the symbols. The counts are enough for the purpose: the
// first row adds up to 12 codes and the third to 162, the full set of its class, which a table
// fitted to an image's own symbols rarely reaches.
static bool is_standard(const layout_table *table)
{
    for (int i = 0; i < 4; i++)
        if (memcmp(table->bits + 1, STANDARD_COUNTS[i], 16) == 0)
            return true;
    return false;
}

/* True when every table the source coded with is one of the standard
 * ones: fixed tables, found without a coding. */
static bool all_standard(const layout_info *info)
{
    // Slots the source left undefined are skipped, so a source with no tables at all also gives
    // true.
    for (int i = 0; i < NUM_HUFF_TBLS; i++)
        if ((info->dc[i].defined && !is_standard(&info->dc[i])) ||
            (info->ac[i].defined && !is_standard(&info->ac[i])))
            return false;
    return true;
}

/* A table of the census as a DHT segment defines it. */
static void census_table(const ec_huff_table *from, int defined, layout_table *to)
{
    memset(to, 0, sizeof *to);
    to->defined = defined;
    if (!defined)
        return;
    memcpy(to->bits, from->bits, sizeof to->bits);
    // The total is derived from the counts, as a DHT segment carries no separate number of
    // symbols. Counts of 0, 1, 5 and then six ones make 12 values.
    for (int k = 1; k <= 16; k++)
        to->count += from->bits[k];
    memcpy(to->values, from->huffval, sizeof to->values);
}

/* Whether a sequential Huffman source's tables were optimal: the codec's
 * optimal coding of the store's blocks (the source's, until Jsetblock
 * changes one) gives the same tables, or not.  The census counts what
 * that coding would, without coding. */
static void settle_tables(jpegObject *self, const layout_info *info)
{
    if (self->source_tables != TABLES_UNKNOWN)
        return;
    // The answer is set to fixed before the work starts, so each early return and each failed
    // allocation below leaves it at that and the census is not tried again. With fixed tables the
    // source's own tables are used, which can code the blocks they came with.
    self->source_tables = TABLES_FIXED;
    if (!store_open(self) || info->arith_code || is_progressive_frame(info->frame_code) ||
        info->scan_count == 0 || all_standard(info))
        return;
    // The scans are converted by hand because the census needs the codec's own script type, while
    // the layout keeps a record with more in it. They are the source's scans and not those of
    // scan_script, which the caller may have edited.
    jpeg_scan_info *scans = static_cast<jpeg_scan_info *>(PyMem_Malloc(info->scan_count * sizeof(jpeg_scan_info)));
    if (scans == NULL)
        return;
    for (int i = 0; i < info->scan_count; i++) {
        const layout_scan *s = &info->scans[i];
        scans[i].comps_in_scan = s->comps_in_scan;
        memcpy(scans[i].component_index, s->component_index, sizeof s->component_index);
        scans[i].Ss = s->Ss;
        scans[i].Se = s->Se;
        scans[i].Ah = s->Ah;
        scans[i].Al = s->Al;
    }
    layout_coding *coding = static_cast<layout_coding *>(calloc(1, sizeof(layout_coding)));
    census_tables *tables = static_cast<census_tables *>(calloc(1, sizeof(census_tables)));
    layout_table *coded = static_cast<layout_table *>(calloc(2 * NUM_HUFF_TBLS, sizeof(layout_table)));
    compression *c = compression_new();
    memory_output out;
    memset(&out, 0, sizeof out);
    int status = -1;
    if (coding != NULL && tables != NULL && coded != NULL && c != NULL) {
        // The record describes an optimal coding of the store in the source's scans and restart
        // intervals. The interval matters to the tables: the DC prediction starts again at each
        // restart, so another interval would count other symbols.
        coding->faithful = coding->optimize = 1;
        coding->restart_interval = info->restart_interval;
        coding->scans = scans;
        coding->scan_count = info->scan_count;
        c->store = self->stuff;
        c->how = CODE_LAYOUT;
        c->coding = coding;
        // Setting tables is what asks the run for its census, which is read below from the same
        // struct after the run has succeeded.
        c->tables = tables;
        c->memory = &out;
        BEGIN_WITHOUT_INTERPRETER
        status = compress_run(c);
        END_WITHOUT_INTERPRETER
    }
    if (status == 0) {
        for (int i = 0; i < NUM_HUFF_TBLS; i++) {
            census_table(&tables->dc[i], tables->dc_defined[i], &coded[i]);
            // coded holds the DC tables in its first NUM_HUFF_TBLS slots and the AC tables after
            // them, which is why the second comparison below starts at that offset.
            census_table(&tables->ac[i], tables->ac_defined[i], &coded[NUM_HUFF_TBLS + i]);
        }
        if (tables_match(info->dc, coded) && tables_match(info->ac, coded + NUM_HUFF_TBLS))
            self->source_tables = TABLES_OPTIMAL;
    }
    memory_output_free(&out);
    free(c);
    free(coded);
    free(tables);
    free(coding);
    PyMem_Free(scans);
}

// Must be called before the store's blocks are changed. settle_tables counts the symbols of the
// blocks as they are now, and after an edit the result would no longer tell how the source was
// coded.
void faithful_before_store_change(jpegObject *self)
{
    /* From here the store may differ from the source (source.h). */
    self->store_edited = 1;
    // Nothing needs settling when the answer is known or there is no layout. The edited mark above
    // is set first, so that it is also made on these paths.
    if (self->source_tables != TABLES_UNKNOWN || self->source_skeleton == NULL)
        return;
    layout_info info;
    if (layout_describe(reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(self->source_skeleton)),
                        static_cast<size_t>(PyBytes_GET_SIZE(self->source_skeleton)), &info) == 0)
        settle_tables(self, &info);
    layout_info_free(&info);
}

/* --- the plan ---------------------------------------------------------- */

static int hold(faithful_plan *plan, PyObject *value)
{
    // The list takes a reference of its own, and the caller keeps the one it had. A null value is
    // stored as None, so an unset attribute can be passed as it is.
    return PyList_Append(plan->held, value != NULL ? value : Py_None);
}

/* Why an object has no layout to write. */
static void raise_no_layout(const jpegObject *self)
{
    const char *why =
        self->source_unknown == SOURCE_NOT_REGULAR ? "the source was not a regular file, so its "
                                                     "markers could not be read once more"
        : self->source_unknown == SOURCE_UNREADABLE ? "the source's markers could not be read"
                                                    : NULL;
    if (why == NULL)
        PyErr_SetString(PyExc_ValueError,
                        "faithful=True needs the layout of a loaded source, and this object has none");
    else
        PyErr_Format(PyExc_ValueError, "faithful=True needs the layout of the source: %s", why);
}

/* A layout as a load of the file would have accepted it (an unpickled one
 * may be anything): 0, or -1 with ValueError naming what does not fit. */
static int check_layout(const layout_info *info)
{
    // The tests go from the outermost fault inwards and the first one found is named. Later steps
    // build on them: keep_restarts reads scans[0] without looking at the count.
    const char *fault = info->frames != 1 ? "it has not one frame header"
                        : info->scan_count == 0 ? "it has no scan"
                        : info->quant_missing ? "a scan uses a quantisation table that no DQT "
                                                "segment before it defines"
                        : info->scan_misfit ? "a scan does not fit the frame"
                                            : NULL;
    if (fault == NULL)
        return 0;
    PyErr_Format(PyExc_ValueError, "the source's layout cannot be written: %s", fault);
    return -1;
}

/* How the scans get the restart intervals the source had: the source's
 * DRI segments stand when the codec can give every scan its interval, one
 * interval for all or the same number of MCU rows in each scan. */
static void keep_restarts(const layout_info *info, layout_coding *c)
{
    if (!info->restarts_vary) {
        c->source_restarts = 1;
        return;
    }
    const layout_scan *first = &info->scans[0];
    unsigned int one_row[1];
    // The copy is shallow and shares its arrays with info, so it must not be freed. Its scan count
    // of 1 limits the call below to the one result that one_row has room for: the first scan's
    // interval for a single MCU row.
    layout_info row = *info;
    row.scan_count = 1;
    layout_scan_restarts(&row, 0, 1, one_row);
    if (one_row[0] == 0 || first->restart_interval % one_row[0] != 0)
        return;
    // If a row of the first scan has 20 MCUs and its interval is 40, rows is 2, and the other
    // scans are then checked for two of their own rows. An interval of 30 is no whole number of
    // rows and has returned above with source_restarts still 0.
    const int rows = static_cast<int>(first->restart_interval / one_row[0]);
    unsigned int *per_scan = static_cast<unsigned int *>(malloc(info->scan_count * sizeof(unsigned int)));
    if (per_scan == NULL)
        return;
    layout_scan_restarts(info, 0, rows, per_scan);
    // An interval of 0 in the first scan gives rows 0, which means no restarts there while another
    // scan has some; no number of rows can express that.
    bool same = rows > 0;
    for (int i = 0; same && i < info->scan_count; i++)
        same = per_scan[i] == info->scans[i].restart_interval;
    free(per_scan);
    if (same) {
        c->source_restarts = 1;
        c->restart_in_rows = rows;
    }
}

/* The scans of the plan are the source's. */
static bool same_scans(const faithful_plan *plan, const layout_info *info)
{
    // The component indices are compared in order, as the order of components in a scan is part of
    // how it is coded. An empty or missing script is not the source's.
    const layout_coding *c = &plan->coding;
    if (c->scans == NULL || c->scan_count != info->scan_count)
        return false;
    for (int i = 0; i < c->scan_count; i++) {
        const jpeg_scan_info *a = &c->scans[i];
        const layout_scan *b = &info->scans[i];
        if (a->comps_in_scan != b->comps_in_scan || a->Ss != b->Ss || a->Se != b->Se ||
            a->Ah != b->Ah || a->Al != b->Al)
            return false;
        for (int k = 0; k < a->comps_in_scan; k++)
            if (a->component_index[k] != b->component_index[k])
                return false;
    }
    return true;
}

/* The padding blocks the load kept, held by the plan. */
static void take_padding(jpegObject *self, faithful_plan *plan)
{
    PyObject *padding = self->source_padding;
    // Losing the padding does not fail the plan. The exception is cleared and the pointers stay
    // null with counts of 0.
    if (padding == NULL || hold(plan, padding) < 0) {
        PyErr_Clear();
        return;
    }
    // The loop is bounded by MAX_COMPONENTS as well as by the tuple, because a tuple restored from
    // a pickle is checked for its items and not for their number. The pointers stay valid through
    // plan->held.
    for (Py_ssize_t n = 0; n < PyTuple_GET_SIZE(padding) && n < MAX_COMPONENTS; n++) {
        PyObject *bytes = PyTuple_GET_ITEM(padding, n);
        plan->padding[n] = reinterpret_cast<const int16_t *>(PyBytes_AS_STRING(bytes));
        plan->padding_blocks[n] = static_cast<size_t>(PyBytes_GET_SIZE(bytes)) / (DCTSIZE2 * 2);
    }
}

/* The faithful part of a plan: the source's layout and how it was coded. */
static int prepare_faithful(jpegObject *self, faithful_plan *plan, bool check_attributes_frame,
                            PyObject *markers, PyObject *script)
{
    // The order of the steps matters. The layout is checked before the attributes are compared
    // with it, the scans are read before they are compared with the source's, and the coding is
    // settled last, when what it depends on is known.
    PyObject *skeleton = self->source_skeleton;
    if (skeleton == NULL) {
        raise_no_layout(self);
        return -1;
    }
    if (hold(plan, skeleton) < 0)
        return -1;
    layout_coding *c = &plan->coding;
    c->skeleton = reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(skeleton));
    c->skeleton_size = static_cast<size_t>(PyBytes_GET_SIZE(skeleton));
    layout_info info;
    int status = layout_describe(c->skeleton, c->skeleton_size, &info);
    if (status < 0)
        PyErr_SetString(PyExc_ValueError, "the source's layout cannot be read");
    if (status == 0)
        status = check_layout(&info);
    if (status == 0 && check_attributes_frame)
        status = check_frame(self, &info);
    if (status == 0)
        status = check_coding(self, &info);
    if (status == 0)
        status = read_markers(markers, plan);
    if (status == 0)
        status = read_scan_script(self, script, &info, info.components, plan);
    if (status == 0) {
        // The project's coder works from the source's own scans, so an edited scan_script rules it
        // out. own_needed tells whether the codec's writer would fall short: for pad bits of 0, or
        // for table selectors or DAC values that change between scans.
        plan->own_possible = same_scans(plan, &info);
        plan->own_needed = self->source_pad_bit == 0 || info.selectors_vary || info.dac_varies;
        plan->pad_bit = self->source_pad_bit;
        take_padding(self, plan);
    }
    // This is the one need that is refused outright here. The codec's writer takes a single set of
    // DAC values, and the project's coder is ruled out by the edited scans, so no writer is left.
    if (status == 0 && info.dac_varies && !plan->own_possible) {
        PyErr_SetString(PyExc_ValueError,
                        "the source's scans are coded with DAC values that change between scans, "
                        "and scan_script no longer holds the source's scans");
        status = -1;
    }
    if (status == 0) {
        c->arith_code = info.arith_code;
        c->restart_interval = static_cast<unsigned int>(self->restart_interval);
        // The source's restart layout is considered just while the attribute still holds the
        // interval that was loaded. An edited value is meant for the whole file and replaces it.
        if (c->restart_interval == info.restart_interval)
            keep_restarts(&info, c);
        memcpy(c->arith_dc_L, info.arith_dc_L, sizeof c->arith_dc_L);
        memcpy(c->arith_dc_U, info.arith_dc_U, sizeof c->arith_dc_U);
        memcpy(c->arith_ac_K, info.arith_ac_K, sizeof c->arith_ac_K);
        /* The codec always codes a progressive Huffman file with optimal
         * tables. */
        if (is_progressive_frame(info.frame_code) || info.arith_code) {
            // Gives 1 for progressive Huffman coding and 0 for arithmetic coding, which has no
            // Huffman tables to optimise.
            c->optimize = !info.arith_code;
        } else {
            settle_tables(self, &info);
            c->optimize = self->source_tables == TABLES_OPTIMAL;
        }
        // Reached when the intervals vary in a way that keep_restarts could not express, by one
        // interval or by rows, and the caller has not changed the attribute. That leaves the
        // project's coder to reproduce them.
        if (info.restarts_vary && !c->source_restarts && c->restart_interval == info.restart_interval)
            plan->own_needed = 1;
    }
    if (status == 0 && plan->own_possible) {
        plan->info = info; /* the plan's now */
        // info was copied as a struct, so both copies point to the same arrays. Clearing this one
        // lets the free below pass over them, and faithful_plan_release frees them with the plan.
        memset(&info, 0, sizeof info);
    }
    layout_info_free(&info);
    return status;
}

// Returns 1 with a plan, 0 when none is needed and -1 with an exception. The plan is cleared
// before anything can fail, so faithful_plan_release may be called after each of these results.
static int prepare(jpegObject *self, int faithful, bool check_attributes_frame, faithful_plan *plan)
{
    memset(plan, 0, sizeof *plan);
    // A plain save with optimal tables takes nothing from the attributes read here. With
    // optimize_coding 0 a plan is still made, but it carries just the Huffman tables.
    if (!faithful && self->optimize_coding != 0)
        return 0;
    if ((plan->held = PyList_New(0)) == NULL)
        return -1;
    /* Held first: reading a value can run Python code that replaces the
     * attributes. */
    PyObject *dc = self->dc_huff_tables, *ac = self->ac_huff_tables;
    PyObject *markers = self->markers, *script = self->scan_script;
    if (hold(plan, dc) < 0 || hold(plan, ac) < 0 || hold(plan, markers) < 0 || hold(plan, script) < 0)
        return -1;
    // The tables are read for both kinds of plan, so a malformed table attribute is reported even
    // where the plan ends up with optimal tables.
    plan->coding.faithful = faithful;
    if (read_tables(dc, "dc_huff_tables", plan->coding.dc) < 0 ||
        read_tables(ac, "ac_huff_tables", plan->coding.ac) < 0)
        return -1;
    if (faithful && prepare_faithful(self, plan, check_attributes_frame, markers, script) < 0)
        return -1;
    return 1;
}

// The entry for saves that code the attributes' frame, hence the true: size, component count and
// colour space have to fit the source. The store's coding calls prepare directly with false.
int faithful_plan_prepare(jpegObject *self, int faithful, faithful_plan *plan)
{
    return prepare(self, faithful, true, plan);
}

// The encoder must be done before this, since dropping held can free the marker data, skeleton and
// padding that the plan points into. The plan is cleared at the end, so a second call does
// nothing.
void faithful_plan_release(faithful_plan *plan)
{
    layout_info_free(&plan->info);
    Py_XDECREF(plan->held);
    PyMem_Free(plan->markers);
    PyMem_Free(plan->scans);
    memset(plan, 0, sizeof *plan);
}

// A result of 1 means that no coefficient check is needed, and on the first return sent is left
// unwritten. With 0, sent says which bits the scans carry, and the caller hands it to
// faithful_check_sent.
int faithful_script_sends_all(const faithful_plan *plan, int components, layout_sent_bits *sent)
{
    const layout_coding *c = &plan->coding;
    if (!c->faithful || c->scans == NULL)
        return 1;
    return layout_script_sends_all(c->scans, c->scan_count, components, sent);
}

// Looks through the mosaics for a set bit that the scans would leave out, and stops at the first
// component that has one. Without this check the coefficients would lose that bit in the saved
// file with no sign of it.
int faithful_check_sent(const layout_sent_bits *sent, int32_t *const *mosaics,
                        const unsigned int *wb, const unsigned int *hb, int count)
{
    layout_unsent u;
    int found = 0;
    for (int n = 0; n < count && !found; n++) {
        layout_component comp;
        comp.data = mosaics[n];
        // A mosaic has the blocks of a row side by side, 8 coefficients wide each, so 10 blocks
        // across give a stride of 80.
        comp.stride = static_cast<size_t>(wb[n]) * DCTSIZE;
        BEGIN_WITHOUT_INTERPRETER
        found = layout_find_unsent(&comp, n, wb[n], hb[n], sent, &u);
        END_WITHOUT_INTERPRETER
    }
    if (!found)
        return 0;
    char band[48];
    // u has been filled in just when something was found, so it is read after the early return.
    if (u.first == u.last)
        snprintf(band, sizeof band, "coefficient %d", u.first);
    else
        snprintf(band, sizeof band, "coefficients %d to %d", u.first, u.last);
    PyErr_Format(PyExc_ValueError,
                 "scan_script sends no bit %d of %s of component %d (in zigzag order), "
                 "which the coefficients hold",
                 u.bit, band, u.component);
    return -1;
}

void faithful_raise_misfit(const char *why, const char *failure, PyObject *filename)
{
    // A reason is given where the caller's data is at fault and becomes ValueError. Without one
    // the failure is reported as an IOError naming the file.
    if (why != NULL)
        PyErr_Format(PyExc_ValueError, "faithful save: %s", why);
    else
        compat_raise_io_error(failure, filename, "the coded file does not fit the source's layout", 0);
}

/* --- Jtobytes and Jwrite ----------------------------------------------- */

static void raise_jwrite_failure(const char *codec_message)
{
    compat_raise_io_error(MSG_JWRITE_ERROR, NULL, codec_message, 0);
}

/* The store's mosaics (export_store_mosaics) and each component's grid in
 * blocks: 0, or -1 with an exception. */
static int export_store_and_grids(jpeg_stuff *store, int32_t **mosaics, unsigned int *wb, unsigned int *hb)
{
    // The grids are filled in before the export, which may fail, so they are valid either way. The
    // caller frees the mosaics, also after a failure, and must therefore pass in an array set to
    // null.
    for (int n = 0; n < store->cinfo.num_components; n++) {
        wb[n] = store->cinfo.comp_info[n].width_in_blocks;
        hb[n] = store->cinfo.comp_info[n].height_in_blocks;
    }
    return export_store_mosaics(store, mosaics, raise_jwrite_failure);
}

/* The store's blocks hold no bit that the plan's scans do not send: 0, or
 * -1 with ValueError (or the codec's failure as IOError). */
static int check_store_sent(jpegObject *self, const faithful_plan *plan)
{
    jpeg_stuff *store = self->stuff;
    const int count = store->cinfo.num_components;
    layout_sent_bits sent;
    // Exporting the store's blocks takes time and memory, so it is done just for a script that
    // leaves some bits out.
    if (faithful_script_sends_all(plan, count, &sent))
        return 0;
    unsigned int wb[MAX_COMPONENTS], hb[MAX_COMPONENTS];
    int32_t *mosaics[MAX_COMPONENTS];
    memset(mosaics, 0, sizeof mosaics);
    int status = export_store_and_grids(store, mosaics, wb, hb);
    if (status == 0)
        status = faithful_check_sent(&sent, mosaics, wb, hb, count);
    // The free runs for success and failure alike. The array was cleared above, so entries that
    // the export did not reach are null, which free ignores.
    for (int n = 0; n < count; n++)
        free(mosaics[n]);
    return status;
}

/* The store's blocks for the project's coder: its mosaics, exported, on
 * the grids of the source. */
struct store_blocks {
    jpeg_stuff *store;
    int32_t *mosaics[MAX_COMPONENTS];
};

// The callback that encode_own runs through own_coding.fill. The mosaics stay the property of the
// store_blocks struct, so that store_by_own_coder can free them whatever the coder returns.
static int fill_from_store(void *blocks, layout_rows *rows)
{
    store_blocks *b = static_cast<store_blocks *>(blocks);
    unsigned int wb[MAX_COMPONENTS], hb[MAX_COMPONENTS];
    if (export_store_and_grids(b->store, b->mosaics, wb, hb) < 0)
        return -1;
    int status = 1;
    for (int n = 0; n < rows->count; n++) {
        // A store of 10 by 8 blocks against a source grid of 11 by 8 gives 0, and the codec's
        // writer is used instead. The mosaics are handed over even then, as they are freed through
        // blocks.
        if (wb[n] != rows->wb[n] || hb[n] != rows->hb[n])
            status = 0; /* not the source's grid: the codec's writer */
        rows->mosaic[n] = b->mosaics[n];
    }
    return status;
}

/* The store's faithful file written by the project's coder, where the
 * codec's writer cannot write it: 1 with *bytes, 0 when the codec's
 * writer is to write it, -1 with an exception. */
static int store_by_own_coder(jpegObject *self, faithful_plan *plan, const comment_list *comments,
                              PyObject **bytes)
{
    store_blocks blocks;
    memset(&blocks, 0, sizeof blocks);
    blocks.store = self->stuff;
    own_coding from;
    memset(&from, 0, sizeof from);
    const jpeg_decompress_struct *cinfo = &blocks.store->cinfo;
    from.count = cinfo->num_components;
    for (int n = 0; n < from.count; n++) {
        const jpeg_component_info *c = &cinfo->comp_info[n];
        from.h_samp[n] = c->h_samp_factor;
        from.v_samp[n] = c->v_samp_factor;
        // The component's own pointer comes first: the codec saves the table there when the
        // component's first scan starts, and the numbered slot may have been redefined by a later
        // DQT. If neither exists the values stay 0 from the memset.
        const JQUANT_TBL *q = c->quant_table != NULL ? c->quant_table : cinfo->quant_tbl_ptrs[c->quant_tbl_no];
        for (int k = 0; q != NULL && k < DCTSIZE2; k++)
            from.quant[n][k] = q->quantval[k];
    }
    from.comments = comments->segments;
    from.comment_count = static_cast<int>(comments->count);
    from.fill = fill_from_store;
    from.blocks = &blocks;
    byte_buffer out;
    memset(&out, 0, sizeof out);
    int status = encode_own(plan, &from, &out, MSG_JWRITE_ERROR, NULL);
    if (status == 1) {
        *bytes = PyBytes_FromStringAndSize(reinterpret_cast<const char *>(out.data),
                                           static_cast<Py_ssize_t>(out.size));
        // The coder has succeeded, but the bytes object can still fail for lack of memory; that
        // becomes -1, with the exception set by Python.
        status = *bytes != NULL ? 1 : -1;
    }
    byte_buffer_free(&out);
    for (int n = 0; n < MAX_COMPONENTS; n++)
        free(blocks.mosaics[n]);
    return status;
}

/* The store's coefficients coded in the source's layout: new bytes, or
 * null with an exception (naming filename, where not null). */
static PyObject *store_bytes_faithfully(jpegObject *self, PyObject *filename)
{
    if (!store_open(self)) {
        compat_raise_io_error(MSG_JWRITE_ERROR, filename, NULL, 0);
        return NULL;
    }
    faithful_plan plan;
    comment_list comments;
    memset(&comments, 0, sizeof comments);
    PyObject *bytes = NULL;
    memory_output coded, file;
    memset(&coded, 0, sizeof coded);
    memset(&file, 0, sizeof file);
    compression *c = NULL;
    // The three steps run in this order and stop at the first failure. The release at done covers
    // each stopping point, because prepare clears the plan before it can fail and the other
    // structs were cleared above.
    if (prepare(self, 1, false, &plan) < 0 || comments_read(self->comments, COMMENTS_OPTIONAL, &comments) < 0 ||
        check_store_sent(self, &plan) < 0)
        goto done;
    // The project's coder is asked first and itself decides whether it is wanted; 0 hands the work
    // to the codec's writer below. For 1 bytes is set, and for -1 it is null with an exception, so
    // both can leave with it as it is.
    switch (store_by_own_coder(self, &plan, &comments, &bytes)) {
    case 0:
        break;
    default:
        goto done; /* written, or failed */
    }
    if ((c = compression_new()) == NULL) {
        PyErr_NoMemory();
        goto done;
    }
    c->store = self->stuff;
    c->comments = comments.segments;
    c->comment_count = static_cast<size_t>(comments.count);
    c->memory = &coded;
    c->interrupted = VANTREL_PY3 ? compat_interrupted : NULL;
    // A result of -1 has no case of its own: the exception is already set, and bytes is still
    // null.
    switch (encode_run(c, &plan)) {
    case 0:
        if (encode_file(&plan, &coded, &file, MSG_JWRITE_ERROR, filename) == 0)
            bytes = PyBytes_FromStringAndSize(reinterpret_cast<const char *>(file.bytes.data),
                                              static_cast<Py_ssize_t>(file.bytes.size));
        break;
    case 1:
        // An interrupted run has its exception set by the signal handler, and raising an IOError
        // here would hide it from the caller.
        if (!(c->trap.cause == TRAP_REFUSED && c->trap.detail == COMPRESS_INTERRUPTED))
            compat_raise_io_error(MSG_JWRITE_ERROR, filename, c->trap.message, 0);
        break; /* else the signal handler's exception is set */
    }
done:
    // Each release accepts its empty state, so the label can be reached before the compression
    // record exists or any output was written.
    free(c);
    memory_output_free(&file);
    memory_output_free(&coded);
    comments_release(&comments);
    faithful_plan_release(&plan);
    return bytes;
}

PyObject *faithful_store_coded(jpegObject *self, PyObject *filename)
{
    /* A store as its source left it, in the layout the attributes still
     * describe as loaded, is its source. */
    PyObject *bytes = source_if_unedited(self, 0);
    // Null without an exception means that the source's own bytes do not apply and the store has
    // to be coded. Null with one is a failure and is passed on, not covered up by a coding.
    if (bytes == NULL && !PyErr_Occurred())
        bytes = store_bytes_faithfully(self, filename);
    return bytes;
}

/* --- copies and pickles ------------------------------------------------ */

void faithful_copy_source(jpegObject *self, jpegObject *copy)
{
    // The bytes and the tuple are immutable, so the copy shares them and takes a reference of its
    // own to each. The settled answer about the tables is carried over too, which spares the copy
    // a second census.
    Py_XINCREF(self->source_skeleton);
    replace_field(&copy->source_skeleton, self->source_skeleton);
    Py_XINCREF(self->source_padding);
    replace_field(&copy->source_padding, self->source_padding);
    copy->source_color_space = self->source_color_space;
    copy->source_tables = self->source_tables;
    copy->source_pad_bit = self->source_pad_bit;
    copy->source_ended_in_scan = self->source_ended_in_scan;
    copy->source_ended_after_scan = self->source_ended_after_scan;
    copy->source_unknown = self->source_unknown;
}

// The tuple has seven items in the order that faithful_restore_source parses, so the two must
// change together. source_unknown is left out: an object without a layout gives None and loses the
// reason.
PyObject *faithful_source_state(jpegObject *self)
{
    if (self->source_skeleton == NULL)
        Py_RETURN_NONE;
    return Py_BuildValue("(OiiiiiO)", self->source_skeleton, self->source_color_space,
                         self->source_tables, self->source_pad_bit, self->source_ended_in_scan,
                         self->source_ended_after_scan,
                         self->source_padding != NULL ? self->source_padding : Py_None);
}

/* A pickled tuple of each component's padding blocks: bytes of whole
 * blocks each. */
static bool is_padding(PyObject *value)
{
    if (!PyTuple_Check(value))
        return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(value); i++) {
        PyObject *item = PyTuple_GET_ITEM(value, i);
        // Blocks are 128 bytes, so 256 bytes pass as two blocks and 200 are refused. Empty bytes
        // pass as well, for a component without padding.
        if (!PyBytes_Check(item) || PyBytes_GET_SIZE(item) % (DCTSIZE2 * 2) != 0)
            return false;
    }
    return true;
}

// Takes back what faithful_source_state gave, or a shorter form of it. The state may come from
// anywhere, so the types are checked before the first field is written, and a refused state
// changes nothing.
int faithful_restore_source(jpegObject *self, PyObject *state)
{
    // Without a state the layout and padding are dropped. The other recorded fields keep their
    // values, which serve no purpose without a skeleton.
    if (state == NULL || state == Py_None) {
        replace_field(&self->source_skeleton, NULL);
        replace_field(&self->source_padding, NULL);
        return 0;
    }
    PyObject *skeleton, *padding = Py_None;
    // The defaults stand in for trailing items that a shorter state leaves out. A tuple of three
    // gets pad bit 1, no cut end and no padding.
    int colour, tables, pad_bit = 1, ended_in = 0, ended_after = 0;
    if (!PyTuple_Check(state) ||
        !PyArg_ParseTuple(state, "Oii|iiiO", &skeleton, &colour, &tables, &pad_bit, &ended_in,
                          &ended_after, &padding) ||
        !(PyBytes_Check(skeleton) || skeleton == Py_None) ||
        (padding != Py_None && !is_padding(padding))) {
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError,
                        "source_layout must be (bytes, int, int[, int, int, int, tuple of bytes])");
        return -1;
    }
    self->source_color_space = colour;
    // A value outside the enum becomes unknown, so the question is settled again when it is next
    // needed. A state with 7 here, for instance, is accepted and read as 0.
    self->source_tables = tables >= TABLES_UNKNOWN && tables <= TABLES_OPTIMAL ? tables : TABLES_UNKNOWN;
    /* None: the skeleton, padding blocks and pad bit are the ones the
     * object recorded when it loaded its source. */
    if (skeleton == Py_None)
        return 0;
    // The parsed objects are borrowed from the state tuple, so the fields need references of their
    // own to outlive it. The skeleton's contents are not checked here; prepare_faithful does that
    // at a save.
    Py_INCREF(skeleton);
    replace_field(&self->source_skeleton, skeleton);
    Py_XINCREF(padding != Py_None ? padding : NULL);
    replace_field(&self->source_padding, padding != Py_None ? padding : NULL);
    // The numbers are brought into the range the rest of the code expects: the pad bit becomes 0
    // or 1, and a negative scan number becomes 0, meaning a source that was not cut.
    self->source_pad_bit = pad_bit != 0;
    self->source_ended_in_scan = ended_in > 0 ? ended_in : 0;
    self->source_ended_after_scan = ended_after > 0 ? ended_after : 0;
    self->source_unknown = SOURCE_NEVER_LOADED;
    return 0;
}
