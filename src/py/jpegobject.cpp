/* jpegobject.cpp: the vantrel module and its image object type Tesslin.
 *
 * Top to bottom: the shared helpers and messages, the module's printed
 * lines, printColourCodes and destruction, the tables and the type, and
 * module initialisation last.  The load, the save and the block methods are
 * in load.cpp, save.cpp and blocks.cpp; the version, the constants and the
 * repr in describe.cpp.
 */
#define VANTREL_DEFINES_ARRAY_API
#include "jpegobject.h"
#include "attributes.h"
#include "blocks.h"
#include "copying.h"
#include "describe.h"
#include "load.h"
#include "pixels.h"
#include "save.h"
#include "load_limits.h"
#include "pool_arrays.h"

#include <stdio.h>
#include <stdlib.h>

// These texts are spelled once here and shared through jpegobject.h. In C++ a const array at file
// level is private to its source file unless an earlier declaration makes it extern, so a new
// message needs its declaration in a header that is included above this line.
const char MSG_CANT_OPEN[] = "Can't open file";
const char MSG_READ_ERROR[] = "Error reading file";
const char MSG_READ_ERROR_2[] = "Error reading file 2";
const char MSG_UNKNOWN_COLOUR_SPACE[] = "Unknown Colour Space";
const char MSG_WRITE_ERROR[] = "Error writing file";
const char MSG_OVER_PIXELS[] = "Image too large: declared size over the limit (max_pixels)";
const char MSG_QUANT_RANGE[] = "Quantisation table entries out of range 1..65535";
const char MSG_COMPONENT_RANGE[] = "Component value out of range";
const char MSG_BLOCK_RANGE[] = "Coordinates or component out of range";
const char MSG_BYTEARRAY_SMALL[] = "Byte array too small";
const char MSG_JWRITE_OPEN[] = "Could not open file for writing";
const char MSG_JWRITE_ERROR[] = "Could not write jpeg";

// Takes over the caller's reference to value and drops the one that the field held. Both the old
// and the new value may be null. A caller that passes a borrowed object must take a reference
// first, as mend_lost_call does for None.
void replace_field(PyObject **field, PyObject *value)
{
    // The old value stays in a local until the field holds the new one. Dropping a last reference
    // can run Python code, such as a destructor, and that code may look at this same field; with
    // the decref first it would find a pointer to a freed object.
    PyObject *old = *field;
    *field = value;
    // The X form, because a field that was never set, or that jpegClear has emptied, is null.
    Py_XDECREF(old);
}

// The text object_enter_as hands to the lock for a caller that cannot have the object.
static const char MSG_BUSY[] = "the Tesslin object is busy with another call";

/* In a forked child, the call that another thread was running at the fork
 * is lost: the object is left as that call would leave it had it failed
 * there.  A load may have replaced attributes already, and the object then
 * holds no file; any other call changes nothing that its failure would not
 * leave as it is. */
static void mend_lost_call(jpegObject *self)
{
    // The kind is read and reset together, while the caller holds the lock, so one lost call is
    // mended once and later entries find 0.
    const int kind = self->lock.lost_kind;
    self->lock.lost_kind = 0;
    // Only a load needs anything undone. Its remains may be a mixture of old and new attributes,
    // so the filename of either file would be wrong for them.
    if (kind == CALL_LOAD) {
        // None is borrowed here, and replace_field keeps the reference it is given, so one is
        // taken for it.
        Py_INCREF(Py_None);
        replace_field(&self->filename, Py_None);
    }
}

