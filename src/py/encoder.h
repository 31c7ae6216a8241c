/* encoder.h: the one encoder of every JPEG the object writes through the
 * codec: save, tobytes, Jwrite and Jtobytes, faithful or not, and the
 * streams that to_pixels decodes.
 *
 * The caller fills a compression record (compressor.h) with what it codes
 * (the attributes' frame or the block store), its comments and where the
 * output goes; the encoder runs it without the interpreter lock, as the
 * plan of a faithful save or of fixed tables says.  Fixed tables are
 * checked first, over every scan, against every symbol the coefficients
 * need: a faithful save then warns once and codes with optimal tables, a
 * save with optimize_coding 0 is refused.  A faithful coding is then
 * spliced into the source's layout.
 */
#ifndef VANTREL_ENCODER_H
#define VANTREL_ENCODER_H

#include "faithful.h"

#include "../core/compressor.h"

/* Runs c, with the plan's coding where plan is not null.  0 on success;
 * -1 with an exception (a missing symbol refused, or the warning of a
 * faithful one raised); 1 when the compression failed, c->trap (and the
 * record's outside) saying why, for the caller to report. */
int encode_run(compression *c, faithful_plan *plan);

/* The file of a compression coded as the plan says, in out (which it
 * replaces): coded spliced into the source's layout for a faithful plan,
 * else coded itself (moved).  0, or -1 with failure's IOError naming
 * target (or none). */
int encode_file(const faithful_plan *plan, memory_output *coded, memory_output *out,
                const char *failure, PyObject *target);

/* What the project's coder rebuilds a faithful file from, where the
 * codec's writer cannot write it.  fill sets each component's mosaic
 * (rows->mosaic, rows->stride) for the grids of rows, keeping in blocks
 * what it allocates: 1; 0 when only the codec's writer is to write the
 * file; -1 with an exception.  check, where not null, looks at the
 * mosaics once the project's coder is chosen: 0, or -1 with an
 * exception. */
typedef struct {
    int count;
    int h_samp[MAX_COMPONENTS], v_samp[MAX_COMPONENTS];
    unsigned int quant[MAX_COMPONENTS][DCTSIZE2]; /* each component's, natural order */
    const layout_comment *comments;
    int comment_count;
    int (*fill)(void *blocks, layout_rows *rows);
    int (*check)(void *blocks, const layout_rows *rows);
    void *blocks;
} own_coding;

/* The plan's file written by the project's coder into out: 1; 0 when the
 * codec's writer is to write it; -1 with an exception (failure's IOError,
 * naming filename where not null, for a failed coding).  A fixed table
 * that lacks a symbol warns and is replaced by an optimal one, as in
 * encode_run. */
int encode_own(faithful_plan *plan, const own_coding *from, byte_buffer *out, const char *failure,
               PyObject *filename);

#endif /* VANTREL_ENCODER_H */
