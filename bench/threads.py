"""Throughput of loads and saves over threads and over processes (Python 3).

    python3 bench/threads.py [--threads 1,2,4,8,15] [--sizes 1,12] [--ops load,save]
                             [--seconds S] [--rounds R] [--png PATH] [--check]
    python3 bench/threads.py --gil [--sizes 1,12]
    python3 bench/threads.py --signals [--sizes 1,12]

N threads share a run's tasks, N times as many as one thread does alone,
handed out one at a time to whichever is free (as a program over a data set
hands out its files): each task loads the worker's own copy of the
picture, or saves the worker's object to a new file.  The figure is
operations per second over the whole run, set against one thread's.  Beside it, the same work over N processes, two ways:

  pool   a multiprocessing pool of N processes, as a program would use one:
         a load's result comes back to the caller, pickled, and a save is
         handed the object to save, pickled.  Moving the objects is part of
         the pool's cost.
  procs  N processes that each do exactly what a thread does, on objects of
         their own, taking from the same kind of queue, moving nothing: what the machine gives N independent
         workers at that moment.  Threads behind procs lose to the
         interpreter lock or to the process's shared memory map; both behind
         N x one thread lose to the machine (its memory bandwidth, or other
         work on it, which the load average shows).

The goal, at every N up to the core count: threads at least 0.8 N times one
thread, and ahead of the pool.  --check makes a missed goal fail the run.
On a virtual machine whose host takes processors back when all of them are
busy (its steal time), N workers have fewer than N processors: the "/avail"
column sets the speedup against the processors they had, and the chart
draws that ceiling.

A second table tells where the workers' time went, from the system's own
counts for each thread: processor and system milliseconds and page faults
per operation (a cost per operation that grows with N is contention for
memory or the kernel, alike for threads and procs); the share of their time
spent waiting for a processor (the machine was full); the share spent
neither running nor waiting (blocked: on the interpreter lock, another lock,
or I/O, which procs have no lock to add to; less the machine's average share
of time its host took); how much longer the run took
than its average worker (the last to finish sets the figure); and how many
processors' worth of other work ran on the machine meanwhile, and of time
its host took from it as a virtual machine.  Each count of workers runs once in every round, so
that other work, which comes and goes, weighs on all of them alike; the
figures are the medians over the rounds.

--gil measures, for one load and one save of each size, how long the call
holds the interpreter lock: a second thread counts in pure Python while the
call runs, and what it could not count is the time the call held the lock.
By Amdahl's law the speedup of N threads is at most about
1 / (held fraction + (1 - held fraction) / N).

--signals measures, for a load and a save of each size, how long after an
alarm (set for half the call's time) the call ends with the exception of a
handler that raises.

Pictures are made by bench/gen_image.cpp (make bench-tools) and cached in
build/bench: a 1-megapixel and a 12-megapixel photo-like YCbCr 4:2:0 picture,
copied once per thread so that no two workers read the same file.  The table
is printed with the machine's core count and its load average at the start
and the end; with matplotlib importable the series are also drawn into
build/bench/threads.png.
"""
import argparse
import math
import multiprocessing
import os
import pickle
import resource
import shutil
import subprocess
import sys
import threading
import time

# numpy's bundled BLAS starts a thread per core at import: the workers need
# none, and idle threads only add noise.  Set before numpy is imported, here
# and in every process started.
os.environ.setdefault('OPENBLAS_NUM_THREADS', '1')
os.environ.setdefault('OMP_NUM_THREADS', '1')

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.environ.get('VANTREL_BENCH_MODULE_DIR', ROOT))

import vantrel  # noqa: E402

NATIVE = os.path.join(ROOT, 'build', 'native')
CACHE = os.path.join(ROOT, 'build', 'bench')
WORK = os.path.join(CACHE, 'threads')
GEN = os.path.join(NATIVE, 'bench_gen_image')

SIZES = {1: (1344, 756), 12: (4000, 3000)}
GOAL = 0.8
MIN_CALLS = 8


# ---------------------------------------------------------------------------
# Inputs