// Begins a call on the object: 0 with the lock held, or -1 without it. Each 0 must be matched by
// one object_leave on every way out of the call, error paths included; after -1 there is nothing
// to leave. kind tells the lock what sort of call this is, and CALL_LOAD is the one that
// mend_lost_call treats differently.
int object_enter_as(jpegObject *self, int kind)
{
    // A refusal returns before lost_kind is looked at, since the object's fields may be changed
    // only by the holder of the lock.
    if (object_lock_acquire(&self->lock, kind, MSG_BUSY) < 0)
        return -1;
    // For example, a fork during a load leaves the child with lost_kind equal to CALL_LOAD. The
    // child's first call gets the lock, sets filename to None and resets lost_kind to 0; its
    // second call skips this step. The mending comes before the caller's own work, so that no call
    // starts from the half-loaded state.
    if (self->lock.lost_kind != 0)
        mend_lost_call(self);
    return 0;
}

// The entry for calls other than a load. A method that replaces attributes as a load does must use
// object_enter_as with CALL_LOAD instead, or a fork in the middle of it would leave the old
// filename in place.
int object_enter(jpegObject *self)
{
    return object_enter_as(self, CALL_OTHER);
}

// Ends what a successful object_enter or object_enter_as began. Calling it without the lock would
// release a hold that belongs to some other call.
void object_leave(jpegObject *self)
{
    object_lock_release(&self->lock);
}

/* ---------------------------------------------------------------------------
 * The module's lines (compat_line: standard output in 2.7, the logger in 3).
 */

int print_error_line(const char *codec_message)
{
    // The prefix takes 7 characters and the final NUL one more, so the 16 extra bytes leave room
    // to spare for a codec message of up to JMSG_LENGTH_MAX. A longer one is cut by snprintf, not
    // written past the end.
    char line[JMSG_LENGTH_MAX + 16];
    snprintf(line, sizeof line, "Error: %s", codec_message);
    return compat_line(line);
}

// Prints a heading with the comment's index, then the comment itself as a second line. 0, or -1 as
// soon as either line fails.
int print_comment_lines(int index, const char *text)
{
    // Enough for any index: 19 characters before the number, at most 11 for a 32-bit int with its
    // sign, the closing bracket and the NUL make 32 bytes.
    char line[64];
    snprintf(line, sizeof line, "jpegSave() Comment(%i)", index);
    // When the heading fails, the text is not tried, so that the exception of the first failure is
    // the one that reaches the caller.
    if (compat_line(line) < 0)
        return -1;
    // The text goes out directly and not through the local buffer, so its length is not bound by
    // the 64 bytes above.
    return compat_line(text); /* ends at the first NUL byte */
}

/* ---------------------------------------------------------------------------
 * The rest of the object: printColourCodes and destruction.
 */

/* Its whole work is to print, on request: in Python 3 it writes to
 * sys.stdout as print() does, not to the logger. */
static PyObject *printColourCodes(jpegObject *, PyObject *, PyObject *)
{
    // The codes come from the codec's own header, so the printed values match the library this
    // module is built with. The order of the rows is the order of the output.
    static const struct {
        const char *name;
        int code;
    } codes[] = {{"JCS_GRAYSCALE", JCS_GRAYSCALE}, {"JCS_RGB", JCS_RGB}, {"JCS_YCbCr", JCS_YCbCr},
                 {"JCS_CMYK", JCS_CMYK}, {"JCS_YCCK", JCS_YCCK}};
    // The count is taken from the table, so a new row needs no change here.
    for (size_t i = 0; i < sizeof codes / sizeof codes[0]; i++) {
        // The longest row, JCS_GRAYSCALE with the value 1, takes 19 characters and the NUL: 13 for
        // the name, the tab, 3 for the equals sign and its spaces, the digit and the newline. A
        // longer name has to be checked against the 32 bytes.
        char line[32];
        snprintf(line, sizeof line, "%s\t = %i\n", codes[i].name, codes[i].code);
        // The newline is already part of the line. A failing sys.stdout ends the method with its
        // exception, and the rows printed before it stay printed.
        if (compat_print(line) < 0)
            return NULL;
    }
    Py_RETURN_NONE;
}

/* The object attributes can hold the object itself (comments = [im]): the
 * type takes part in garbage collection over them. */
