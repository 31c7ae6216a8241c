/* jpeg.cpp: the block store (see jpeg.h).
 *
 * Every codec call on a store runs under the error trap of trap.h.  The seven
 * operations refuse warnings and keep the failure's message in the store
 * record, then give -1 or null; the load's steps leave both to the caller.
 *
 * No frame that a longjmp crosses holds anything with a destructor: the
 * trapped work lives in plain functions over plain records.
 */
#include "store.h"

#include "compressor.h"
#include "segments.h"

#include <jerror.h>

#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

bool is_open(const jpeg_stuff *stuff)
{
    return stuff != NULL && stuff->src_coeffs != NULL;
}

j_common_ptr common(jpeg_stuff *stuff)
{
    return reinterpret_cast<j_common_ptr>(&stuff->cinfo);
}

/* Runs work under a trap of its own that refuses warnings; a failure for
 * the codec's error or warning leaves its text in message. */
int8_t run_refusing(j_common_ptr cinfo, trapped_work work, void *arg, char *message)
{
    codec_trap trap;
    trap_init(&trap, 1);
    if (trap_run(&trap, cinfo, work, arg) == 0)
        return 0;
    if (trap.cause == TRAP_CODEC_ERROR || trap.cause == TRAP_WARNING)
        memcpy(message, trap.message, sizeof trap.message);
    return -1;
}

/* --- reading ---------------------------------------------------------- */

struct read_job {
    store_input in;
    jpeg_stuff *dest;
    boolean require_image;
    store_reading *reading; /* the load's watch, or null for readjpeg */
};

/* Read from a stream, which is then put back at its start. */
bool starts_with_soi(const store_input *in)
{
    unsigned char magic[2];
    if (in->file != NULL) {
        const bool read = fread(magic, 1, 2, in->file) == 2;
        fseek(in->file, 0, SEEK_SET);
        if (!read)
            return false;
    } else if (in->size >= 2) {
        memcpy(magic, in->data, 2);
    } else {
        return false;
    }
    return magic[0] == 0xFF && magic[1] == 0xD8;
}

/* --- watching the load's datastream ----------------------------------- */

store_reading *reading_of(j_decompress_ptr cinfo)
{
    return reinterpret_cast<store_reading *>(cinfo->progress);
}

int next_byte(j_decompress_ptr cinfo)
{
    struct jpeg_source_mgr *src = cinfo->src;
    /* The stdio and memory sources never suspend: at the end of the data
     * they supply an end-of-image marker, with a warning. */
    if (src->bytes_in_buffer == 0 && !(*src->fill_input_buffer)(cinfo))
        return -1;
    src->bytes_in_buffer--;
    return *src->next_input_byte++;
}

/* The codec's own saved-marker list is appended at its tail by a walk from
 * its head, which makes a file of many COM markers quadratic; this keeps
 * them with a pointer to the end instead. */
boolean read_comment(j_decompress_ptr cinfo)
{
    store_reading *reading = reading_of(cinfo);
    const int high = next_byte(cinfo), low = high < 0 ? -1 : next_byte(cinfo);
    if (low < 0)
        return FALSE;
    const long length = ((high << 8) | low) - 2;
    if (length < 0) {
        cinfo->err->msg_code = JERR_BAD_LENGTH;
        (*cinfo->err->error_exit)(reinterpret_cast<j_common_ptr>(cinfo));
    }
    if (!reading->collecting) {
        if (length > 0)
            (*cinfo->src->skip_input_data)(cinfo, length);
        return TRUE;
    }
    stored_comment *comment = static_cast<stored_comment *>(
        malloc(offsetof(stored_comment, data) + (length > 0 ? length : 1)));
    if (comment == NULL) {
        cinfo->err->msg_code = JERR_OUT_OF_MEMORY;
        cinfo->err->msg_parm.i[0] = 0;
        (*cinfo->err->error_exit)(reinterpret_cast<j_common_ptr>(cinfo));
    }
    comment->next = NULL;
    comment->length = 0;
    *reading->comments_end = comment;
    reading->comments_end = &comment->next;
    reading->comment_count++;
    /* Reads as much as there is: at the end of the data the source's fake
     * end-of-image marker ends the comment short. */
    while (comment->length < static_cast<unsigned long>(length)) {
        struct jpeg_source_mgr *src = cinfo->src;
        if (src->bytes_in_buffer == 0 && !(*src->fill_input_buffer)(cinfo))
            return FALSE;
        size_t n = src->bytes_in_buffer;
        if (n > static_cast<size_t>(length) - comment->length)
            n = static_cast<size_t>(length) - comment->length;
        memcpy(comment->data + comment->length, src->next_input_byte, n);
        comment->length += static_cast<unsigned int>(n);
        src->next_input_byte += n;
        src->bytes_in_buffer -= n;
    }
    return TRUE;
}