def picture(size):
    """Path of the cached picture of this size, made if missing."""
    if not os.path.exists(GEN):
        raise SystemExit('%s is missing: run make bench-tools' % GEN)
    os.makedirs(CACHE, exist_ok=True)
    path = os.path.join(CACHE, 'photo_%dx%d_baseline.jpg' % size)
    if not os.path.exists(path) or os.path.getmtime(path) < os.path.getmtime(GEN):
        subprocess.check_call([GEN, path + '.part', str(size[0]), str(size[1]), 'baseline'])
        os.rename(path + '.part', path)
    return path


def worker_files(size, count):
    """count copies of the picture, one per worker, and as many output
    paths."""
    source = picture(size)
    os.makedirs(os.path.join(WORK, 'out'), exist_ok=True)
    inputs, outputs = [], []
    for i in range(count):
        name = '%dx%d_%02d.jpg' % (size[0], size[1], i)
        path = os.path.join(WORK, name)
        if not os.path.exists(path) or os.path.getmtime(path) < os.path.getmtime(source):
            shutil.copyfile(source, path + '.part')
            os.rename(path + '.part', path)
        inputs.append(path)
        outputs.append(os.path.join(WORK, 'out', name))
    return inputs, outputs


# ---------------------------------------------------------------------------
# The work of one worker, the same in a thread and in a process

def sched_times():
    """(seconds on a processor, seconds waiting for one) of the calling
    thread, from the scheduler's own counts; zeros where the system has
    none."""
    try:
        with open('/proc/thread-self/schedstat') as f:
            on_cpu, waiting = f.read().split()[:2]
        return int(on_cpu) * 1e-9, int(waiting) * 1e-9
    except (OSError, ValueError):
        return 0.0, 0.0


def thread_counts():
    """What the calling thread has used: the scheduler's two times, its
    system time and its page faults that found no page."""
    on_cpu, waiting = sched_times()
    usage = resource.getrusage(getattr(resource, 'RUSAGE_THREAD', resource.RUSAGE_SELF))
    return {'cpu': on_cpu, 'wait': waiting, 'sys': usage.ru_stime, 'faults': usage.ru_minflt}


def machine_counts():
    """The whole machine's processor time so far, in clock ticks: (busy,
    stolen by the host of a virtual machine); zeros where the system has
    no /proc/stat."""
    try:
        with open('/proc/stat') as f:
            ticks = [int(v) for v in f.readline().split()[1:9]]
    except (OSError, ValueError):
        return 0, 0
    user, nice, system, idle, iowait, irq, softirq, steal = ticks
    return user + nice + system + irq + softirq, steal


class ThreadTasks(object):
    """A run's tasks, numbered 0 .. total - 1, each given to the first
    thread that asks."""

    def __init__(self, total):
        self.total, self.next, self.lock = total, 0, threading.Lock()

    def take(self):
        """The next task's number, or None when all are taken."""
        with self.lock:
            if self.next == self.total:
                return None
            self.next += 1
            return self.next - 1


class ProcessTasks(object):
    """The same over processes: the count is shared memory, handed to each
    process as it starts."""

    def __init__(self, ctx, total):
        self.total, self.next_value = total, ctx.Value('l', 0)

    def take(self):
        with self.next_value.get_lock():
            if self.next_value.value == self.total:
                return None
            self.next_value.value += 1
            return self.next_value.value - 1


def run_ops(op, path, out_folder, tasks, barrier):
    """Takes tasks until none is left: each loads path, or saves it to a new
    file of out_folder named by the task (as a program over a data set
    writes them).  The tasks done, the start and end of the timed part on
    the system-wide monotonic clock, and what the worker used in it
    (thread_counts): the time that it was neither on a processor nor
    waiting for one it was blocked, on the interpreter lock, on another
    lock, or on I/O."""
    obj = vantrel.Tesslin(path)
    if op == 'save':
        obj.tobytes()  # the save's first buffers
    barrier.wait()
    done = 0
    machine0, before, start = machine_counts(), thread_counts(), time.monotonic()
    task = tasks.take()
    while task is not None:
        if op == 'load':
            obj = vantrel.Tesslin(path)
        else:
            obj.save(os.path.join(out_folder, 'task_%05d.jpg' % task))
        done += 1
        task = tasks.take()
    del obj
    end, after, machine1 = time.monotonic(), thread_counts(), machine_counts()
    used = dict((k, after[k] - before[k]) for k in after)
    used.update(ops=done, start=start, end=end, machine0=machine0, machine1=machine1)
    return used