static int jpegTraverse(jpegObject *self, visitproc visit, void *arg)
{
    // Py_VISIT returns from this function when the visitor gives non-zero, so the second step may
    // be skipped. source_signature is handled here on its own; the fields that attributes_traverse
    // knows follow. A new field that can hold a Python container must be visited in one of the two
    // places, or cycles through it are never collected.
    Py_VISIT(self->source_signature);
    return attributes_traverse(self, visit, arg);
}

// Drops the Python objects that the object holds. The collector calls it to break a cycle and
// jpegDel calls it again at the end, so it must be harmless when repeated: Py_CLEAR sets a field
// to null before the decref and passes over one that is null already. The block store is not a
// Python object and takes no part in cycles, so it is left for jpegDel.
static int jpegClear(jpegObject *self)
{
    // Reset ahead of the fields, since the decrefs below can run Python code that still reaches
    // this object, and it should not find the value set beside attributes that are gone.
    self->fresh_attributes = 0;
    Py_CLEAR(self->comp_info);
    Py_CLEAR(self->quant_tables);
    Py_CLEAR(self->comments);
    Py_CLEAR(self->coef_arrays);
    Py_CLEAR(self->filename);
    Py_CLEAR(self->markers);
    Py_CLEAR(self->scan_script);
    Py_CLEAR(self->dc_huff_tables);
    Py_CLEAR(self->ac_huff_tables);
    // From here on, the record of the source that a load keeps. New fields of this record that own
    // a reference belong in this list too, or they leak when the object dies.
    Py_CLEAR(self->source_skeleton);
    Py_CLEAR(self->source_padding);
    Py_CLEAR(self->source_data);
    Py_CLEAR(self->source_signature);
    return 0;
}

// Frees a block store and everything it holds. The caller must be the only user of the store and
// must forget its pointer afterwards. Null is accepted, for an object that never got a store.
void free_store(jpeg_stuff *store)
{
    // This return has to stay ahead of the macro pair: leaving between the two would skip the step
    // that takes the interpreter back.
    if (store == NULL)
        return;
    // Freeing a large image's coefficients can take a while, and other Python threads may run
    // meanwhile. Nothing up to the matching END may touch a Python object or raise an exception.
    BEGIN_WITHOUT_INTERPRETER
    store_destroy(store);
    // store_destroy releases what the store holds and this releases the struct itself, in that
    // order, so a store must come from malloc or calloc and not from Python's allocators.
    free(store);
    END_WITHOUT_INTERPRETER
}

// The last reference is gone. The order matters: leave the collector, free the store, drop the
// Python fields, and give the memory back last.
static void jpegDel(jpegObject *self)
{
    // Before anything is taken apart, because both later steps can let other Python code run, and
    // a collection started there would otherwise traverse an object that is half destroyed.
    PyObject_GC_UnTrack(self);
    /* Unreachable now: no other thread can reach the store while it is
     * freed. */
    free_store(self->stuff);
    // Code run by the decrefs in jpegClear then finds no store, and not a pointer to freed memory.
    self->stuff = NULL;
    jpegClear(self);
    // Through the type's slot and not by a direct call, because the object may belong to a Python
    // subclass with a tp_free of its own.
    Py_TYPE(self)->tp_free(reinterpret_cast<PyObject *>(self));
}

/* ---------------------------------------------------------------------------
 * Tables and the type.
 */

/* Keyword methods reach the interpreter as PyCFunction; the cast goes through
 * the generic function type, which compilers accept without a warning. */
#define KEYWORD_METHOD(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f))

