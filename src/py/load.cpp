/* load.cpp: loading a JPEG file into the image object (its initialiser).
 *
 * A load decodes the file once, into a new block store: the header first,
 * whose values become the attributes, then the coefficients, which are
 * copied out of the new store into the coefficient arrays.  The object's old
 * store is given up only once the new one has read the file; until then a
 * failure leaves it as it was.
 */
#include "load.h"
#include "attributes.h"

#include "../core/coefficient_pixels.h"
#include "load_limits.h"
#include "faithful.h"
#include "held_memory.h"
#include "source.h"
#include "pool_arrays.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* Inserts key: int(value) into dict; -1 with an exception on failure. */
static int set_int_item(PyObject *dict, const char *key, long value)
{
    PyObject *number = PyInt_FromLong(value);
    if (number == NULL)
        return -1;
    int status = PyDict_SetItemString(dict, key, number);
    Py_DECREF(number);
    return status;
}

/* Table numbers of one component: the scans' own once they are known, -1
 * before that; before any scan has named a table, 0 is reported. */
typedef struct {
    int quant_tbl_no, dc_tbl_no, ac_tbl_no;
} component_tables;

static PyObject *new_comp_info(j_decompress_ptr cinfo, const component_tables *tables)
{
    PyObject *list = PyList_New(cinfo->num_components);
    if (list == NULL)
        return NULL;
    for (int n = 0; n < cinfo->num_components; n++) {
        const jpeg_component_info *c = &cinfo->comp_info[n];
        const component_tables *t = &tables[n];
        PyObject *dict = PyDict_New();
        if (dict == NULL)
            goto fail;
        PyList_SET_ITEM(list, n, dict); /* the list owns it from here */
        if (set_int_item(dict, "component_id", c->component_id) < 0 ||
            set_int_item(dict, "h_samp_factor", c->h_samp_factor) < 0 ||
            set_int_item(dict, "v_samp_factor", c->v_samp_factor) < 0 ||
            set_int_item(dict, "quant_tbl_no", t->quant_tbl_no) < 0 ||
            set_int_item(dict, "ac_tbl_no", t->ac_tbl_no < 0 ? 0 : t->ac_tbl_no) < 0 ||
            set_int_item(dict, "dc_tbl_no", t->dc_tbl_no < 0 ? 0 : t->dc_tbl_no) < 0)
            goto fail;
    }
    return list;
fail:
    Py_DECREF(list);
    return NULL;
}

static PyObject *new_comments(const store_reading *reading)
{
    PyObject *list = PyList_New(static_cast<Py_ssize_t>(reading->comment_count));
    if (list == NULL)
        return NULL;
    Py_ssize_t i = 0;
    for (const stored_comment *c = reading->comments; c != NULL; c = c->next, i++) {
        PyObject *text = compat_comment_from_bytes(reinterpret_cast<const char *>(c->data),
                                                   c->length);
        if (text == NULL) {
            Py_DECREF(list);
            return NULL;
        }
        PyList_SET_ITEM(list, i, text);
    }
    return list;
}

static PyArrayObject *new_int_array(npy_intp rows, npy_intp cols)
{
    npy_intp dims[2] = {rows, cols};
    return reinterpret_cast<PyArrayObject *>(PyArray_SimpleNew(2, dims, NPY_INT));
}

static PyObject *new_quant_tables(const JQUANT_TBL *tables, const int *defined)
{
    PyObject *list = PyList_New(NUM_QUANT_TBLS);
    if (list == NULL)
        return NULL;
    for (int i = 0; i < NUM_QUANT_TBLS; i++) {
        const JQUANT_TBL *table = &tables[i];
        if (!defined[i]) {
            Py_INCREF(Py_None);
            PyList_SET_ITEM(list, i, Py_None);
            continue;
        }
        PyArrayObject *array = new_int_array(DCTSIZE, DCTSIZE);
        if (array == NULL) {
            Py_DECREF(list);
            return NULL;
        }
        npy_int *values = static_cast<npy_int *>(PyArray_DATA(array));
        for (int k = 0; k < DCTSIZE2; k++)
            values[k] = table->quantval[k];
        PyList_SET_ITEM(list, i, reinterpret_cast<PyObject *>(array));
    }
    return list;
}