def summary(results):
    """Operations per second over the run, and where the workers' time went:
    processor and system ms and page faults per operation, the shares of
    their time waiting for a processor and blocked, and the processors'
    worth of other work on the machine meanwhile and of time stolen by its
    host."""
    span = max(r['end'] for r in results) - min(r['start'] for r in results)
    working = sum(r['end'] - r['start'] for r in results)
    total = dict((k, sum(r[k] for r in results)) for k in ('cpu', 'wait', 'sys', 'faults'))
    ops = sum(r['ops'] for r in results)
    # The machine over the run: from the first worker's start to the last
    # one's end, in processors' worth.
    first = min(results, key=lambda r: r['start'])['machine0']
    last = max(results, key=lambda r: r['end'])['machine1']
    hz = os.sysconf('SC_CLK_TCK') if hasattr(os, 'sysconf') else 100
    busy = (last[0] - first[0]) / float(hz) / span
    steal = (last[1] - first[1]) / float(hz) / span
    cores = os.cpu_count() or 1
    return {'rate': ops / span, 'cpu_ms': 1e3 * total['cpu'] / ops,
            'others': max(0.0, busy - total['cpu'] / span),
            'steal': steal,
            'sys_ms': 1e3 * total['sys'] / ops, 'faults': total['faults'] / ops,
            # How much longer the run took than its average worker: the
            # last to finish sets the figure.
            'tail': span / (working / len(results)) - 1.0,
            'wait': total['wait'] / working,
            # The time a virtual machine's host takes counts neither as on
            # a processor nor as waiting for one: taken out at the
            # machine's average share.
            'blocked': max(0.0, 1.0 - (total['cpu'] + total['wait']) / working - steal / cores)}


def output_names(outputs, i, count):
    """count new output paths for worker i."""
    stem = outputs[i][:-len('.jpg')]
    return ['%s_%03d.jpg' % (stem, j) for j in range(count)]


def remove_outputs(outputs):
    folder = os.path.dirname(outputs[0])
    for name in os.listdir(folder):
        os.unlink(os.path.join(folder, name))


