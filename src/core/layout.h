/* layout.h: a JPEG datastream's segment layout, and writing coefficients in
 * the layout of the file they came from.
 *
 * A load keeps its source's skeleton: every marker segment in file order
 * with the entropy-coded data of the scans left out, then the bytes after
 * the end-of-image marker.  A faithful save lets the codec code the
 * coefficients into memory with the source's parameters (layout_configure)
 * and then rebuilds the file from the skeleton, taking each header the
 * codec wrote and each scan's coded data from the codec's output
 * (layout_splice); where the codec cannot write the layout, the project's
 * own coder rebuilds the file (rebuild.h).  Nothing here knows about
 * Python.
 */
#ifndef VANTREL_LAYOUT_H
#define VANTREL_LAYOUT_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <jpeglib.h>

#include "byte_buffer.h"
#include "segments.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The most data a marker segment holds: its length field counts itself. */
enum { SEGMENT_DATA_MAX = 65533 };

/* Builds the source's skeleton from its datastream, given in pieces of
 * any size in file order, as the codec's decoder reads it.  The skeleton
 * keeps every byte but the scans' entropy-coded data: fill bytes before
 * markers, bytes between segments, and a restart marker that follows a
 * scan's last MCU. */
typedef struct {
    segment_walker walker;
    byte_buffer *skeleton;
    int failed;           /* a length field that does not count itself */
    int code;             /* of the last marker */
    size_t segment_start; /* in the skeleton, of the last marker */
    int pending_rst;      /* a restart marker not yet followed by data, or 0 */
    size_t rst_fill;      /* the fill bytes before it */
    size_t coded_fill;    /* fill bytes in coded data, not yet followed by a code */
    int segment_data;     /* the entropy-coded segment holds data */
    unsigned char last_byte; /* of the entropy-coded data so far */
    unsigned long pad_zeros, pad_ones; /* segments ending in a 0 or a 1 bit */
    int scans;            /* scan headers read */
} layout_skeleton_builder;

/* What a skeleton does not show of its source. */
typedef struct {
    int pad_bit;      /* the bit the source's encoder filled its segments with */
    int ended_in_scan; /* 0, or n when the data ended inside scan n (from 1) */
    int ended_after_scan; /* 0, or n when it ended between segments after scan n */
} layout_source_facts;

void layout_skeleton_begin(layout_skeleton_builder *builder, byte_buffer *skeleton);
/* 0, or -1 once the data is not a sequence of marker segments. */
int layout_skeleton_feed(layout_skeleton_builder *builder, const unsigned char *data, size_t size);
/* 0 when the data ended after an end-of-image marker; 1 when it ended
 * early after at least one scan header, the skeleton then closed with an
 * end-of-image marker after the last whole segment (facts say where it
 * ended); -1 for anything else. */
int layout_skeleton_end(layout_skeleton_builder *builder, layout_source_facts *facts);

/* One Huffman table as a DHT segment defines it. */
typedef struct {
    int defined;
    UINT8 bits[17]; /* bits[k]: codes of length k, 1..16 */
    UINT8 values[256];
    int count;      /* of values */
} layout_table;

typedef struct {
    int comps_in_scan;
    int component_index[MAX_COMPS_IN_SCAN]; /* into the frame's components */
    int Ss, Se, Ah, Al;
    unsigned int restart_interval;          /* in force for the scan */
    int dc_tbl_no[MAX_COMPS_IN_SCAN], ac_tbl_no[MAX_COMPS_IN_SCAN]; /* its selectors */
} layout_scan;

typedef struct {
    int code; /* 0xE0..0xEF */
    size_t offset, length; /* of the data after the length field, in the skeleton */
} layout_app;

/* What a skeleton says, for the load's attributes and the save. */
typedef struct {
    int frame_code;     /* the SOFn marker's code, 0 if none */
    int components;
    int component_id[MAX_COMPONENTS];
    unsigned int width, height;
    unsigned int restart_interval;
    int arith_code;
    layout_scan *scans; /* malloc'ed, scan_count of them */
    int scan_count;
    layout_app *apps;   /* malloc'ed: the APPn segments before the first scan */
    int app_count;
    /* Per slot, the table the first scan that used the slot was coded with. */
    layout_table dc[NUM_HUFF_TBLS], ac[NUM_HUFF_TBLS];
    UINT8 arith_dc_L[NUM_ARITH_TBLS], arith_dc_U[NUM_ARITH_TBLS], arith_ac_K[NUM_ARITH_TBLS];
    int dac_varies;     /* a scan met other DAC values than the first scan that used the slot */
    int restarts_vary;  /* the scans' restart intervals are not all the first one */
    int frames;         /* frame headers (the first one is described) */
    int quant_defined;  /* bit j: a DQT before the first scan defines table j */
    int quant_missing;  /* a scan's component uses a table not defined before it */
    int scan_misfit;    /* a scan header the frame cannot have */
    int selectors_vary; /* a component's scans use different table slots */
    int component_quant[MAX_COMPONENTS]; /* each component's table number */
    int h_samp[MAX_COMPONENTS], v_samp[MAX_COMPONENTS];
} layout_info;