/* The doc strings lead with the methods' signatures (Python 3). */
static PyMethodDef jpegObject_methods[] = {
    {"save", KEYWORD_METHOD(jpegSave), METH_VARARGS | METH_KEYWORDS,
     DOC_WITH_SIGNATURE(
         "save($self, /, file=None, *, faithful=False)",
         DOC_NOW("Save the image back to file. (filename optional)",
                 "file is a path (str, bytes, os.PathLike) or a writer (anything with write()); "
                 "left out, the object's filename (ValueError when it has none).  A file is "
                 "replaced only by a complete one.\n"
                 "faithful=False (the default) writes a clean new file from the attributes: "
                 "optimal Huffman tables (or, with optimize_coding 0, the object's "
                 "dc_huff_tables and ac_huff_tables), Huffman coding even for an "
                 "arithmetic-coded source, progressive when progressive_mode is 1, no restart "
                 "interval, a JFIF or Adobe segment and the comments only.\n"
                 "faithful=True writes the loaded file's layout: its markers, scans, restart "
                 "interval, entropy coding and Huffman tables: an unedited object gives a file "
                 "of the codec's own tools (or Pillow's) back byte for byte, and after an edit "
                 "only the entropy-coded data changes (and Huffman tables that were optimal)."))},
    {"printColourCodes", KEYWORD_METHOD(printColourCodes), METH_VARARGS | METH_KEYWORDS,
     DOC_WITH_SIGNATURE("printColourCodes($self, /, *args, **kwargs)",
                        DOC_NOW("Print the colour space codes used.",
                                "Prints to sys.stdout; any arguments are ignored.  The codes are "
                                "the module's JCS_* constants."))},
    {"blocks", KEYWORD_METHOD(jpegObject_blocks), METH_VARARGS | METH_KEYWORDS,
     DOC_WITH_SIGNATURE(
         "blocks($self, /, component)",
         "A writable (rows, cols, 8, 8) view of coef_arrays[component]: blocks(c)[r, k] is "
         "the 8x8 block at block row r, block column k, in natural order, and "
         "blocks(c)[:, :, u, v] is DCT mode (u, v) of every block.  A view, never a copy: "
         "writing to it writes the array, which it keeps alive.  Any 2-D array whose sides "
         "are multiples of 8 has one, whatever its strides (a read-only array gives a "
         "read-only view); anything else in coef_arrays raises TypeError or ValueError.  "
         "An array put into coef_arrays later is not seen by an earlier view.")},
    {"Jgetcompdim", reinterpret_cast<PyCFunction>(jpegObject_Jgetcompdim), METH_VARARGS,
     DOC_WITH_SIGNATURE("Jgetcompdim($self, comp, /)",
                        DOC_NOW("get component dimensions",
                                "(width, height) of component comp of the block store, in "
                                "blocks."))},
    {"Jgetblock", reinterpret_cast<PyCFunction>(jpegObject_Jgetblock), METH_VARARGS,
     DOC_WITH_SIGNATURE(
         "Jgetblock($self, x, y, comp, /)",
         DOC_NOW("get a block",
                 "The block at column x, row y of component comp of the block store, as a new "
                 "128-byte bytearray: 64 native-order int16 in natural order "
                 "(numpy.frombuffer(b, numpy.int16).reshape(8, 8)).  The block store is the "
                 "codec's own copy of the loaded coefficients, apart from coef_arrays: save() "
                 "writes the attributes, Jwrite() the store.  Jgetblocks(comp) gives a whole "
                 "component at once."))},
    {"Jsetblock", reinterpret_cast<PyCFunction>(jpegObject_Jsetblock), METH_VARARGS,
     DOC_WITH_SIGNATURE(
         "Jsetblock($self, x, y, comp, data, /)",
         DOC_NOW("set a block",
                 "Replaces the block at column x, row y of component comp of the block store "
                 "with the first 128 bytes of data, any buffer (64 native-order int16 in "
                 "natural order).  Jsetblocks(comp, blocks) replaces a whole component at "
                 "once."))},
    {"Jgetblocks", reinterpret_cast<PyCFunction>(jpegObject_Jgetblocks), METH_VARARGS,
     DOC_WITH_SIGNATURE(
         "Jgetblocks($self, comp, /)",
         "Component comp of the block store as a new int16 array of shape (rows, cols, 8, 8), "
         "each block in natural order: what Jgetblock gives for every block, in one call.")},
    {"Jsetblocks", reinterpret_cast<PyCFunction>(jpegObject_Jsetblocks), METH_VARARGS,
     DOC_WITH_SIGNATURE(
         "Jsetblocks($self, comp, blocks, /)",
         "Replaces every block of component comp of the block store from blocks, an int16 "
         "array of shape (rows, cols, 8, 8) as Jgetblocks gives it: TypeError for another "
         "dtype, ValueError for another shape.")},
    {"Jwrite", KEYWORD_METHOD(jpegObject_Jwrite), METH_VARARGS | METH_KEYWORDS,
     DOC_WITH_SIGNATURE(
         "Jwrite($self, file, /, *, faithful=False)",
         DOC_NOW("write to file",
                 "Writes the block store to file, a path or a writer: by default a new file "
                 "with optimal Huffman tables (progressive when the source was) and none of the "
                 "source's other segments; faithful=True keeps the loaded file's layout, as "
                 "save(faithful=True) does."))},
    {"tobytes", KEYWORD_METHOD(jpegObject_tobytes), METH_VARARGS | METH_KEYWORDS,
     DOC_WITH_SIGNATURE("tobytes($self, /, *, faithful=False)",
                        DOC_NOW("The JPEG that save() would write, as bytes.",
                                "faithful as for save()."))},
    {"Jtobytes", KEYWORD_METHOD(jpegObject_Jtobytes), METH_VARARGS | METH_KEYWORDS,
     DOC_WITH_SIGNATURE("Jtobytes($self, /, *, faithful=False)",
                        DOC_NOW("The JPEG that Jwrite() would write, as bytes.",
                                "faithful as for Jwrite()."))},
    {"__copy__", reinterpret_cast<PyCFunction>(jpegObject_copy), METH_NOARGS,
     DOC_WITH_SIGNATURE("__copy__($self, /)",
                        "A copy sharing the attribute values, with a block store of its own.")},
    {"__deepcopy__", reinterpret_cast<PyCFunction>(jpegObject_deepcopy), METH_O,
     DOC_WITH_SIGNATURE("__deepcopy__($self, memo, /)",
                        "A copy of the attribute values and of the block store.")},
    {"__reduce_ex__", reinterpret_cast<PyCFunction>(jpegObject_reduce), METH_VARARGS,
     DOC_WITH_SIGNATURE("__reduce_ex__($self, protocol, /)",
                        DOC_NOW("Pickles the attributes and the block store (as an exact JPEG of it).",
                                "An object that keeps the file it was loaded from pickles that "
                                "file's bytes and only what changed against them: the attributes "
                                "replaced and the coefficients edited."))},
    {"__setstate__", reinterpret_cast<PyCFunction>(jpegObject_setstate), METH_O,
     DOC_WITH_SIGNATURE("__setstate__($self, state, /)", "Restores a pickled object.")},
    {"to_pixels", KEYWORD_METHOD(jpegObject_to_pixels), METH_VARARGS | METH_KEYWORDS,
     DOC_WITH_SIGNATURE(
         "to_pixels($self, /, colour='auto', dct_method='islow', fancy_upsampling=True)",
         DOC_NOW("The image that the attributes describe, decoded in memory, as a uint8 array: "
                 "(height, width) for grey, (height, width, 3) for 'rgb' and 'ycbcr', "
                 "(height, width, 4) for CMYK.  colour is 'auto', 'rgb', 'gray' or 'ycbcr'; "
                 "dct_method 'islow', 'ifast' or 'float'.",
                 "fancy_upsampling=False replicates the chroma samples instead of "
                 "interpolating them."))},
    {"Jto_pixels", KEYWORD_METHOD(jpegObject_Jto_pixels), METH_VARARGS | METH_KEYWORDS,
     DOC_WITH_SIGNATURE(
         "Jto_pixels($self, /, colour='auto', dct_method='islow', fancy_upsampling=True)",
         DOC_NOW("The image that the block store holds, decoded in memory, as to_pixels() "
                 "gives it.",
                 "colour, dct_method and fancy_upsampling as for to_pixels()."))},
    {"spatial", KEYWORD_METHOD(jpegObject_spatial), METH_VARARGS | METH_KEYWORDS,
     DOC_WITH_SIGNATURE(
         "spatial($self, /, component)",
         "One component without rounding, as float64 of the shape of coef_arrays[component]: "
         "each 8x8 block's orthonormal inverse DCT of its dequantised coefficients, plus 128, "
         "unclipped.")},
    {"from_pixels", KEYWORD_METHOD(jpegObject_from_pixels), METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     DOC_WITH_SIGNATURE(
         "from_pixels($type, /, pixels, quality=75, quant_tables=None, subsampling='4:2:0', "
         "dct_method='islow', optimize=True, progressive=False, smoothing=0, "
         "force_baseline=False, max_pixels=268435456)",
         DOC_NOW("A new object compressed in memory from a uint8 array of shape (height, width) "
                 "or (height, width, 3) RGB, as the codec's compressor program compresses it.",
                 "quality goes through the codec's quality scaling (force_baseline=True "
                 "limits the steps to 255), or quant_tables gives the tables (one 8x8 array "
                 "for grey, one or two for colour); subsampling is '4:4:4', '4:2:2', '4:2:0', "
                 "'4:4:0' or '4:1:1'; dct_method 'islow', 'ifast' or 'float'; optimize computes "
                 "optimal Huffman tables; progressive writes progressive scans; smoothing is "
                 "0..100; a picture over max_pixels (None: no limit) is refused."))},
    {"from_coefficients", KEYWORD_METHOD(jpegObject_from_coefficients),
     METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     DOC_WITH_SIGNATURE(
         "from_coefficients($type, /, coef_arrays, quant_tables, comp_info=None, "
         "jpeg_color_space=None, image_width=None, image_height=None)",
         DOC_NOW("A new object from coefficient arrays and quantisation tables alone.",
                 "comp_info, jpeg_color_space, image_width and image_height left out (None) "
                 "are worked out from the arrays: ids 1..n, sampling factors from the arrays' "
                 "shapes (equal shapes: 1x1; a first array twice as wide or high as the others: "
                 "2 that way), grey, YCbCr or CMYK by the number of arrays, the largest picture "
                 "the block grids cover.  Arrays whose shapes do not fit that frame are refused "
                 "(ValueError), never cropped."))},
    {NULL, NULL, 0, NULL},
};

