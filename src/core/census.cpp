/* census.cpp: the Huffman symbols coefficients need (see census.h). */
#include "census.h"

#include <stdlib.h>
#include <string.h>

#include <jerror.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "coefficients.h"

const int ZIGZAG[DCTSIZE2] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

namespace {

/* The magnitude category of a value: the bits of its absolute value.
 * Without a branch: the signs of coefficients follow no pattern a
 * predictor could learn. */
inline uint64_t magnitude(int64_t value)
{
    const uint64_t sign = static_cast<uint64_t>(value >> 63);
    return (static_cast<uint64_t>(value) ^ sign) - sign;
}

inline int bits_of(uint64_t magnitude) { return 64 - __builtin_clzll(magnitude | 1) - (magnitude == 0); }

/* The symbols of the blocks counted for each table slot (257: the room the
 * optimal-table builder wants); every DC difference's magnitude met,
 * OR'ed (its highest bit is the widest one's), and whether a codec
 * block's AC coefficient was wider than the codec's coder takes. */
struct tally {
    long dc[NUM_HUFF_TBLS][257], ac[NUM_HUFF_TBLS][257];
    uint64_t dc_magnitudes;
    int ac_too_wide;
};

/* The codec's sequential coder refuses a coefficient of more bits than
 * these (a DC difference may have one more). */
enum { CODER_AC_BITS = 10, CODER_DC_BITS = CODER_AC_BITS + 1 };

/* The element type of a component's blocks. */
enum block_type { BLOCKS_JCOEF, BLOCKS_INT32, BLOCKS_INT64, BLOCKS_UINT64 };

/* One block's symbols, the codec's sequential way: the DC difference's
 * category (dc_bits), then each non-zero AC coefficient's run of zeros
 * before it (a ZRL for every 16) and category, and an EOB after the last
 * one unless it is the 63rd.  nonzero: the block's non-zero AC
 * coefficients as bits (zigzag order), ac_bits(k) the category of the k-th
 * coefficient.  The ZRLs are gathered in a register and stored once. */
template <typename AcBits>
inline void count_symbols(int dc_bits, uint64_t nonzero, AcBits ac_bits, long *dc, long *ac)
{
    dc[dc_bits & 0xFF]++;
    long zrl = 0;
    int last = 0;
    while (nonzero != 0) {
        const int k = __builtin_ctzll(nonzero);
        nonzero &= nonzero - 1;
        const int run = k - last - 1;
        if (run > 15)
            zrl += run >> 4;
        ac[(((run & 15) << 4) + ac_bits(k)) & 0xFF]++;
        last = k;
    }
    ac[0xF0] += zrl;
    if (last < DCTSIZE2 - 1)
        ac[0x00]++;
}

/* A block of a mosaic of any element type; at: where each coefficient
 * (zigzag order) lies from the block's first.  The non-zero coefficients
 * are found without branches.  Gives the block's DC. */
template <typename T>
inline int32_t count_block(const T *block, const size_t *at, int32_t last_dc, long *dc, long *ac,
                           tally *t)
{
    uint64_t nonzero = 0;
    for (int k = 1; k < DCTSIZE2; k++)
        nonzero |= static_cast<uint64_t>(block[at[k]] != 0) << k;
    const int32_t value = coef_int32(block[0]);
    const uint64_t dc_magnitude = magnitude(static_cast<int64_t>(value) - last_dc);
    t->dc_magnitudes |= dc_magnitude;
    count_symbols(bits_of(dc_magnitude), nonzero,
                  [block, at](int k) { return bits_of(magnitude(coef_int32(block[at[k]]))); }, dc, ac);
    return value;
}

/* The bits of each byte value. */
struct byte_bits {
    uint8_t of[256];
    byte_bits()
    {
        for (int v = 0; v < 256; v++)
            of[v] = static_cast<uint8_t>(bits_of(static_cast<uint64_t>(v)));
    }
};

const byte_bits BYTE_BITS;

/* bits_of for magnitudes of at most 16 bits (those of a codec block's
 * values and of their differences), by table: the processor's bit scan
 * is slow on some. */
inline int bits_of_16(uint64_t magnitude)
{
    const int shift = (magnitude >> 8) != 0 ? 8 : 0;
    return shift + BYTE_BITS.of[(magnitude >> shift) & 0xFF];
}

/* A codec block's non-zero coefficients (natural order, as bits) and the
 * category of each (natural order; 0 for a zero).  With vectors, the
 * category is read from the exponent of the value as an exact float; a
 * coefficient the coder refuses sets *too_wide. */
inline uint64_t codec_block_bits(const JCOEF *block, uint8_t *bits, int *too_wide)
{
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i bias = _mm_set1_epi16(126); /* a float's exponent field holds 126 + bits */
    const __m128i widest = _mm_set1_epi16((1 << CODER_AC_BITS) - 1);
    /* The DC is no AC coefficient. */
    __m128i wide = _mm_setzero_si128();
    const __m128i ac_lanes = _mm_set_epi16(-1, -1, -1, -1, -1, -1, -1, 0);
    uint64_t mask = 0;
    for (int i = 0; i < DCTSIZE2 / 16; i++) {
        __m128i halves[2];
        for (int h = 0; h < 2; h++) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(block + 16 * i + 8 * h));
            /* |-32768| stays 0x8000: 32768 as the unsigned value it is read as. */
            const __m128i m = _mm_max_epi16(v, _mm_sub_epi16(zero, v));
            const __m128i over = _mm_subs_epu16(m, widest);
            wide = _mm_or_si128(wide, i == 0 && h == 0 ? _mm_and_si128(over, ac_lanes) : over);
            const __m128i lo = _mm_srli_epi32(_mm_castps_si128(_mm_cvtepi32_ps(_mm_unpacklo_epi16(m, zero))), 23);
            const __m128i hi = _mm_srli_epi32(_mm_castps_si128(_mm_cvtepi32_ps(_mm_unpackhi_epi16(m, zero))), 23);
            halves[h] = _mm_sub_epi16(_mm_packs_epi32(lo, hi), bias);
        }
        /* A zero's exponent field is 0: below the bias, saturated to 0. */
        const __m128i categories = _mm_packus_epi16(halves[0], halves[1]);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(bits + 16 * i), categories);
        mask |= static_cast<uint64_t>(~_mm_movemask_epi8(_mm_cmpeq_epi8(categories, zero)) & 0xFFFF) << (16 * i);
    }
    *too_wide |= _mm_movemask_epi8(_mm_cmpeq_epi16(wide, zero)) != 0xFFFF;
    return mask;
