/* encoder.cpp: the one encoder (see encoder.h). */
#include "encoder.h"

#include <stdlib.h>
#include <string.h>

static const char MSG_RETABLED[] =
    "faithful save: the source's Huffman tables cannot code the coefficients; "
    "optimal tables are written in their places";

/* A faithful plan whose fixed tables cannot code what the coefficients
 * need: optimal tables in their places, with one warning.  0, or -1 when
 * the warning raised. */
static int retable(faithful_plan *plan)
{
    plan->coding.optimize = 1;
    if (plan->warned)
        return 0;
    plan->warned = 1;
    return PyErr_WarnEx(PyExc_UserWarning, MSG_RETABLED, 1) < 0 ? -1 : 0;
}

/* For coefficients that need a symbol which the plan's fixed tables cannot
 * code: a faithful plan retables, 0; a default save with optimize_coding 0
 * is refused with ValueError naming the table, -1.  -1 also when the
 * warning raised. */
static int missing_symbol_found(faithful_plan *plan, const missing_symbol *m)
{
    if (!plan->coding.faithful) {
        const layout_table *given = m->is_dc ? &plan->coding.dc[m->slot] : &plan->coding.ac[m->slot];
        PyErr_Format(PyExc_ValueError,
                     "%s_huff_tables[%d]%s cannot code symbol 0x%02x, which the coefficients need",
                     m->is_dc ? "dc" : "ac", m->slot,
                     given->defined ? "" : " (None: the standard table)", m->symbol);
        return -1;
    }
    return retable(plan);
}

int encode_run(compression *c, faithful_plan *plan)
{
    if (plan != NULL) {
        c->how = CODE_LAYOUT;
        c->coding = &plan->coding;
        c->census = 1;
    }
    if (c->interrupted != NULL)
        compat_pause_signal_checks();
    for (;;) {
        int status;
        BEGIN_WITHOUT_INTERPRETER
        status = compress_run(c);
        END_WITHOUT_INTERPRETER
        if (status == 0)
            return 0;
        if (plan == NULL || c->trap.cause != TRAP_REFUSED || c->trap.detail != COMPRESS_MISSING_SYMBOL)
            return 1;
        /* Stopped before any marker or comment: run again with optimal
         * tables, or refuse. */
        if (missing_symbol_found(plan, &c->missing) < 0)
            return -1;
        c->census = 0;
    }
}

int encode_file(const faithful_plan *plan, memory_output *coded, memory_output *out,
                const char *failure, PyObject *target)
{
    if (!plan->coding.faithful) {
        memory_output_free(out);
        *out = *coded;
        memset(coded, 0, sizeof *coded);
        return 0;
    }
    byte_buffer spliced;
    memset(&spliced, 0, sizeof spliced);
    int status;
    const char *why;
    BEGIN_WITHOUT_INTERPRETER
    status = layout_splice(&plan->coding, coded->bytes.data, coded->bytes.size, &spliced, &why);
    END_WITHOUT_INTERPRETER
    if (status != 0) {
        byte_buffer_free(&spliced);
        faithful_raise_misfit(why, failure, target);
        return -1;
    }
    memory_output_free(out);
    out->bytes = spliced;
    return 0;
}

/* --- the file rebuilt by the project's coder --------------------------- */

/* Whether the project's coder writes the plan's file faster than the
 * codec's writer: sequential Huffman scans with optimal tables, which the
 * codec counts in a pass of its own before it codes them. */
static bool own_is_faster(const faithful_plan *plan)
{
    const int code = plan->info.frame_code;
    return plan->coding.optimize && !plan->coding.arith_code && (code == 0xC0 || code == 0xC1);
}

/* 1 with rows begun when the project's coder can write the plan's file,
 * 0 when only the codec's writer can, -1 with ValueError when neither
 * can. */
