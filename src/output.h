/* output.h: output files that replace their target only when complete.
 *
 * A save or Jwrite writes its JPEG into a new file beside the target and
 * renames it over the target once the codec has finished and the stream is
 * closed cleanly.  A target that exists and is not a regular file (a device,
 * a FIFO) cannot be replaced and is written directly.  Nothing here knows
 * about Python.
 */
#ifndef VANTREL_OUTPUT_H
#define VANTREL_OUTPUT_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    char *target; /* the path to write, symbolic links resolved */
    char *temp;   /* the new file beside it, or null when writing directly */
    FILE *stream;
} output_file;

/* Opens the stream that will replace path: 0, or -1 with errno set. */
int output_open(const char *path, output_file *out);

/* Closes the stream and puts the new file in place of the target: 0, or -1
 * with errno set, the target then as it was. */
int output_commit(output_file *out);

/* Gives up the new file, leaving the target as it was. */
void output_discard(output_file *out);

#ifdef __cplusplus
}
#endif

#endif /* VANTREL_OUTPUT_H */