#else
    uint64_t mask = 0, magnitudes = 0;
    for (int k = 0; k < DCTSIZE2; k++) {
        const uint64_t m = magnitude(block[k]);
        magnitudes |= k > 0 ? m : 0;
        bits[k] = static_cast<uint8_t>(bits_of_16(m));
        mask |= static_cast<uint64_t>(m != 0) << k;
    }
    *too_wide |= bits_of(magnitudes) > CODER_AC_BITS;
    return mask;
#endif
}

/* A codec block (64 values, natural order): its non-zero coefficients
 * and their categories found all at once, then the mask put in zigzag
 * order.  Gives the block's DC. */
inline int32_t count_codec_block(const JCOEF *block, int32_t last_dc, long *dc, long *ac, tally *t)
{
    uint8_t bits[DCTSIZE2];
    const uint64_t natural = codec_block_bits(block, bits, &t->ac_too_wide);
    const uint64_t nonzero = ec_zigzag_mask(natural);
    const int32_t value = block[0];
    const uint64_t dc_magnitude = magnitude(static_cast<int64_t>(value) - last_dc);
    t->dc_magnitudes |= dc_magnitude;
    count_symbols(bits_of_16(dc_magnitude), nonzero & ~uint64_t(1), [&bits](int k) { return bits[ZIGZAG[k]]; },
                  dc, ac);
    return value;
}

/* The blocks of one component, in a mosaic of any element type or in a
 * virtual array of the codec's blocks. */
