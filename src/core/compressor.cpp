/* compressor.cpp: the one compressor (see compressor.h).
 *
 * The work run under the trap is a plain function over the plain record:
 * no frame that the codec's jump crosses holds anything with a destructor.
 */
#include "compressor.h"

#include <jerror.h>

#include <stdlib.h>
#include <string.h>

#include "coefficients.h"
#include "pixel_codec.h"
#include "vector_lanes.h"

namespace {

compression *compression_of(j_common_ptr cinfo)
{
    return static_cast<compression *>(reinterpret_cast<compress_progress *>(cinfo->progress)->compression);
}

/* Called by the codec before each row of blocks or pixels it codes, and by
 * the copy into the blocks before each row.  The last pass's first call
 * comes after the codec wrote the last scan's header and tables. */
void watch_compression(j_common_ptr cinfo)
{
    compression *c = compression_of(cinfo);
    if (c->headers_only && cinfo->progress->completed_passes + 1 >= cinfo->progress->total_passes)
        trap_refuse(cinfo, COMPRESS_HEADERS_WRITTEN);
    if (c->interrupted != NULL && c->interrupted(NULL))
        trap_refuse(cinfo, COMPRESS_INTERRUPTED);
}

/* The codec's rounding of a block count up to a multiple of the sampling
 * factor. */
JDIMENSION round_up_to_multiple(JDIMENSION value, JDIMENSION multiple)
{
    value += multiple - 1;
    return value - value % multiple;
}

/* --- a frame's coefficients ------------------------------------------- */

/* What the copy of a component's blocks found, for the codable check
 * (codable.h): whether an AC coefficient lies beyond what a Huffman-coded
 * file codes, and the range of the DC coefficients and of 0 (which the
 * first DC of a scan is coded against): while it spans no more than the
 * limit of a difference, no difference between two of them exceeds it. */
struct copy_findings {
    bool ac_beyond;
    int dc_low, dc_high;
};

/* One row of a band of blocks, u the row within the blocks (FIRST_LINE:
 * u is 0, the line that holds the DC coefficients): count values of src
 * into blocks, what the codable check needs noted in *found.  Gives
 * whether a value was outside 16 bits (which it then cuts to its low
 * bits). */
template <typename T, bool FIRST_LINE>
inline bool copy_row(const T *src, JBLOCKROW blocks, int u, JDIMENSION count, copy_findings *found)
{
    bool outside = false, beyond = false;
    int dc_low = found->dc_low, dc_high = found->dc_high;
    for (JDIMENSION bx = 0; bx < count; bx++) {
        JCOEF *dst = blocks[bx] + u * DCTSIZE;
        for (int v = 0; v < DCTSIZE; v++) {
            const T x = src[v];
            outside |= coef_outside_16_bits(x);
            const JCOEF kept = static_cast<JCOEF>(x);
            dst[v] = kept;
            if (FIRST_LINE && v == 0) {
                dc_low = kept < dc_low ? kept : dc_low;
                dc_high = kept > dc_high ? kept : dc_high;
            } else {
                beyond |= static_cast<unsigned>(kept + CODABLE_AC_LIMIT) > 2u * CODABLE_AC_LIMIT;
            }
        }
        src += DCTSIZE;
    }
    found->ac_beyond |= beyond;
    found->dc_low = dc_low;
    found->dc_high = dc_high;
    return outside;
}

/* The usual band of int32 values, all within +-CODABLE_AC_LIMIT, copied at
 * full speed: true when every value of the band was, else false for the
 * copy value by value.  A value within 16 bits is what a saturating
 * narrowing makes of it; any other saturates beyond the limit. */
inline bool copy_band_within_limit(const int32_t *band, size_t cols, JBLOCKROW blocks, JDIMENSION count)
{
    using namespace lanes;
    const shorts8 limit = splat<shorts8>(static_cast<int16_t>(CODABLE_AC_LIMIT));
    shorts8 beyond = {};
    for (JDIMENSION bx = 0; bx < count; bx++) {
        const int32_t *src = band + bx * DCTSIZE;
        for (int u = 0; u < DCTSIZE; u++, src += cols) {
            const shorts8 kept = saturated_shorts(load<ints4>(src), load<ints4>(src + 4));
            beyond |= (kept > limit) | (kept < -limit);
            store(blocks[bx] + u * DCTSIZE, kept);
        }
    }
    return !any_lane(beyond);
}

/* The other types take the copy value by value. */
template <typename T>
inline bool copy_band_within_limit(const T *, size_t, JBLOCKROW, JDIMENSION)
{
    return false;
}

/* The row again, value by value, after copy_row found one outside: the
 * first such value ends the compression.  Read once more, it may have
 * changed meanwhile (another thread writing the array); then what is
 * written now is what was checked. */
template <typename T>
void copy_row_checked(compression *c, int ci, const T *src, JBLOCKROW blocks, int u,
                      JDIMENSION count, size_t row)
{
    for (size_t i = 0; i < static_cast<size_t>(count) * DCTSIZE; i++) {
        const T x = src[i];
        if (coef_outside_16_bits(x)) {
            outside_coefficient *o = &c->outside;
            o->component = ci;
            o->row = row;
            o->column = i;
            coef_format(o->value, sizeof o->value, x);
            trap_refuse(reinterpret_cast<j_common_ptr>(&c->cinfo), COMPRESS_OUT_OF_RANGE);
        }
        blocks[i / DCTSIZE][u * DCTSIZE + i % DCTSIZE] = static_cast<JCOEF>(x);
    }
}

/* Copies component ci of the frame into its virtual array, one block row
 * access each, over the compressor's own block counts. */
template <typename T>
void copy_component_in(compression *c, int ci, jvirt_barray_ptr handle, const T *data, size_t cols,
                       copy_findings *found)
{
    j_compress_ptr cinfo = &c->cinfo;
    const jpeg_component_info *comp = &cinfo->comp_info[ci];
    for (JDIMENSION by = 0; by < comp->height_in_blocks; by++) {
        if (c->interrupted != NULL)
            watch_compression(reinterpret_cast<j_common_ptr>(cinfo));
        JBLOCKARRAY row = (*cinfo->mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(cinfo),
                                                             handle, by, 1, TRUE);
        const T *band = data + static_cast<size_t>(by) * DCTSIZE * cols;
        if (copy_band_within_limit(band, cols, row[0], comp->width_in_blocks)) {
            /* Its DC coefficients count as anywhere within the limit. */
            found->dc_low = found->dc_low < -CODABLE_AC_LIMIT ? found->dc_low : -CODABLE_AC_LIMIT;
            found->dc_high = found->dc_high > CODABLE_AC_LIMIT ? found->dc_high : CODABLE_AC_LIMIT;
            continue;
        }
        for (int u = 0; u < DCTSIZE; u++) {
            const T *src = band + u * cols;
            const bool outside = u == 0 ? copy_row<T, true>(src, row[0], u, comp->width_in_blocks, found)
                                        : copy_row<T, false>(src, row[0], u, comp->width_in_blocks, found);
            if (outside)
                copy_row_checked(c, ci, src, row[0], u, comp->width_in_blocks,
                                 static_cast<size_t>(by) * DCTSIZE + u);
        }
    }
}

/* Copies the frame's coefficients into the codec's arrays.  An array
 * smaller than its component's block grid ends the compression
 * (COMPRESS_SMALL_ARRAY + its index); so does a value outside 16 bits.
 * Gives whether the codable check has anything to find: an AC coefficient
 * beyond the limit, or a component whose DC coefficients span more than a
 * difference may. */
bool copy_blocks_in(compression *c, jvirt_barray_ptr *handles)
{
    j_compress_ptr cinfo = &c->cinfo;
    bool suspect = false;
    for (int ci = 0; ci < cinfo->num_components; ci++) {
        const jpeg_component_info *comp = &cinfo->comp_info[ci];
        const coef_mosaic *m = &c->frame->comps[ci].coefs;
        if (m->rows < static_cast<size_t>(comp->height_in_blocks) * DCTSIZE ||
            m->cols < static_cast<size_t>(comp->width_in_blocks) * DCTSIZE)
            trap_refuse(reinterpret_cast<j_common_ptr>(cinfo), COMPRESS_SMALL_ARRAY + ci);
        copy_findings found = {false, 0, 0};
        switch (m->type) {
        case COEF_INT32:
            copy_component_in(c, ci, handles[ci], static_cast<const int32_t *>(m->data), m->cols, &found);
            break;
        case COEF_INT64:
            copy_component_in(c, ci, handles[ci], static_cast<const int64_t *>(m->data), m->cols, &found);
            break;
        default:
            copy_component_in(c, ci, handles[ci], static_cast<const uint64_t *>(m->data), m->cols, &found);
            break;
        }
        suspect |= found.ac_beyond || found.dc_high - found.dc_low > CODABLE_DC_DIFFERENCE_LIMIT;
    }
    return suspect;
}

void install_quant_tables(j_compress_ptr cinfo, const coef_frame *frame)
{
    for (int j = 0; j < NUM_QUANT_TBLS; j++) {
        if (cinfo->quant_tbl_ptrs[j] == NULL)
            cinfo->quant_tbl_ptrs[j] = jpeg_alloc_quant_table(reinterpret_cast<j_common_ptr>(cinfo));
        if (!frame->quant_defined[j]) {
            cinfo->quant_tbl_ptrs[j] = NULL;
            continue;
        }
        for (int k = 0; k < DCTSIZE2; k++)
            cinfo->quant_tbl_ptrs[j]->quantval[k] = static_cast<UINT16>(frame->quant[j][k]);
    }
}

/* The compressor's parameters from the frame. */
void set_up_frame(compression *c)
{
    const coef_frame *frame = c->frame;
    j_compress_ptr cinfo = &c->cinfo;
    const bool decodable = c->how == CODE_DECODABLE;
    cinfo->image_width = static_cast<JDIMENSION>(frame->image_width);
    cinfo->image_height = static_cast<JDIMENSION>(frame->image_height);
    cinfo->input_components = frame->image_components;
    cinfo->in_color_space = static_cast<J_COLOR_SPACE>(frame->image_color_space);
    jpeg_set_defaults(cinfo);
    /* The colour-space setter chooses the markers that tell a reader how to
     * decode the file: JFIF for grey and YCbCr, Adobe with its transform for
     * RGB, CMYK and YCCK.  The component entries it sets are replaced
     * below. */
    jpeg_set_colorspace(cinfo, static_cast<J_COLOR_SPACE>(frame->jpeg_color_space));
    cinfo->optimize_coding = frame->optimize_coding;
    cinfo->num_components = frame->jpeg_components;
    cinfo->progressive_mode = decodable ? FALSE : frame->progressive_mode;
    /* A transcoding compressor takes the coded size from these. */
    cinfo->jpeg_width = cinfo->image_width;
    cinfo->jpeg_height = cinfo->image_height;
    for (int n = 0; n < frame->jpeg_components; n++) {
        jpeg_component_info *comp = &cinfo->comp_info[n];
        const frame_component *f = &frame->comps[n];
        comp->component_id = f->component_id;
        comp->h_samp_factor = f->h_samp;
        comp->v_samp_factor = f->v_samp;
        comp->quant_tbl_no = f->quant_tbl_no;
        comp->ac_tbl_no = f->ac_tbl_no;
        comp->dc_tbl_no = f->dc_tbl_no;
    }
    /* A stream to decode is coded in one pass with fixed tables; a coding
     * of the caller's own brings its tables; else no Huffman tables: the
     * codec computes optimal ones. */
    if (decodable)
        install_full_huffman_tables(cinfo);
    for (int i = 0; i < NUM_HUFF_TBLS && c->how == CODE_OWN; i++)
        cinfo->ac_huff_tbl_ptrs[i] = NULL;
    for (int i = 0; i < NUM_HUFF_TBLS && c->how == CODE_OWN; i++)
        cinfo->dc_huff_tbl_ptrs[i] = NULL;
    /* A progressive frame is written with the codec's standard progression
     * for its components. */
    if (frame->progressive_mode && !decodable)
        jpeg_simple_progression(cinfo);
    if (c->how == CODE_LAYOUT)
        layout_configure(cinfo, c->coding);
}

/* The frame's virtual arrays: for a stream to decode, read straight from
 * the mosaics as the codec codes them (mosaic_source, which checks each for
 * its range); else arrays over the pool, filled after
 * jpeg_write_coefficients. */
jvirt_barray_ptr *frame_arrays(compression *c)
{
    j_compress_ptr cinfo = &c->cinfo;
    j_common_ptr common = reinterpret_cast<j_common_ptr>(cinfo);
    const coef_frame *frame = c->frame;
    const int count = frame->jpeg_components > 0 ? frame->jpeg_components : 0;
    jvirt_barray_ptr *handles = static_cast<jvirt_barray_ptr *>(
        (*cinfo->mem->alloc_small)(common, JPOOL_IMAGE, sizeof(jvirt_barray_ptr) * (count + 1)));
    if (c->how == CODE_DECODABLE) {
        mosaic_source *sources = static_cast<mosaic_source *>(
            (*cinfo->mem->alloc_small)(common, JPOOL_IMAGE, sizeof(mosaic_source) * (count + 1)));
        for (int i = 0; i < count; i++) {
            const coef_mosaic *m = &frame->comps[i].coefs;
            handles[i] = mosaic_source_attach(cinfo, &sources[i], i, static_cast<const int32_t *>(m->data),
                                              m->rows, m->cols, COMPRESS_SMALL_ARRAY + i,
                                              COMPRESS_UNDECODABLE_ARRAY + i);
        }
        return handles;
    }
    JDIMENSION width[MAX_COMPONENTS], height[MAX_COMPONENTS];
    for (int i = 0; i < count; i++) {
        const jpeg_component_info *comp = &cinfo->comp_info[i];
        const coef_mosaic *m = &frame->comps[i].coefs;
        width[i] = round_up_to_multiple(static_cast<JDIMENSION>(m->cols / DCTSIZE),
                                        static_cast<JDIMENSION>(comp->h_samp_factor));
        height[i] = round_up_to_multiple(static_cast<JDIMENSION>(m->rows / DCTSIZE),
                                         static_cast<JDIMENSION>(comp->v_samp_factor));
    }
    pool_blocks_attach(cinfo, &c->blocks, count, width, height, handles);
    return handles;
}

/* --- a store's blocks ------------------------------------------------- */

bool block_decodable(const JCOEF *block)
{
    /* Without an early exit the compiler checks eight values at a time. */
    int fits = block[0] <= DECODABLE_DC_LIMIT && block[0] >= -DECODABLE_DC_LIMIT;
    for (int k = 1; k < DCTSIZE2; k++)
        fits &= block[k] != -32768;
    return fits != 0;
}

/* Every block of the store checked for the decodable stream's range. */
void check_store_decodable(compression *c)
{
    jpeg_stuff *store = c->store;
    j_common_ptr cinfo = reinterpret_cast<j_common_ptr>(&c->cinfo);
    for (int ci = 0; ci < store->cinfo.num_components; ci++) {
        const jpeg_component_info *comp = &store->cinfo.comp_info[ci];
        for (JDIMENSION by = 0; by < comp->height_in_blocks; by++) {
            JBLOCKARRAY row = (*cinfo->mem->access_virt_barray)(cinfo, store->src_coeffs[ci], by, 1,
                                                                FALSE);
            for (JDIMENSION bx = 0; bx < comp->width_in_blocks; bx++)
                if (!block_decodable(row[0][bx]))
                    trap_refuse(cinfo, COMPRESS_UNDECODABLE);
        }
    }
}

void set_up_store(compression *c)
{
    j_compress_ptr cinfo = &c->cinfo;
    jpeg_copy_critical_parameters(&c->store->cinfo, cinfo);
    switch (c->how) {
    case CODE_OWN:
        cinfo->optimize_coding = TRUE;
        /* A progressive source is written progressive, with the codec's
         * standard progression. */
        if (c->store->cinfo.progressive_mode)
            jpeg_simple_progression(cinfo);
        break;
    case CODE_LAYOUT:
        layout_configure(cinfo, c->coding);
        break;
    case CODE_DECODABLE:
        install_full_huffman_tables(cinfo);
        check_store_decodable(c);
        break;
    }
}

/* --- pixels ----------------------------------------------------------- */

/* As the compressor program: defaults for the input's colour space, then
 * the quality (or the tables), the sampling, the DCT, the entropy coding
 * and the smoothing. */
void set_up_pixels(j_compress_ptr cinfo, const pixel_compression *p)
{
    cinfo->image_width = static_cast<JDIMENSION>(p->width);
    cinfo->image_height = static_cast<JDIMENSION>(p->height);
    cinfo->input_components = p->components;
    cinfo->in_color_space = p->components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(cinfo);
    if (p->table_count == 0) {
        jpeg_set_quality(cinfo, p->quality, p->force_baseline ? TRUE : FALSE);
    } else {
        for (int j = 0; j < p->table_count; j++)
            jpeg_add_quant_table(cinfo, j, p->tables[j], 100, p->force_baseline ? TRUE : FALSE);
        if (p->table_count == 1)
            for (int ci = 0; ci < cinfo->num_components; ci++)
                cinfo->comp_info[ci].quant_tbl_no = 0;
    }
    if (p->components == 3) {
        cinfo->comp_info[0].h_samp_factor = p->h_samp;
        cinfo->comp_info[0].v_samp_factor = p->v_samp;
        for (int ci = 1; ci < 3; ci++)
            cinfo->comp_info[ci].h_samp_factor = cinfo->comp_info[ci].v_samp_factor = 1;
    }
    cinfo->dct_method = p->dct_method;
    cinfo->optimize_coding = p->optimize ? TRUE : FALSE;
    if (p->progressive)
        jpeg_simple_progression(cinfo);
    cinfo->smoothing_factor = p->smoothing;
}

void write_pixels(j_compress_ptr cinfo, const pixel_compression *p)
{
    jpeg_start_compress(cinfo, TRUE);
    const size_t stride = static_cast<size_t>(p->width) * p->components;
    enum { BATCH = 16 };
    JSAMPROW rows[BATCH];
    while (cinfo->next_scanline < cinfo->image_height) {
        const JDIMENSION first = cinfo->next_scanline;
        JDIMENSION want = cinfo->image_height - first;
        if (want > BATCH)
            want = BATCH;
        for (JDIMENSION i = 0; i < want; i++)
            rows[i] = const_cast<JSAMPROW>(p->pixels + (first + i) * stride);
        jpeg_write_scanlines(cinfo, rows, want);
    }
}

/* --- the run ---------------------------------------------------------- */

/* Fixed tables must hold every symbol the coefficients need: the codec
 * would code a missing one as nothing. */
void check_fixed_tables(compression *c, jvirt_barray_ptr *frame_handles)
{
    j_compress_ptr cinfo = &c->cinfo;
    if (!c->census || !census_needed(cinfo))
        return;
    coef_mosaic mosaics[MAX_COMPONENTS];
    for (int ci = 0; c->frame != NULL && ci < c->frame->jpeg_components; ci++)
        mosaics[ci] = c->frame->comps[ci].coefs;
    const int found = census_find_missing(cinfo, c->frame != NULL ? mosaics : NULL,
                                          c->frame != NULL ? frame_handles : c->store->src_coeffs,
                                          &c->missing);
    if (found < 0)
        ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 11);
    if (found > 0)
        trap_refuse(reinterpret_cast<j_common_ptr>(cinfo), COMPRESS_MISSING_SYMBOL);
}