void refuse_read(j_decompress_ptr cinfo, int limit)
{
    trap_refuse(reinterpret_cast<j_common_ptr>(cinfo), limit);
}

/* Called by the codec before each step of reading the scans: a new scan
 * number means its header has just been read. */
void watch_scans(j_common_ptr common_info)
{
    j_decompress_ptr cinfo = reinterpret_cast<j_decompress_ptr>(common_info);
    store_reading *reading = reading_of(cinfo);
    /* A step is an iMCU row or a marker; the check keeps its own pace. */
    if (reading->interrupted != NULL && (*reading->interrupted)(reading->interrupted_arg))
        refuse_read(cinfo, READ_INTERRUPTED);
    if (cinfo->input_scan_number == reading->last_scan)
        return;
    reading->last_scan = cinfo->input_scan_number;
    reading->scans++;
    reading->work += static_cast<unsigned long long>(cinfo->MCUs_per_row) *
                     cinfo->MCU_rows_in_scan * cinfo->blocks_in_MCU;
    if (reading->max_scans != 0 && reading->scans > reading->max_scans)
        refuse_read(cinfo, READ_OVER_SCANS);
    if (reading->max_work != 0 && reading->work > reading->max_work)
        refuse_read(cinfo, READ_OVER_WORK);
    /* A DC first scan, or a sequential one, names the DC table; a scan of
     * AC coefficients names the AC table.  A DC refinement scan names none. */
    for (int i = 0; i < cinfo->comps_in_scan; i++) {
        const jpeg_component_info *comp = cinfo->cur_comp_info[i];
        const int n = comp->component_index;
        if (n < 0 || n >= MAX_COMPONENTS)
            continue;
        if (cinfo->Ss == 0 && cinfo->Ah == 0 && reading->dc_tbl_no[n] < 0)
            reading->dc_tbl_no[n] = comp->dc_tbl_no;
        if (cinfo->Se > 0 && reading->ac_tbl_no[n] < 0)
            reading->ac_tbl_no[n] = comp->ac_tbl_no;
    }
}

/* --- the scan data of a datastream ------------------------------------ */

/* The count of scan data as the walk goes.  A stuffed 0xFF 0x00 is one
 * byte, and 0xFF fill bytes before a marker are none.  The arithmetic
 * decoder supplies zeros for whatever is missing when it meets a marker,
 * without a warning, so there zeros at the end of a restart interval carry
 * nothing and are not counted (its encoder never writes them).  Huffman
 * codes may be all zeros (a block of zeros under optimal tables), so there
 * every byte counts.  The walk stops once enough is counted, or at the
 * end-of-image marker (what follows it is never read). */
struct scan_data_count {
    bool zeros_are_padding;
    unsigned long long enough;
    unsigned long long counted;  /* up to the last restart marker or scan */
    unsigned long long interval; /* bytes since then */
    unsigned long long meaningful; /* of those, up to the last that carries data */
};

int count_scan_data(void *arg, segment_event event, int code, const unsigned char *data,
                    size_t size, unsigned long long)
{
    scan_data_count *c = static_cast<scan_data_count *>(arg);
    switch (event) {
    case SEG_CODED:
        if (!c->zeros_are_padding) {
            c->interval += size;
            c->meaningful = c->interval;
            break;
        }
        for (size_t k = size; k > 0; k--) {
            if (data[k - 1] != 0) {
                c->meaningful = c->interval + k;
                break;
            }
        }
        c->interval += size;
        break;
    case SEG_RESTART:
    case SEG_MARKER:
        c->counted += c->meaningful;
        c->interval = c->meaningful = 0;
        if (event == SEG_MARKER && code == 0xD9)
            return 1;
        break;
    default:
        break;
    }
    return c->counted + c->meaningful >= c->enough;
}

