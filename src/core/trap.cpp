/* trap.cpp: the error trap of every codec call (see trap.h). */
#include "trap.h"

#include <stdlib.h>
#include <string.h>

int trap_show_trace = 1;

namespace {

codec_trap *trap_of(j_common_ptr cinfo)
{
    return static_cast<codec_trap *>(cinfo->client_data);
}

__attribute__((noreturn)) void end_run(j_common_ptr cinfo, trap_cause cause)
{
    codec_trap *trap = trap_of(cinfo);
    trap->cause = cause;
    longjmp(trap->env, 1);
}

void trap_error_exit(j_common_ptr cinfo)
{
    codec_trap *trap = trap_of(cinfo);
    if (trap == NULL) {
        /* A codec call outside any trap is a fault of this module: fail as
         * the codec itself would rather than return into it. */
        (*cinfo->err->output_message)(cinfo);
        jpeg_destroy(cinfo);
        exit(EXIT_FAILURE);
    }
    (*cinfo->err->format_message)(cinfo, trap->message);
    end_run(cinfo, TRAP_CODEC_ERROR);
}

/* Keeps the current warning's text unless the same text is kept already. */
void keep_warning_text(j_common_ptr cinfo, codec_trap *trap)
{
    char text[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, text);
    for (int i = 0; i < trap->warning_texts; i++)
        if (strcmp(trap->warning_text[i], text) == 0)
            return;
    if (trap->warning_texts == TRAP_WARNING_TEXTS) {
        trap->warnings_unkept++;
        return;
    }
    memcpy(trap->warning_text[trap->warning_texts++], text, sizeof text);
}

void trap_emit_message(j_common_ptr cinfo, int msg_level)
{
    struct jpeg_error_mgr *err = cinfo->err;
    if (msg_level >= 0) {
        /* Trace messages, shown only at the trace level asked for. */
        if (trap_show_trace && err->trace_level >= msg_level)
            (*err->output_message)(cinfo);
        return;
    }
    err->num_warnings++;
    codec_trap *trap = trap_of(cinfo);
    if (trap == NULL)
        return;
    trap->warnings++;
    keep_warning_text(cinfo, trap);
    if (trap->refuse_warnings) {
        (*err->format_message)(cinfo, trap->message);
        end_run(cinfo, TRAP_WARNING);
    }
}

} // namespace

struct jpeg_error_mgr *trap_error_mgr(struct jpeg_error_mgr *err)
{
    jpeg_std_error(err);
    err->error_exit = trap_error_exit;
    err->emit_message = trap_emit_message;
    return err;
}

int trap_run(codec_trap *trap, j_common_ptr cinfo, trapped_work work, void *arg)
{
    /* Everything the recovery path reads lives in the record, not in locals
     * that the jump could leave stale. */
    trap->cause = TRAP_NONE;
    trap->saved_client_data = cinfo->client_data;
    cinfo->client_data = trap;
    if (setjmp(trap->env) != 0) {
        cinfo->client_data = trap->saved_client_data;
        return -1;
    }
    const int detail = work(arg);
    cinfo->client_data = trap->saved_client_data;
    if (detail != 0) {
        trap->cause = TRAP_REFUSED;
        trap->detail = detail;
        return -1;
    }
    return 0;
}

void trap_refuse(j_common_ptr cinfo, int detail)
{
    trap_of(cinfo)->detail = detail;
    end_run(cinfo, TRAP_REFUSED);
}

void trap_init(codec_trap *trap, int refuse_warnings)
{
    trap->refuse_warnings = refuse_warnings;
    trap->cause = TRAP_NONE;
    trap->detail = 0;
    trap->warnings = 0;
    trap->message[0] = '\0';
    trap->warning_texts = 0;
    trap->warnings_unkept = 0;
}

const char *trap_first_warning(const codec_trap *trap)
{
    return trap->warning_texts > 0 ? trap->warning_text[0] : NULL;
}

void trap_print_warning(const codec_trap *trap)
{
    if (trap->warning_texts > 0)
        fprintf(stderr, "%s\n", trap->warning_text[0]);
}