struct component_blocks {
    const unsigned char *mosaic; /* or null: the virtual array */
    jvirt_barray_ptr array;
    block_type type;
    size_t row_bytes;            /* a block row of the mosaic */
    size_t block_bytes;          /* from one block to the next in a row */
    size_t at[DCTSIZE2];         /* each coefficient (zigzag order) from a block's first */
};

/* A switch, not a call through a pointer: the type is the same for every
 * block of a component, and the branch is predicted. */
inline int32_t count_block_at(const component_blocks *b, const unsigned char *p, int32_t last_dc,
                              long *dc, long *ac, tally *t)
{
    switch (b->type) {
    case BLOCKS_JCOEF:
        return count_codec_block(reinterpret_cast<const JCOEF *>(p), last_dc, dc, ac, t);
    case BLOCKS_INT32:
        return count_block(reinterpret_cast<const int32_t *>(p), b->at, last_dc, dc, ac, t);
    case BLOCKS_INT64:
        return count_block(reinterpret_cast<const int64_t *>(p), b->at, last_dc, dc, ac, t);
    default:
        return count_block(reinterpret_cast<const uint64_t *>(p), b->at, last_dc, dc, ac, t);
    }
}

struct scan_walk {
    j_compress_ptr cinfo;
    component_blocks comps[MAX_COMPONENTS];
    int max_h, max_v;

    /* The first block of block row by. */
    const unsigned char *row(const component_blocks *b, unsigned int by) const
    {
        if (b->mosaic != NULL)
            return b->mosaic + static_cast<size_t>(by) * b->row_bytes;
        JBLOCKARRAY rows = (*cinfo->mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(cinfo),
                                                            b->array, by, 1, FALSE);
        return reinterpret_cast<const unsigned char *>(rows[0][0]);
    }

    /* The symbols of one sequential scan, added to t: its MCUs in order,
     * the dummy blocks that complete the MCUs at the right and bottom
     * edges, the DC prediction reset at each restart. */
    void count_scan(const jpeg_scan_info *scan, tally *t) const
    {
        int32_t last_dc[MAX_COMPS_IN_SCAN] = {0, 0, 0, 0};
        unsigned int wb[MAX_COMPS_IN_SCAN], hb[MAX_COMPS_IN_SCAN];
        const jpeg_component_info *info[MAX_COMPS_IN_SCAN];
        const component_blocks *blocks[MAX_COMPS_IN_SCAN];
        const unsigned char *rows[MAX_COMPS_IN_SCAN][MAX_SAMP_FACTOR];
        for (int i = 0; i < scan->comps_in_scan; i++) {
            const int ci = scan->component_index[i];
            info[i] = &cinfo->comp_info[ci];
            blocks[i] = &comps[ci];
            wb[i] = static_cast<unsigned int>(blocks_across(cinfo->image_width, info[i]->h_samp_factor, max_h));
            hb[i] = static_cast<unsigned int>(blocks_across(cinfo->image_height, info[i]->v_samp_factor, max_v));
        }
        const bool single = scan->comps_in_scan == 1;
        /* A scan of one component codes its blocks alone, one per MCU. */
        const unsigned int mcu_cols =
            single ? wb[0] : static_cast<unsigned int>(blocks_across(cinfo->image_width, 1, max_h));
        const unsigned int mcu_rows =
            single ? hb[0] : static_cast<unsigned int>(blocks_across(cinfo->image_height, 1, max_v));
        const unsigned int restart = cinfo->restart_interval;
        unsigned long mcu = 0;
        for (unsigned int my = 0; my < mcu_rows; my++) {
            for (int i = 0; i < scan->comps_in_scan; i++) {
                const int v = single ? 1 : info[i]->v_samp_factor;
                for (int y = 0; y < v; y++) {
                    const unsigned int by = my * v + y;
                    rows[i][y] = by < hb[i] ? row(blocks[i], by) : NULL;
                }
            }
            for (unsigned int mx = 0; mx < mcu_cols; mx++, mcu++) {
                if (restart > 0 && mcu > 0 && mcu % restart == 0)
                    memset(last_dc, 0, sizeof last_dc);
                for (int i = 0; i < scan->comps_in_scan; i++) {
                    const jpeg_component_info *c = info[i];
                    long *dc = t->dc[c->dc_tbl_no], *ac = t->ac[c->ac_tbl_no];
                    const int h = single ? 1 : c->h_samp_factor, v = single ? 1 : c->v_samp_factor;
                    for (int y = 0; y < v; y++) {
                        for (int x = 0; x < h; x++) {
                            const unsigned int bx = mx * h + x;
                            if (bx >= wb[i] || rows[i][y] == NULL) {
                                /* A dummy block: the DC before it, no AC. */
                                dc[0]++;
                                ac[0]++;
                                continue;
                            }
                            last_dc[i] = count_block_at(blocks[i], rows[i][y] + bx * blocks[i]->block_bytes,
                                                        last_dc[i], dc, ac, t);
                        }
                    }
                }
            }
        }
    }
};

