/* entropy_coder.h: the entropy coding of one JPEG scan, from quantised DCT
 * coefficients to the bytes between a scan header and the next marker.
 *
 * Codes sequential and progressive Huffman scans and sequential and
 * progressive arithmetic scans (ITU T.81 Annexes F, G and D), with byte
 * stuffing and RSTn markers, the way the codec's own encoder does where
 * the codec can express the scan: the same bytes.  It also codes what the
 * codec's write path cannot: the MCU padding blocks' own content, 0 pad
 * bits, an RST after the last MCU, a restart interval, tables and
 * conditioning of the scan's own.  Plain C records, no Python, no codec
 * calls: safe to call without the interpreter lock and outside the codec's
 * error trap.  8-bit samples (the codec's build) only.
 */
#ifndef VANTREL_ENTROPY_CODER_H
#define VANTREL_ENTROPY_CODER_H

#include <stddef.h>
#include <stdint.h>

#include "byte_buffer.h"

#ifdef __cplusplus
extern "C" {
#endif

#define EC_MAX_COMPONENTS 10    /* in a frame, as the codec allows */
#define EC_MAX_COMPS_IN_SCAN 4
#define EC_TABLES 4             /* Huffman slots of each class */
#define EC_ARITH_TABLES 16      /* arithmetic conditioning slots */

/* One component of the frame.  width/height_in_blocks is the component's
 * block grid (ceil(ceil(X * h / Hmax) / 8) blocks across); a
 * non-interleaved scan codes exactly these blocks.  An interleaved scan
 * codes whole MCUs, so it also codes the padding blocks right of and below
 * the grid, up to mcus_across * h_samp by mcu_rows * v_samp blocks: the
 * coefficient access below must give those blocks too (the codec's own
 * coefficient arrays of a frame of several components hold them). */
typedef struct {
    int h_samp, v_samp;                           /* 1..4 */
    unsigned int width_in_blocks, height_in_blocks;
} ec_component;

typedef struct {
    unsigned int image_width, image_height;       /* X and Y of the frame header */
    int component_count;
    ec_component comp[EC_MAX_COMPONENTS];
    int progressive;  /* SOF2/SOF10: progressive; else sequential */
    int arithmetic;   /* SOF9/SOF10: arithmetic coding; else Huffman */
    /* Filled by ec_frame_init, read by the coder: */
    int max_h_samp, max_v_samp;
    unsigned int mcus_across, mcu_rows;           /* of an interleaved scan */
} ec_frame;

/* Fills the derived fields and each component's block grid from the image
 * size and the sampling factors (set comp[i].h_samp/v_samp, component_count,
 * the size and the flags first).  0, or -1 for sizes or factors a frame
 * cannot have. */
int ec_frame_init(ec_frame *frame);

/* A Huffman table as a DHT segment defines it: bits[k] codes of length k
 * (1..16, bits[0] unused), then the symbols in order of their codes. */
typedef struct {
    uint8_t bits[17];
    uint8_t huffval[256];
} ec_huff_table;

/* Block row `row` of the frame's component `component`: the blocks of that
 * row from column 0, each 64 coefficients in natural (row-major, not
 * zigzag) order, at least as many as the scan codes (the padding blocks
 * included in an interleaved scan).  The coder asks for rows in increasing
 * order for each component; a pointer it got stays in use until it asks for
 * a row 4 or more further on of the same component (a caller converting
 * into scratch rows keeps 4 per component).  Returning null stops the
 * coding with an error.  It must not call the codec (an error there would
 * jump through the coder's frames): collect the rows of the codec's arrays
 * inside the codec's trap first. */
typedef const int16_t *(*ec_row_fn)(void *context, int component, unsigned int row);

/* One scan and everything its coding depends on. */
typedef struct {
    int comps_in_scan;                            /* 1..4 */
    int component_index[EC_MAX_COMPS_IN_SCAN];    /* into frame->comp, frame order */
    int dc_tbl_no[EC_MAX_COMPS_IN_SCAN];          /* the SOS selectors, 0..3 */
    int ac_tbl_no[EC_MAX_COMPS_IN_SCAN];
    int Ss, Se, Ah, Al;
    /* Huffman: the tables in force at this scan, null where a slot is not
     * defined (an error if the scan uses it). */
    const ec_huff_table *dc_table[EC_TABLES], *ac_table[EC_TABLES];
    /* Arithmetic: the DAC values in force at this scan (T.81 defaults:
     * L 0, U 1, K 5). */
    uint8_t arith_dc_L[EC_ARITH_TABLES], arith_dc_U[EC_ARITH_TABLES];
    uint8_t arith_ac_K[EC_ARITH_TABLES];
    unsigned int restart_interval;  /* MCUs between RSTn markers, 0: none */
    int rst_after_last;   /* 1: an RSTn also after the last MCU (restart_interval > 0) */
    int pad_bit;          /* 1 (the codec's) or 0: the bits that fill the last byte
                           * of each entropy-coded segment (Huffman only) */
    ec_row_fn row;
    void *row_context;
} ec_scan;


/* Why a coding failed, as one sentence ("the DC table 1 has no code for
 * symbol 0x0b (component 2, scan's block 17)"); empty after success. */
typedef struct {
    char message[200];
} ec_error;

/* Appends the scan's entropy-coded data (stuffed, with its RSTn markers) to
 * out.  0, or -1 with error set (a table or value the scan cannot code, a
 * scan the frame cannot have, no memory); out may then hold a part. */
int ec_code_scan(const ec_frame *frame, const ec_scan *scan, byte_buffer *out, ec_error *error);

/* The symbols a Huffman scan codes, counted for each table slot it uses
 * (added to the counts, which the caller zeroes; the tables of the scan are
 * not read).  Counts of several scans sharing a slot add up.  0, or -1 with
 * error set. */
typedef struct {
    long dc[EC_TABLES][257], ac[EC_TABLES][257];  /* 257: room for the reserved code point */
} ec_census;

int ec_count_symbols(const ec_frame *frame, const ec_scan *scan, ec_census *census,
                     ec_error *error);

/* The optimal table for a slot's counts, as the codec builds it (T.81
 * K.2 with the codes limited to 16 bits and no code of all 1 bits; no
 * codes for counts of nothing): 0, or -1 for counts whose Huffman code
 * would be longer than 32 bits before folding (the codec refuses them
 * too). */
int ec_optimal_table(const long counts[257], ec_huff_table *table);

/* A mask of a block's coefficients in natural order (bit k for coefficient
 * k) as the mask of the same coefficients in zigzag order. */
uint64_t ec_zigzag_mask(uint64_t natural);

#ifdef __cplusplus
}
#endif

#endif /* VANTREL_ENTROPY_CODER_H */