/* The bytes of scan data that the decoder can consume, counted until
 * enough is found: every scan's entropy-coded data up to the end-of-image
 * marker, without the markers, the segments between scans, or (arithmetic
 * coding) the padding the decoder would supply itself.  The datastream is
 * read from its start without disturbing the codec's own reading of it: a
 * stream with pread on its descriptor, memory directly. */
unsigned long long scan_data_size(const store_input *in, unsigned long long size,
                                  unsigned long long enough, bool arithmetic)
{
    scan_data_count count = {arithmetic, enough, 0, 0, 0};
    segment_walker walker;
    segments_begin(&walker, SEGMENTS_AS_DECODER, count_scan_data, &count);
    const unsigned long long start = 2; /* after the start-of-image marker */
    if (in->file == NULL) {
        if (size > start)
            segments_feed(&walker, in->data + start, static_cast<size_t>(size - start));
        return count.counted + count.meaningful;
    }
    const size_t PIECE = 16384;
    unsigned char *piece = static_cast<unsigned char *>(malloc(PIECE));
    if (piece == NULL)
        return enough; /* no memory for the count: the decode will tell */
    for (unsigned long long pos = start; pos < size;) {
        const size_t want = size - pos < PIECE ? static_cast<size_t>(size - pos) : PIECE;
        const ssize_t got = pread(fileno(in->file), piece, want, static_cast<off_t>(pos));
        if (got <= 0 || segments_feed(&walker, piece, static_cast<size_t>(got)) != 0)
            break;
        pos += static_cast<unsigned long long>(got);
    }
    free(piece);
    return count.counted + count.meaningful;
}

/* A complete Huffman-coded file spends at least one bit on every block in
 * its DC scans; a sequential one at least two, as every block holds a DC
 * code and at least one AC code (an end of block, or its last
 * coefficient's), and no Huffman code is shorter than a bit.  Arithmetic
 * coding has no such floor: the coder adapts, and a flat picture codes in a
 * few bytes whatever its size.  For it the first ARITHMETIC_FREE_BLOCKS
 * (about as many as a load does in half a second) need no data, and every
 * ARITHMETIC_BLOCKS_PER_BYTE blocks beyond them a byte: real pictures with
 * any detail spend far more (the measurements are in docs/measurements.md).
 * The scan data that the bound needs for the frame's blocks, in bytes. */
static const unsigned long long ARITHMETIC_FREE_BLOCKS = 1ULL << 20;
static const unsigned long long ARITHMETIC_BLOCKS_PER_BYTE = 128;

unsigned long long scan_data_needed(const j_decompress_ptr cinfo, unsigned long long blocks)
{
    if (cinfo->arith_code)
        return blocks <= ARITHMETIC_FREE_BLOCKS
                   ? 0
                   : (blocks - ARITHMETIC_FREE_BLOCKS + ARITHMETIC_BLOCKS_PER_BYTE - 1) /
                         ARITHMETIC_BLOCKS_PER_BYTE;
    const unsigned long long bits_per_block = cinfo->progressive_mode ? 1 : 2;
    return (blocks * bits_per_block + 7) / 8;
}

void check_declared_size(j_decompress_ptr cinfo, store_reading *reading, const store_input *in)
{
    if (reading->max_pixels == 0)
        return;
    const unsigned long long pixels =
        static_cast<unsigned long long>(cinfo->image_width) * cinfo->image_height;
    if (pixels > reading->max_pixels)
        refuse_read(cinfo, READ_OVER_PIXELS);
    unsigned long long blocks = 0;
    for (int n = 0; n < cinfo->num_components; n++)
        blocks += static_cast<unsigned long long>(cinfo->comp_info[n].width_in_blocks) *
                  cinfo->comp_info[n].height_in_blocks;
    if (reading->data_size == 0)
        return; /* a stream of unknown length */
    const unsigned long long needed = scan_data_needed(cinfo, blocks);
    if (needed == 0)
        return;
    const unsigned long long found =
        needed > reading->data_size
            ? scan_data_size(in, reading->data_size, reading->data_size, cinfo->arith_code != 0)
            : scan_data_size(in, reading->data_size, needed, cinfo->arith_code != 0);
    if (found < needed) {
        reading->data_found = found;
        reading->data_needed = needed;
        refuse_read(cinfo, READ_OVER_CONTENT);
    }
}

