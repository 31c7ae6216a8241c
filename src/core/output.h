/* output.h: output files that replace their target only when complete.
 *
 * A save or Jwrite writes its JPEG into a new file in the target's directory
 * and renames it over the target once the codec has finished and the stream
 * is closed cleanly.  Where the file system allows, the new file has no name
 * while it is written (O_TMPFILE): it is linked as .vantrel-XXXXXX only at
 * commit, just before the rename, so a process that dies mid-save leaves
 * nothing behind.  Elsewhere it is a named .vantrel-XXXXXX from the start.
 *
 * The new file is created with mode 0666 for a new target, so that the
 * kernel applies the umask (the umask itself is never touched), and gets the
 * permission bits (0777, never set-user-ID, set-group-ID or sticky) and, where
 * the process may give them, the owner and group of a target it replaces.  A
 * target that exists and is not a regular file (a device, a FIFO) cannot be
 * replaced and is written directly.
 *
 * Nothing here knows about Python or needs its lock: separate output files
 * may be opened and committed from several threads at once.
 */
#ifndef VANTREL_OUTPUT_H
#define VANTREL_OUTPUT_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    char *target;  /* the path to write, symbolic links resolved */
    char *temp;    /* the new file's name beside it, or null when writing
                    * directly; an unnamed new file takes it at commit */
    FILE *stream;
    int unnamed;   /* the new file's own descriptor while it has no name, else -1 */
} output_file;

/* Opens the stream that will replace path: 0, or -1 with errno set and
 * nothing created. */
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