/* The constructor's signature: the limits' defaults are load.cpp's. */
static const char TYPE_DOC[] = DOC_WITH_SIGNATURE(
    "Tesslin(file=None, *, max_pixels=268435456, max_scans=1000, max_work=33554432, data=None, strict=True)",
    DOC_NOW("JPEG object to load and save JPEG files and give access to the JPEG "
            "representation of images, i.e. to the quantised DCT coefficients and "
            "quantisation tables. It is rather crude most non-essential metadata are "
            "discarded. Huffmann tables are also discarded, and new optimised tables "
            "are always recomputed when the image is saved.",
            "What holds now: a load keeps the source's layout as attributes (markers, "
            "scan_script, restart_interval, arith_code, dc_huff_tables, ac_huff_tables).  The "
            "default save still discards it and recomputes optimal Huffman tables; "
            "save(faithful=True) keeps the markers, scans, restart interval, entropy coding and "
            "Huffman tables, so that an unedited object gives a file of the codec's own tools "
            "back byte for byte; "
            "optimize_coding 0 makes the default save code with the object's own Huffman "
            "tables.\n"
            "file is a path (str, bytes, os.PathLike); data=... loads a JPEG from memory "
            "(bytes, a buffer, or a reader) instead.  max_pixels, max_scans and max_work limit "
            "what a load decodes (None: no limit; set_load_limits() sets the defaults).  "
            "strict=False loads a damaged file with what the codec decoded, warning with "
            "JPEGWarning and setting damaged to 1.\n"
            "The block methods (Jgetblock, Jgetblocks, Jsetblock, Jsetblocks, Jwrite, "
            "Jtobytes) work on the codec's own copy of the loaded coefficients, apart from "
            "the attributes.  The reference: docs/api.md of the project."));

