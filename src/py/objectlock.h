/* objectlock.h: one call at a time on an image object, served in the order
 * the calls arrive.
 *
 * The record lives inside the object and is all zero when free.  Every
 * field is read and written with the interpreter lock held; a call that
 * must wait gives the interpreter lock up and sleeps on a semaphore of its
 * own, which the call before it posts when it hands the object over.  The
 * thread that runs signal handlers (any thread in 2.7, which does not say
 * which) wakes in slices meanwhile to run them.
 *
 * After a fork the child has only the thread that forked: every object that
 * another thread was using or waiting for is free again in the child, with
 * the kind of the call lost noted (lost_kind), so that the next call can
 * mend what that call left half done.
 */
#ifndef VANTREL_OBJECTLOCK_H
#define VANTREL_OBJECTLOCK_H

#include <Python.h>

struct lock_waiter;

typedef struct object_lock {
    int busy;
    unsigned long owner;          /* the thread of the call running */
    int kind;                     /* what that call is: the caller's code, not 0 */
    struct lock_waiter *first, *last; /* waiting calls, first come first */
    struct object_lock *prev_busy, *next_busy; /* in the list of busy records */
    /* In a forked child: the kind of the call that another thread was
     * running at the fork, until the next call has mended what it left;
     * else 0. */
    int lost_kind;
} object_lock;

/* Takes the lock for the calling thread, waiting in turn behind the calls
 * already waiting.  A thread that holds it already, or is waiting for it
 * (a signal handler that runs while it waits), is refused with RuntimeError
 * busy_message.  kind says what the call is.  0, or -1 with an exception set: the refusal, or the
 * exception of a signal handler that ran while the call waited. */
int object_lock_acquire(object_lock *lock, int kind, const char *busy_message);

/* Gives the lock to the first waiting call, or frees it. */
void object_lock_release(object_lock *lock);

/* Installs the fork handler; called once, at module start. */
void object_lock_init(void);

#endif /* VANTREL_OBJECTLOCK_H */