/* What the load keeps between its codec steps; plain data only. */
typedef struct {
    PyObject *filename; /* borrowed: what the exceptions and warnings name */
    int strict;         /* a codec warning fails the load */
    int warnings_told;  /* by the exception that refused the file */
    jpeg_stuff *store;
    store_reading reading;
    codec_trap trap;
    JQUANT_TBL tables[NUM_QUANT_TBLS]; /* the slots, as the header left them */
    int defined[NUM_QUANT_TBLS];
    component_tables comps[MAX_COMPONENTS];
    int replaced; /* set once an attribute holds a value of this load */
    int quiet;    /* a codec error prints no "Error: " line */
} load_job;

/* The quantisation slots and each component's table numbers as the header
 * gives them: only what precedes the first scan is known here, so later
 * tables are not seen, and a component outside the first scan has no
 * Huffman table numbers yet. */
static void note_header_tables(load_job *job)
{
    j_decompress_ptr cinfo = &job->store->cinfo;
    for (int j = 0; j < NUM_QUANT_TBLS; j++) {
        job->defined[j] = cinfo->quant_tbl_ptrs[j] != NULL;
        if (job->defined[j])
            job->tables[j] = *cinfo->quant_tbl_ptrs[j];
    }
    for (int n = 0; n < cinfo->num_components; n++) {
        const jpeg_component_info *c = &cinfo->comp_info[n];
        job->comps[n].quant_tbl_no = c->quant_tbl_no;
        job->comps[n].dc_tbl_no = job->comps[n].ac_tbl_no = -1;
        for (int i = 0; i < cinfo->comps_in_scan; i++) {
            if (cinfo->cur_comp_info[i] == c) {
                job->comps[n].dc_tbl_no = c->dc_tbl_no;
                job->comps[n].ac_tbl_no = c->ac_tbl_no;
            }
        }
    }
}

/* Once every scan is read: the tables each component was coded with. */
static int note_coded_tables(load_job *job)
{
    int slot_of[MAX_COMPONENTS];
    if (store_coded_tables(job->store, job->tables, job->defined, slot_of) < 0)
        return -1;
    store_move_tables(job->store, slot_of);
    const int count = job->store->cinfo.num_components;
    for (int n = 0; n < count && n < MAX_COMPONENTS; n++) {
        job->comps[n].quant_tbl_no = slot_of[n];
        job->comps[n].dc_tbl_no = job->reading.dc_tbl_no[n];
        job->comps[n].ac_tbl_no = job->reading.ac_tbl_no[n];
    }
    return 0;
}

/* comp_info and quant_tables from the job's tables.  0, or -1 with an
 * exception. */
static int take_tables(jpegObject *self, const load_job *job)
{
    PyObject *value = new_comp_info(&job->store->cinfo, job->comps);
    if (value == NULL)
        return -1;
    attribute_store_fresh(self, offsetof(jpegObject, comp_info), value);
    if ((value = new_quant_tables(job->tables, job->defined)) == NULL)
        return -1;
    attribute_store_fresh(self, offsetof(jpegObject, quant_tables), value);
    return 0;
}

/* The values that the header gives: the eight integers, comp_info, comments
 * and quant_tables.  0, or -1 with an exception. */
static int take_header_attributes(jpegObject *self, load_job *job)
{
    j_decompress_ptr cinfo = &job->store->cinfo;
    job->replaced = 1;
    self->image_width = cinfo->image_width;
    self->image_height = cinfo->image_height;
    self->image_color_space = cinfo->out_color_space;
    self->image_components = cinfo->out_color_components;
    self->jpeg_color_space = cinfo->jpeg_color_space;
    self->jpeg_components = cinfo->num_components;
    self->optimize_coding = 1;
    self->progressive_mode = cinfo->progressive_mode;

    note_header_tables(job);
    if (take_tables(self, job) < 0)
        return -1;
    PyObject *value = new_comments(&job->reading);
    if (value == NULL)
        return -1;
    attribute_store_fresh(self, offsetof(jpegObject, comments), value);
    store_reading_release(&job->reading);
    return 0;
}

/* Copies every component of the store into its mosaic: 0, or -1 with the
 * trap's message.  Touches no Python object. */
static int export_components(jpeg_stuff *store, int32_t *const *mosaics, codec_trap *trap)
{
    for (int n = 0; n < store->cinfo.num_components; n++)
        if (store_export_component(store, n, mosaics[n], trap) < 0)
            return -1;
    return 0;
}