def time_threads(op, inputs, outputs, n, count):
    barrier = threading.Barrier(n)
    tasks = ThreadTasks(n * count)
    out_folder = os.path.dirname(outputs[0])
    results = [None] * n
    errors = []

    def body(i):
        try:
            results[i] = run_ops(op, inputs[i], out_folder, tasks, barrier)
        except BaseException as e:  # reported by the caller
            errors.append(e)
            barrier.abort()

    threads = [threading.Thread(target=body, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    remove_outputs(outputs)
    if errors:
        raise errors[0]
    return summary(results)


def proc_body(op, path, out_folder, tasks, barrier, queue):
    queue.put(run_ops(op, path, out_folder, tasks, barrier))


def time_procs(op, inputs, outputs, n, count):
    ctx = multiprocessing.get_context('spawn')
    barrier = ctx.Barrier(n)
    tasks = ProcessTasks(ctx, n * count)
    queue = ctx.Queue()
    out_folder = os.path.dirname(outputs[0])
    procs = [ctx.Process(target=proc_body,
                         args=(op, inputs[i], out_folder, tasks, barrier, queue))
             for i in range(n)]
    for p in procs:
        p.start()
    results = [queue.get() for _ in procs]
    for p in procs:
        p.join()
        if p.exitcode != 0:
            raise SystemExit('a measuring process failed with status %d' % p.exitcode)
    remove_outputs(outputs)
    return summary(results)


# The pool's tasks: module-level, so that they are found by name.

def pool_start(_=None):
    import numpy  # noqa: F401


def pool_load(path):
    return vantrel.Tesslin(path)


def pool_save(task):
    obj, out = task
    obj.save(out)


def time_pool(pool, op, inputs, outputs, n, count, held):
    """n * count tasks over the pool, worker i's files as in the threads:
    operations per second.  held: the loaded objects that saves send."""
    start = time.monotonic()
    if op == 'load':
        for obj in pool.imap_unordered(pool_load, [inputs[i % n] for i in range(n * count)]):
            del obj
    else:
        names = [output_names(outputs, i, count) for i in range(n)]
        tasks = [(held[i], names[i][j]) for j in range(count) for i in range(n)]
        for _ in pool.imap_unordered(pool_save, tasks):
            pass
    rate = n * count / (time.monotonic() - start)
    remove_outputs(outputs)
    return rate


# ---------------------------------------------------------------------------
# How long a call holds the interpreter lock

def count_for(stop, box):
    while not stop[0]:
        box[0] += 1


def held_fraction(call, repeats):
    """(call's seconds, the fraction of them that it holds the interpreter
    lock), from what a counting thread could not count meanwhile, at the
    rate it counted just before; the medians over repeats.  Anything else
    that stops the counter (the system running other work on its processor,
    the lock's hand-over) adds to the fraction."""
    times, fractions = [], []
    for _ in range(repeats):
        stop, box = [False], [0]
        t = threading.Thread(target=count_for, args=(stop, box), daemon=True)
        t.start()
        try:
            time.sleep(0.01)  # the counter is running
            cr, tr = box[0], time.monotonic()
            time.sleep(0.03)
            c0, t0 = box[0], time.monotonic()
            result = call()
            c1, t1 = box[0], time.monotonic()
        finally:
            stop[0] = True
            t.join()
        del result  # freed outside the measured time
        rate = (c0 - cr) / (t0 - tr)
        times.append(t1 - t0)
        fractions.append(min(1.0, max(0.0, 1.0 - (c1 - c0) / rate / (t1 - t0))))
    return median(times), median(fractions)


REPEATS = 9


def gil_report(sizes):
    """Each call's time and lock share, with the lock's hand-over set short
    so that the counter takes it back as soon as the call lets it go."""
    old = sys.getswitchinterval()
    sys.setswitchinterval(5e-6)
    try:
        print('%-8s %-6s %10s %8s %10s   %s' % ('size', 'op', 'call ms', 'held', 'held ms',
                                               'speedup bound at 8 / 15'))
        for mp in sizes:
            path = worker_files(SIZES[mp], 1)[0][0]
            out = os.path.join(WORK, 'out', 'gil.jpg')
            obj = vantrel.Tesslin(path)
            data = pickle.dumps(obj, pickle.HIGHEST_PROTOCOL)
            loaded = [vantrel.Tesslin(path) for _ in range(REPEATS)]

            def drop():
                # Freeing a loaded object: its arrays go back to the system.
                loaded.pop()
            calls = [
                ('load', lambda: vantrel.Tesslin(path)),
                ('drop', drop),
                ('save', lambda: obj.save(out)),
                ('Jwrite', lambda: obj.Jwrite(out)),
                ('pickle', lambda: pickle.dumps(obj, pickle.HIGHEST_PROTOCOL)),
                ('unpick', lambda: pickle.loads(data)),
            ]
            for name, call in calls:
                duration, fraction = held_fraction(call, REPEATS)
                bounds = ' / '.join('%.1f' % (1.0 / (fraction + (1.0 - fraction) / n))
                                    for n in (8, 15))
                print('%-8s %-6s %10.1f %7.1f%% %10.2f   %s'
                      % ('%d MP' % mp, name, duration * 1e3, 100 * fraction,
                         duration * fraction * 1e3, bounds))
    finally:
        sys.setswitchinterval(old)


# ---------------------------------------------------------------------------
# How soon a signal handler that raises stops a call

class Stopped(Exception):
    pass


def raise_stopped(*_):
    raise Stopped()


def signal_report(sizes, repeats=REPEATS):
    """For a load and a save of each size: an alarm set for half the call's
    time, and how long after it the call ended with the handler's
    exception (median and maximum over repeats)."""
    import signal
    old = signal.signal(signal.SIGALRM, raise_stopped)
    try:
        print('%-8s %-6s %10s %12s %12s' % ('size', 'op', 'call ms', 'late ms', 'latest ms'))
        for mp in sizes:
            path = worker_files(SIZES[mp], 1)[0][0]
            out = os.path.join(WORK, 'out', 'signal.jpg')
            obj = vantrel.Tesslin(path)
            for name, call in (('load', lambda: vantrel.Tesslin(path)),
                               ('save', lambda: obj.save(out))):
                duration = one_op_seconds(name, path, out)
                late = []
                for _ in range(repeats):
                    signal.setitimer(signal.ITIMER_REAL, duration / 2)
                    start = time.monotonic()
                    try:
                        call()
                    except Stopped:
                        late.append(time.monotonic() - start - duration / 2)
                    finally:
                        signal.setitimer(signal.ITIMER_REAL, 0)
                if len(late) < repeats:
                    raise SystemExit('%d MP %s: %d of %d calls ended before the alarm'
                                     % (mp, name, repeats - len(late), repeats))
                print('%-8s %-6s %10.1f %12.1f %12.1f' % ('%d MP' % mp, name, duration * 1e3,
                                                         median(late) * 1e3, max(late) * 1e3))
    finally:
        signal.signal(signal.SIGALRM, old)
    # The looks for signals take the interpreter lock, which a thread running
    # Python code holds for up to the switch interval each time.
    print()
    print('%-8s %-6s %10s %12s' % ('size', 'op', 'alone ms', 'beside ms'))
    for mp in sizes:
        path = worker_files(SIZES[mp], 1)[0][0]
        alone = min_seconds(lambda: vantrel.Tesslin(path))
        stop, box = [False], [0]
        t = threading.Thread(target=count_for, args=(stop, box), daemon=True)
        t.start()
        try:
            beside = min_seconds(lambda: vantrel.Tesslin(path))
        finally:
            stop[0] = True
            t.join()
        print('%-8s %-6s %10.1f %12.1f   (a load in the main thread, alone and beside a thread '
              'running Python code)' % ('%d MP' % mp, 'load', alone * 1e3, beside * 1e3))


def min_seconds(call, repeats=5):
    times = []
    for _ in range(repeats):
        start = time.monotonic()
        call()
        times.append(time.monotonic() - start)
    return min(times)


# ---------------------------------------------------------------------------

def median(values):
    values = sorted(values)
    return values[len(values) // 2] if len(values) % 2 else \
        0.5 * (values[len(values) // 2 - 1] + values[len(values) // 2])


def load_average():
    try:
        return '%.2f %.2f %.2f' % os.getloadavg()
    except OSError:
        return 'unknown'


def one_op_seconds(op, path, out):
    obj = vantrel.Tesslin(path)
    times = []
    for _ in range(3):
        t0 = time.monotonic()
        if op == 'load':
            vantrel.Tesslin(path)
        else:
            obj.save(out)
        times.append(time.monotonic() - t0)
    return min(times)


def available(n, steal):
    """The processors that n workers had: n, less what the host of a
    virtual machine took meanwhile (steal), at least one."""
    return max(1.0, n - steal)


def draw(rows, counts, path):
    try:
        import matplotlib
        matplotlib.use('Agg')
        import matplotlib.pyplot as plt
    except ImportError:
        print('(matplotlib is not importable: no chart)')
        return
    keys = sorted(set((r['mp'], r['op']) for r in rows))
    fig, axes = plt.subplots(1, len(keys), figsize=(4.2 * len(keys), 4), squeeze=False)
    for ax, (mp, op) in zip(axes[0], keys):
        series = sorted((r for r in rows if (r['mp'], r['op']) == (mp, op)), key=lambda r: r['n'])
        ns = [r['n'] for r in series]
        one = series[0]['threads'] / series[0]['n']
        ax.plot(ns, [r['threads'] / one for r in series], 'o-', label='threads')
        ax.plot(ns, [r['procs'] / one for r in series], 's--', label='procs (no transfer)')
        ax.plot(ns, [r['pool'] / one for r in series], '^-', label='pool (pickled)')
        ax.plot(ns, ns, ':', color='grey', label='N x one thread')
        ax.plot(ns, [available(n, r['threads_steal']) for n, r in zip(ns, series)], ':',
                color='black', label='processors left by the host')
        ax.plot(ns, [GOAL * n for n in ns], '-.', color='grey', label='goal 0.8 N')
        ax.set_title('%s, %d MP' % (op, mp))
        ax.set_xlabel('workers N')
        ax.set_ylabel('throughput / one thread')
        ax.grid(True, alpha=0.3)
    axes[0][0].legend(fontsize=7)
    fig.suptitle('vantrel: %d cores, load average %s' % (counts['cores'], counts['load']),
                 fontsize=9)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    print('chart: %s' % path)


def main():
    cores = os.cpu_count() or 1
    default_threads = sorted(set([n for n in (1, 2, 4, 8) if n <= cores] + [cores]))
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--threads', default=','.join(map(str, default_threads)),
                        help='the worker counts, comma-separated (default %(default)s)')
    parser.add_argument('--sizes', default='1,12', help='megapixels: 1, 12 or both')
    parser.add_argument('--ops', default='load,save')
    parser.add_argument('--seconds', type=float, default=1.0,
                        help='one worker\'s timed work in each run (default %(default)s)')
    parser.add_argument('--rounds', type=int, default=3,
                        help='runs of each kind, the median reported (default %(default)s)')
    parser.add_argument('--png', default=os.path.join(CACHE, 'threads.png'))
    parser.add_argument('--check', action='store_true', help='a missed goal fails the run')
    parser.add_argument('--gil', action='store_true',
                        help='only the interpreter lock\'s share of each call')
    parser.add_argument('--signals', action='store_true',
                        help='only how soon a raising signal handler stops a load and a save')
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(',')]
    for mp in sizes:
        if mp not in SIZES:
            parser.error('--sizes takes %s' % ', '.join(map(str, sorted(SIZES))))
    if args.gil:
        gil_report(sizes)
        return 0
    if args.signals:
        signal_report(sizes)
        return 0
    ns = sorted(set(int(n) for n in args.threads.split(',')))
    ops = args.ops.split(',')
    if 1 not in ns:
        ns = [1] + ns
    counts = {'cores': cores, 'load': load_average()}
    print('cores %d, load average at start %s (1, 5, 15 min)' % (cores, counts['load']))

    files = {mp: worker_files(SIZES[mp], max(ns)) for mp in sizes}
    per_op = {(mp, op): one_op_seconds(op, files[mp][0][0], files[mp][1][0])
              for mp in sizes for op in ops}
    # Enough calls that the last worker to finish adds little.
    reps = {key: max(MIN_CALLS, int(math.ceil(args.seconds / t))) for key, t in per_op.items()}
    for (mp, op), t in sorted(per_op.items()):
        print('  %2d MP %-4s %7.1f ms a call, %d calls per worker and run'
              % (mp, op, t * 1e3, reps[(mp, op)]))

    # Every count of workers in each round, so that other work on the
    # machine, which comes and goes, weighs on all of them alike.
    ctx = multiprocessing.get_context('spawn')
    pools = {}
    runs = dict(((mp, op, n), {'threads': [], 'procs': [], 'pool': []})
                for mp in sizes for op in ops for n in ns)
    try:
        for n in ns:
            pools[n] = ctx.Pool(n, initializer=pool_start)
            pools[n].map(pool_start, [None] * n)  # every worker is up
        for round_ in range(args.rounds):
            for mp in sizes:
                inputs, outputs = files[mp]
                held = [vantrel.Tesslin(p) for p in inputs[:max(ns)]] if 'save' in ops else None
                for op in ops:
                    k = reps[(mp, op)]
                    # The pool's rate is bound by the caller's own pickling:
                    # fewer tasks measure it as well.
                    k_pool = max(1, k // 8)
                    for n in ns:
                        if round_ == 0:
                            # Untimed: the first transfer sizes the pool's buffers.
                            time_pool(pools[n], op, inputs, outputs, n, 1, held)
                        run = runs[(mp, op, n)]
                        run['threads'].append(time_threads(op, inputs, outputs, n, k))
                        run['procs'].append(time_procs(op, inputs, outputs, n, k))
                        run['pool'].append(
                            {'rate': time_pool(pools[n], op, inputs, outputs, n, k_pool, held)})
                        sys.stderr.write(
                            '  round %d: %2d MP %-4s N=%-2d threads %.2f/s procs %.2f/s pool %.2f/s\n'
                            % (round_ + 1, mp, op, n, run['threads'][-1]['rate'],
                               run['procs'][-1]['rate'], run['pool'][-1]['rate']))
                del held
    finally:
        for pool in pools.values():
            pool.close()
            pool.join()
    results = {}
    for key, run in runs.items():
        r = results[key] = {}
        for kind, v in run.items():
            for part in v[0]:
                r[kind if part == 'rate' else kind + '_' + part] = median([x[part] for x in v])

    counts['load_end'] = load_average()
    rows = []
    missed = []
    print()
    print('%-5s %-4s %3s | %8s %7s %5s %6s | %8s %7s | %8s %7s | %s'
          % ('size', 'op', 'N', 'threads', 'x one', '/N', '/avail', 'procs', 'x one', 'pool',
             'x one', 'threads / pool'))
    for mp in sizes:
        for op in ops:
            one = results[(mp, op, 1)]['threads']
            for n in ns:
                r = results[(mp, op, n)]
                speedup = r['threads'] / one
                ahead = r['threads'] / r['pool']
                ok = speedup >= GOAL * n and ahead > 1.0
                if not ok and n <= cores:
                    missed.append((mp, op, n))
                rows.append(dict(r, mp=mp, op=op, n=n))
                print('%-5s %-4s %3d | %8.2f %6.2fx %5.2f %6.2f | %8.2f %6.2fx | %8.2f %6.2fx | %6.2f %s'
                      % ('%dMP' % mp, op, n, r['threads'], speedup, speedup / n,
                         speedup / available(n, r['threads_steal']),
                         r['procs'], r['procs'] / one, r['pool'], r['pool'] / one, ahead,
                         '' if ok else ' (goal missed)'))
    print('(operations per second; "x one": against one thread; "/N": x one over N, '
          'the goal %.1f; "/avail": x one over the processors left by the host, N less '
          'its steal)' % GOAL)
    print()
    print('where the workers\' time went, for threads | procs: processor and system ms, '
          'and page faults, per operation;')
    print('the shares of the workers\' time spent waiting for a processor (queued) and '
          'neither on one nor waiting (blocked);')
    print('how much longer the run took than its average worker (tail); and the processors\' '
          'worth of other work on the machine meanwhile (others), and of time its host took (steal)')
    head = '%6s %6s %6s %6s %7s %5s %6s %5s' % ('cpu ms', 'sys ms', 'faults', 'queued',
                                                'blocked', 'tail', 'others', 'steal')
    print('%-5s %-4s %3s | %s | %s' % ('size', 'op', 'N', head, head))
    for mp in sizes:
        for op in ops:
            for n in ns:
                r = results[(mp, op, n)]
                line = '%-5s %-4s %3d' % ('%dMP' % mp, op, n)
                for kind in ('threads', 'procs'):
                    line += ' | %6.1f %6.1f %6.0f %5.0f%% %6.0f%% %4.0f%% %6.1f %5.1f' % (
                        r[kind + '_cpu_ms'], r[kind + '_sys_ms'], r[kind + '_faults'],
                        100 * r[kind + '_wait'], 100 * r[kind + '_blocked'],
                        100 * r[kind + '_tail'], r[kind + '_others'], r[kind + '_steal'])
                print(line)
    print('cores %d, load average at start %s, at end %s' % (cores, counts['load'],
                                                            counts['load_end']))
    counts['load'] = '%s .. %s' % (counts['load'], counts['load_end'])
    draw(rows, counts, args.png)
    if missed:
        print('goal missed at: %s' % ', '.join('%d MP %s N=%d' % m for m in missed))
        if args.check:
            return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
