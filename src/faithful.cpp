/* faithful.cpp: the source's layout as the image object keeps it, and the
 * faithful save over it (see faithful.h).
 */
#include "faithful.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "output.h"

/* Whether the source's Huffman tables were the optimal ones for its own
 * coefficients: found out once, when first needed. */
enum { TABLES_UNKNOWN = 0, TABLES_FIXED = 1, TABLES_OPTIMAL = 2 };

// Text of the UserWarning that faithful_missing_symbol gives when a faithful save has to leave the
// source's own tables; the plan's warned field keeps it to one warning for each plan.
static const char MSG_RETABLED[] =
    "faithful save: the source's Huffman tables cannot code the coefficients; "
    "optimal tables are written in their places";

/* --- the load's record ------------------------------------------------- */

static PyObject *new_markers(const layout_info *info, const unsigned char *skeleton)
{
    // A failed step clears list, which also ends the loop, so the return at the end gives null
    // with that step's exception still set. An info with no APPn segments gives an empty list, and
    // skeleton is then never read, so it may be null.
    PyObject *list = PyList_New(info->app_count);
    for (int i = 0; list != NULL && i < info->app_count; i++) {
        const layout_app *app = &info->apps[i];
        PyObject *data = PyBytes_FromStringAndSize(reinterpret_cast<const char *>(skeleton + app->offset),
                                                   static_cast<Py_ssize_t>(app->length));
        // The N format hands the reference to data over to the tuple, and PyList_SET_ITEM below
        // takes over the tuple in turn, so neither is released here.
        PyObject *item = data == NULL ? NULL : Py_BuildValue("(iN)", app->code, data);
        if (item == NULL) {
            Py_CLEAR(list);
            break;
        }
        PyList_SET_ITEM(list, i, item);
    }
    return list;
}

