/* jpeg.cpp: the block store (see jpeg.h).
 *
 * Every codec call on a store runs under a recovery point of its own call: the
 * store's error_exit prints the codec's message through the standard manager
 * and jumps back, so a damaged file, a bogus array access or a coefficient the
 * Huffman coder cannot represent gives -1 or null instead of ending the
 * process.  The recovery point is reached through the codec record's
 * client_data, which is set only while a store call runs.
 *
 * No frame that a longjmp crosses holds anything with a destructor: the
 * trapped work lives in plain functions over plain records.
 */
#include "jpeg.h"

#include <setjmp.h>
#include <stdlib.h>
#include <string.h>

namespace {

struct store_trap {
    jmp_buf env;
};

void store_error_exit(j_common_ptr cinfo)
{
    (*cinfo->err->output_message)(cinfo);
    store_trap *trap = static_cast<store_trap *>(cinfo->client_data);
    if (trap != NULL)
        longjmp(trap->env, 1);
    /* Every codec call of this file is trapped; should one ever escape, fall
     * back to the codec's own behaviour rather than return into it. */
    jpeg_destroy(cinfo);
    exit(EXIT_FAILURE);
}

typedef int8_t (*trapped_work)(void *arg);

/* Runs work(arg) with the fatal errors of cinfo turned into a -1 result.
 * Nothing here is changed between the setjmp and a jump back to it. */
int8_t run_trapped(j_common_ptr cinfo, trapped_work work, void *arg)
{
    store_trap trap;
    void *const saved = cinfo->client_data;
    cinfo->client_data = &trap;
    if (_setjmp(trap.env) != 0) {
        cinfo->client_data = saved;
        return -1;
    }
    const int8_t status = work(arg);
    cinfo->client_data = saved;
    return status;
}

bool is_open(const jpeg_stuff *stuff)
{
    return stuff->src_coeffs != NULL;
}

/* --- reading ---------------------------------------------------------- */

struct read_job {
    FILE *infile;
    jpeg_stuff *dest;
};

bool starts_with_soi(FILE *infile)
{
    unsigned char magic[2];
    return fread(magic, 1, 2, infile) == 2 && magic[0] == 0xFF && magic[1] == 0xD8;
}

int8_t read_coefficients(void *arg)
{
    read_job *job = static_cast<read_job *>(arg);
    j_decompress_ptr cinfo = &job->dest->cinfo;

    jpeg_CreateDecompress(cinfo, JPEG_LIB_VERSION, sizeof(struct jpeg_decompress_struct));
    jpeg_stdio_src(cinfo, job->infile);
    if (job->dest->jerr.num_warnings != 0)
        return -1;
    /* Test the start-of-image marker ourselves: the codec would take an empty
     * or foreign file for a fatal error. */
    if (!starts_with_soi(job->infile))
        return -1;
    fseek(job->infile, 0, SEEK_SET);
    if (jpeg_read_header(cinfo, FALSE) != JPEG_HEADER_OK || job->dest->jerr.num_warnings != 0)
        return -1;
    /* jpeg_copy_critical_parameters takes the image size from the output
     * dimensions, which only this call computes. */
    jpeg_core_output_dimensions(cinfo);
    if (job->dest->jerr.num_warnings != 0)
        return -1;
    jvirt_barray_ptr *coeffs = jpeg_read_coefficients(cinfo);
    if (job->dest->jerr.num_warnings != 0 || coeffs == NULL)
        return -1;
    job->dest->src_coeffs = coeffs;
    return 0;
}

/* --- writing ---------------------------------------------------------- */

struct write_job {
    FILE *outfile;
    jpeg_stuff *src;
    j_compress_ptr dst;
};

int8_t write_coefficients(void *arg)
{
    write_job *job = static_cast<write_job *>(arg);
    j_compress_ptr dst = job->dst;

    jpeg_CreateCompress(dst, JPEG_LIB_VERSION, sizeof(struct jpeg_compress_struct));
    jpeg_copy_critical_parameters(&job->src->cinfo, dst);
    if (dst->err->num_warnings != 0)
        return -1;
    dst->optimize_coding = TRUE;
    jpeg_stdio_dest(dst, job->outfile);
    if (dst->err->num_warnings != 0)
        return -1;
    jpeg_write_coefficients(dst, job->src->src_coeffs);
    if (dst->err->num_warnings != 0)
        return -1;
    jpeg_finish_compress(dst);
    return dst->err->num_warnings != 0 ? -1 : 0;
}

/* --- access ----------------------------------------------------------- */

struct rows_job {
    jpeg_stuff *stuff;
    JDIMENSION first_row;
    int32_t comp;
    JDIMENSION rowcount;
    JBLOCKARRAY rows;
};

int8_t access_rows(void *arg)
{
    rows_job *job = static_cast<rows_job *>(arg);
    j_common_ptr cinfo = reinterpret_cast<j_common_ptr>(&job->stuff->cinfo);
    job->rows = (*cinfo->mem->access_virt_barray)(cinfo, job->stuff->src_coeffs[job->comp],
                                                  job->first_row, job->rowcount, TRUE);
    return 0;
}

int8_t finish_reading(void *arg)
{
    jpeg_finish_decompress(static_cast<j_decompress_ptr>(arg));
    return 0;
}

} // namespace

int8_t readjpeg(FILE *infile, jpeg_stuff *dest)
{
    dest->cinfo.err = jpeg_std_error(&dest->jerr);
    dest->jerr.error_exit = store_error_exit;
    read_job job = {infile, dest};
    return run_trapped(reinterpret_cast<j_common_ptr>(&dest->cinfo), read_coefficients, &job);
}

int8_t writejpeg(FILE *outfile, jpeg_stuff *src)
{
    if (!is_open(src))
        return -1;
    struct jpeg_compress_struct dst;
    struct jpeg_error_mgr jerr;
    /* Zeroed, so that destroying it is safe however early creation stopped. */
    memset(&dst, 0, sizeof dst);
    dst.err = jpeg_std_error(&jerr);
    jerr.error_exit = store_error_exit;
    write_job job = {outfile, src, &dst};
    const int8_t status = run_trapped(reinterpret_cast<j_common_ptr>(&dst), write_coefficients, &job);
    jpeg_destroy_compress(&dst);
    return status;
}

void closejpeg(jpeg_stuff *src)
{
    if (!is_open(src))
        return;
    /* Reads nothing: readjpeg consumed the datastream through its end. */
    run_trapped(reinterpret_cast<j_common_ptr>(&src->cinfo), finish_reading, &src->cinfo);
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
    if (run_trapped(reinterpret_cast<j_common_ptr>(&stuff->cinfo), access_rows, &job) != 0)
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