/* The coefficient arrays, copied out of the open store.  They replace the
 * old ones only when all are filled; until then the attribute is unset,
 * never a list with unfilled items.  0, or -1 with an exception. */
static int take_store_coefficients(jpegObject *self, load_job *job)
{
    jpeg_stuff *store = job->store;
    codec_trap *trap = &job->trap;
    attribute_store_fresh(self, offsetof(jpegObject, coef_arrays), NULL);
    const int count = store->cinfo.num_components;
    PyObject *list = PyList_New(count);
    if (list == NULL)
        return -1;
    int32_t *mosaics[MAX_COMPONENTS];
    for (int n = 0; n < count; n++) {
        const jpeg_component_info *comp = &store->cinfo.comp_info[n];
        PyArrayObject *array = reinterpret_cast<PyArrayObject *>(
            pool_int32_array(static_cast<npy_intp>(comp->height_in_blocks) * DCTSIZE,
                             static_cast<npy_intp>(comp->width_in_blocks) * DCTSIZE));
        if (array == NULL) {
            Py_DECREF(list);
            return -1;
        }
        PyList_SET_ITEM(list, n, reinterpret_cast<PyObject *>(array));
        mosaics[n] = static_cast<int32_t *>(PyArray_DATA(array));
    }
    /* Every component in one stretch without the interpreter lock: each
     * hand-over of the lock costs a wake-up when other threads want it. */
    int status;
    BEGIN_WITHOUT_INTERPRETER
    status = export_components(store, mosaics, trap);
    END_WITHOUT_INTERPRETER
    if (status < 0) {
        Py_DECREF(list);
        if (job->quiet || print_error_line(trap->message) == 0)
            compat_raise_io_error(MSG_READ_ERROR, job->filename, trap->message, 0);
        return -1;
    }
    attribute_store_fresh(self, offsetof(jpegObject, coef_arrays), list);
    self->damaged = job->trap.warnings > 0;
    return 0;
}

/* The load's limits, by the keyword that raises them. */
static const char MSG_OVER_CONTENT[] =
    "Image too large for its data: the declared size needs more data than the file holds "
    "(max_pixels)";
/* Why, for a file that ends before the data of its declared frame. */
static const char MSG_OVER_CONTENT_DETAIL[] =
    "the file ends after %llu bytes of scan data, where a %u x %u frame needs %llu at least; "
    "max_pixels=None (with strict=False) loads what there is";
static const char MSG_OVER_SCANS[] = "Too many scans (max_scans)";
static const char MSG_OVER_WORK[] = "Too much decoding work (max_work)";
static const char MSG_TABLES_UNREPRESENTABLE[] =
    "Quantisation tables redefined between scans need more than four slots";

/* A failure of a codec step: the "Error: " line of a codec error, then the
 * exception that names the cause. */
static int read_failed(const load_job *job)
{
    const codec_trap *trap = &job->trap;
    const char *message = MSG_READ_ERROR;
    /* A signal handler raised: its exception is the failure. */
    if (trap->cause == TRAP_REFUSED && trap->detail == READ_INTERRUPTED)
        return -1;
    if (trap->cause == TRAP_REFUSED) {
        switch (trap->detail) {
        case READ_OVER_PIXELS: message = MSG_OVER_PIXELS; break;
        case READ_OVER_CONTENT: message = MSG_OVER_CONTENT; break;
        case READ_OVER_SCANS: message = MSG_OVER_SCANS; break;
        case READ_OVER_WORK: message = MSG_OVER_WORK; break;
        default: break;
        }
    } else if (!job->quiet && print_error_line(trap->message) < 0) {
        return -1;
    }
    char detail[sizeof MSG_OVER_CONTENT_DETAIL + 64];
    const char *why = trap->cause == TRAP_REFUSED ? NULL : trap->message;
    if (trap->cause == TRAP_REFUSED && trap->detail == READ_OVER_CONTENT) {
        snprintf(detail, sizeof detail, MSG_OVER_CONTENT_DETAIL, job->reading.data_found,
                 job->store->cinfo.image_width, job->store->cinfo.image_height,
                 job->reading.data_needed);
        why = detail;
    }
    compat_raise_io_error(message, job->filename, why, 0);
    return -1;
}