void create_decompressor(read_job *job)
{
    j_decompress_ptr cinfo = &job->dest->cinfo;
    jpeg_CreateDecompress(cinfo, JPEG_LIB_VERSION, sizeof(struct jpeg_decompress_struct));
    if (job->in.file != NULL)
        jpeg_stdio_src(cinfo, job->in.file);
    else
        jpeg_mem_src(cinfo, job->in.data, job->in.size);
    if (job->reading != NULL) {
        cinfo->progress = &job->reading->progress;
        jpeg_set_marker_processor(cinfo, JPEG_COM, read_comment);
    }
}

/* Non-zero if the datastream holds no image. */
int read_header_only(read_job *job)
{
    j_decompress_ptr cinfo = &job->dest->cinfo;
    if (jpeg_read_header(cinfo, job->require_image) != JPEG_HEADER_OK)
        return 1;
    /* jpeg_copy_critical_parameters takes the image size from the output
     * dimensions, which only this call computes. */
    jpeg_core_output_dimensions(cinfo);
    return 0;
}

int read_header(void *arg)
{
    read_job *job = static_cast<read_job *>(arg);
    create_decompressor(job);
    if (read_header_only(job) != 0)
        return READ_NO_IMAGE;
    job->reading->collecting = 0;
    check_declared_size(&job->dest->cinfo, job->reading, &job->in);
    return 0;
}

int read_coefficients(void *arg)
{
    jpeg_stuff *dest = static_cast<jpeg_stuff *>(arg);
    jvirt_barray_ptr *coeffs = jpeg_read_coefficients(&dest->cinfo);
    /* The watch belongs to the load, which ends here. */
    dest->cinfo.progress = NULL;
    if (coeffs == NULL)
        return 1;
    dest->src_coeffs = coeffs;
    return 0;
}

int read_store(void *arg)
{
    read_job *job = static_cast<read_job *>(arg);
    create_decompressor(job);
    /* Test the start-of-image marker first: the codec would take an empty
     * or foreign file for a fatal error, with a message. */
    if (!starts_with_soi(&job->in))
        return 1;
    if (read_header_only(job) != 0)
        return 1;
    return read_coefficients(job->dest);
}

/* --- access ----------------------------------------------------------- */

struct rows_job {
    jpeg_stuff *stuff;
    JDIMENSION first_row;
    int32_t comp;
    JDIMENSION rowcount;
    JBLOCKARRAY rows;
};

int access_rows(void *arg)
{
    rows_job *job = static_cast<rows_job *>(arg);
    j_common_ptr cinfo = common(job->stuff);
    job->rows = (*cinfo->mem->access_virt_barray)(cinfo, job->stuff->src_coeffs[job->comp],
                                                  job->first_row, job->rowcount, TRUE);
    return 0;
}

struct export_job {
    jpeg_stuff *store;
    int comp;
    int32_t *mosaic;
};

/* One block row into its band of 8 mosaic rows, sign-extended to 32 bits:
 * block by block, each block read whole (the codec's blocks lie apart in
 * its memory, the band's rows are streams the processor fills in order). */
void export_block_row(const JBLOCKROW blocks, JDIMENSION wb, int32_t *band)
{
    const size_t row_stride = static_cast<size_t>(wb) * DCTSIZE;
    for (JDIMENSION bx = 0; bx < wb; bx++) {
        const JCOEF *src = blocks[bx];
        int32_t *dst = band + static_cast<size_t>(bx) * DCTSIZE;
        for (int u = 0; u < DCTSIZE; u++, src += DCTSIZE, dst += row_stride)
            for (int v = 0; v < DCTSIZE; v++)
                dst[v] = src[v];
    }
}

/* Asks for each block row once, read-only. */
int export_component(void *arg)
{
    export_job *job = static_cast<export_job *>(arg);
    j_common_ptr cinfo = common(job->store);
    const jpeg_component_info *comp = &job->store->cinfo.comp_info[job->comp];
    const size_t band = static_cast<size_t>(DCTSIZE2) * comp->width_in_blocks;
    for (JDIMENSION by = 0; by < comp->height_in_blocks; by++) {
        JBLOCKARRAY row = (*cinfo->mem->access_virt_barray)(
            cinfo, job->store->src_coeffs[job->comp], by, 1, FALSE);
        export_block_row(row[0], comp->width_in_blocks, job->mosaic + by * band);
    }
    return 0;
}

struct padding_job {
    jpeg_stuff *store;
    int comp;
    int16_t *blocks;
};