int compress_work(void *arg)
{
    compression *c = static_cast<compression *>(arg);
    j_compress_ptr cinfo = &c->cinfo;
    jpeg_CreateCompress(cinfo, JPEG_LIB_VERSION, sizeof(struct jpeg_compress_struct));
    if (c->interrupted != NULL || c->headers_only) {
        c->progress.pub.progress_monitor = watch_compression;
        c->progress.compression = c;
        cinfo->progress = &c->progress.pub;
    }
    if (c->file != NULL)
        jpeg_stdio_dest(cinfo, c->file);
    else
        memory_output_attach(cinfo, c->memory);
    /* A stream to decode, or a compression of pixels, is the module's own
     * business: no codec notes (a table too coarse for baseline JPEG is for
     * a person at the compressor's command line). */
    if (c->how == CODE_DECODABLE || c->pixels != NULL)
        cinfo->err->trace_level = -1;
    if (c->pixels != NULL) {
        set_up_pixels(cinfo, c->pixels);
        write_pixels(cinfo, c->pixels);
        jpeg_finish_compress(cinfo);
        return 0;
    }
    jvirt_barray_ptr *handles;
    if (c->frame != NULL) {
        set_up_frame(c);
        handles = frame_arrays(c);
    } else {
        set_up_store(c);
        handles = c->store->src_coeffs;
    }
    check_fixed_tables(c, handles);
    jpeg_write_coefficients(cinfo, handles);
    if (c->frame != NULL) {
        /* From here the block counts are the codec's own, from the image
         * size. */
        if (c->how != CODE_DECODABLE) {
            /* The search runs only where the copy saw a coefficient it
             * may find. */
            const bool suspect = copy_blocks_in(c, handles);
            if (c->name_uncodable && suspect && find_uncodable(cinfo, handles, &c->uncodable))
                trap_refuse(reinterpret_cast<j_common_ptr>(cinfo), COMPRESS_UNCODABLE);
        }
        install_quant_tables(cinfo, c->frame);
    }
    for (size_t i = 0; i < c->comment_count; i++) {
        c->comments_begun = i + 1;
        jpeg_write_marker(cinfo, JPEG_COM, c->comments[i].data, c->comments[i].length);
    }
    jpeg_finish_compress(cinfo);
    return 0;
}

