/* jpeg.h: the block store.
 *
 * One JPEG file held open in the codec, its quantised DCT coefficients kept in
 * the codec's own virtual block arrays, where they can be read and replaced one
 * 8x8 block (or one strip of block rows) at a time and written out again as a
 * new JPEG file, without any decoding to pixels.  Plain functions over one
 * plain record; nothing here knows about Python.
 *
 * Status results are 0 for success and -1 for failure; pointer results are
 * null when there is nothing to give.  Every codec call runs under the error
 * trap (trap.h): a fatal codec error or a warning inside one of the seven
 * operations makes it fail, never ends the process, and leaves the codec's
 * message in the store's message field for the caller to report; the store
 * itself prints nothing.
 */
#ifndef VANTREL_JPEG_H
#define VANTREL_JPEG_H

#include <stdint.h>
#include <stdio.h>

#include "libjpeg8.h"

#include "memory_output.h"
#include "trap.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The decompressor comes first, so a pointer to the store is also a pointer to
 * the decompressor and to the codec's common record.  cinfo.err points at jerr
 * inside the same record: an open store must never be moved or copied (the
 * image object keeps its store on the heap, so that a load can prepare a new
 * one before it gives up the old).  The store is open exactly while
 * src_coeffs is non-null; an all-zero record is a closed store, and so is a
 * null pointer. */
typedef struct {
    struct jpeg_decompress_struct cinfo;
    struct jpeg_error_mgr jerr;
    jvirt_barray_ptr *src_coeffs;
    /* The codec's message of the last operation on the store that failed
     * for a codec error or warning (writejpeg's included); empty until
     * one has. */
    char message[JMSG_LENGTH_MAX];
} jpeg_stuff;

/* Where the load's decoder reads: a stream positioned at its start, or
 * size bytes in memory (file null), which must stay in place until the
 * decoder has read through the end-of-image marker. */
typedef struct {
    FILE *file;
    const unsigned char *data;
    unsigned long size;
} store_input;

/* Opens dest (which must not be open) on a stream positioned at its start.
 * Any codec warning counts as a failure.  On failure the store is not open but
 * its decompressor exists: the caller destroys it with jpeg_destroy_decompress
 * on dest->cinfo.  The stream is never closed here and never read again after
 * success. */
int8_t readjpeg(FILE *infile, jpeg_stuff *dest);

/* Writes the store's coefficients as a sequential JPEG file with its
 * quantisation tables and optimal Huffman tables, and no other marker.  -1 at
 * once for a store that is not open. */
int8_t writejpeg(FILE *outfile, jpeg_stuff *src);

/* As writejpeg, into memory. */
int8_t writejpeg_memory(jpeg_stuff *src, memory_output *out);

/* Releases everything of an open store; does nothing for a closed one. */
void closejpeg(jpeg_stuff *src);

/* 0 when block (x, y) of component comp lies in the component's block grid of
 * an open store, -1 otherwise.  Fill rows and fill blocks are never inside. */
int8_t check_block_coords(jpeg_stuff *stuff, int32_t x, int32_t y, int32_t comp);

/* rowcount block rows of component comp from row y, writable, with no tests:
 * the caller keeps y + rowcount within the array and rowcount within its
 * access height.  Null only if the codec refuses the access. */
JBLOCKARRAY get_coeff_barray_rows_internal(jpeg_stuff *stuff, int32_t y, int32_t comp,
                                           uint32_t rowcount);

/* As above, but null unless the rows lie in the component's block grid. */
JBLOCKARRAY get_coeff_barray_rows(jpeg_stuff *stuff, int32_t y, int32_t comp,
                                  uint32_t rowcount);

/* The 64 coefficients (natural order, native 16-bit) of one block, writable,
 * or null outside the grid.  Valid until the next access to the same
 * component and never past the close. */
JCOEFPTR get_coeff_block(jpeg_stuff *stuff, int32_t x, int32_t y, int32_t comp);

/* Copies the whole block grid of component comp between an open store and
 * blocks: height_in_blocks * width_in_blocks blocks of 64 native 16-bit
 * values, row by row, each block in natural order.  to_store 0 reads the
 * store, 1 replaces its blocks.  One trapped pass, each block row asked
 * for once; 0, or -1 (comp outside the store, or the codec refused, its
 * message then in the store's message field). */
int8_t store_copy_component_blocks(jpeg_stuff *stuff, int32_t comp, JCOEF *blocks, int to_store);