/* The blocks of the codec's array outside the component's grid, row by
 * row: the MCU padding blocks an interleaved scan decoded into it. */
int export_padding(void *arg)
{
    padding_job *job = static_cast<padding_job *>(arg);
    j_common_ptr cinfo = common(job->store);
    const jpeg_component_info *comp = &job->store->cinfo.comp_info[job->comp];
    JDIMENSION cols, rows;
    store_padded_grid(job->store, job->comp, &cols, &rows);
    int16_t *out = job->blocks;
    for (JDIMENSION by = 0; by < rows; by++) {
        JBLOCKARRAY row = (*cinfo->mem->access_virt_barray)(
            cinfo, job->store->src_coeffs[job->comp], by, 1, FALSE);
        for (JDIMENSION bx = by < comp->height_in_blocks ? comp->width_in_blocks : 0; bx < cols; bx++) {
            for (int k = 0; k < DCTSIZE2; k++)
                out[k] = row[0][bx][k];
            out += DCTSIZE2;
        }
    }
    return 0;
}

struct grid_job {
    jpeg_stuff *store;
    int comp;
    JCOEF *blocks;
    boolean to_store;
};

/* The rows are asked for writable only when they are written. */
int copy_grid_blocks(void *arg)
{
    grid_job *job = static_cast<grid_job *>(arg);
    j_common_ptr cinfo = common(job->store);
    const jpeg_component_info *comp = &job->store->cinfo.comp_info[job->comp];
    const size_t row_bytes = sizeof(JBLOCK) * comp->width_in_blocks;
    for (JDIMENSION by = 0; by < comp->height_in_blocks; by++) {
        JBLOCKARRAY row = (*cinfo->mem->access_virt_barray)(
            cinfo, job->store->src_coeffs[job->comp], by, 1, job->to_store);
        JCOEF *band = job->blocks + static_cast<size_t>(by) * DCTSIZE2 * comp->width_in_blocks;
        if (job->to_store)
            memcpy(row[0], band, row_bytes);
        else
            memcpy(band, row[0], row_bytes);
    }
    return 0;
}

int finish_reading(void *arg)
{
    jpeg_finish_decompress(static_cast<j_decompress_ptr>(arg));
    return 0;
}

} // namespace

static int8_t read_from(const store_input *in, jpeg_stuff *dest)
{
    dest->cinfo.err = trap_error_mgr(&dest->jerr);
    dest->message[0] = '\0';
    read_job job = {*in, dest, FALSE, NULL};
    return run_refusing(common(dest), read_store, &job, dest->message);
}

int8_t readjpeg(FILE *infile, jpeg_stuff *dest)
{
    const store_input in = {infile, NULL, 0};
    return read_from(&in, dest);
}

static int8_t write_to(FILE *outfile, memory_output *out, jpeg_stuff *src)
{
    if (src != NULL)
        src->message[0] = '\0';
    if (!is_open(src))
        return -1;
    compression *c = compression_new();
    if (c == NULL) {
        strcpy(src->message, "Insufficient memory");
        return -1;
    }
    c->store = src;
    c->how = CODE_OWN;
    c->file = outfile;
    c->memory = out;
    trap_init(&c->trap, 1);
    const int status = compress_run(c);
    if (status != 0 && (c->trap.cause == TRAP_CODEC_ERROR || c->trap.cause == TRAP_WARNING))
        memcpy(src->message, c->trap.message, sizeof src->message);
    free(c);
    return status == 0 ? 0 : -1;
}

int8_t writejpeg(FILE *outfile, jpeg_stuff *src)
{
    return write_to(outfile, NULL, src);
}

int8_t writejpeg_memory(jpeg_stuff *src, memory_output *out)
{
    return write_to(NULL, out, src);
}

void closejpeg(jpeg_stuff *src)
{
    if (!is_open(src))
        return;
    /* Reads nothing: the store consumed the datastream through its end. */
    run_refusing(common(src), finish_reading, &src->cinfo, src->message);
    jpeg_destroy_decompress(&src->cinfo);
    src->src_coeffs = NULL;
}

