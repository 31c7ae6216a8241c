/* encoder.cpp: the one encoder (see encoder.h). */
#include "encoder.h"

#include <string.h>

static const char MSG_RETABLED[] =
    "faithful save: the source's Huffman tables cannot code the coefficients; "
    "optimal tables are written in their places";

/* For coefficients that need a symbol which the plan's fixed tables cannot
 * code: a faithful plan warns, once, and turns to optimal tables, 0; a
 * default save with optimize_coding 0 is refused with ValueError naming the
 * table, -1.  -1 also when the warning raised. */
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
    plan->coding.optimize = 1;
    if (plan->warned)
        return 0;
    plan->warned = 1;
    return PyErr_WarnEx(PyExc_UserWarning, MSG_RETABLED, 1) < 0 ? -1 : 0;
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