static int own_begin(faithful_plan *plan, const own_coding *from, layout_rows *rows)
{
    memset(rows, 0, sizeof *rows);
    if (!plan->coding.faithful || !plan->own_possible)
        return 0;
    const int count = from->count;
    bool padded = false;
    for (int n = 0; n < count && n < MAX_COMPONENTS; n++)
        padded = padded || (plan->padding[n] != NULL && plan->padding_blocks[n] > 0);
    /* Without padding blocks to look at, the source alone tells. */
    if (!plan->own_needed && !padded && !own_is_faster(plan))
        return 0;
    const layout_info *info = &plan->info;
    bool same_frame = count == info->components;
    for (int n = 0; same_frame && n < count; n++)
        same_frame = from->h_samp[n] == info->h_samp[n] && from->v_samp[n] == info->v_samp[n];
    if (!same_frame) {
        if (!info->dac_varies)
            return 0;
        PyErr_SetString(PyExc_ValueError,
                        "the source's scans are coded with DAC values that change between scans, "
                        "and comp_info no longer holds the source's sampling factors");
        return -1;
    }
    rows->count = count;
    for (int n = 0; n < count; n++) {
        rows->padding[n] = plan->padding[n];
        rows->padding_blocks[n] = plan->padding_blocks[n];
    }
    if (layout_rows_begin(rows, info) != 0) {
        PyErr_NoMemory();
        return -1;
    }
    return 1;
}

/* With the mosaics filled: 1 for the project's coder, 0 for the codec's
 * writer (the padding blocks are the codec's own, nothing else needs the
 * project's coder, and it would not be faster). */
static int own_decide(faithful_plan *plan, layout_rows *rows)
{
    const layout_info *info = &plan->info;
    int codecs = 1;
    if (!plan->own_needed) {
        BEGIN_WITHOUT_INTERPRETER
        codecs = layout_padding_is_codecs(rows, info);
        END_WITHOUT_INTERPRETER
    }
    if (!plan->own_needed && codecs && !own_is_faster(plan))
        return 0;
    /* Every scan with the source's restart interval, whatever it was. */
    if (plan->coding.restart_interval == info->restart_interval) {
        plan->coding.source_restarts = 1;
        plan->coding.restart_in_rows = 0;
    }
    return 1;
}

/* The rebuild, again with optimal tables where a fixed one lacks a symbol:
 * 0, or -1 with an exception. */
static int own_rebuild(faithful_plan *plan, layout_rebuild_input *in, byte_buffer *out,
                       const char *failure, PyObject *filename)
{
    in->coding = &plan->coding;
    in->pad_bit = plan->pad_bit;
    char message[200];
    for (;;) {
        int status;
        BEGIN_WITHOUT_INTERPRETER
        status = layout_rebuild(in, out, message, sizeof message);
        END_WITHOUT_INTERPRETER
        if (status == 0)
            return 0;
        byte_buffer_free(out);
        if (in->rows->stopped)
            return -1; /* the signal handler's exception is set */
        if (status > 0 && !plan->coding.optimize) {
            if (retable(plan) < 0)
                return -1;
            continue;
        }
        if (strstr(message, "quantisation table") != NULL)
            PyErr_Format(PyExc_ValueError, "faithful save: %s", message);
        else
            compat_raise_io_error(failure, filename, message, 0);
        return -1;
    }
}

int encode_own(faithful_plan *plan, const own_coding *from, byte_buffer *out, const char *failure,
               PyObject *filename)
{
    layout_rows rows;
    int status = own_begin(plan, from, &rows);
    rows.interrupted = VANTREL_PY3 ? compat_interrupted : NULL;
    if (status == 1)
        status = from->fill(from->blocks, &rows);
    if (status == 1)
        status = own_decide(plan, &rows);
    if (status == 1 && from->check != NULL)
        status = from->check(from->blocks, &rows) == 0 ? 1 : -1;
    layout_rebuild_input *in =
        status == 1 ? static_cast<layout_rebuild_input *>(calloc(1, sizeof(layout_rebuild_input))) : NULL;
    if (status == 1 && in == NULL) {
        PyErr_NoMemory();
        status = -1;
    }
    if (status == 1) {
        in->comments = from->comments;
        in->comment_count = from->comment_count;
        memcpy(in->quant, from->quant, sizeof in->quant);
        in->rows = &rows;
        status = own_rebuild(plan, in, out, failure, filename) == 0 ? 1 : -1;
    }
    free(in);
    layout_rows_end(&rows);
    return status;
}