int8_t check_block_coords(jpeg_stuff *stuff, int32_t x, int32_t y, int32_t comp)
{
    if (!is_open(stuff))
        return -1;
    if (comp < 0 || comp >= stuff->cinfo.num_components)
        return -1;
    const jpeg_component_info *info = &stuff->cinfo.comp_info[comp];
    if (y < 0 || static_cast<JDIMENSION>(y) >= info->height_in_blocks)
        return -1;
    if (x < 0 || static_cast<JDIMENSION>(x) >= info->width_in_blocks)
        return -1;
    return 0;
}

JBLOCKARRAY get_coeff_barray_rows_internal(jpeg_stuff *stuff, int32_t y, int32_t comp,
                                           uint32_t rowcount)
{
    rows_job job = {stuff, static_cast<JDIMENSION>(y), comp, rowcount, NULL};
    stuff->message[0] = '\0';
    if (run_refusing(common(stuff), access_rows, &job, stuff->message) != 0)
        return NULL;
    return job.rows;
}

JBLOCKARRAY get_coeff_barray_rows(jpeg_stuff *stuff, int32_t y, int32_t comp, uint32_t rowcount)
{
    if (check_block_coords(stuff, 0, y, comp) != 0)
        return NULL;
    const uint64_t end = static_cast<uint64_t>(y) + rowcount;
    if (end > stuff->cinfo.comp_info[comp].height_in_blocks)
        return NULL;
    return get_coeff_barray_rows_internal(stuff, y, comp, rowcount);
}

JCOEFPTR get_coeff_block(jpeg_stuff *stuff, int32_t x, int32_t y, int32_t comp)
{
    if (check_block_coords(stuff, x, y, comp) != 0)
        return NULL;
    /* Fetch the whole aligned strip of v_samp_factor rows: the array's height
     * is a multiple of it, so the strip stays inside even where it reaches
     * into fill rows, and never exceeds the access height. */
    const int32_t v = stuff->cinfo.comp_info[comp].v_samp_factor;
    const int32_t rowindex = y % v;
    JBLOCKARRAY strip = get_coeff_barray_rows_internal(stuff, y - rowindex, comp, v);
    if (strip == NULL)
        return NULL;
    return strip[rowindex][x];
}

/* --- the load's steps ------------------------------------------------- */

void store_reading_init(store_reading *reading)
{
    memset(reading, 0, sizeof *reading);
    reading->progress.progress_monitor = watch_scans;
    reading->comments_end = &reading->comments;
    reading->collecting = 1;
    for (int n = 0; n < MAX_COMPONENTS; n++)
        reading->dc_tbl_no[n] = reading->ac_tbl_no[n] = -1;
}

void store_reading_release(store_reading *reading)
{
    while (reading->comments != NULL) {
        stored_comment *next = reading->comments->next;
        free(reading->comments);
        reading->comments = next;
    }
    reading->comments_end = &reading->comments;
    reading->comment_count = 0;
}

int8_t store_read_header(jpeg_stuff *dest, const store_input *in, store_reading *reading,
                         codec_trap *trap)
{
    dest->cinfo.err = trap_error_mgr(&dest->jerr);
    read_job job = {*in, dest, TRUE, reading};
    return trap_run(trap, common(dest), read_header, &job) == 0 ? 0 : -1;
}

int8_t store_read_coefficients(jpeg_stuff *dest, store_reading *reading, codec_trap *trap)
{
    dest->cinfo.progress = &reading->progress;
    if (trap_run(trap, common(dest), read_coefficients, dest) == 0)
        return 0;
    dest->cinfo.progress = NULL;
    return -1;
}

namespace {

bool same_table(const JQUANT_TBL *a, const JQUANT_TBL *b)
{
    return memcmp(a->quantval, b->quantval, sizeof a->quantval) == 0;
}

/* A slot for a table: one that holds it already, else an empty one, else
 * one that no component uses; -1 if none. */
int slot_for(const JQUANT_TBL *table, const JQUANT_TBL *tables, const int *defined,
             const int *used)
{
    for (int j = 0; j < NUM_QUANT_TBLS; j++)
        if (defined[j] && same_table(&tables[j], table))
            return j;
    for (int j = 0; j < NUM_QUANT_TBLS; j++)
        if (!defined[j])
            return j;
    for (int j = 0; j < NUM_QUANT_TBLS; j++)
        if (!used[j])
            return j;
    return -1;
}

} // namespace

