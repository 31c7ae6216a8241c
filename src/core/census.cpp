/* census.cpp: the Huffman symbols coefficients need (see census.h). */
#include "census.h"

#include <stdlib.h>
#include <string.h>

#include "coefficients.h"

const int ZIGZAG[DCTSIZE2] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

namespace {

/* The magnitude category of a value: the bits of its absolute value.
 * Without a branch: the signs of coefficients follow no pattern a
 * predictor could learn. */
int bit_count(int64_t value)
{
    const uint64_t sign = static_cast<uint64_t>(value >> 63);
    const uint64_t v = (static_cast<uint64_t>(value) ^ sign) - sign;
    return v == 0 ? 0 : 64 - __builtin_clzll(v);
}

struct needs {
    bool dc[NUM_HUFF_TBLS][256], ac[NUM_HUFF_TBLS][256];
};

/* Where the coefficients of a block lie, in zigzag order, from its first:
 * stride values a row (a mosaic's columns, or 8 in the codec's blocks). */
struct zigzag_offsets {
    size_t at[DCTSIZE2];
};

void make_offsets(size_t stride, zigzag_offsets *o)
{
    for (int k = 0; k < DCTSIZE2; k++)
        o->at[k] = static_cast<size_t>(ZIGZAG[k] / DCTSIZE) * stride + ZIGZAG[k] % DCTSIZE;
}

/* The symbols of one block; dc_diff is its DC difference.  The non-zero
 * AC coefficients are found first, without branches, as bits of a mask. */
template <typename T>
void block_symbols(const T *block, const zigzag_offsets *o, int64_t dc_diff, int dc_tbl,
                   int ac_tbl, needs *n)
{
    n->dc[dc_tbl][bit_count(dc_diff) & 0xFF] = true;
    bool *ac = n->ac[ac_tbl];
    uint64_t nonzero = 0;
    for (int k = 1; k < DCTSIZE2; k++)
        nonzero |= static_cast<uint64_t>(block[o->at[k]] != 0) << k;
    int last = 0;
    while (nonzero != 0) {
        const int k = __builtin_ctzll(nonzero);
        nonzero &= nonzero - 1;
        const int run = k - last - 1;
        if (run > 15)
            ac[0xF0] = true;
        ac[(((run & 15) << 4) + bit_count(coef_int32(block[o->at[k]]))) & 0xFF] = true;
        last = k;
    }
    if (last < DCTSIZE2 - 1)
        ac[0x00] = true;
}

/* The symbols of one block at p, of element type T; gives its DC. */
template <typename T>
int32_t symbols_of(const void *p, const zigzag_offsets *o, int32_t last_dc, int dc_tbl, int ac_tbl,
                   needs *n)
{
    const T *block = static_cast<const T *>(p);
    const int32_t dc = coef_int32(block[0]);
    block_symbols(block, o, static_cast<int64_t>(dc) - last_dc, dc_tbl, ac_tbl, n);
    return dc;
}

typedef int32_t (*block_census)(const void *, const zigzag_offsets *, int32_t, int, int, needs *);

/* The blocks of one component, in a mosaic of any element type or in a
 * virtual array of the codec's blocks. */
struct component_blocks {
    const unsigned char *mosaic; /* or null: the virtual array */
    jvirt_barray_ptr array;
    size_t row_bytes;            /* a block row of the mosaic */
    size_t block_bytes;          /* from one block to the next in a row */
    size_t stride;               /* values from one row of a block to the next */
    block_census census;
};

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