/* The output of a coding stopped at the last scan's coded data, ended with
 * an end-of-image marker so that it reads as a datastream. */
int end_headers(memory_output *out)
{
    byte_buffer *b = &out->bytes;
    b->size = b->capacity - out->pub.free_in_buffer;
    static const unsigned char eoi[2] = {0xFF, 0xD9};
    byte_buffer_put(b, eoi, sizeof eoi);
    return b->failed ? -1 : 0;
}

} // namespace

compression *compression_new(void)
{
    return static_cast<compression *>(calloc(1, sizeof(compression)));
}

int compress_run(compression *c)
{
    c->cinfo.err = trap_error_mgr(&c->jerr);
    int status = trap_run(&c->trap, reinterpret_cast<j_common_ptr>(&c->cinfo), compress_work, c);
    if (status != 0 && c->headers_only && c->trap.cause == TRAP_REFUSED &&
        c->trap.detail == COMPRESS_HEADERS_WRITTEN) {
        status = end_headers(c->memory);
        c->trap.cause = status == 0 ? TRAP_NONE : TRAP_CODEC_ERROR;
        if (status != 0)
            strcpy(c->trap.message, "Insufficient memory");
    }
    jpeg_destroy_compress(&c->cinfo);
    pool_blocks_release(&c->blocks);
    return status == 0 ? 0 : -1;
}