/* The fields of a type record are not in the same order in every
 * interpreter: the record is filled by name when the module starts. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
static PyTypeObject jpegObjectType = {PyVarObject_HEAD_INIT(NULL, 0)};
#pragma GCC diagnostic pop

// Fills the static type record, which is all zero apart from its head. It has to run before
// PyType_Ready, which reads these slots and inherits the ones still empty.
static void fill_type(PyTypeObject *type)
{
    // For a static type, Python takes the part before the last dot as __module__ and the rest as
    // __name__, so the prefix must stay equal to the module's import name.
    type->tp_name = "vantrel.Tesslin";
    type->tp_basicsize = sizeof(jpegObject);
    type->tp_itemsize = 0;
    type->tp_dealloc = reinterpret_cast<destructor>(jpegDel);
    // BASETYPE lets Python classes derive from the type. HAVE_GC goes together with tp_traverse,
    // tp_clear and the GC form of tp_free below: the flag puts a collector header in front of each
    // object, so none of the four can be changed alone.
    type->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    type->tp_doc = TYPE_DOC;
    type->tp_repr = reinterpret_cast<reprfunc>(jpegRepr);
    type->tp_traverse = reinterpret_cast<traverseproc>(jpegTraverse);
    type->tp_clear = reinterpret_cast<inquiry>(jpegClear);
    type->tp_methods = jpegObject_methods;
    // The slots for attribute access are set by the attributes' own code, which also supplies the
    // traversal that jpegTraverse calls.
    attributes_fill_type(type);
    type->tp_init = reinterpret_cast<initproc>(jpegInit);
    // Generic allocation gives zeroed memory, so the pointer fields are null before jpegInit runs.
    // Destruction relies on that for an object made by __new__ alone, whose __init__ never ran.
    type->tp_new = PyType_GenericNew;
    // Must match the allocator: memory with a collector header cannot go back through the plain
    // object free.
    type->tp_free = PyObject_GC_Del;
}

/* ---------------------------------------------------------------------------
 * Module initialisation.
 */

