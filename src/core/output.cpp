/* output.cpp: output files (see output.h). */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE /* O_TMPFILE, AT_EMPTY_PATH */
#endif
#include "output.h"

#include <atomic>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/* A short name of its own, so that any name the target may have leaves room
 * for it in its directory. */
static const char TEMP_NAME[] = ".vantrel-XXXXXX";
static const size_t SUFFIX = 6;
/* Names tried before giving up with EEXIST. */
static const int NAME_TRIES = 100;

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

/* Puts a fresh random suffix in place of the last SUFFIX characters of name.
 * Several threads may ask at once: each call takes its own count. */
static void fresh_suffix(char *name)
{
    static std::atomic<unsigned long long> calls(0);
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    unsigned long long x = (calls.fetch_add(1) + 1) * 0x9E3779B97F4A7C15ULL;
    x ^= static_cast<unsigned long long>(now.tv_sec) << 32 ^ static_cast<unsigned long long>(now.tv_nsec)
        ^ static_cast<unsigned long long>(getpid()) << 16;
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ULL;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBULL;
    x ^= x >> 31;
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    char *p = name + strlen(name) - SUFFIX;
    for (size_t i = 0; i < SUFFIX; i++, x /= 62)
        p[i] = letters[x % 62];
}

/* A new unnamed file in directory dir, or -1 with errno set; EOPNOTSUPP
 * where the platform has no such files. */
static int open_unnamed(const char *dir, mode_t mode)
{
#if defined(O_TMPFILE) && defined(AT_EMPTY_PATH)
    int fd = open(dir, O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (fd < 0)
        return -1;
    /* Where AT_EMPTY_PATH is not allowed, /proc is the only other way to
     * give the file a name; without it, take a named file instead. */
    char proc[40];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    if (access(proc, F_OK) == 0)
        return fd;
    close(fd);
#else
    (void)dir;
    (void)mode;
#endif
    errno = EOPNOTSUPP;
    return -1;
}

/* Whether open_unnamed failed for want of unnamed files on this file system
 * or kernel, rather than for a reason that a named file would meet too. */
static bool unnamed_unsupported(int error)
{
    return error == EOPNOTSUPP || error == ENOTSUP || error == EISDIR || error == EINVAL;
}

/* Creates the named new file at temp under a fresh suffix: its descriptor,
 * or -1 with errno set.  The mode goes through the umask. */
static int create_named(char *temp, mode_t mode)
{
    for (int tries = 0; tries < NAME_TRIES; tries++) {
        fresh_suffix(temp);
        int fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

/* Gives the unnamed file fd the name temp, under a fresh suffix: 0, or -1
 * with errno set. */
static int link_unnamed(int fd, char *temp)
{
#if defined(O_TMPFILE) && defined(AT_EMPTY_PATH)
    char proc[40];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    for (int tries = 0; tries < NAME_TRIES; tries++) {
        fresh_suffix(temp);
        if (linkat(fd, "", AT_FDCWD, temp, AT_EMPTY_PATH) == 0)
            return 0;
        /* Without the right to link a descriptor, through /proc. */
        if (errno == ENOENT || errno == EPERM || errno == EINVAL) {
            if (linkat(AT_FDCWD, proc, AT_FDCWD, temp, AT_SYMLINK_FOLLOW) == 0)
                return 0;
        }
        if (errno != EEXIST)
            return -1;
    }
    errno = EEXIST;
#else
    (void)fd;
    (void)temp;
    errno = EOPNOTSUPP;
#endif
    return -1;
}

/* Whether fchown failed only for want of the right to give that owner or
 * group (EINVAL: an id that this user namespace cannot name). */
static bool not_allowed(int error)
{
    return error == EPERM || error == EINVAL;
}

/* Gives the new file fd the owner, group and permission bits of the target
 * it replaces.  The owner and group only where the process may give them:
 * another user's file becomes the saving user's, in the target's group if
 * that user is in it. */
static int take_over(int fd, const struct stat *target)
{
    if (fchown(fd, target->st_uid, target->st_gid) != 0) {
        if (!not_allowed(errno))
            return -1;
        if (fchown(fd, static_cast<uid_t>(-1), target->st_gid) != 0 && !not_allowed(errno))
            return -1;
    }
    return fchmod(fd, target->st_mode & 0777);
}

static void output_free(output_file *out)
{
    free(out->target);
    free(out->temp);
    out->target = out->temp = NULL;
}

/* Removes the new file that output_open created: closing an unnamed one is
 * enough.  Keeps errno. */
static void remove_new_file(output_file *out)
{
    int saved = errno;
    if (out->stream != NULL)
        fclose(out->stream);
    out->stream = NULL;
    if (out->unnamed >= 0)
        close(out->unnamed);
    else if (out->temp != NULL)
        unlink(out->temp);
    out->unnamed = -1;
    errno = saved;
}

/* Opens the stream that will replace path: 0, or -1 with errno set and
 * nothing created. */
int output_open(const char *path, output_file *out)
{
    out->target = out->temp = NULL;
    out->stream = NULL;
    out->unnamed = -1;
    out->target = resolve_links(path);
    if (out->target == NULL)
        return -1;

    struct stat st;
    bool existing;
    if (stat(out->target, &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            out->stream = fopen(out->target, "wb");
            if (out->stream == NULL)
                goto fail;
            return 0;
        }
        /* Refuse a target that could not be written in place. */
        int fd = open(out->target, O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            goto fail;
        close(fd);
        existing = true;
    } else if (errno == ENOENT) {
        existing = false;
    } else {
        goto fail;
    }

    {
        size_t dir = directory_length(out->target);
        out->temp = static_cast<char *>(malloc(dir + sizeof TEMP_NAME));
        char *dir_name = copy_string(dir == 0 ? "." : out->target, dir == 0 ? 1 : dir);
        if (out->temp == NULL || dir_name == NULL) {
            free(dir_name);
            errno = ENOMEM;
            goto fail;
        }
        memcpy(out->temp, out->target, dir);
        memcpy(out->temp + dir, TEMP_NAME, sizeof TEMP_NAME);

        /* A replacement starts with no bit its target lacks; the umask may
         * take more away, which fchmod gives back. */
        mode_t mode = existing ? (st.st_mode & 0777) : 0666;
        int fd = open_unnamed(dir_name, mode);
        free(dir_name);
        if (fd >= 0) {
            out->unnamed = fd;
            /* The stream gets a descriptor of its own, so that closing it
             * reports its errors while the file still lives. */
            fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        } else if (unnamed_unsupported(errno)) {
            fd = create_named(out->temp, mode);
            if (fd < 0)
                goto fail;
        } else {
            goto fail;
        }
        if (fd < 0) {
            remove_new_file(out);
            goto fail;
        }
        if ((existing && take_over(fd, &st) != 0) || (out->stream = fdopen(fd, "wb")) == NULL) {
            int saved = errno;
            close(fd);
            errno = saved;
            remove_new_file(out);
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
    if (out->temp != NULL) {
        bool named = out->unnamed < 0;
        if (status == 0 && !named) {
            status = link_unnamed(out->unnamed, out->temp);
            named = status == 0;
        }
        if (status == 0)
            status = rename(out->temp, out->target);
        int saved = errno;
        if (status != 0 && named)
            unlink(out->temp);
        if (out->unnamed >= 0)
            close(out->unnamed);
        out->unnamed = -1;
        errno = saved;
    }
    output_free(out);
    return status == 0 ? 0 : -1;
}

/* Gives up the new file, leaving the target as it was. */
void output_discard(output_file *out)
{
    remove_new_file(out);
    output_free(out);
}
