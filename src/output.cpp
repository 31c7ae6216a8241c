/* output.cpp: output files (see output.h). */
#include "output.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static char *copy_string(const char *s, size_t n)
{
    char *copy = static_cast<char *>(malloc(n + 1));
    if (copy != NULL) {
        memcpy(copy, s, n);
        copy[n] = '\0';
    }
    return copy;
}

static size_t directory_length(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash == NULL ? 0 : static_cast<size_t>(slash - path) + 1;
}

/* The file that writing to path would reach: path with its symbolic links
 * followed, also a dangling one.  Null with errno set on failure. */
static char *resolve_links(const char *path)
{
    char *current = copy_string(path, strlen(path));
    for (int hops = 0; current != NULL; hops++) {
        struct stat st;
        if (lstat(current, &st) != 0 || !S_ISLNK(st.st_mode))
            return current;
        if (hops == 40) {
            errno = ELOOP;
            break;
        }
        char link[PATH_MAX];
        ssize_t n = readlink(current, link, sizeof link);
        if (n < 0 || n == static_cast<ssize_t>(sizeof link))
            break;
        /* A relative link is relative to the directory holding it. */
        size_t dir = link[0] == '/' ? 0 : directory_length(current);
        char *next = static_cast<char *>(malloc(dir + n + 1));
        if (next == NULL) {
            errno = ENOMEM;
            break;
        }
        memcpy(next, current, dir);
        memcpy(next + dir, link, n);
        next[dir + n] = '\0';
        free(current);
        current = next;
    }
    free(current);
    return NULL;
}

static mode_t creation_mode(void)
{
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

static void output_close(output_file *out)
{
    if (out->stream != NULL)
        fclose(out->stream);
    out->stream = NULL;
}

static void output_free(output_file *out)
{
    free(out->target);
    free(out->temp);
    out->target = out->temp = NULL;
}

/* Opens the stream that will replace path: 0, or -1 with errno set. */
int output_open(const char *path, output_file *out)
{
    out->target = out->temp = NULL;
    out->stream = NULL;
    out->target = resolve_links(path);
    if (out->target == NULL)
        return -1;

    struct stat st;
    mode_t mode;
    if (stat(out->target, &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            out->stream = fopen(out->target, "wb");
            if (out->stream == NULL)
                goto fail;
            return 0;
        }
        /* Refuse a target that could not be written in place. */
        int fd = open(out->target, O_WRONLY);
        if (fd < 0)
            goto fail;
        close(fd);
        mode = st.st_mode & 07777;
    } else if (errno == ENOENT) {
        mode = creation_mode();
    } else {
        goto fail;
    }

    {
        /* A short name of its own, so that any name the target may have
         * leaves room for it. */
        static const char name[] = ".vantrel-XXXXXX";
        size_t dir = directory_length(out->target);
        out->temp = static_cast<char *>(malloc(dir + sizeof name));
        if (out->temp == NULL) {
            errno = ENOMEM;
            goto fail;
        }
        memcpy(out->temp, out->target, dir);
        memcpy(out->temp + dir, name, sizeof name);
        int fd = mkstemp(out->temp);
        if (fd < 0)
            goto fail;
        if (fchmod(fd, mode) != 0 || (out->stream = fdopen(fd, "wb")) == NULL) {
            int saved = errno;
            close(fd);
            unlink(out->temp);
            errno = saved;
            goto fail;
        }
    }
    return 0;

fail:
    {
        int saved = errno;
        output_free(out);
        errno = saved;
    }
    return -1;
}

/* Closes the stream and puts the new file in place of the target: 0, or -1
 * with errno set, the target then as it was. */
int output_commit(output_file *out)
{
    int status = fclose(out->stream);
    out->stream = NULL;
    if (status == 0 && out->temp != NULL)
        status = rename(out->temp, out->target);
    if (status != 0 && out->temp != NULL) {
        int saved = errno;
        unlink(out->temp);
        errno = saved;
    }
    output_free(out);
    return status == 0 ? 0 : -1;
}

/* Gives up the new file, leaving the target as it was. */
void output_discard(output_file *out)
{
    output_close(out);
    if (out->temp != NULL)
        unlink(out->temp);
    output_free(out);
}