/* The size of what the stream holds from its start, or 0 when unknown. */
static unsigned long long stream_size(FILE *stream)
{
    struct stat st;
    if (fstat(fileno(stream), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0)
        return 0;
    return static_cast<unsigned long long>(st.st_size);
}

/* Decodes the open stream into the job's store and fills the attributes
 * from it.  0 when every attribute is filled; the caller then looks at the
 * warnings.  -1 with an exception otherwise. */
static int read_into(jpegObject *self, const store_input *in, load_job *job)
{
    job->reading.data_size = in->file != NULL ? stream_size(in->file) : in->size;
    int status;
    BEGIN_WITHOUT_INTERPRETER
    status = store_read_header(job->store, in, &job->reading, &job->trap);
    END_WITHOUT_INTERPRETER
    if (status < 0)
        return read_failed(job);
    j_decompress_ptr cinfo = &job->store->cinfo;
    const int components = color_space_components(cinfo->out_color_space);
    if (components == 0) {
        compat_raise_io_error(MSG_UNKNOWN_COLOUR_SPACE, job->filename, NULL, 0);
        return -1;
    }
    cinfo->out_color_components = components;
    if (take_header_attributes(self, job) < 0)
        return -1;
    BEGIN_WITHOUT_INTERPRETER
    status = store_read_coefficients(job->store, &job->reading, &job->trap);
    END_WITHOUT_INTERPRETER
    if (status < 0)
        return read_failed(job);
    if (note_coded_tables(job) < 0) {
        compat_raise_io_error(MSG_TABLES_UNREPRESENTABLE, job->filename, NULL, 0);
        return -1;
    }
    if (take_tables(self, job) < 0)
        return -1;
    return take_store_coefficients(self, job);
}

/* Puts store in place of the object's block store, closing the old one. */
static void install_store(jpegObject *self, jpeg_stuff *store)
{
    jpeg_stuff *old = self->stuff;
    self->stuff = store;
    free_store(old);
}

/* After the decoder has read everything: damage that it decoded past
 * leaves the attributes holding what it made of the file (the codec fills
 * what is missing).  A strict load then refuses the file and closes the
 * block store; otherwise the new store is kept, on the same coefficients. */
static int refuse_damage(jpegObject *self, load_job *job, int status)
{
    if (status == 0 && job->trap.warnings > 0 && job->strict) {
        install_store(self, NULL);
        compat_raise_refusing_warnings(MSG_READ_ERROR_2, job->filename, &job->trap);
        job->warnings_told = 1;
        status = -1;
    }
    return status;
}

/* A directory opens for reading, then reads as an empty file: Python 3
 * tells it by its errno (IsADirectoryError), 2.7 as the codec saw it. */
static bool is_directory(FILE *stream)
{
    struct stat st;
    return fstat(fileno(stream), &st) == 0 && S_ISDIR(st.st_mode);
}

/* The whole of a stream that is not a regular file (a FIFO, a terminal,
 * /dev/stdin), read to its end: it has no size to weigh the declared frame
 * against until then.  Plain data only. */
typedef struct {
    unsigned char *data; /* malloc'd */
    size_t size;
    int error_number;    /* of a failed read or allocation, else 0 */
    int interrupted;     /* the interrupt check asked to stop */
} stream_bytes;

static void read_whole_stream(FILE *stream, const store_reading *reading, stream_bytes *out)
{
    const int fd = fileno(stream);
    size_t capacity = 0;
    for (;;) {
        if (out->size == capacity) {
            const size_t grown = capacity == 0 ? 1 << 16 : capacity * 2;
            unsigned char *bigger = static_cast<unsigned char *>(realloc(out->data, grown));
            if (bigger == NULL || grown < capacity) {
                out->error_number = ENOMEM;
                return;
            }
            out->data = bigger;
            capacity = grown;
        }
        const ssize_t got = read(fd, out->data + out->size, capacity - out->size);
        if (got > 0) {
            out->size += static_cast<size_t>(got);
        } else if (got == 0) {
            return;
        } else if (errno != EINTR) {
            out->error_number = errno;
            return;
        } else if (reading->interrupted != NULL && reading->interrupted(reading->interrupted_arg)) {
            out->interrupted = 1;
            return;
        }
    }
}

/* A file whose size says what it holds: not a stream, nor a file of the
 * kind that says 0 whatever it holds (/proc). */
static bool is_sized_file(FILE *stream)
{
    struct stat st;
    return fstat(fileno(stream), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

/* The bytes of data (a new reference) as the source to keep after a load
 * without warnings, when it is bytes (immutable); else a copy of them. */
static int keep_source(jpegObject *self, const load_job *job, PyObject *data, const store_input *in)
{
    if (job->trap.warnings > 0)
        return 0;
    PyObject *bytes = data != NULL && PyBytes_CheckExact(data)
                          ? (Py_INCREF(data), data)
                          : PyBytes_FromStringAndSize(reinterpret_cast<const char *>(in->data),
                                                      static_cast<Py_ssize_t>(in->size));
    return bytes == NULL ? -1 : source_keep(self, bytes);
}

/* A regular file's whole content, read at once (a new reference), or null
 * without an exception when it is no regular file or does not read as its
 * size says. */
static PyObject *file_content(FILE *stream)
{
    const unsigned long long size = stream_size(stream);
    if (size == 0 || size > static_cast<unsigned long long>(PY_SSIZE_T_MAX) || size > ULONG_MAX)
        return NULL;
    PyObject *bytes = PyBytes_FromStringAndSize(NULL, static_cast<Py_ssize_t>(size));
    if (bytes == NULL) {
        PyErr_Clear();
        return NULL;
    }
    /* The new bytes are this call's alone until it returns them. */
    char *data = PyBytes_AS_STRING(bytes);
    bool whole;
    BEGIN_WITHOUT_INTERPRETER
    whole = fread(data, 1, static_cast<size_t>(size), stream) == size &&
    fgetc(stream) == EOF && !ferror(stream);
    END_WITHOUT_INTERPRETER
    if (!whole)
        Py_CLEAR(bytes);
    return bytes;
}

static int load_bytes(jpegObject *self, PyObject *bytes, load_job *job)
{
    const store_input in = {NULL, reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(bytes)),
                            static_cast<unsigned long>(PyBytes_GET_SIZE(bytes))};
    int status = read_into(self, &in, job);
    if (status == 0)
        status = faithful_record(self, job->store, in.data, in.size);
    if (status == 0)
        status = keep_source(self, job, bytes, &in);
    return refuse_damage(self, job, status);
}

/* Loads a stream that is not a regular file (or a file whose size says
 * nothing) as the bytes it holds: 0, or -1 with an exception. */
static int load_stream_bytes(jpegObject *self, FILE *infile, load_job *job)
{
    stream_bytes bytes;
    memset(&bytes, 0, sizeof bytes);
    /* The writer may be a thread of this process: without the interpreter
     * lock in 2.7 too. */
    Py_BEGIN_ALLOW_THREADS
    read_whole_stream(infile, &job->reading, &bytes);
    Py_END_ALLOW_THREADS
    PyObject *content = NULL;
    if (bytes.interrupted) {
        /* the signal handler's exception is set */
    } else if (bytes.error_number == ENOMEM || bytes.size > static_cast<size_t>(PY_SSIZE_T_MAX) ||
               bytes.size > ULONG_MAX) {
        PyErr_NoMemory();
    } else if (bytes.error_number != 0) {
        compat_raise_io_error(MSG_READ_ERROR, job->filename, NULL, bytes.error_number);
    } else {
        content = PyBytes_FromStringAndSize(reinterpret_cast<const char *>(bytes.data),
                                            static_cast<Py_ssize_t>(bytes.size));
    }
    free(bytes.data);
    if (content == NULL)
        return -1;
    const int status = load_bytes(self, content, job);
    Py_DECREF(content);
    return status;
}

static int load_path(jpegObject *self, const char *path, load_job *job)
{
    FILE *infile;
    int error_number = 0;
    /* Opening a FIFO waits for its writer, which may be a thread of this
     * process: without the interpreter lock in 2.7 too. */
    Py_BEGIN_ALLOW_THREADS
    infile = fopen(path, "rb");
    error_number = errno;
    if (VANTREL_PY3 && infile != NULL && is_directory(infile)) {
        fclose(infile);
        infile = NULL;
        error_number = EISDIR;
    }
    Py_END_ALLOW_THREADS
    if (infile == NULL) {
        compat_raise_io_error(MSG_CANT_OPEN, job->filename, NULL, error_number);
        return -1;
    }
    /* A regular file is decoded from its bytes, which the object keeps:
     * what it holds is then what they decode to, whatever happens to the
     * file meanwhile.  A stream, or a file whose size says nothing, is read
     * to its end first: its size is weighed against the declared frame as
     * memory's is. */
    PyObject *content = file_content(infile);
    int status;
    if (content != NULL || !is_sized_file(infile)) {
        if (content == NULL) {
            status = load_stream_bytes(self, infile, job);
        } else {
            status = load_bytes(self, content, job);
            Py_DECREF(content);
        }
        BEGIN_WITHOUT_INTERPRETER
        fclose(infile);
        END_WITHOUT_INTERPRETER
        return status;
    }
    BEGIN_WITHOUT_INTERPRETER
    rewind(infile);
    END_WITHOUT_INTERPRETER
    const store_input in = {infile, NULL, 0};
    status = read_into(self, &in, job);
    if (status == 0)
        status = faithful_record_file(self, job->store, infile);
    BEGIN_WITHOUT_INTERPRETER
    fclose(infile);
    END_WITHOUT_INTERPRETER
    return refuse_damage(self, job, status);
}

/* The data to load as a new reference: data itself when it is bytes-like,
 * else what its read() gives, read once.  Read before the object is taken,
 * so that a reader may itself wait for a thread that uses the object. */
static PyObject *data_to_load(PyObject *data)
{
    /* A read attribute that raises anything but AttributeError is the
     * failure, not a sign of bytes. */
    const int reader = PyObject_CheckBuffer(data) ? 0 : compat_has_attribute(data, "read");
    if (reader < 0)
        return NULL;
    if (reader)
        return PyObject_CallMethod(data, const_cast<char *>("read"), NULL);
    Py_INCREF(data);
    return data;
}

/* data is bytes-like (or refused here).  Its memory is held for the load,
 * which reads it with the interpreter lock released. */
static int load_data(jpegObject *self, PyObject *data, load_job *job)
{
    Py_buffer view;
    if (PyObject_GetBuffer(data, &view, PyBUF_SIMPLE) < 0)
        return -1;
    PyObject *pin;
    if (pin_exported_memory(data, &pin) < 0) {
        PyBuffer_Release(&view);
        return -1;
    }
    const store_input in = {NULL, static_cast<const unsigned char *>(view.buf),
                            static_cast<unsigned long>(view.len)};
    int status = read_into(self, &in, job);
    if (status == 0)
        status = faithful_record(self, job->store, in.data, in.size);
    if (status == 0)
        status = keep_source(self, job, data, &in);
    Py_XDECREF(pin);
    PyBuffer_Release(&view);
    return refuse_damage(self, job, status);
}

static load_job *new_load_job(void)
{
    load_job *job = static_cast<load_job *>(calloc(1, sizeof(load_job)));
    if (job == NULL)
        return NULL;
    store_reading_init(&job->reading);
    if (VANTREL_PY3) {
        job->reading.interrupted = compat_interrupted;
        compat_pause_signal_checks();
    }
    job->store = static_cast<jpeg_stuff *>(calloc(1, sizeof(jpeg_stuff)));
    if (job->store == NULL) {
        free(job);
        return NULL;
    }
    return job;
}

static void free_load_job(load_job *job)
{
    if (job == NULL)
        return;
    free_store(job->store);
    store_reading_release(&job->reading);
    free(job);
}

/* A warning that a filter made an error fails a load that has already
 * replaced the attributes: as after any such failure, a save() must then be
 * given its target.  The warning stays the call's exception. */
static void forget_filename(jpegObject *self)
{
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (object_enter(self) == 0) {
        Py_INCREF(Py_None);
        replace_field(&self->filename, Py_None);
        object_leave(self);
    }
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
}

static const char MSG_FILE_OR_DATA[] = "give the JPEG as file or as data, not both";
static const char MSG_NO_SOURCE[] = "a JPEG is needed: a file or data";

int jpegInit(jpegObject *self, PyObject *args, PyObject *kw)
{
    static const char *kwlist[] = {"file", "max_pixels", "max_scans", "max_work", "data", "strict", NULL};
    PyObject *file = NULL, *data = NULL;
    PyObject *max_pixels = NULL, *max_scans = NULL, *max_work = NULL, *strict_value = NULL;
    /* Only the file may be given by position. */
    if (PyTuple_GET_SIZE(args) > 1) {
        PyErr_Format(PyExc_TypeError, "Tesslin takes at most 1 positional argument (%zd given)",
                     PyTuple_GET_SIZE(args));
        return -1;
    }
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|OOOOOO", const_cast<char **>(kwlist), &file,
                                     &max_pixels, &max_scans, &max_work, &data, &strict_value))
        return -1;
    const int strict = strict_value == NULL ? 1 : PyObject_IsTrue(strict_value);
    if (strict < 0)
        return -1;
    if ((file == NULL) == (data == NULL)) {
        PyErr_SetString(PyExc_TypeError, file == NULL ? MSG_NO_SOURCE : MSG_FILE_OR_DATA);
        return -1;
    }
    PyObject *path = NULL; /* bytes, from the path converter */
    if (file != NULL && !compat_path_converter(file, &path))
        return -1;
    if (data != NULL && (data = data_to_load(data)) == NULL)
        return -1;
    if (object_enter_as(self, CALL_LOAD) < 0) {
        Py_XDECREF(path);
        Py_XDECREF(data);
        return -1;
    }
    int status = -1;
    /* An object loaded from memory has no file name. */
    PyObject *name = path != NULL ? compat_filename_from_path(path) : (Py_INCREF(Py_None), Py_None);
    load_job *job = name == NULL ? NULL : new_load_job();
    if (name != NULL && job == NULL)
        PyErr_NoMemory();
    if (job != NULL && take_limits(max_pixels, max_scans, max_work, &job->reading) == 0) {
        source_forget(self);
        job->filename = path != NULL ? name : NULL;
        job->strict = strict;
        status = path != NULL ? load_path(self, PyBytes_AS_STRING(path), job)
                              : load_data(self, data, job);
    }
    if (status == 0) {
        install_store(self, job->store);
        job->store = NULL;
        /* A failed load leaves filename naming what the object holds.  The
         * call keeps its own reference, for the warnings. */
        Py_INCREF(name);
        replace_field(&self->filename, name);
    } else if (job != NULL && job->replaced) {
        /* The attributes hold part of the new file and no longer describe
         * the file that filename names: a save() must be given its target. */
        Py_INCREF(Py_None);
        replace_field(&self->filename, Py_None);
    }
    object_leave(self);
    /* Warnings run Python code (filters, handlers): only once the object is
     * free again. */
    if (job != NULL && !job->warnings_told &&
        compat_report_codec_warnings(&job->trap, job->filename, !strict) < 0) {
        if (status == 0)
            forget_filename(self);
        status = -1;
    }
    Py_XDECREF(name);
    free_load_job(job);
    Py_XDECREF(path);
    Py_XDECREF(data);
    return status;
}