/* Brings up numpy's array interface: 0, or -1 with the failure set.  As
 * numpy's own import macro does, the cause is printed and the import fails
 * with ImportError. */
static int import_numpy(void)
{
#if VANTREL_PY3
    // The function is called directly because numpy's import_array macro contains a return
    // statement of its own, which would not fit this function's int result.
    if (_import_array() < 0) {
        PyErr_Print();
        // PyErr_Print clears the exception it prints, so a new one has to be set for the import to
        // fail with.
        PyErr_SetString(PyExc_ImportError, "numpy._core.multiarray failed to import");
        return -1;
    }
    return 0;
#else
    static const char MSG_NUMPY_IMPORT[] = "numpy.core.multiarray failed to import";
    /* Where numpy itself cannot be imported, what is printed is the import
     * failure of its array interface, not numpy's own error.  The module is
     * the one whose table numpy's import step reads. */
    PyObject *multiarray = PyImport_ImportModule("numpy.core._multiarray_umath");
    if (multiarray == NULL) {
        // Replaces whatever exception the failed import left pending, so that this message is the
        // one printed.
        PyErr_SetString(PyExc_ImportError, MSG_NUMPY_IMPORT);
        PyErr_Print();
        // Set a second time because printing has just cleared it, and a failed import needs an
        // exception pending.
        PyErr_SetString(PyExc_ImportError, MSG_NUMPY_IMPORT);
        return -1;
    }
    // Only the success of the import was of interest. The interpreter keeps the module in
    // sys.modules, so dropping this reference does not unload it.
    Py_DECREF(multiarray);
    /* On failure numpy prints the cause (version or byte-order mismatch, a
     * missing table); the import fails with the same ImportError. */
    if (_import_array() < 0) {
        // As above, printing uses up numpy's own exception, and the ImportError set next is the
        // one the importer sees.
        PyErr_Print();
        PyErr_SetString(PyExc_ImportError, MSG_NUMPY_IMPORT);
        return -1;
    }
    return 0;
#endif
}

