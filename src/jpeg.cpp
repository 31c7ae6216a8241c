/* jpeg.cpp: the block store (see jpeg.h).
 *
 * Every codec call on a store runs under the error trap of trap.h.  The seven
 * operations refuse warnings and print the failure's message on standard
 * error, as the codec's own manager would, then give -1 or null; the load's
 * steps leave both to the caller.
 *
 * No frame that a longjmp crosses holds anything with a destructor: the
 * trapped work lives in plain functions over plain records.
 */
#include "jpeg.h"

#include <string.h>

namespace {

bool is_open(const jpeg_stuff *stuff)
{
    return stuff != NULL && stuff->src_coeffs != NULL;
}

j_common_ptr common(jpeg_stuff *stuff)
{
    return reinterpret_cast<j_common_ptr>(&stuff->cinfo);
}

/* Runs work under a trap of its own that refuses warnings; a failure's
 * message goes to standard error. */
int8_t run_refusing(j_common_ptr cinfo, trapped_work work, void *arg)
{
    codec_trap trap;
    memset(&trap, 0, sizeof trap);
    trap.refuse_warnings = 1;
    if (trap_run(&trap, cinfo, work, arg) == 0)
        return 0;
    trap_print_to_stderr(&trap);
    return -1;
}

/* --- reading ---------------------------------------------------------- */

struct read_job {
    FILE *infile;
    jpeg_stuff *dest;
    boolean require_image;
    boolean keep_comments;
};

bool starts_with_soi(FILE *infile)
{
    unsigned char magic[2];
    return fread(magic, 1, 2, infile) == 2 && magic[0] == 0xFF && magic[1] == 0xD8;
}

void create_decompressor(read_job *job)
{
    j_decompress_ptr cinfo = &job->dest->cinfo;
    jpeg_CreateDecompress(cinfo, JPEG_LIB_VERSION, sizeof(struct jpeg_decompress_struct));
    jpeg_stdio_src(cinfo, job->infile);
    if (job->keep_comments)
        jpeg_save_markers(cinfo, JPEG_COM, 0xFFFF);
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
    return read_header_only(job);
}

int read_coefficients(void *arg)
{
    jpeg_stuff *dest = static_cast<jpeg_stuff *>(arg);
    jvirt_barray_ptr *coeffs = jpeg_read_coefficients(&dest->cinfo);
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
    if (!starts_with_soi(job->infile))
        return 1;
    fseek(job->infile, 0, SEEK_SET);
    if (read_header_only(job) != 0)
        return 1;
    return read_coefficients(job->dest);
}

/* --- writing ---------------------------------------------------------- */

struct write_job {
    FILE *outfile;
    jpeg_stuff *src;
    j_compress_ptr dst;
};

int write_coefficients(void *arg)
{
    write_job *job = static_cast<write_job *>(arg);
    j_compress_ptr dst = job->dst;
    jpeg_CreateCompress(dst, JPEG_LIB_VERSION, sizeof(struct jpeg_compress_struct));
    jpeg_copy_critical_parameters(&job->src->cinfo, dst);
    dst->optimize_coding = TRUE;
    jpeg_stdio_dest(dst, job->outfile);
    jpeg_write_coefficients(dst, job->src->src_coeffs);
    jpeg_finish_compress(dst);
    return 0;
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

/* One block row into its band of 8 mosaic rows, sign-extended to 32 bits. */
void export_block_row(const JBLOCKROW blocks, JDIMENSION wb, int32_t *band)
{
    const size_t row_stride = static_cast<size_t>(wb) * DCTSIZE;
    for (int u = 0; u < DCTSIZE; u++) {
        int32_t *dst = band + u * row_stride;
        for (JDIMENSION bx = 0; bx < wb; bx++) {
            const JCOEF *src = blocks[bx] + u * DCTSIZE;
            for (int v = 0; v < DCTSIZE; v++)
                dst[v] = src[v];
            dst += DCTSIZE;
        }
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

int finish_reading(void *arg)
{
    jpeg_finish_decompress(static_cast<j_decompress_ptr>(arg));
    return 0;
}

} // namespace

int8_t readjpeg(FILE *infile, jpeg_stuff *dest)
{
    dest->cinfo.err = trap_error_mgr(&dest->jerr);
    read_job job = {infile, dest, FALSE, FALSE};
    return run_refusing(common(dest), read_store, &job);
}

int8_t writejpeg(FILE *outfile, jpeg_stuff *src)
{
    if (!is_open(src))
        return -1;
    struct jpeg_compress_struct dst;
    struct jpeg_error_mgr jerr;
    /* Zeroed, so that destroying it is safe however early creation stopped. */
    memset(&dst, 0, sizeof dst);
    dst.err = trap_error_mgr(&jerr);
    write_job job = {outfile, src, &dst};
    const int8_t status = run_refusing(reinterpret_cast<j_common_ptr>(&dst), write_coefficients, &job);
    jpeg_destroy_compress(&dst);
    return status;
}

void closejpeg(jpeg_stuff *src)
{
    if (!is_open(src))
        return;
    /* Reads nothing: the store consumed the datastream through its end. */
    run_refusing(common(src), finish_reading, &src->cinfo);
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
    if (run_refusing(common(stuff), access_rows, &job) != 0)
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

int8_t store_read_header(jpeg_stuff *dest, FILE *infile, codec_trap *trap)
{
    dest->cinfo.err = trap_error_mgr(&dest->jerr);
    read_job job = {infile, dest, TRUE, TRUE};
    return trap_run(trap, common(dest), read_header, &job) == 0 ? 0 : -1;
}

int8_t store_read_coefficients(jpeg_stuff *dest, codec_trap *trap)
{
    return trap_run(trap, common(dest), read_coefficients, dest) == 0 ? 0 : -1;
}

int8_t store_export_component(jpeg_stuff *store, int comp, int32_t *mosaic, codec_trap *trap)
{
    if (!is_open(store) || comp < 0 || comp >= store->cinfo.num_components)
        return -1;
    export_job job = {store, comp, mosaic};
    return trap_run(trap, common(store), export_component, &job) == 0 ? 0 : -1;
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