// Makes the scan_script attribute: one ((component indices), Ss, Se, Ah, Al) tuple for each scan,
// in file order. A sequential scan that interleaves three components becomes ((0, 1, 2), 0, 63, 0,
// 0). read_scan takes the same shape back at a save, so the two must change together.
static PyObject *new_scan_script(const layout_info *info)
{
    PyObject *list = PyList_New(info->scan_count);
    for (int i = 0; list != NULL && i < info->scan_count; i++) {
        const layout_scan *scan = &info->scans[i];
        PyObject *components = PyTuple_New(scan->comps_in_scan);
        for (int c = 0; components != NULL && c < scan->comps_in_scan; c++) {
            PyObject *index = PyInt_FromLong(scan->component_index[c]);
            if (index == NULL)
                Py_CLEAR(components);
            else
                PyTuple_SET_ITEM(components, c, index);
        }
        // With no components tuple the exception is already set, and Py_BuildValue must not run
        // with it pending.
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

// Makes one slot's Python value: None for an undefined slot, else (counts, values) with sixteen
// code counts and the symbols as bytes. read_table is the inverse.
static PyObject *new_table(const layout_table *table)
{
    if (!table->defined)
        Py_RETURN_NONE;
    PyObject *counts = PyTuple_New(16);
    for (int k = 0; counts != NULL && k < 16; k++) {
        // bits is indexed by code length, so element 0 is skipped: counts[0] is the number of
        // 1-bit codes, from bits[1], and counts[15] the number of 16-bit codes, from bits[16].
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

// The list has an entry for each slot, undefined ones included as None, so that an index in the
// attribute is the slot number in the file.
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
static int take_record(jpegObject *self, PyObject *skeleton, const layout_info *info)
{
    const unsigned char *bytes =
        skeleton != NULL ? reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(skeleton)) : NULL;
    // All four values are built before the first attribute is replaced, so a failure here leaves
    // the object's earlier record whole instead of half of each.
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
    replace_field(&self->markers, markers);
    replace_field(&self->scan_script, script);
    replace_field(&self->dc_huff_tables, dc);
    replace_field(&self->ac_huff_tables, ac);
    self->restart_interval = static_cast<int>(info->restart_interval);
    self->arith_code = info->arith_code;
    // The field needs a reference of its own, because record_skeleton releases the one it holds
    // once this returns.
    Py_XINCREF(skeleton);
    replace_field(&self->source_skeleton, skeleton);
    // A snapshot for check_frame, which refuses a faithful save if jpeg_color_space was changed
    // after the load.
    self->source_color_space = self->jpeg_color_space;
    // What was found out about an earlier source's tables does not hold for this one;
    // settle_tables asks again when the answer is first needed.
    self->source_tables = TABLES_UNKNOWN;
    return 0;
}

/* The skeleton as bytes, or null (no exception) when the data was no
 * datastream the builder could read. */
static PyObject *skeleton_bytes(layout_skeleton_builder *builder, layout_buffer *buffer, int status)
{
    // The builder is ended only if every feed succeeded. The buffer is released here on both
    // paths, so callers must not use it afterwards.
    PyObject *bytes = NULL;
    if (status == 0 && layout_skeleton_end(builder) == 0)
        bytes = PyBytes_FromStringAndSize(reinterpret_cast<const char *>(buffer->data),
                                          static_cast<Py_ssize_t>(buffer->size));
    layout_buffer_free(buffer);
    // Failing to allocate the bytes object also counts as an unknown source: the load goes on
    // without a layout, and only a later faithful save complains.
    PyErr_Clear();
    return bytes;
}

/* Takes the record from the skeleton (null: an unknown source). */
static int record_skeleton(jpegObject *self, PyObject *skeleton)
{
    // Takes over the caller's reference to skeleton. The record is zeroed first because
    // layout_info_free also runs on the path where layout_describe was never called.
    layout_info info;
    memset(&info, 0, sizeof info);
    if (skeleton == NULL ||
        layout_describe(reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(skeleton)),
                        static_cast<size_t>(PyBytes_GET_SIZE(skeleton)), &info) != 0) {
        // Clearing the pointer makes take_record store a null source_skeleton, the mark of an
        // unknown source that the later functions test for.
        Py_CLEAR(skeleton);
        layout_info_free(&info);
        layout_describe(NULL, 0, &info); /* an empty record */
    }
    const int status = take_record(self, skeleton, &info);
    layout_info_free(&info);
    Py_XDECREF(skeleton);
    return status;
}

// Builds the record from a whole file in memory. Data that the builder cannot read is no failure:
// the attributes become empty and the result is still 0. The result is -1, with an exception, only
// when the Python values for the attributes cannot be made.
int faithful_record(jpegObject *self, const unsigned char *data, size_t size)
{
    layout_buffer buffer;
    memset(&buffer, 0, sizeof buffer);
    layout_skeleton_builder builder;
    layout_skeleton_begin(&builder, &buffer);
    int status;
    WITHOUT_INTERPRETER(status = layout_skeleton_feed(&builder, data, size));
    return record_skeleton(self, skeleton_bytes(&builder, &buffer, status));
}

/* Feeds the whole stream, from its start, to the builder, in pieces. */
static int feed_stream(FILE *file, layout_skeleton_builder *builder)
{
    static const size_t PIECE = 64 * 1024;
    unsigned char *piece = static_cast<unsigned char *>(malloc(PIECE));
    int status = piece == NULL || fseek(file, 0, SEEK_SET) != 0 ? -1 : 0;
    // Starting n at PIECE lets the first read happen, and a short read ends the loop. A file of
    // 150000 bytes is fed as 65536, 65536 and 18928; one of exactly 131072 bytes needs a third
    // read, which gives 0 bytes and feeds an empty piece.
    for (size_t n = PIECE; status == 0 && n == PIECE;) {
        n = fread(piece, 1, PIECE, file);
        status = layout_skeleton_feed(builder, piece, n);
    }
    // A short read can mean an error as well as the end of the file, and only ferror tells them
    // apart. Without this test a skeleton cut off by a read error could pass for a complete one.
    if (status == 0 && ferror(file))
        status = -1;
    free(piece);
    return status;
}

// As faithful_record, but from a stream. feed_stream rewinds it first and leaves its position at
// the end of what was read; the stream stays open, and a read error gives an unknown source.
int faithful_record_file(jpegObject *self, FILE *file)
{
    layout_buffer buffer;
    memset(&buffer, 0, sizeof buffer);
    layout_skeleton_builder builder;
    layout_skeleton_begin(&builder, &buffer);
    int status;
    WITHOUT_INTERPRETER(status = feed_stream(file, &builder));
    return record_skeleton(self, skeleton_bytes(&builder, &buffer, status));
}

/* --- reading the attributes ------------------------------------------- */

int faithful_flag(PyObject *value)
{
    // An argument that was not given counts as false. The result can also be -1, with an
    // exception, when the value's own truth test raises, so callers must test for a negative
    // result before using it as a flag.
    return value == NULL ? 0 : PyObject_IsTrue(value);
}

// Accepts a keyword dictionary, or null for none, that holds at most the key faithful, and gives
// that value's truth as 0 or 1, or -1 with an exception. method only names the caller in the
// message.
int faithful_keyword(PyObject *kw, const char *method)
{
    if (kw == NULL)
        return 0;
    PyObject *key, *value, *faithful = NULL;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kw, &pos, &key, &value)) {
        // Both branches give a new reference, either the encoded copy or the key itself with its
        // count raised, so the one release below suits both.
        PyObject *name = PyUnicode_Check(key) ? PyUnicode_AsUTF8String(key) : (Py_INCREF(key), key);
        const bool known = name != NULL && PyBytes_Check(name) &&
                           strcmp(PyBytes_AS_STRING(name), "faithful") == 0;
        Py_XDECREF(name);
        if (!known) {
            // Encoding the key may have failed with an exception of its own, for instance on a
            // lone surrogate; it gives way to the TypeError.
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
    // Only types with __index__ are taken, so a float is refused even when its value is whole.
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
    // PyLong_AsLong uses -1 both as a value and as its error sign, so the pending exception
    // decides. A number too large for a long falls through to the range message: 2**70 for a count
    // reports "must be 0 to 255" and not an OverflowError. A plain -1 goes on to the range test.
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
    // Strings and other sequences are refused on purpose. The tuple fixes the items and their
    // number, so Python code that runs while they are read, such as an __index__, cannot shorten
    // or alter what the caller walks through.
    const bool listed = value != NULL && (PyList_Check(value) || PyTuple_Check(value));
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
    // Any object with a simple contiguous buffer will do, bytearray included. The copy matters
    // because the plan keeps pointers into the bytes, and a mutable original could be changed or
    // resized meanwhile.
    Py_buffer view;
    if (value == NULL || !PyObject_CheckBuffer(value) || PyObject_GetBuffer(value, &view, PyBUF_SIMPLE) < 0) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "%s must be bytes", what);
        return NULL;
    }
    PyObject *bytes = PyBytes_FromStringAndSize(static_cast<const char *>(view.buf), view.len);
    PyBuffer_Release(&view);
    return bytes;
}