/* --- opening a store for the image object's load ----------------------
 *
 * The load decodes a file once, into a new store, in two trapped steps so
 * that it can take the header's values between them.  Warnings are counted
 * in the trap, not refused: a damaged file still gives its coefficients, and
 * the load decides.  After a failure the store is destroyed with
 * store_destroy, whatever step failed.
 *
 * While it reads, the store watches the datastream through a store_reading
 * record: it keeps the COM markers before the first scan, notes which tables
 * the scans used, and holds the load's limits on the declared size, the
 * number of scans and the decoding work. */

typedef struct stored_comment {
    struct stored_comment *next;
    unsigned int length;
    unsigned char data[1]; /* length bytes */
} stored_comment;

/* Which limit refused a file (the trap's detail of a TRAP_REFUSED read). */
enum {
    READ_NO_IMAGE = 1,  /* a datastream of tables only */
    READ_OVER_PIXELS,   /* the declared size is over max_pixels */
    READ_OVER_CONTENT,  /* the declared size needs more data than the file has */
    READ_OVER_SCANS,    /* more scans than max_scans */
    READ_OVER_WORK,     /* more blocks decoded over all scans than max_work */
    READ_INTERRUPTED    /* the caller's interrupt check asked to stop */
};

/* Asked now and then while the codec works: non-zero stops the work. */
typedef int (*interrupt_check)(void *arg);

typedef struct {
    struct jpeg_progress_mgr progress; /* first: the codec's progress pointer is ours */
    /* Limits, 0 for none; data_size is the datastream's length in bytes, or
     * 0 when unknown, and is weighed against the declared size under
     * max_pixels. */
    unsigned long long max_pixels, max_scans, max_work;
    unsigned long long data_size;
    /* Of a file refused as READ_OVER_CONTENT: the scan data it holds, and
     * what its declared size needs. */
    unsigned long long data_found, data_needed;
    /* COM markers before the first scan, in file order. */
    stored_comment *comments, **comments_end;
    unsigned long comment_count;
    int collecting;
    /* The Huffman tables that coded each component's DC and AC
     * coefficients first, or -1 while no scan has. */
    int dc_tbl_no[MAX_COMPONENTS], ac_tbl_no[MAX_COMPONENTS];
    int last_scan;
    unsigned long long scans, work;
    /* Asked at every step of the decoder, or null. */
    interrupt_check interrupted;
    void *interrupted_arg;
} store_reading;

/* A record with no limits and nothing read. */
void store_reading_init(store_reading *reading);
/* Releases the kept comments. */
void store_reading_release(store_reading *reading);

/* Creates dest's decompressor on the stream, reads the header through the
 * first scan header (an image required) and checks the declared size. */
int8_t store_read_header(jpeg_stuff *dest, const store_input *in, store_reading *reading,
                         codec_trap *trap);

/* Reads every scan into the store's arrays within the limits; the store is
 * then open. */
int8_t store_read_coefficients(jpeg_stuff *dest, store_reading *reading, codec_trap *trap);

/* The quantisation tables that an open store's components were coded with.
 * On entry tables and defined hold the four slots as the header left them;
 * on return they hold what the components need, and slot_of[n] is component
 * n's slot.  A file may redefine a slot between scans, so that components
 * sharing a slot number used different tables: such a component moves to a
 * slot that holds its table, else to an empty one, else to one no component
 * uses.  0, or -1 when four slots cannot hold the tables. */
int8_t store_coded_tables(const jpeg_stuff *store, JQUANT_TBL *tables, int *defined,
                          int *slot_of);

/* Gives the store's components the slots slot_of (from
 * store_coded_tables): a moved component's slot then holds the table it
 * was coded with, so that a compressor can take the store's parameters. */
void store_move_tables(jpeg_stuff *store, const int *slot_of);

/* The component's blocks as the codec's array holds them: its grid
 * rounded up to whole MCUs of an interleaved scan. */
void store_padded_grid(const jpeg_stuff *store, int comp, JDIMENSION *cols, JDIMENSION *rows);
/* The blocks beyond the grid (the MCU padding blocks), and a copy of them:
 * those right of each row of the grid, row by row, then the rows below,
 * each 64 coefficients in natural order. */
size_t store_padding_blocks(const jpeg_stuff *store, int comp);
int8_t store_export_padding(jpeg_stuff *store, int comp, int16_t *blocks, codec_trap *trap);

/* Copies the component's block grid out of an open store as a mosaic of
 * int32 values: 8 * height_in_blocks rows of 8 * width_in_blocks, block
 * (bx, by) at rows 8 by.., columns 8 bx.., in natural order. */
int8_t store_export_component(jpeg_stuff *store, int comp, int32_t *mosaic, codec_trap *trap);

/* Releases whatever a store holds, open, failed while opening, or never
 * created; the record is then a closed store. */
void store_destroy(jpeg_stuff *store);

#ifdef __cplusplus
}
#endif

#endif /* VANTREL_JPEG_H */
