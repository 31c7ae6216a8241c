/* compressor.h: the one compressor of the module.
 *
 * Every JPEG the module writes through the codec is one compression
 * record and one call of compress_run: the object's coefficient arrays
 * (a frame the caller describes), a block store's own arrays, or pixels;
 * coded with optimal tables, the source's layout and tables, or the full
 * tables of a stream that is only decoded again; into memory or a stream;
 * stopping after the headers where the caller needs only them.  One
 * progress watcher serves every kind: the caller's interrupt check, and the
 * stop after the headers.  Nothing here knows about Python; the codec
 * calls run under the error trap (trap.h) and the record holds what the
 * caller reports.
 */
#ifndef VANTREL_COMPRESSOR_H
#define VANTREL_COMPRESSOR_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "libjpeg8.h"

#include "census.h"
#include "codable.h"
#include "layout.h"
#include "pool_blocks.h"
#include "store.h"
#include "trap.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One component of a frame: its parameters and its coefficients. */
typedef struct {
    int component_id, h_samp, v_samp, quant_tbl_no, ac_tbl_no, dc_tbl_no;
    coef_mosaic coefs;
} frame_component;

/* A frame described by the caller: the object's attributes. */
typedef struct {
    int image_width, image_height, image_components, image_color_space;
    int jpeg_components, jpeg_color_space, optimize_coding, progressive_mode;
    frame_component comps[MAX_COMPONENTS];
    unsigned int quant[NUM_QUANT_TBLS][DCTSIZE2];
    int quant_defined[NUM_QUANT_TBLS];
} coef_frame;

/* Pixels, compressed as the codec's compressor program compresses them. */
typedef struct {
    const uint8_t *pixels; /* height rows of width * components bytes */
    int width, height, components; /* 1 (grey) or 3 (RGB) */
    int quality, force_baseline;
    /* Explicit tables, used when table_count > 0: slot j holds tables[j]
     * in natural order; with one table, every component uses slot 0. */
    int table_count;
    unsigned int tables[NUM_QUANT_TBLS][DCTSIZE2];
    int h_samp, v_samp; /* of the first component of three; the others 1x1 */
    J_DCT_METHOD dct_method;
    int optimize, progressive, smoothing;
} pixel_compression;

/* A COM segment to write after the headers. */
typedef layout_comment compress_comment;

/* How the coefficients are coded. */
typedef enum {
    CODE_OWN,       /* the frame's optimize_coding and progressive_mode, or the
                     * store's progression, with optimal tables */
    CODE_LAYOUT,    /* as coding says (layout_configure) */
    CODE_DECODABLE  /* one sequential pass with tables for every symbol, no
                     * comments and no codec notes: a stream to decode */
} compress_coding;

/* Why a compression stopped (the trap's detail of a TRAP_REFUSED run). */
enum {
    COMPRESS_INTERRUPTED = 1, /* the interrupt check asked to stop */
    COMPRESS_OUT_OF_RANGE,    /* a frame's coefficient outside 16 bits: outside */
    COMPRESS_MISSING_SYMBOL,  /* fixed tables lack a symbol: missing */
    COMPRESS_UNDECODABLE,     /* a store's block the decodable stream cannot code */
    COMPRESS_HEADERS_WRITTEN, /* internal: the stop after the headers */
    COMPRESS_UNCODABLE,       /* a frame's coefficient the file cannot code: uncodable */
    COMPRESS_SMALL_ARRAY = 100,      /* + n: frame array n is smaller than its grid */
    COMPRESS_UNDECODABLE_ARRAY = 200 /* + n: frame array n holds what a decodable
                                      * stream cannot code */
};

/* The first coefficient found that a block cannot hold. */
typedef struct {
    int component;
    size_t row, column; /* in the mosaic */
    char value[24];
} outside_coefficient;

typedef struct {
    struct jpeg_progress_mgr pub; /* first: the codec's progress pointer is this */
    void *compression;
} compress_progress;

typedef struct {
    /* What to code: exactly one of frame, store and pixels. */
    const coef_frame *frame;
    jpeg_stuff *store;
    const pixel_compression *pixels;
    compress_coding how;
    const layout_coding *coding;   /* CODE_LAYOUT */
    int census;                    /* fixed tables are checked first (census.h) */
    int headers_only;              /* stop once the last scan's header is written */
    int name_uncodable;            /* a frame's coefficient that the Huffman codes cannot
                                    * code is found first (codable.h) */
    const compress_comment *comments;
    size_t comment_count;
    /* Where: a stream, or (file null) memory. */
    FILE *file;
    memory_output *memory;
    interrupt_check interrupted;   /* or null */
    /* What happened. */
    codec_trap trap;
    size_t comments_begun;         /* COM markers given to the codec */
    outside_coefficient outside;   /* COMPRESS_OUT_OF_RANGE */
    missing_symbol missing;        /* COMPRESS_MISSING_SYMBOL */
    uncodable_coefficient uncodable; /* COMPRESS_UNCODABLE */
    /* The codec's records, and a frame's blocks (given back by compress_run). */
    pool_blocks blocks;
    compress_progress progress;
    struct jpeg_compress_struct cinfo;
    struct jpeg_error_mgr jerr;
} compression;

/* A new record on the heap (the codec's records are large), zeroed, or
 * null without memory; released with free. */
compression *compression_new(void);

/* Runs the compression under c->trap: 0, or -1 with the trap's cause (and
 * the record's outside or missing for their details).  The compressor is
 * destroyed either way; a headers-only run ends its output with an
 * end-of-image marker.  Needs no interpreter lock. */
int compress_run(compression *c);

#ifdef __cplusplus
}
#endif

#endif /* VANTREL_COMPRESSOR_H */