static const char MODULE_DOC[] = DOC_NOW(
    "JPEG Larkspire",
    "vantrel gives Python programs the compressed-domain view of JPEG files: "
    "Tesslin(path) loads the quantised DCT coefficients of every component (coef_arrays, "
    "int32 numpy arrays), the quantisation tables, comp_info and the COM comments as "
    "writable attributes, and save() writes them back without decoding to pixels.  "
    "ZIGZAG lists the natural-order indices of a block's coefficients in the order the "
    "format codes them.\n"
    "From a shell, the vantrel command (python -m vantrel_cli) shows what a file holds "
    "(info), what a stego file changed against its cover (diff) and whether faithful saves "
    "give files back byte for byte (check).\n"
    "help(vantrel.Tesslin) for the object; the project's README.md, docs/tour.md (a tour) "
    "and docs/api.md (every name) for the rest.");

// Runs once at import: numpy first, then the module object, the state shared by all objects, the
// constants and functions, and the type last, so that no Tesslin object can be made before what it
// depends on is ready.
MODULE_INIT_FUNC(vantrel)
{
    // Calls to numpy's C functions go through a table that is null until this succeeds, so it
    // comes before any step that might use arrays. Nothing has been created yet, so a failure has
    // nothing to release.
    if (import_numpy() < 0)
        MODULE_INIT_RETURN(NULL);
    PyObject *module = compat_create_module("vantrel", MODULE_DOC);
    if (module == NULL)
        MODULE_INIT_RETURN(NULL);
    compat_note_main_thread();
    // Done before the type is published, since every call that goes through object_enter_as uses
    // the locks this prepares.
    object_lock_init();
    /* Python 3: nothing of the module writes to the process's standard
     * error. */
    if (VANTREL_PY3)
        trap_show_trace = 0;
    /* Python 2.7's module is a borrowed reference: its import fails on the
     * exception. */
    if (add_module_constants(module) < 0 || compat_add_message_types(module) < 0 ||
        add_limit_functions(module) < 0 || add_pool_functions(module) < 0) {
        // In Python 3 the new module belongs to this function until it is returned, so an early
        // exit has to give it up. The tests above stop at the first failure, whose exception is
        // still pending here.
        if (VANTREL_PY3)
            Py_DECREF(module);
        MODULE_INIT_RETURN(NULL);
    }
    // The record must be complete at this point: a slot set after PyType_Ready would not get its
    // Python-level method, nor be passed on to types that are already derived.
    fill_type(&jpegObjectType);
    if (PyType_Ready(&jpegObjectType) < 0)
        MODULE_INIT_RETURN(VANTREL_PY3 ? NULL : module);
    /* PyModule_AddObject takes this reference; the type lives for good. */
    Py_INCREF(&jpegObjectType);
    // PyModule_AddObject takes over the reference only when it succeeds, so on failure both the
    // type's extra reference and the module are released here. In Python 2.7 a failure goes on to
    // the return below, and the pending exception makes the import fail.
    if (PyModule_AddObject(module, "Tesslin", reinterpret_cast<PyObject *>(&jpegObjectType)) < 0 &&
        VANTREL_PY3) {
        Py_DECREF(&jpegObjectType);
        Py_DECREF(module);
        MODULE_INIT_RETURN(NULL);
    }
    MODULE_INIT_RETURN(module);
}