/* Blocks of type, block_bytes from one to the next in a row, stride values
 * from one row of a block to the next. */
void describe_blocks(component_blocks *b, block_type type, size_t block_bytes, size_t stride)
{
    b->type = type;
    b->block_bytes = block_bytes;
    for (int k = 0; k < DCTSIZE2; k++)
        b->at[k] = static_cast<size_t>(ZIGZAG[k] / DCTSIZE) * stride + ZIGZAG[k] % DCTSIZE;
}

void describe_mosaic(const coef_mosaic *m, component_blocks *b)
{
    b->mosaic = static_cast<const unsigned char *>(m->data);
    const size_t size = m->type == COEF_INT32 ? sizeof(int32_t) : sizeof(int64_t);
    describe_blocks(b, m->type == COEF_INT32 ? BLOCKS_INT32 : m->type == COEF_INT64 ? BLOCKS_INT64 : BLOCKS_UINT64,
                    DCTSIZE * size, m->cols);
    b->row_bytes = DCTSIZE * m->cols * size;
}

/* The walk over the blocks of mosaics[n] for each component n, or
 * (mosaics null) of the virtual arrays. */
void begin_walk(j_compress_ptr cinfo, const coef_mosaic *mosaics, jvirt_barray_ptr *arrays, scan_walk *w)
{
    memset(w, 0, sizeof *w);
    w->cinfo = cinfo;
    w->max_h = w->max_v = 1;
    for (int ci = 0; ci < cinfo->num_components; ci++) {
        const jpeg_component_info *c = &cinfo->comp_info[ci];
        if (c->h_samp_factor > w->max_h)
            w->max_h = c->h_samp_factor;
        if (c->v_samp_factor > w->max_v)
            w->max_v = c->v_samp_factor;
        component_blocks *b = &w->comps[ci];
        if (mosaics == NULL) {
            b->array = arrays[ci];
            describe_blocks(b, BLOCKS_JCOEF, sizeof(JBLOCK), DCTSIZE);
        } else {
            describe_mosaic(&mosaics[ci], b);
        }
    }
}

bool is_sequential(const jpeg_scan_info *scans, int count)
{
    for (int s = 0; s < count; s++)
        if (scans[s].Ss != 0 || scans[s].Se != DCTSIZE2 - 1 || scans[s].Ah != 0 || scans[s].Al != 0)
            return false;
    return true;
}

bool table_has(const JHUFF_TBL *table, int symbol)
{
    int count = 0;
    for (int k = 1; k <= 16; k++)
        count += table->bits[k];
    for (int i = 0; i < count && i < 256; i++)
        if (table->huffval[i] == symbol)
            return true;
    return false;
}

} // namespace

long blocks_across(long pixels, int samp, int max_samp)
{
    if (pixels <= 0)
        return 0;
    return (pixels * samp + max_samp * DCTSIZE - 1) / (max_samp * DCTSIZE);
}

int census_needed(j_compress_ptr cinfo)
{
    if (cinfo->optimize_coding || cinfo->arith_code)
        return 0;
    if (cinfo->scan_info == NULL)
        return !cinfo->progressive_mode;
    return is_sequential(cinfo->scan_info, cinfo->num_scans);
}

/* The scans the compressor codes: its script, or without one a single
 * scan of every component, as the codec codes it. */
struct scan_list {
    jpeg_scan_info all;
    const jpeg_scan_info *scans;
    int count;
};

