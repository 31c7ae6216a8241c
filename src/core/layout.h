/* layout.h: a JPEG datastream's segment layout, and writing coefficients in
 * the layout of the file they came from.
 *
 * A load keeps its source's skeleton: every marker segment in file order
 * with the entropy-coded data of the scans left out, then the bytes after
 * the end-of-image marker.  A faithful save lets the codec code the
 * coefficients into memory with the source's parameters (layout_configure)
 * and then rebuilds the file from the skeleton, taking each header the
 * codec wrote and each scan's coded data from the codec's output
 * (layout_splice).  Nothing here knows about Python.
 */
#ifndef VANTREL_LAYOUT_H
#define VANTREL_LAYOUT_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <jpeglib.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes in a growing buffer of malloc'ed memory. */
typedef struct {
    unsigned char *data;
    size_t size, capacity;
    int failed; /* out of memory: data is then null */
} layout_buffer;

void layout_buffer_free(layout_buffer *buffer);

/* Builds the source's skeleton from its datastream, given in pieces of
 * any size in file order. */
typedef struct {
    int state, code;
    size_t remaining;  /* of the segment being copied */
    unsigned char length_high;
    layout_buffer *skeleton;
} layout_skeleton_builder;

void layout_skeleton_begin(layout_skeleton_builder *builder, layout_buffer *skeleton);
/* 0, or -1 once the data is not a sequence of marker segments. */
int layout_skeleton_feed(layout_skeleton_builder *builder, const unsigned char *data, size_t size);
/* 0 when the data ended after an end-of-image marker, else -1. */
int layout_skeleton_end(layout_skeleton_builder *builder);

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
} layout_info;

/* 0, or -1 for a skeleton it cannot read (or no memory); release the info
 * with layout_info_free either way. */
int layout_describe(const unsigned char *skeleton, size_t size, layout_info *info);
void layout_info_free(layout_info *info);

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
} layout_coding;

/* Sets up a compressor, after its defaults and before
 * jpeg_write_coefficients, to code as coding says.  Runs inside the codec's
 * error trap. */
void layout_configure(j_compress_ptr cinfo, const layout_coding *coding);

/* The faithful file from the codec's output of the same coefficients
 * (written after layout_configure): 0, or -1 when the output does not fit
 * the skeleton (or no memory). */
int layout_splice(const layout_coding *coding, const unsigned char *coded, size_t coded_size,
                  layout_buffer *out);

/* The Huffman tables a codec output defines for its first use of each slot;
 * 0, or -1 for data it cannot read. */
int layout_coded_tables(const unsigned char *coded, size_t size, layout_table *dc,
                        layout_table *ac);

/* 1 when the two tables code the same symbols with the same codes. */
int layout_same_table(const layout_table *a, const layout_table *b);

/* A symbol that optimal (which holds every symbol the coefficients need)
 * has and table cannot code, or -1 when there is none. */
int layout_missing_symbol(const layout_table *table, const layout_table *optimal);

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

/* A symbol that a sequential Huffman coding of the components (the frame's
 * own, all of them) needs and its fixed table cannot code, as the codec
 * would code them in these scans (null: one scan of all) with this restart
 * interval: 0 with *is_dc, *slot and *symbol set, or -1 when there is
 * none. */
int layout_find_missing(const layout_component *comps, int count, unsigned int width,
                        unsigned int height, const jpeg_scan_info *scans, int scan_count,
                        unsigned int restart_interval, const layout_table *dc,
                        const layout_table *ac, int *is_dc, int *slot, int *symbol);

/* NULL when table is a Huffman table the codec can code with, else what is
 * wrong with it. */
const char *layout_table_fault(const layout_table *table, int is_dc);

#ifdef __cplusplus
}
#endif

#endif /* VANTREL_LAYOUT_H */