int8_t store_coded_tables(const jpeg_stuff *store, JQUANT_TBL *tables, int *defined,
                          int *slot_of)
{
    const struct jpeg_decompress_struct *cinfo = &store->cinfo;
    int used[NUM_QUANT_TBLS] = {0, 0, 0, 0};
    bool moved[MAX_COMPONENTS];
    /* First the components coded with the table their slot had before the
     * first scan (the one the header reports), or with none at all. */
    for (int n = 0; n < cinfo->num_components; n++) {
        const jpeg_component_info *comp = &cinfo->comp_info[n];
        const int j = comp->quant_tbl_no;
        slot_of[n] = j;
        /* A frame header may name any slot number; the codec refuses one
         * outside the table only for a component that a scan codes. */
        if (j < 0 || j >= NUM_QUANT_TBLS) {
            moved[n] = false;
            continue;
        }
        moved[n] = comp->quant_table != NULL &&
                   (!defined[j] || !same_table(comp->quant_table, &tables[j]));
        if (!moved[n])
            used[j] = 1;
    }
    for (int n = 0; n < cinfo->num_components; n++) {
        if (!moved[n])
            continue;
        const JQUANT_TBL *table = cinfo->comp_info[n].quant_table;
        const int j = slot_for(table, tables, defined, used);
        if (j < 0)
            return -1;
        tables[j] = *table;
        defined[j] = 1;
        used[j] = 1;
        slot_of[n] = j;
    }
    return 0;
}

void store_move_tables(jpeg_stuff *store, const int *slot_of)
{
    struct jpeg_decompress_struct *cinfo = &store->cinfo;
    for (int n = 0; n < cinfo->num_components; n++) {
        jpeg_component_info *comp = &cinfo->comp_info[n];
        const int j = slot_of[n];
        /* A slot's last definition may not be the one its components were
         * coded with. */
        if (j < 0 || j >= NUM_QUANT_TBLS || comp->quant_table == NULL)
            continue;
        comp->quant_tbl_no = j;
        cinfo->quant_tbl_ptrs[j] = comp->quant_table;
    }
}

void store_padded_grid(const jpeg_stuff *store, int comp, JDIMENSION *cols, JDIMENSION *rows)
{
    const struct jpeg_decompress_struct *cinfo = &store->cinfo;
    const jpeg_component_info *c = &cinfo->comp_info[comp];
    /* A frame of one component has no MCU of several blocks. */
    const bool alone = cinfo->num_components == 1;
    const JDIMENSION h = alone ? 1 : c->h_samp_factor, v = alone ? 1 : c->v_samp_factor;
    *cols = (c->width_in_blocks + h - 1) / h * h;
    *rows = (c->height_in_blocks + v - 1) / v * v;
}

size_t store_padding_blocks(const jpeg_stuff *store, int comp)
{
    JDIMENSION cols, rows;
    store_padded_grid(store, comp, &cols, &rows);
    const jpeg_component_info *c = &store->cinfo.comp_info[comp];
    return static_cast<size_t>(cols) * rows - static_cast<size_t>(c->width_in_blocks) * c->height_in_blocks;
}

int8_t store_export_padding(jpeg_stuff *store, int comp, int16_t *blocks, codec_trap *trap)
{
    if (!is_open(store) || comp < 0 || comp >= store->cinfo.num_components)
        return -1;
    padding_job job = {store, comp, blocks};
    return trap_run(trap, common(store), export_padding, &job) == 0 ? 0 : -1;
}

int8_t store_export_component(jpeg_stuff *store, int comp, int32_t *mosaic, codec_trap *trap)
{
    if (!is_open(store) || comp < 0 || comp >= store->cinfo.num_components)
        return -1;
    export_job job = {store, comp, mosaic};
    return trap_run(trap, common(store), export_component, &job) == 0 ? 0 : -1;
}

int8_t store_copy_component_blocks(jpeg_stuff *stuff, int32_t comp, JCOEF *blocks, int to_store)
{
    if (!is_open(stuff) || comp < 0 || comp >= stuff->cinfo.num_components)
        return -1;
    grid_job job = {stuff, comp, blocks, to_store ? TRUE : FALSE};
    stuff->message[0] = '\0';
    return run_refusing(common(stuff), copy_grid_blocks, &job, stuff->message);
}

void store_destroy(jpeg_stuff *store)
{
    if (store == NULL)
        return;
    if (is_open(store))
        closejpeg(store);
    else
        jpeg_destroy_decompress(&store->cinfo);
    store->src_coeffs = NULL;
}
