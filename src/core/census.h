/* census.h: the Huffman symbols that coefficients need, and whether fixed
 * tables hold them.
 *
 * A compressor given fixed Huffman tables (no optimisation pass) codes a
 * symbol that its table lacks as nothing, and the file is corrupt.  The
 * census walks the blocks as the codec's sequential Huffman coder will:
 * every scan of the script, its MCUs and dummy blocks, the DC prediction
 * reset at each restart, and collects the DC and AC symbols each table
 * slot must code.  The blocks come from mosaics of any integer width (read
 * at that width) or from a block store's own arrays.  The same walk counts
 * the symbols for the tables the codec's optimal coding would write, which
 * tells whether a source's tables were the optimal ones without coding
 * anything.  Nothing here knows about Python.
 */
#ifndef VANTREL_CENSUS_H
#define VANTREL_CENSUS_H

#include <stddef.h>
#include <stdint.h>

#include "entropy_coder.h"
#include "libjpeg8.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The element types of a coefficient mosaic. */
typedef enum { COEF_INT32, COEF_INT64, COEF_UINT64 } coef_type;

/* One component's blocks as a mosaic: rows x cols values of type, block
 * (bx, by) at rows 8 by.., columns 8 bx.., in natural order. */
typedef struct {
    const void *data;
    coef_type type;
    size_t rows, cols;
} coef_mosaic;

/* The natural-order index (8 * row + column) of each coefficient in the
 * order the format codes them: the block's anti-diagonals, alternately up
 * and down. */
extern const int ZIGZAG[DCTSIZE2];

/* A symbol that a table lacks. */
typedef struct {
    int is_dc, slot, symbol;
} missing_symbol;

/* The blocks across pixels (0 for none) of a component of sampling factor
 * samp in a frame whose largest factor is max_samp, as the codec counts
 * them; the same for the rows down. */
long blocks_across(long pixels, int samp, int max_samp);

/* 1 when the compressor, set up as it is now (before
 * jpeg_write_coefficients), will code with fixed Huffman tables: no
 * optimisation pass, no arithmetic coding, a sequential script. */
int census_needed(j_compress_ptr cinfo);

/* The symbols the blocks need, as the compressor set up in cinfo will code
 * them, against the tables installed in it.  The blocks are mosaics[n] for
 * each component n, or (mosaics null) the virtual arrays, read through
 * cinfo's memory manager.  Runs inside the error trap.  1 with *missing
 * set for the first symbol a table lacks, 0 when the tables hold every
 * symbol, -1 out of memory. */
int census_find_missing(j_compress_ptr cinfo, const coef_mosaic *mosaics,
                        jvirt_barray_ptr *arrays, missing_symbol *missing);

/* The Huffman tables of the codec's optimal coding, per slot the one it
 * writes for the first scan that uses the slot. */
typedef struct {
    int dc_defined[NUM_HUFF_TBLS], ac_defined[NUM_HUFF_TBLS];
    ec_huff_table dc[NUM_HUFF_TBLS], ac[NUM_HUFF_TBLS];
} census_tables;

/* The tables the compressor set up in cinfo (past jpeg_write_coefficients,
 * sequential Huffman scans) would write with optimize_coding for the
 * blocks of the virtual arrays, counted as its optimisation pass counts
 * them (each scan alone) but not coded.  Runs inside the error trap, and
 * fails as the codec's coding would: a coefficient wider than its coder
 * takes, or counts that give codes too long. */
void census_optimal_tables(j_compress_ptr cinfo, jvirt_barray_ptr *arrays, census_tables *out);

#ifdef __cplusplus
}
#endif

#endif /* VANTREL_CENSUS_H */
