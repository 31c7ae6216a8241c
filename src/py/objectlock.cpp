/* objectlock.cpp: the image object's lock (see objectlock.h). */
#include "objectlock.h"

#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <time.h>

#include "pycompat.h"

typedef struct lock_waiter {
    struct lock_waiter *next;
    unsigned long thread;
    int kind;
    int granted;              /* set by the call that hands the lock over */
    sem_t wake;               /* posted with it */
} lock_waiter;

/* Every record that is busy, so that a forked child can free them.  Changed
 * with the interpreter lock held only, which the thread that forks holds. */
static object_lock *busy_records;

/* The main thread looks for signals this often while it waits. */
static const long SIGNAL_SLICE_NS = 20L * 1000 * 1000;

static unsigned long this_thread(void)
{
    /* What PyThread_get_thread_ident gives, without the interpreter: the
     * fork handler asks it too. */
    return static_cast<unsigned long>(pthread_self());
}

static void mark_busy(object_lock *lock, unsigned long thread, int kind)
{
    lock->busy = 1;
    lock->owner = thread;
    lock->kind = kind;
    lock->prev_busy = NULL;
    lock->next_busy = busy_records;
    if (busy_records != NULL)
        busy_records->prev_busy = lock;
    busy_records = lock;
}

static void mark_free(object_lock *lock)
{
    if (lock->prev_busy != NULL)
        lock->prev_busy->next_busy = lock->next_busy;
    else
        busy_records = lock->next_busy;
    if (lock->next_busy != NULL)
        lock->next_busy->prev_busy = lock->prev_busy;
    lock->prev_busy = lock->next_busy = NULL;
    lock->busy = 0;
    lock->owner = 0;
    lock->kind = 0;
}

static bool is_waiting(const object_lock *lock, unsigned long thread)
{
    for (const lock_waiter *w = lock->first; w != NULL; w = w->next)
        if (w->thread == thread)
            return true;
    return false;
}

static void remove_waiter(object_lock *lock, lock_waiter *waiter)
{
    lock_waiter **link = &lock->first;
    lock_waiter *before = NULL;
    while (*link != NULL && *link != waiter) {
        before = *link;
        link = &(*link)->next;
    }
    if (*link == NULL)
        return;
    *link = waiter->next;
    if (lock->last == waiter)
        lock->last = before;
}

/* Sleeps until the waiter's semaphore is posted, or, with slices, until the
 * slice ends or a signal arrives.  Without the interpreter lock. */
static void sleep_for_turn(lock_waiter *waiter, bool slices)
{
    if (!slices) {
        while (sem_wait(&waiter->wake) != 0 && errno == EINTR) {
        }
        return;
    }
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += SIGNAL_SLICE_NS;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    sem_timedwait(&waiter->wake, &until);
}

/* Waits in line behind the calls already waiting: 0 once the lock is
 * handed over, or -1 with a signal handler's exception, out of the line. */
static int wait_in_line(object_lock *lock, unsigned long me, int kind)
{
    lock_waiter waiter;
    waiter.next = NULL;
    waiter.thread = me;
    waiter.kind = kind;
    waiter.granted = 0;
    if (sem_init(&waiter.wake, 0, 0) != 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        return -1;
    }
    if (lock->last != NULL)
        lock->last->next = &waiter;
    else
        lock->first = &waiter;
    lock->last = &waiter;
    const bool slices = compat_handles_signals() != 0;
    int status = 0;
    for (;;) {
        Py_BEGIN_ALLOW_THREADS
        sleep_for_turn(&waiter, slices);
        Py_END_ALLOW_THREADS
        /* granted is written with the interpreter lock held, as here. */
        if (waiter.granted)
            break;
        /* Free with this call in line only in a child forked by a signal
         * handler that ran here: the line is gone. */
        if (!lock->busy) {
            mark_busy(lock, me, kind);
            break;
        }
        if (PyErr_CheckSignals() < 0) {
            /* The lock may have been handed over while the handler ran. */
            if (waiter.granted)
                object_lock_release(lock);
            else
                remove_waiter(lock, &waiter);
            status = -1;
            break;
        }
    }
    sem_destroy(&waiter.wake);
    return status;
}

int object_lock_acquire(object_lock *lock, int kind, const char *busy_message)
{
    const unsigned long me = this_thread();
    if (!lock->busy) {
        mark_busy(lock, me, kind);
        return 0;
    }
    /* Only a finalizer or a signal handler running inside this thread's own
     * call (or its wait) can come here from the same thread: waiting would
     * wait for itself. */
    if (lock->owner == me || is_waiting(lock, me)) {
        PyErr_SetString(PyExc_RuntimeError, busy_message);
        return -1;
    }
    return wait_in_line(lock, me, kind);
}

void object_lock_release(object_lock *lock)
{
    lock_waiter *next = lock->first;
    if (next == NULL) {
        mark_free(lock);
        return;
    }
    lock->first = next->next;
    if (lock->first == NULL)
        lock->last = NULL;
    lock->owner = next->thread;
    lock->kind = next->kind;
    next->granted = 1;
    /* The waiter frees its record only once it has the interpreter lock,
     * which this thread holds until after the post. */
    sem_post(&next->wake);
}

/* In the child of a fork, before the interpreter's own handlers: only the
 * thread that forked lives on.  The records of calls of other threads are
 * given up, and every waiter with them. */
static void after_fork_in_child(void)
{
    const unsigned long me = this_thread();
    object_lock *lock = busy_records;
    while (lock != NULL) {
        object_lock *next = lock->next_busy;
        lock->first = lock->last = NULL;
        if (lock->owner != me) {
            const int kind = lock->kind;
            mark_free(lock);
            lock->lost_kind = kind;
        }
        lock = next;
    }
}

void object_lock_init(void)
{
    static bool registered = false;
    if (!registered && pthread_atfork(NULL, NULL, after_fork_in_child) == 0)
        registered = true;
}