// Checks and converts one entry of a table attribute. None leaves the slot undefined, which is no
// error. Otherwise the shape, each count, the number of values and last the table as a whole are
// tested, and table->defined is set only when the values have been copied.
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
        // Counts are limited to 255 because bits holds them in single bytes. On failure count
        // stays 0, and the loop ends at its next test.
        status = bounded_int(PyTuple_GET_ITEM(counts, k), 0, 255, what, &count);
        table->bits[k + 1] = static_cast<UINT8>(count);
    }
    // Must come before the memcpy below, which trusts this length.
    if (status == 0 && PyBytes_GET_SIZE(values) > 256) {
        PyErr_Format(PyExc_ValueError, "%s[%d] holds more than 256 values", name, slot);
        status = -1;
    }
    if (status == 0) {
        table->count = static_cast<int>(PyBytes_GET_SIZE(values));
        memcpy(table->values, PyBytes_AS_STRING(values), table->count);
        table->defined = 1;
        // The first letter of name tells the class: "dc_huff_tables" starts with d,
        // "ac_huff_tables" does not. Renaming either string passed in by prepare would change
        // which rules the table is held to.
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
    // Zeroing marks every slot as undefined, which is the whole result for None and the starting
    // point for the rest. A list must have one entry for each slot, so a shorter one is refused,
    // not padded.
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

// The largest payload of one marker segment: its 16-bit length field counts its own two bytes, so
// 65535 - 2 = 65533. It serves the APPn segments here and the COM segments in read_comments.
static const Py_ssize_t MAX_SEGMENT_BYTES = 65533;

// Turns the markers attribute into the layout_marker array of the plan. Each entry points into a
// bytes object in plan->held, so the array is valid only until faithful_plan_release. After a
// failure the caller still releases the plan, which frees what was made so far.
static int read_markers(PyObject *value, faithful_plan *plan)
{
    if (value == NULL || value == Py_None)
        return 0;
    PyObject *items = items_of(value, -1, "markers");
    if (items == NULL)
        return -1;
    const Py_ssize_t n = PyTuple_GET_SIZE(items);
    int status = PyList_Append(plan->held, items);
    // The extra element keeps the request above zero for an empty list, so that null can only mean
    // a lack of memory.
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
        // The codes 0xE0 to 0xEF are APP0 to APP15; a COM marker, 0xFE, is refused here because
        // comments travel by their own attribute.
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
        if (PyBytes_GET_SIZE(data) > MAX_SEGMENT_BYTES) {
            PyErr_Format(PyExc_ValueError, "markers[%zd] is %zd bytes; an APPn segment holds at most %zd",
                         i, PyBytes_GET_SIZE(data), MAX_SEGMENT_BYTES);
            status = -1;
            break;
        }
        layout_marker *m = &plan->markers[i];
        m->code = static_cast<int>(code);
        m->data = reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(data));
        m->length = static_cast<unsigned int>(PyBytes_GET_SIZE(data));
        // Raised only once the entry is filled, so the count covers complete entries alone even if
        // a later item fails.
        plan->coding.marker_count = static_cast<int>(i + 1);
    }
    plan->coding.markers = plan->markers;
    Py_DECREF(items);
    return status;
}