/* 0, or -1 for a skeleton it cannot read (or no memory); release the info
 * with layout_info_free either way. */
int layout_describe(const unsigned char *skeleton, size_t size, layout_info *info);
void layout_info_free(layout_info *info);

/* A COM segment to write. */
typedef struct {
    const unsigned char *data;
    unsigned int length;
} layout_comment;

/* An APPn segment to write. */
typedef struct {
    int code;
    const unsigned char *data;
    unsigned int length;
} layout_marker;

/* How the codec codes the coefficients, and what else a faithful file
 * holds.  Plain data: pointers into memory the caller keeps. */
typedef struct {
    int faithful;         /* 0: only the Huffman tables below (optimize 0) */
    int optimize;         /* 1: optimal tables; 0: dc and ac below */
    layout_table dc[NUM_HUFF_TBLS], ac[NUM_HUFF_TBLS]; /* undefined: the standard ones */
    /* Faithful only: */
    int arith_code;
    unsigned int restart_interval;
    jpeg_scan_info *scans; /* null: the codec's own */
    int scan_count;
    UINT8 arith_dc_L[NUM_ARITH_TBLS], arith_dc_U[NUM_ARITH_TBLS], arith_ac_K[NUM_ARITH_TBLS];
    const layout_marker *markers;
    int marker_count;
    const unsigned char *skeleton;
    size_t skeleton_size;
    /* 1: the coding gives every scan the restart interval the source had
     * (restart_in_rows > 0: that many rows of MCUs), and the source's DRI
     * segments are written as they stand. */
    int source_restarts;
    int restart_in_rows;
} layout_coding;

/* Sets up a compressor, after its defaults and before
 * jpeg_write_coefficients, to code as coding says.  Runs inside the codec's
 * error trap. */
void layout_configure(j_compress_ptr cinfo, const layout_coding *coding);

/* The faithful file from the codec's output of the same coefficients
 * (written after layout_configure): 0, or -1 when the output does not fit
 * the skeleton (or no memory), with *why set when a reason is known. */
int layout_splice(const layout_coding *coding, const unsigned char *coded, size_t coded_size,
                  byte_buffer *out, const char **why);

/* The restart interval of each of the scans of info when a compressor
 * with this interval (restart_in_rows 0) or this many rows of MCUs codes
 * them; per_scan holds scan_count values. */
void layout_scan_restarts(const layout_info *info, unsigned int restart_interval,
                          int restart_in_rows, unsigned int *per_scan);

/* 1 when the two tables code the same symbols with the same codes. */
int layout_same_table(const layout_table *a, const layout_table *b);

/* 1 when a table cannot code symbol; an undefined table stands for the
 * standard one of its class. */
int layout_lacks(const layout_table *table, int is_dc, int symbol);

/* One component's blocks as a mosaic of int32 values (block (bx, by) at
 * rows 8 by.., columns 8 bx.., natural order; stride values a row). */
typedef struct {
    const int32_t *data;
    size_t stride;
    int h_samp, v_samp, dc_tbl_no, ac_tbl_no;
} layout_component;

/* The lowest bit that a scan script sends of each coefficient (zigzag
 * order) of each component: 0 for all of it, up to 14 for none. */
typedef struct {
    unsigned char lowest[MAX_COMPONENTS][DCTSIZE2];
} layout_sent_bits;

/* 1 when the scans send every bit of every coefficient, else 0 with sent
 * filled. */
int layout_script_sends_all(const jpeg_scan_info *scans, int scan_count, int components,
                            layout_sent_bits *sent);

/* A bit of a coefficient that the scans do not send. */
typedef struct {
    int component, first, last; /* the band of coefficients (zigzag order) with that lowest bit */
    int bit;
} layout_unsent;

/* 1 with *found set when one of the blocks of component (its mosaic)
 * holds a bit that sent says is not sent, else 0. */
int layout_find_unsent(const layout_component *comp, int component, unsigned int width_in_blocks,
                       unsigned int height_in_blocks, const layout_sent_bits *sent,
                       layout_unsent *found);

/* NULL when table is a Huffman table the codec can code with, else what is
 * wrong with it. */
const char *layout_table_fault(const layout_table *table, int is_dc);

#ifdef __cplusplus
}
#endif

#endif /* VANTREL_LAYOUT_H */
