/* trap.h: the one error trap of every codec call.
 *
 * The codec reports a fatal error by calling its error manager's error_exit,
 * which must not return.  Here error_exit formats the codec's message into
 * the trap record of the call in progress and jumps back to the recovery
 * point that trap_run set; emit_message counts warnings, keeps the text of
 * each distinct one, and, when the caller asked for it, ends the call on the
 * first warning the same way.  The caller then decides what to report and
 * what to raise, outside any codec frame.  Nothing here knows about Python.
 *
 * The work run under a trap is a plain function over plain records: no frame
 * that the jump crosses may hold anything with a destructor.
 */
#ifndef VANTREL_TRAP_H
#define VANTREL_TRAP_H

#include <setjmp.h>
#include <stdio.h>

#include "libjpeg8.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Why a trapped call failed. */
typedef enum {
    TRAP_NONE = 0,    /* it did not */
    TRAP_CODEC_ERROR, /* the codec's error_exit: message holds its text */
    TRAP_WARNING,     /* a warning while warnings are refused: message holds it */
    TRAP_REFUSED      /* the work's own check (trap_refuse): detail says which */
} trap_cause;

/* Distinct warning texts kept per record; a damaged file repeats a few
 * texts many times, and what lies beyond these is only counted. */
enum { TRAP_WARNING_TEXTS = 16 };

typedef struct {
    jmp_buf env;
    int refuse_warnings;             /* set by the caller: a warning fails the call */
    trap_cause cause;                /* of the last trap_run */
    int detail;                      /* of TRAP_REFUSED */
    long warnings;                   /* counted over every run of this record */
    char message[JMSG_LENGTH_MAX];   /* the failure's text */
    /* The distinct warning texts in the order they first came, and how many
     * warnings had a text that did not fit in. */
    int warning_texts;
    long warnings_unkept;
    char warning_text[TRAP_WARNING_TEXTS][JMSG_LENGTH_MAX];
    void *saved_client_data;         /* the codec record's, restored after a run */
} codec_trap;

/* Whether the codec's trace messages of the level asked for ("Caution:
 * quantization tables are too coarse for baseline JPEG") go to standard
 * error through the codec's manager, as they do by default.  A program that
 * must keep standard error to itself clears it once, before any codec
 * call. */
extern int trap_show_trace;

/* A record with nothing counted, refusing warnings or not; the texts are
 * left as they are (a trap is cheap to set up for every block access). */
void trap_init(codec_trap *trap, int refuse_warnings);

/* Fills err as the codec's standard manager with the trap's error_exit and
 * emit_message; returns err for the codec record's err field. */
struct jpeg_error_mgr *trap_error_mgr(struct jpeg_error_mgr *err);

typedef int (*trapped_work)(void *arg);

/* Runs work(arg), whose codec calls all concern cinfo (whose err manager came
 * from trap_error_mgr).  0 on success; -1 when the codec failed, a warning
 * was refused, or work returned non-zero (cause TRAP_REFUSED, detail the
 * returned value), with trap->cause telling which. */
int trap_run(codec_trap *trap, j_common_ptr cinfo, trapped_work work, void *arg);

/* From inside trapped work: ends the run as TRAP_REFUSED with detail. */
#ifdef __GNUC__
__attribute__((noreturn))
#endif
void trap_refuse(j_common_ptr cinfo, int detail);

/* The text of the first warning, or null when there was none. */
const char *trap_first_warning(const codec_trap *trap);

/* Prints the first warning, if there was one, on standard error, as the
 * codec's own manager does. */
void trap_print_warning(const codec_trap *trap);

#ifdef __cplusplus
}
#endif

#endif /* VANTREL_TRAP_H */