// Converts one (components, Ss, Se, Ah, Al) entry, where i serves only the messages. Just the
// range of each number is tested here; whether the scans suit the source's frame is for
// read_scan_script.
static int read_scan(PyObject *item, Py_ssize_t i, int components, jpeg_scan_info *scan)
{
    char what[48];
    snprintf(what, sizeof what, "scan_script[%zd]", i);
    PyObject *entry = items_of(item, 5, what);
    if (entry == NULL)
        return -1;
    snprintf(what, sizeof what, "scan_script[%zd] components", i);
    // Bytes are a sequence too, and in Python 3 their items are integers that could pass for
    // component indices, so they are shut out by name.
    const bool sequence = PySequence_Check(PyTuple_GET_ITEM(entry, 0)) &&
                          !PyBytes_Check(PyTuple_GET_ITEM(entry, 0));
    PyObject *comps = sequence ? PySequence_Tuple(PyTuple_GET_ITEM(entry, 0)) : NULL;
    if (sequence && comps == NULL)
        return -1; /* the sequence's own __len__ or iterator raised */
    int status = 0;
    // The upper limit also guards the fixed component_index array, which the loop below fills.
    if (comps == NULL || PyTuple_GET_SIZE(comps) < 1 || PyTuple_GET_SIZE(comps) > MAX_COMPS_IN_SCAN) {
        PyErr_Format(PyExc_ValueError, "%s must be a tuple of 1 to %d component indices", what,
                     MAX_COMPS_IN_SCAN);
        status = -1;
    }
    scan->comps_in_scan = status == 0 ? static_cast<int>(PyTuple_GET_SIZE(comps)) : 0;
    for (int c = 0; status == 0 && c < scan->comps_in_scan; c++) {
        long index;
        status = bounded_int(PyTuple_GET_ITEM(comps, c), 0, components - 1, what, &index);
        scan->component_index[c] = static_cast<int>(index);
    }
    static const char *const FIELDS[] = {"Ss", "Se", "Ah", "Al"};
    // Ss and Se are positions among the 64 coefficients of a block, hence 0 to 63; the order must
    // match FIELDS.
    static const long HIGH[] = {63, 63, 13, 13};
    long v[4] = {0, 0, 0, 0};
    for (int k = 0; status == 0 && k < 4; k++) {
        snprintf(what, sizeof what, "scan_script[%zd] %s", i, FIELDS[k]);
        // The entry's item 0 is the components, so the numbers start at item 1: k = 0 reads Ss
        // from item 1, and k = 3 reads Al from item 4.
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

// The frame codes SOF2, SOF6, SOF10 and SOF14, which are the progressive ones in both Huffman and
// arithmetic coding.
static bool is_progressive_frame(int code)
{
    return code == 0xC2 || code == 0xC6 || code == 0xCA || code == 0xCE;
}

// Reads the scans to code and holds them to two facts of the source: the number of scans and the
// kind of frame. What a scan contains may be edited, but adding or dropping one, or turning a
// sequential file progressive, is a ValueError.
static int read_scan_script(PyObject *value, const layout_info *info, int components,
                            faithful_plan *plan)
{
    PyObject *items = items_of(value, -1, "scan_script");
    if (items == NULL)
        return -1;
    const Py_ssize_t n = PyTuple_GET_SIZE(items);
    int status = 0;
    if (n != info->scan_count) {
        PyErr_Format(PyExc_ValueError, "scan_script has %zd scans; the source's layout has %d", n,
                     info->scan_count);
        status = -1;
    }
    plan->scans = status < 0 ? NULL : static_cast<jpeg_scan_info *>(PyMem_Malloc((n + 1) * sizeof(jpeg_scan_info)));
    if (status == 0 && plan->scans == NULL) {
        PyErr_NoMemory();
        status = -1;
    }
    for (Py_ssize_t i = 0; status == 0 && i < n; i++)
        status = read_scan(PyTuple_GET_ITEM(items, i), i, components, &plan->scans[i]);
    if (status == 0 && n > 0) {
        // The first scan tells the kind: a sequential scan covers coefficients 0 to 63 at once,
        // while a progressive file starts with DC alone, so its Se is 0. The test below fires when
        // both flags are equal, that is when script and frame disagree.
        const bool sequential = plan->scans[0].Ss == 0 && plan->scans[0].Se == DCTSIZE2 - 1;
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
    if (self->jpeg_components != info->components) {
        PyErr_Format(PyExc_ValueError,
                     "jpeg_components is %d; the source's frame has %d components",
                     self->jpeg_components, info->components);
        return -1;
    }
    // A negative size attribute becomes a huge unsigned number in the cast, far over the 65535 a
    // frame can declare, so it fails the comparison without a test of its own.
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

// Tests what concerns the entropy coding, for both kinds of faithful save. arith_code must stay as
// the source had it, whereas restart_interval may be changed within the 16 bits that its marker
// has. The message takes the SOF number from the code: 0xC9 - 0xC0 gives SOF9.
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

/* --- the store's own coding ------------------------------------------- */

typedef struct {
    // One heap record holds everything that the work and its recovery use, so a jump out of the
    // codec leaves no stale locals behind. cinfo points at jerr and progress inside the same
    // record, so it must not be moved while a coding runs.
    jpeg_stuff *store;
    layout_coding *coding;
    memory_output *out;
    const char **comments;  /* the COM segments to write, or null */
    const Py_ssize_t *comment_lengths;
    Py_ssize_t comment_count;
    int headers_only;       /* stop once the last scan's header is written */
    struct jpeg_progress_mgr progress;
    struct jpeg_compress_struct cinfo;
    struct jpeg_error_mgr jerr;
    codec_trap trap;
} store_coding;

// Detail value by which code_store tells the planned stop from a real failure; the trap reports -1
// for both.
enum { HEADERS_WRITTEN = 1 };

/* Called before each row of blocks a pass codes: the last pass's first call
 * comes after the codec wrote the last scan's header and tables. */
static void stop_at_last_pass(j_common_ptr cinfo)
{
    // completed_passes counts from 0, so with total_passes 6 the stop comes when it is 5.
    // trap_refuse does not return: it jumps out of the codec to trap_run.
    if (cinfo->progress->completed_passes + 1 >= cinfo->progress->total_passes)
        trap_refuse(cinfo, HEADERS_WRITTEN);
}

/* The output of a coding stopped at the last scan's coded data, ended with
 * an end-of-image marker so that it reads as a datastream. */
static int end_headers(memory_output *out)
{
    // The codec was stopped midway, so the size has to be worked out from the free space: a
    // capacity of 4096 with 3500 bytes free means 596 written.
    out->size = out->capacity - out->pub.free_in_buffer;
    if (out->capacity - out->size < 2) {
        // If realloc fails, the old buffer stays in out->data, and the owner of out still releases
        // it.
        unsigned char *grown = static_cast<unsigned char *>(realloc(out->data, out->size + 2));
        if (grown == NULL)
            return -1;
        out->data = grown;
        out->capacity = out->size + 2;
    }
    out->data[out->size++] = 0xFF;
    out->data[out->size++] = 0xD9;
    return 0;
}

// The codec calls of one coding, run under the trap, with an order that matters. Creation zeroes
// the record except for err and client_data, so progress is set after it. Copying the critical
// parameters resets the defaults, so layout_configure has to follow it. Extra markers are accepted
// only between jpeg_write_coefficients and jpeg_finish_compress, and the blocks themselves are
// coded in the latter.
static int code_store_work(void *arg)
{
    store_coding *job = static_cast<store_coding *>(arg);
    j_compress_ptr cinfo = &job->cinfo;
    jpeg_CreateCompress(cinfo, JPEG_LIB_VERSION, sizeof(struct jpeg_compress_struct));
    jpeg_copy_critical_parameters(&job->store->cinfo, cinfo);
    layout_configure(cinfo, job->coding);
    if (job->headers_only) {
        job->progress.progress_monitor = stop_at_last_pass;
        cinfo->progress = &job->progress;
    }
    memory_output_attach(cinfo, job->out);
    jpeg_write_coefficients(cinfo, job->store->src_coeffs);
    for (Py_ssize_t i = 0; i < job->comment_count; i++)
        jpeg_write_marker(cinfo, JPEG_COM, reinterpret_cast<const JOCTET *>(job->comments[i]),
                          static_cast<unsigned int>(job->comment_lengths[i]));
    jpeg_finish_compress(cinfo);
    return 0;
}

/* Codes the store into out as coding says, or (headers_only) only as far
 * as the headers and tables of every scan: 0, or -1 with the codec's
 * message in message. */
static int code_store(jpeg_stuff *store, layout_coding *coding, const char **comments,
                      const Py_ssize_t *lengths, Py_ssize_t count, int headers_only,
                      memory_output *out, char *message)
{
    // Zeroed memory is a valid start for the trap: warnings are counted but not refused, and the
    // message is empty. It also lets jpeg_destroy_compress run on a compressor whose creation
    // failed.
    store_coding *job = static_cast<store_coding *>(calloc(1, sizeof(store_coding)));
    if (job == NULL) {
        strcpy(message, "out of memory");
        return -1;
    }
    job->store = store;
    job->coding = coding;
    job->out = out;
    job->comments = comments;
    job->comment_lengths = lengths;
    job->comment_count = count;
    job->headers_only = headers_only;
    job->cinfo.err = trap_error_mgr(&job->jerr);
    int status = trap_run(&job->trap, reinterpret_cast<j_common_ptr>(&job->cinfo), code_store_work, job);
    // The planned stop reaches this point as a refused run; ending the headers turns it back into
    // success, so only a codec error or a lack of memory is left as a failure.
    if (status != 0 && job->trap.cause == TRAP_REFUSED && job->trap.detail == HEADERS_WRITTEN)
        status = end_headers(out);
    jpeg_destroy_compress(&job->cinfo);
    if (status != 0) {
        status = -1;
        // The caller's message buffer must have room for JMSG_LENGTH_MAX bytes, and it is written
        // only on failure.
        memcpy(message, job->trap.message, JMSG_LENGTH_MAX);
    }
    free(job);
    return status;
}

static bool store_open(const jpegObject *self)
{
    return self->stuff != NULL && self->stuff->src_coeffs != NULL;
}

// Compares just the slots that the source defined. Further tables in coded do not count against a
// match, and a source with no table of this class matches anything.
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

// Compares the code counts alone, not the symbols, and tries all four rows whatever the table's
// class. A table with one row's counts but other symbols therefore passes as standard too.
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
    for (int i = 0; i < NUM_HUFF_TBLS; i++)
        if ((info->dc[i].defined && !is_standard(&info->dc[i])) ||
            (info->ac[i].defined && !is_standard(&info->ac[i])))
            return false;
    return true;
}

/* Whether a sequential Huffman source's tables were optimal: the codec's
 * optimal coding of the store's blocks (the source's, until Jsetblock
 * changes one) gives the same tables, or not. */
static void settle_tables(jpegObject *self, const layout_info *info)
{
    if (self->source_tables != TABLES_UNKNOWN)
        return;
    // Set before any work, so that each early return and each failure below leaves the answer at
    // fixed and the question is not asked twice. Fixed is the modest answer: the save then uses
    // the tables as given and still checks that they can code the blocks.
    self->source_tables = TABLES_FIXED;
    if (!store_open(self) || info->arith_code || is_progressive_frame(info->frame_code) ||
        info->scan_count == 0 || all_standard(info))
        return;
    jpeg_scan_info *scans = static_cast<jpeg_scan_info *>(PyMem_Malloc(info->scan_count * sizeof(jpeg_scan_info)));
    if (scans == NULL)
        return;
    // The trial coding must use the source's own scans and, below, its restart interval. Both
    // alter which symbols occur and how often, and so the optimal tables, which would then differ
    // from the source's for no fault of its encoder.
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
    // The first NUM_HUFF_TBLS tables are for DC and the second for AC; the calls below split the
    // array in the same way.
    layout_table *coded = static_cast<layout_table *>(calloc(2 * NUM_HUFF_TBLS, sizeof(layout_table)));
    memory_output out;
    memset(&out, 0, sizeof out);
    char message[JMSG_LENGTH_MAX];
    int status = -1;
    if (coding != NULL && coded != NULL) {
        coding->faithful = coding->optimize = 1;
        coding->restart_interval = info->restart_interval;
        coding->scans = scans;
        coding->scan_count = info->scan_count;
        jpeg_stuff *store = self->stuff;
        // A headers-only coding is enough, since the optimal tables are all written by the time
        // the last scan's data would begin. No comments are passed, as they have no bearing on the
        // tables.
        WITHOUT_INTERPRETER(status = code_store(store, coding, NULL, NULL, 0, 1, &out, message);
                            if (status == 0)
                                status = layout_coded_tables(out.data, out.size, coded,
                                                             coded + NUM_HUFF_TBLS));
    }
    if (status == 0 && tables_match(info->dc, coded) && tables_match(info->ac, coded + NUM_HUFF_TBLS))
        self->source_tables = TABLES_OPTIMAL;
    memory_output_free(&out);
    free(coded);
    free(coding);
    PyMem_Free(scans);
}

// Has to be called before a block of the store is replaced. settle_tables judges the source by
// coding the blocks now in the store, and after a change the optimal tables could differ from the
// source's even if those had been optimal. It reports no failure: a layout that cannot be read
// leaves the question open.
void faithful_before_store_change(jpegObject *self)
{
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
    // The list takes its own reference, which keeps the value alive until the plan is released.
    // None stands in for a null attribute because PyList_Append does not accept null.
    return PyList_Append(plan->held, value != NULL ? value : Py_None);
}

/* The faithful part of a plan: the source's layout and how it was coded. */
static int prepare_faithful(jpegObject *self, faithful_plan *plan, bool check_attributes_frame,
                            PyObject *markers, PyObject *script)
{
    // Fills the plan from the recorded layout and the editable attributes. Each step runs only if
    // the ones before it succeeded, and info is released at the end on success and failure alike.
    // plan->held must exist already.
    PyObject *skeleton = self->source_skeleton;
    if (skeleton == NULL) {
        PyErr_SetString(PyExc_ValueError,
                        "faithful=True needs the layout of a loaded source, and this object has none");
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
    // faithful_plan_prepare asks for this check; store_bytes_faithfully does not, as it codes the
    // open store's own frame and not one described by the attributes.
    if (status == 0 && check_attributes_frame)
        status = check_frame(self, &info);
    if (status == 0)
        status = check_coding(self, &info);
    if (status == 0)
        status = read_markers(markers, plan);
    if (status == 0)
        status = read_scan_script(script, &info, info.components, plan);
    if (status == 0) {
        c->arith_code = info.arith_code;
        c->restart_interval = static_cast<unsigned int>(self->restart_interval);
        memcpy(c->arith_dc_L, info.arith_dc_L, sizeof c->arith_dc_L);
        memcpy(c->arith_dc_U, info.arith_dc_U, sizeof c->arith_dc_U);
        memcpy(c->arith_ac_K, info.arith_ac_K, sizeof c->arith_ac_K);
        /* The codec always codes a progressive Huffman file with optimal
         * tables. */
        if (is_progressive_frame(info.frame_code) || info.arith_code) {
            // An arithmetic file has no Huffman tables to optimise, so this is 0 for it and 1 for
            // a progressive Huffman file.
            c->optimize = !info.arith_code;
        } else {
            settle_tables(self, &info);
            // Tables that were optimal are made anew, so they stay optimal after an edit of the
            // blocks; with fixed ones the tables from the attributes are written.
            c->optimize = self->source_tables == TABLES_OPTIMAL;
        }
    }
    layout_info_free(&info);
    return status;
}

// Gives 1 for a filled plan, 0 when none is needed and -1 with an exception. The plan is zeroed
// before anything can fail, so the caller may pass it to faithful_plan_release after any of the
// three.
static int prepare(jpegObject *self, int faithful, bool check_attributes_frame, faithful_plan *plan)
{
    memset(plan, 0, sizeof *plan);
    // A plain save with optimal coding makes its own tables, so the table attributes are not even
    // read, and faulty values in them do no harm.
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
    plan->coding.faithful = faithful;
    // Both saves that use given tables check them here, before any coding starts, so a bad table
    // is reported by its slot and not as a codec error.
    if (read_tables(dc, "dc_huff_tables", plan->coding.dc) < 0 ||
        read_tables(ac, "ac_huff_tables", plan->coding.ac) < 0)
        return -1;
    if (faithful && prepare_faithful(self, plan, check_attributes_frame, markers, script) < 0)
        return -1;
    return 1;
}

int faithful_plan_prepare(jpegObject *self, int faithful, faithful_plan *plan)
{
    return prepare(self, faithful, true, plan);
}

// Drops the held objects, and with them the bytes that the skeleton and marker pointers refer to,
// so coding must not be used afterwards. Zeroing the plan makes a second release harmless.
void faithful_plan_release(faithful_plan *plan)
{
    Py_XDECREF(plan->held);
    PyMem_Free(plan->markers);
    PyMem_Free(plan->scans);
    memset(plan, 0, sizeof *plan);
}

// Decides what happens when a fixed table has no code for a symbol the blocks need. In a plain
// save the tables are the user's choice, so it is a ValueError. In a faithful save the plan
// switches to optimal tables with a warning, and 0 tells the caller to go on with the changed
// plan.
int faithful_missing_symbol(faithful_plan *plan, int is_dc, int slot, int symbol)
{
    if (!plan->coding.faithful) {
        const layout_table *given = is_dc ? &plan->coding.dc[slot] : &plan->coding.ac[slot];
        PyErr_Format(PyExc_ValueError,
                     "%s_huff_tables[%d]%s cannot code symbol 0x%02x, which the coefficients need",
                     is_dc ? "dc" : "ac", slot, given->defined ? "" : " (None: the standard table)",
                     symbol);
        return -1;
    }
    plan->coding.optimize = 1;
    if (plan->warned)
        return 0;
    plan->warned = 1;
    // A warning filter may turn the warning into an exception; the save must then stop, hence -1.
    return PyErr_WarnEx(PyExc_UserWarning, MSG_RETABLED, 1) < 0 ? -1 : 0;
}

/* --- Jtobytes and Jwrite ----------------------------------------------- */

typedef struct {
    // Keeps the comment items alive while data points at their bytes; data and lengths are
    // parallel arrays, of which the first count entries are filled.
    PyObject *held;        /* the comments list */
    const char **data;     /* PyMem */
    Py_ssize_t *lengths;   /* PyMem */
    Py_ssize_t count;
} comment_bytes;

// Collects pointers and lengths of the comments without joining them. out is zeroed first, and
// after a failure it may be partly filled, so release_comments has to run whatever the result.
static int read_comments(PyObject *value, comment_bytes *out)
{
    memset(out, 0, sizeof *out);
    if (value == NULL || value == Py_None)
        return 0;
    PyObject *items = items_of(value, -1, "comments");
    if (items == NULL)
        return -1;
    out->held = items;
    const Py_ssize_t n = PyTuple_GET_SIZE(items);
    out->data = static_cast<const char **>(PyMem_Malloc((n + 1) * sizeof(char *)));
    out->lengths = static_cast<Py_ssize_t *>(PyMem_Malloc((n + 1) * sizeof(Py_ssize_t)));
    if (out->data == NULL || out->lengths == NULL) {
        PyErr_NoMemory();
        return -1;
    }
    for (Py_ssize_t i = 0; i < n; i++) {
        if (compat_comment_bytes(PyTuple_GET_ITEM(items, i), &out->data[i], &out->lengths[i]) < 0)
            return -1;
        // Tested here because a COM segment has no way to state a greater length; the error can
        // then name the comment at fault.
        if (out->lengths[i] > MAX_SEGMENT_BYTES) {
            PyErr_Format(PyExc_ValueError, "comments[%zd] is %zd bytes; a COM marker holds at most %zd",
                         i, out->lengths[i], MAX_SEGMENT_BYTES);
            return -1;
        }
        out->count = i + 1;
    }
    return 0;
}

static void release_comments(comment_bytes *c)
{
    Py_XDECREF(c->held);
    PyMem_Free(c->data);
    PyMem_Free(c->lengths);
}

/* Splices coded into the plan's layout: new bytes, or null with
 * failure's IOError. */
static PyObject *spliced_bytes(const faithful_plan *plan, const memory_output *coded,
                               const char *failure)
{
    layout_buffer out;
    memset(&out, 0, sizeof out);
    int status;
    // coded supplies the file that the codec wrote, and the plan the source's layout to put it
    // into. A mismatch between the two gives a non-zero status, which becomes an IOError.
    WITHOUT_INTERPRETER(status = layout_splice(&plan->coding, coded->data, coded->size, &out));
    PyObject *bytes = NULL;
    if (status == 0)
        bytes = PyBytes_FromStringAndSize(reinterpret_cast<const char *>(out.data),
                                          static_cast<Py_ssize_t>(out.size));
    else
        compat_raise_io_error(failure, NULL, "the coded file does not fit the source's layout", 0);
    layout_buffer_free(&out);
    return bytes;
}

/* 0 when the fixed tables of coding can code every symbol that the
 * optimal coding coded needs, else -1 with the first one lacking. */
static int missing_in_coded(const layout_coding *coding, const memory_output *coded, int *is_dc,
                            int *slot, int *symbol)
{
    layout_table optimal[2 * NUM_HUFF_TBLS];
    // If the trial output cannot be read, nothing is reported as missing and the real coding goes
    // on to succeed or fail by itself.
    if (layout_coded_tables(coded->data, coded->size, optimal, optimal + NUM_HUFF_TBLS) != 0)
        return 0;
    // One loop covers both classes: t = 0 to 3 are the DC slots, 4 to 7 the AC slots, so t = 5 is
    // AC slot 1. The three results mean something only when -1 is returned, since they are also
    // written while searching.
    for (int t = 0; t < 2 * NUM_HUFF_TBLS; t++) {
        *is_dc = t < NUM_HUFF_TBLS;
        *slot = t % NUM_HUFF_TBLS;
        const layout_table *fixed = *is_dc ? &coding->dc[*slot] : &coding->ac[*slot];
        for (int i = 0; optimal[t].defined && i < optimal[t].count; i++) {
            *symbol = optimal[t].values[i];
            if (layout_lacks(fixed, *is_dc, *symbol))
                return -1;
        }
    }
    return 0;
}

static PyObject *store_bytes_faithfully(jpegObject *self)
{
    // Tested before the plan is made, so the clean-up at the end never meets a plan that prepare
    // has not zeroed.
    if (!store_open(self)) {
        compat_raise_io_error(MSG_JWRITE_ERROR, NULL, NULL, 0);
        return NULL;
    }
    faithful_plan plan;
    comment_bytes comments;
    memset(&comments, 0, sizeof comments);
    PyObject *bytes = NULL;
    memory_output coded;
    memset(&coded, 0, sizeof coded);
    // With faithful set, prepare gives 1 or -1, never 0. Both calls can raise, and each leaves its
    // record in a state that the releases below accept.
    if (prepare(self, 1, false, &plan) >= 0 && read_comments(self->comments, &comments) == 0) {
        char message[JMSG_LENGTH_MAX];
        jpeg_stuff *store = self->stuff;
        // The trial is needed only for fixed Huffman tables: optimal ones hold each symbol that
        // occurs, and arithmetic coding has no such tables.
        const int fixed = !plan.coding.optimize && !plan.coding.arith_code;
        int status = 0;
        if (fixed) {
            /* The optimal tables hold every symbol the blocks need: a
             * coding as far as its tables shows whether the fixed ones can
             * code them all. */
            plan.coding.optimize = 1;
            WITHOUT_INTERPRETER(status = code_store(store, &plan.coding, NULL, NULL, 0, 1, &coded, message));
            // Must be put back before faithful_missing_symbol runs, because that function may set
            // it to 1 for good, and the real coding below has to see its decision.
            plan.coding.optimize = 0;
            int is_dc = 0, slot = 0, symbol = -1;
            if (status == 0 && missing_in_coded(&plan.coding, &coded, &is_dc, &slot, &symbol) != 0 &&
                faithful_missing_symbol(&plan, is_dc, slot, symbol) < 0)
                status = -2;
            // The same record receives the real coding next, so the trial's bytes have to go
            // first.
            memory_output_free(&coded);
        }
        if (status == 0)
            WITHOUT_INTERPRETER(status = code_store(store, &plan.coding, comments.data, comments.lengths,
                                                    comments.count, 0, &coded, message));
        // Of the failures, only -1 raises here, with the codec's message. For -2 the exception has
        // been set by faithful_missing_symbol, and an IOError would hide it.
        if (status == 0)
            bytes = spliced_bytes(&plan, &coded, MSG_JWRITE_ERROR);
        else if (status == -1)
            compat_raise_io_error(MSG_JWRITE_ERROR, NULL, message, 0);
    }
    memory_output_free(&coded);
    release_comments(&comments);
    faithful_plan_release(&plan);
    return bytes;
}

// The coding runs between object_enter and object_leave, and a successful enter is matched by a
// leave whether or not the save worked. The bytes belong to the caller.
PyObject *faithful_store_bytes(jpegObject *self)
{
    if (object_enter(self) < 0)
        return NULL;
    PyObject *bytes = store_bytes_faithfully(self);
    object_leave(self);
    return bytes;
}

static PyObject *write_bytes_to_path(PyObject *path, PyObject *bytes)
{
    output_file out;
    int status, error_number = 0;
    const char *target = PyBytes_AS_STRING(path);
    WITHOUT_INTERPRETER(status = output_open(target, &out));
    if (status != 0) {
        PyErr_SetString(PyExc_ValueError, MSG_JWRITE_OPEN);
        return NULL;
    }
    const char *data = PyBytes_AS_STRING(bytes);
    const size_t size = static_cast<size_t>(PyBytes_GET_SIZE(bytes));
    // errno is saved straight after fwrite and again after the commit, because later calls may
    // overwrite it. A short write discards the output without committing it, and the error
    // reported is that of the write, not of the discarding.
    WITHOUT_INTERPRETER(
        status = fwrite(data, 1, size, out.stream) == size ? 0 : -1; error_number = errno;
        if (status == 0) { status = output_commit(&out); error_number = errno; }
        else output_discard(&out));
    if (status != 0) {
        // PyErr_SetFromErrno reads the global errno, so the saved value is put back first.
        errno = error_number;
        return PyErr_SetFromErrno(PyExc_IOError);
    }
    Py_RETURN_NONE;
}

PyObject *faithful_store_write(jpegObject *self, PyObject *target)
{
    const int writer = compat_is_writer(target);
    if (writer < 0)
        return NULL;
    // The only reference to the new bytes is passed on and not released here; after a failed save,
    // null is passed with the exception set.
    if (writer)
        return write_to_writer(target, faithful_store_bytes(self));
    PyObject *path; /* bytes, from the path converter */
    if (!compat_path_converter(target, &path))
        return NULL;
    // The path is converted before any coding, so a bad target fails early. The whole file is then
    // made in memory before the output is opened, so a failed coding leaves a file already at that
    // path untouched.
    PyObject *bytes = faithful_store_bytes(self);
    PyObject *result = bytes == NULL ? NULL : write_bytes_to_path(path, bytes);
    Py_XDECREF(bytes);
    Py_DECREF(path);
    return result;
}

/* --- copies and pickles ------------------------------------------------ */

void faithful_copy_source(jpegObject *self, jpegObject *copy)
{
    // Both objects share one bytes object, which is immutable; only the copy's reference is added.
    // Taking source_tables along spares the copy a second trial coding.
    Py_XINCREF(self->source_skeleton);
    replace_field(&copy->source_skeleton, self->source_skeleton);
    copy->source_color_space = self->source_color_space;
    copy->source_tables = self->source_tables;
}

// The layout part of a pickle: None for an unknown source, else (skeleton, colour space, tables
// state), the form that faithful_restore_source reads.
PyObject *faithful_source_state(jpegObject *self)
{
    if (self->source_skeleton == NULL)
        Py_RETURN_NONE;
    return Py_BuildValue("(Oii)", self->source_skeleton, self->source_color_space,
                         self->source_tables);
}

int faithful_restore_source(jpegObject *self, PyObject *state)
{
    if (state == NULL || state == Py_None) {
        replace_field(&self->source_skeleton, NULL);
        return 0;
    }
    PyObject *skeleton;
    int colour, tables;
    // PyArg_ParseTuple gives a borrowed reference to the skeleton, hence the increment before it
    // is stored. The bytes are only checked for their type here; layout_describe reads their
    // content when a save or a block change needs it.
    if (!PyTuple_Check(state) || !PyArg_ParseTuple(state, "O!ii", &PyBytes_Type, &skeleton, &colour, &tables)) {
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, "source_layout must be (bytes, int, int)");
        return -1;
    }
    Py_INCREF(skeleton);
    replace_field(&self->source_skeleton, skeleton);
    self->source_color_space = colour;
    // The state may come from a pickle with any integer in it. A value outside the three known
    // ones, such as 7, becomes unknown, and settle_tables then works it out afresh.
    self->source_tables = tables >= TABLES_UNKNOWN && tables <= TABLES_OPTIMAL ? tables : TABLES_UNKNOWN;
    return 0;
}