/* Why the store's decode failed, as an exception. */
static void store_refused(const load_job *job, const char *failure)
{
    const codec_trap *trap = &job->trap;
    if (trap->cause == TRAP_REFUSED && trap->detail != READ_NO_IMAGE) {
        read_failed(job);
        return;
    }
    compat_raise_store_error(failure, NULL, trap->cause == TRAP_REFUSED ? "" : trap->message);
}

jpeg_stuff *open_store_from_memory(const unsigned char *data, unsigned long size,
                                   const char *failure)
{
    load_job *job = new_load_job();
    if (job == NULL) {
        PyErr_NoMemory();
        return NULL;
    }
    jpeg_stuff *store = NULL;
    if (take_limits(NULL, NULL, NULL, &job->reading) == 0) {
        job->reading.data_size = size;
        job->reading.collecting = 0;
        job->trap.refuse_warnings = 1;
        const store_input in = {NULL, data, size};
        int status;
        BEGIN_WITHOUT_INTERPRETER
        status = store_read_header(job->store, &in, &job->reading, &job->trap);
        if (status == 0)
            status = store_read_coefficients(job->store, &job->reading, &job->trap);
        END_WITHOUT_INTERPRETER
        if (status == 0) {
            store = job->store;
            job->store = NULL;
        } else {
            store_refused(job, failure);
        }
    }
    free_load_job(job);
    return store;
}

int load_source_data(jpegObject *target, PyObject *bytes)
{
    load_job *job = new_load_job();
    if (job == NULL) {
        PyErr_NoMemory();
        return -1;
    }
    int status = take_limits(NULL, NULL, NULL, &job->reading);
    if (status == 0) {
        job->strict = 1;
        job->quiet = 1;
        status = load_bytes(target, bytes, job);
    }
    if (status == 0) {
        install_store(target, job->store);
        job->store = NULL;
    }
    free_load_job(job);
    return status;
}