    void scan_symbols(const jpeg_scan_info *scan, needs *n) const
    {
        int32_t last_dc[MAX_COMPS_IN_SCAN] = {0, 0, 0, 0};
        unsigned int wb[MAX_COMPS_IN_SCAN], hb[MAX_COMPS_IN_SCAN];
        zigzag_offsets offsets[MAX_COMPS_IN_SCAN];
        const jpeg_component_info *info[MAX_COMPS_IN_SCAN];
        const component_blocks *blocks[MAX_COMPS_IN_SCAN];
        const unsigned char *rows[MAX_COMPS_IN_SCAN][MAX_SAMP_FACTOR];
        for (int i = 0; i < scan->comps_in_scan; i++) {
            const int ci = scan->component_index[i];
            info[i] = &cinfo->comp_info[ci];
            blocks[i] = &comps[ci];
            make_offsets(comps[ci].stride, &offsets[i]);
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
                    const int h = single ? 1 : c->h_samp_factor, v = single ? 1 : c->v_samp_factor;
                    for (int y = 0; y < v; y++) {
                        for (int x = 0; x < h; x++) {
                            const unsigned int bx = mx * h + x;
                            if (bx >= wb[i] || rows[i][y] == NULL) {
                                /* A dummy block: the DC before it, no AC. */
                                n->dc[c->dc_tbl_no][0] = true;
                                n->ac[c->ac_tbl_no][0] = true;
                                continue;
                            }
                            last_dc[i] = blocks[i]->census(rows[i][y] + bx * blocks[i]->block_bytes,
                                                           &offsets[i], last_dc[i], c->dc_tbl_no,
                                                           c->ac_tbl_no, n);
                        }
                    }
                }
            }
        }
    }
};

template <typename T>
void describe_mosaic(const coef_mosaic *m, component_blocks *b)
{
    b->mosaic = static_cast<const unsigned char *>(m->data);
    b->row_bytes = DCTSIZE * m->cols * sizeof(T);
    b->block_bytes = DCTSIZE * sizeof(T);
    b->stride = m->cols;
    b->census = symbols_of<T>;
}

void walk_scans(j_compress_ptr cinfo, const coef_mosaic *mosaics, jvirt_barray_ptr *arrays,
                const jpeg_scan_info *scans, int scan_count, needs *n)
{
    scan_walk w;
    memset(&w, 0, sizeof w);
    w.cinfo = cinfo;
    w.max_h = w.max_v = 1;
    for (int ci = 0; ci < cinfo->num_components; ci++) {
        const jpeg_component_info *c = &cinfo->comp_info[ci];
        if (c->h_samp_factor > w.max_h)
            w.max_h = c->h_samp_factor;
        if (c->v_samp_factor > w.max_v)
            w.max_v = c->v_samp_factor;
        component_blocks *b = &w.comps[ci];
        if (mosaics == NULL) {
            b->array = arrays[ci];
            b->block_bytes = sizeof(JBLOCK);
            b->stride = DCTSIZE;
            b->census = symbols_of<JCOEF>;
        } else if (mosaics[ci].type == COEF_INT32) {
            describe_mosaic<int32_t>(&mosaics[ci], b);
        } else if (mosaics[ci].type == COEF_INT64) {
            describe_mosaic<int64_t>(&mosaics[ci], b);
        } else {
            describe_mosaic<uint64_t>(&mosaics[ci], b);
        }
    }
    for (int s = 0; s < scan_count; s++)
        w.scan_symbols(&scans[s], n);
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

int census_find_missing(j_compress_ptr cinfo, const coef_mosaic *mosaics,
                        jvirt_barray_ptr *arrays, missing_symbol *missing)
{
    needs *n = static_cast<needs *>(calloc(1, sizeof(needs)));
    if (n == NULL)
        return -1;
    /* Without a script the codec codes one scan of every component. */
    jpeg_scan_info all;
    memset(&all, 0, sizeof all);
    all.comps_in_scan = cinfo->num_components < MAX_COMPS_IN_SCAN ? cinfo->num_components
                                                                  : MAX_COMPS_IN_SCAN;
    for (int i = 0; i < all.comps_in_scan; i++)
        all.component_index[i] = i;
    all.Se = DCTSIZE2 - 1;
    const jpeg_scan_info *scans = cinfo->scan_info != NULL ? cinfo->scan_info : &all;
    const int scan_count = cinfo->scan_info != NULL ? cinfo->num_scans : 1;
    walk_scans(cinfo, mosaics, arrays, scans, scan_count, n);
    int found = 0;
    for (int t = 0; t < 2 * NUM_HUFF_TBLS && !found; t++) {
        const bool dc_class = t < NUM_HUFF_TBLS;
        const int slot = t % NUM_HUFF_TBLS;
        const JHUFF_TBL *table = dc_class ? cinfo->dc_huff_tbl_ptrs[slot] : cinfo->ac_huff_tbl_ptrs[slot];
        for (int v = 0; v < 256 && !found && table != NULL; v++) {
            const bool needed = dc_class ? n->dc[slot][v] : n->ac[slot][v];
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