static void scans_of(j_compress_ptr cinfo, scan_list *list)
{
    memset(&list->all, 0, sizeof list->all);
    list->all.comps_in_scan = cinfo->num_components < MAX_COMPS_IN_SCAN ? cinfo->num_components : MAX_COMPS_IN_SCAN;
    for (int i = 0; i < list->all.comps_in_scan; i++)
        list->all.component_index[i] = i;
    list->all.Se = DCTSIZE2 - 1;
    list->scans = cinfo->scan_info != NULL ? cinfo->scan_info : &list->all;
    list->count = cinfo->scan_info != NULL ? cinfo->num_scans : 1;
}

int census_find_missing(j_compress_ptr cinfo, const coef_mosaic *mosaics,
                        jvirt_barray_ptr *arrays, missing_symbol *missing)
{
    tally *n = static_cast<tally *>(calloc(1, sizeof(tally)));
    if (n == NULL)
        return -1;
    scan_list list;
    scans_of(cinfo, &list);
    scan_walk w;
    begin_walk(cinfo, mosaics, arrays, &w);
    for (int s = 0; s < list.count; s++)
        w.count_scan(&list.scans[s], n);
    int found = 0;
    for (int t = 0; t < 2 * NUM_HUFF_TBLS && !found; t++) {
        const bool dc_class = t < NUM_HUFF_TBLS;
        const int slot = t % NUM_HUFF_TBLS;
        const JHUFF_TBL *table = dc_class ? cinfo->dc_huff_tbl_ptrs[slot] : cinfo->ac_huff_tbl_ptrs[slot];
        for (int v = 0; v < 256 && !found && table != NULL; v++) {
            const bool needed = (dc_class ? n->dc[slot][v] : n->ac[slot][v]) > 0;
            if (needed && !table_has(table, v)) {
                missing->is_dc = dc_class;
                missing->slot = slot;
                missing->symbol = v;
                found = 1;
            }
        }
    }
    free(n);
    return found;
}

/* The optimal table of a scan's counts for a slot, kept as the slot's
 * first where it has none yet: false for counts the codec refuses. */
static bool optimal_for(const long counts[257], ec_huff_table *first, int *defined)
{
    ec_huff_table table;
    if (ec_optimal_table(counts, &table) < 0)
        return false;
    if (!*defined)
        *first = table;
    *defined = 1;
    return true;
}

void census_optimal_tables(j_compress_ptr cinfo, jvirt_barray_ptr *arrays, census_tables *out)
{
    memset(out, 0, sizeof *out);
    j_common_ptr common = reinterpret_cast<j_common_ptr>(cinfo);
    /* From the codec's pool: nothing to release if the codec jumps. */
    tally *t = static_cast<tally *>((*cinfo->mem->alloc_small)(common, JPOOL_IMAGE, sizeof(tally)));
    scan_list list;
    scans_of(cinfo, &list);
    const jpeg_scan_info *scans = list.scans;
    scan_walk w;
    begin_walk(cinfo, NULL, arrays, &w);
    int failure = 0;
    /* The codec counts each scan alone and codes it with the tables of its
     * own counts: a slot's first table is its first scan's. */
    for (int s = 0; s < list.count && failure == 0; s++) {
        memset(t, 0, sizeof *t);
        w.count_scan(&scans[s], t);
        if (bits_of(t->dc_magnitudes) > CODER_DC_BITS || t->ac_too_wide) {
            failure = JERR_BAD_DCT_COEF;
            break;
        }
        for (int i = 0; i < scans[s].comps_in_scan && failure == 0; i++) {
            const jpeg_component_info *c = &cinfo->comp_info[scans[s].component_index[i]];
            if (!optimal_for(t->dc[c->dc_tbl_no], &out->dc[c->dc_tbl_no], &out->dc_defined[c->dc_tbl_no]) ||
                !optimal_for(t->ac[c->ac_tbl_no], &out->ac[c->ac_tbl_no], &out->ac_defined[c->ac_tbl_no]))
                failure = JERR_HUFF_CLEN_OVERFLOW;
        }
    }
    if (failure != 0)
        ERREXIT(common, failure);
}
