"""Benchmarks of vantrel against the codec's own floor (Python 2.7 or 3).

    python2.7 bench/run.py [--rounds N] [--repeats K] [--check]
    python2.7 bench/run.py --smoke

Every operation is timed beside the codec program that does only its codec
work (bench/codec_floor.cpp), in the same run: each round starts one fresh
process of the floor and one of the module's worker, alternately, each doing
the operation K times in a row; the first of the K is a warm-up and not
counted.  Each figure is the median over all rounds, and each ratio is the
module's median over the floor's, printed with its goal.

The loads from memory (Tesslin(data=bytes), Tesslin(data=BytesIO)) and the
writes into bytes (tobytes, Jtobytes) are timed in worker processes of their
own, beside the load from the file and save and Jwrite to a file, one after
the other in a rotating order; their ratios against the file are medians of
the ratios of these back-to-back pairs, and their ratios against the floor
use the same rounds' floor.

Inputs are made by bench/gen_image.cpp and cached in build/bench: a photo-like
5120x2880 YCbCr 4:2:0 picture at quality 90 and a 1-megapixel one, each
baseline and progressive, and for the memory series pictures of 1 to 15
megapixels.  --smoke runs everything once over a small picture and fails only
if something crashes.  --check makes a missed goal fail the run.
"""
from __future__ import print_function

import argparse
import io
import os
import resource
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
NATIVE = os.path.join(ROOT, 'build', 'native')
CACHE = os.path.join(ROOT, 'build', 'bench')
GEN = os.path.join(NATIVE, 'bench_gen_image')
FLOOR = os.path.join(NATIVE, 'bench_codec_floor')
# The module measured: the one built in place, or another build of it.
MODULE_DIR = os.environ.get('VANTREL_BENCH_MODULE_DIR', ROOT)
TOOLS = os.environ.get('VANTREL_JPEG_TOOLS',
                       os.path.join(ROOT, 'deps', 'libjpeg8', 'prefix', 'bin'))

LARGE = (5120, 2880)
SMALL = (1344, 756)       # 1.02 megapixels
SMOKE = (256, 192)
# The memory series, 16:9 from 1 to 15 megapixels.
SERIES = [SMALL, (1920, 1080), (2688, 1512), (3840, 2160), LARGE]

# The goals: each a bound on a ratio.
LOAD_GOAL = 1.10
SAVE_GOAL = 1.10
JWRITE_GOAL = 1.05
MEMORY_GOAL = 1.15
# In memory against the file: loading from bytes and writing into bytes
# should cost no more than through a file.
IN_MEMORY_GOAL = 1.00

if sys.version_info[0] < 3:
    range = xrange  # noqa: F821 (Python 2.7)


def median(values):
    values = sorted(values)
    n = len(values)
    if n == 0:
        return float('nan')
    return values[n // 2] if n % 2 else 0.5 * (values[n // 2 - 1] + values[n // 2])


def image(size, mode):
    """Path of the cached picture of this size and mode, made if missing."""
    if not os.path.isdir(CACHE):
        os.makedirs(CACHE)
    path = os.path.join(CACHE, 'photo_%dx%d_%s.jpg' % (size[0], size[1], mode))
    if not os.path.exists(path) or os.path.getmtime(path) < os.path.getmtime(GEN):
        subprocess.check_call([GEN, path + '.part', str(size[0]), str(size[1]), mode])
        os.rename(path + '.part', path)
    return path


# numpy's bundled BLAS starts a thread per core at import; the measuring
# processes need none, and idle threads only add noise on a shared machine.
QUIET_ENV = dict(os.environ, OPENBLAS_NUM_THREADS='1', OMP_NUM_THREADS='1')


def run_lines(argv):
    """Runs a measuring process; its stdout lines split in words.  A crash
    or a failure stops the benchmark."""
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, env=QUIET_ENV, universal_newlines=True)
    out = proc.communicate()[0]
    if proc.returncode != 0:
        sys.stderr.write(out)
        raise SystemExit('%s failed with status %d' % (' '.join(argv), proc.returncode))
    return [line.split() for line in out.splitlines() if line.strip()]


def worker(*args):
    return run_lines([sys.executable, os.path.abspath(__file__), '--worker'] + list(args))


def base_build(python, commit=None):
    """A folder holding the module of commit (by default the merge base with
    main) built in place for python, made once in build/bench."""
    if commit is None:
        commit = subprocess.check_output(['git', '-C', ROOT, 'merge-base', 'HEAD', 'main'],
                                         universal_newlines=True).strip()
    commit = subprocess.check_output(['git', '-C', ROOT, 'rev-parse', commit],
                                     universal_newlines=True).strip()
    base = os.path.join(CACHE, 'base-' + commit[:12])
    stamp = os.path.join(base, '.commit')
    if not (os.path.exists(stamp) and open(stamp).read() == commit):
        subprocess.check_call('rm -rf "%s" && mkdir -p "%s" && git -C "%s" archive %s | tar -x -C "%s"'
                              % (base, base, ROOT, commit, base), shell=True)
        os.symlink(os.path.join(ROOT, 'deps'), os.path.join(base, 'deps'))
        with open(stamp, 'w') as f:
            f.write(commit)
    # Once for each interpreter; a build that is there already is kept.
    subprocess.check_call([python, 'setup.py', '-q', 'build_ext', '--inplace'], cwd=base,
                          stdout=open(os.devnull, 'w'), stderr=subprocess.STDOUT)
    return base


def cpu_now():
    """Processor seconds of this process, user and system."""
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


# ---------------------------------------------------------------------------
# Worker: runs in a fresh interpreter and prints one line per measurement.

def worker_main(args):
    sys.path.insert(0, MODULE_DIR)
    import numpy  # noqa: F401  (imported before the baseline of memory)
    import vantrel
    op = args[0]
    if op == 'load':
        path, repeats = args[1], int(args[2])
        for _ in range(repeats):
            t0, c0 = time.time(), cpu_now()
            obj = vantrel.Tesslin(path)
            t1, c1 = time.time(), cpu_now()
            del obj
            print('load %.6f cpu %.6f' % (t1 - t0, c1 - c0))
    elif op in ('save', 'Jwrite'):
        path, out, repeats = args[1], args[2], int(args[3])
        obj = vantrel.Tesslin(path)
        call = obj.save if op == 'save' else obj.Jwrite
        for _ in range(repeats):
            t0 = time.time()
            call(out)
            print('%s %.6f' % (op, time.time() - t0))
    elif op == 'load-ways':
        worker_load_ways(vantrel, args[1], int(args[2]))
    elif op == 'out-ways':
        worker_out_ways(vantrel, args[1], args[2], int(args[3]))
    elif op == 'blocks':
        path, repeats = args[1], int(args[2])
        worker_blocks(vantrel.Tesslin(path), repeats)
    elif op == 'memory':
        worker_memory(vantrel, args[1])
    sys.stdout.flush()


def rotated(ways, turn):
    return ways[turn % len(ways):] + ways[:turn % len(ways)]


def worker_load_ways(vantrel, path, repeats):
    """The file loaded by its path, from its bytes and from a reader of them,
    one after the other, the order rotating at each repeat."""
    with open(path, 'rb') as f:
        raw = f.read()
    ways = [('file', lambda: path), ('bytes', lambda: raw), ('reader', lambda: io.BytesIO(raw))]
    for turn in range(repeats):
        for name, source in rotated(ways, turn):
            where = source()
            t0 = time.time()
            obj = vantrel.Tesslin(where) if name == 'file' else vantrel.Tesslin(data=where)
            t1 = time.time()
            del obj, where
            print('load-%s %d %.6f' % (name, turn, t1 - t0))


def worker_out_ways(vantrel, path, out, repeats):
    """save and Jwrite to a file, tobytes and Jtobytes, one after the other,
    the order rotating at each repeat."""
    obj = vantrel.Tesslin(path)
    ways = [('save', lambda: obj.save(out)), ('tobytes', obj.tobytes),
            ('Jwrite', lambda: obj.Jwrite(out)), ('Jtobytes', obj.Jtobytes)]
    for turn in range(repeats):
        for name, call in rotated(ways, turn):
            t0 = time.time()
            result = call()
            t1 = time.time()
            del result
            print('out-%s %d %.6f' % (name, turn, t1 - t0))


def worker_blocks(obj, repeats):
    """Every block of every component: through the block store, and as tiles
    of coef_arrays by numpy slicing."""
    grids = [obj.Jgetcompdim(c) for c in range(obj.jpeg_components)]
    total = sum(w * h for w, h in grids)
    arrays = obj.coef_arrays

    def get_set():
        get, put = obj.Jgetblock, obj.Jsetblock
        for c, (w, h) in enumerate(grids):
            for y in range(h):
                for x in range(w):
                    put(x, y, c, get(x, y, c))

    def get_only():
        get = obj.Jgetblock
        for c, (w, h) in enumerate(grids):
            for y in range(h):
                for x in range(w):
                    get(x, y, c)

    def slice_read():
        for c, (w, h) in enumerate(grids):
            a = arrays[c]
            for y in range(h):
                r = 8 * y
                for x in range(w):
                    a[r:r + 8, 8 * x:8 * x + 8]

    def slice_read_write():
        for c, (w, h) in enumerate(grids):
            a = arrays[c]
            for y in range(h):
                r = 8 * y
                for x in range(w):
                    q = 8 * x
                    a[r:r + 8, q:q + 8] = a[r:r + 8, q:q + 8]

    def loop_only():
        for c, (w, h) in enumerate(grids):
            for y in range(h):
                for x in range(w):
                    pass

    cases = [('get_set', get_set), ('get', get_only), ('slice', slice_read),
             ('slice_rw', slice_read_write), ('loop', loop_only)]
    for _ in range(repeats):
        for name, fn in cases:
            t0 = time.time()
            fn()
            print('blocks %s %d %.6f' % (name, total, time.time() - t0))


def status_kb(field):
    with open('/proc/self/status') as f:
        for line in f:
            if line.startswith(field + ':'):
                return int(line.split()[1])
    return -1


def worker_memory(vantrel, path):
    """Peak resident growth of one load above the interpreter with numpy and
    vantrel imported."""
    import gc
    gc.collect()
    with open('/proc/self/clear_refs', 'w') as f:
        f.write('5')  # resets the peak to the current resident size
    base = status_kb('VmRSS')
    obj = vantrel.Tesslin(path)
    peak = status_kb('VmHWM')
    held = status_kb('VmRSS')
    coefs = sum(a.size for a in obj.coef_arrays)
    print('memory %d %d %d %d' % (coefs, base, peak - base, held - base))


# ---------------------------------------------------------------------------
# Driver.

class Report(object):
    def __init__(self):
        self.missed = []

    def line(self, text):
        print(text)
        sys.stdout.flush()

    def ratio(self, name, value, goal):
        if goal is None:
            self.line('  %-34s %6.3f  (no goal)' % (name, value))
            return
        verdict = 'ok' if value <= goal else 'MISSED'
        if verdict != 'ok':
            self.missed.append(name)
        self.line('  %-34s %6.3f  goal <= %.2f  %s' % (name, value, goal, verdict))


def times(rows, key, col=1):
    return [float(r[col]) for r in rows if r[0] == key]


def bench_load(report, path, rounds, repeats):
    runs = {'floor': ([FLOOR, 'load', path, str(repeats)], [], []),
            'copy': ([FLOOR, 'load-copy', path, str(repeats)], [], []),
            'module': ([sys.executable, os.path.abspath(__file__), '--worker', 'load', path,
                        str(repeats)], [], [])}
    for _ in range(rounds):
        for key in ('floor', 'module', 'copy'):
            argv, wall, cpu = runs[key]
            rows = run_lines(argv)[1:]
            wall += times(rows, 'load')
            cpu += times(rows, 'load', 3)
    (f, fc), (c, cc), (m, mc) = [(median(runs[k][1]), median(runs[k][2]))
                                 for k in ('floor', 'copy', 'module')]
    wall = runs['module'][1]
    report.line('  load: Tesslin %.1f ms, codec two passes %.1f ms, two passes + copy into new'
                ' int32 arrays %.1f ms  (n=%d, Tesslin spread %.1f..%.1f ms)'
                % (m * 1e3, f * 1e3, c * 1e3, len(wall), min(wall) * 1e3, max(wall) * 1e3))
    report.ratio('load / two-pass floor', m / f, LOAD_GOAL)
    report.line('  (processor time: Tesslin %.1f ms, floor %.1f ms, ratio %.3f; against the'
                ' floor with the copy: wall %.3f, processor %.3f)'
                % (mc * 1e3, fc * 1e3, mc / fc, m / c, mc / cc))


def bench_write(report, path, rounds, repeats):
    out_floor = os.path.join(CACHE, 'out_floor.jpg')
    out_module = os.path.join(CACHE, 'out_module.jpg')
    out_tran = os.path.join(CACHE, 'out_jpegtran.jpg')
    floor_total, floor_write, save, jwrite, tran = [], [], [], [], []
    for _ in range(rounds):
        rows = run_lines([FLOOR, 'save', path, out_floor, str(repeats)])[1:]
        floor_total += times(rows, 'save')
        floor_write += times(rows, 'save', 5)
        save += times(worker('save', path, out_module, str(repeats)), 'save')[1:]
        jwrite += times(worker('Jwrite', path, out_module, str(repeats)), 'Jwrite')[1:]
        t0 = time.time()
        subprocess.check_call([os.path.join(TOOLS, 'jpegtran'), '-copy', 'none', '-optimize',
                               '-outfile', out_tran, path])
        tran.append(time.time() - t0)
    ft, fw, s, j, t = [median(v) for v in (floor_total, floor_write, save, jwrite, tran)]
    report.line('  save %.1f ms, Jwrite %.1f ms; codec read+write %.1f ms (write alone %.1f ms);'
                ' jpegtran process %.1f ms' % (s * 1e3, j * 1e3, ft * 1e3, fw * 1e3, t * 1e3))
    report.ratio('save / read+write floor', s / ft, SAVE_GOAL)
    report.ratio('Jwrite / read+write floor', j / ft, JWRITE_GOAL)
    report.line('  (against the write alone: save %.3f, Jwrite %.3f; against jpegtran:'
                ' save %.3f, Jwrite %.3f)' % (s / fw, j / fw, s / t, j / t))


def paired(rows, prefix):
    """{way: {(round, turn): seconds}} of the rows of rotating workers, the
    first turn of each process (its warm-up) left out."""
    by_way = {}
    for n, process_rows in enumerate(rows):
        for r in process_rows:
            if r[0].startswith(prefix) and int(r[1]) > 0:
                by_way.setdefault(r[0][len(prefix):], {})[(n, int(r[1]))] = float(r[2])
    return by_way


def pair_ratio(by_way, way, base):
    """Median of way's time over base's time in the same process and turn."""
    mine, theirs = by_way[way], by_way[base]
    return median([mine[k] / theirs[k] for k in mine if k in theirs])


def bench_load_memory(report, path, rounds, repeats):
    """Loads from bytes and from a reader against the load from the file in
    the same process, and against the two-pass floor of the same rounds."""
    floor, rows = [], []
    for _ in range(rounds):
        floor += times(run_lines([FLOOR, 'load', path, str(repeats)])[1:], 'load')
        rows.append(worker('load-ways', path, str(repeats)))
    by_way = paired(rows, 'load-')
    f = median(floor)
    med = dict((k, median(list(v.values()))) for k, v in by_way.items())
    report.line('  load from memory: Tesslin(data=bytes) %.1f ms, Tesslin(data=BytesIO) %.1f ms,'
                ' Tesslin(path) %.1f ms back to back; codec two passes %.1f ms (n=%d)'
                % (med['bytes'] * 1e3, med['reader'] * 1e3, med['file'] * 1e3, f * 1e3,
                   len(by_way['bytes'])))
    report.ratio('bytes load / file load', pair_ratio(by_way, 'bytes', 'file'), IN_MEMORY_GOAL)
    report.ratio('bytes load / two-pass floor', med['bytes'] / f, LOAD_GOAL)
    report.ratio('reader load / file load', pair_ratio(by_way, 'reader', 'file'), None)
    report.ratio('reader load / two-pass floor', med['reader'] / f, LOAD_GOAL)


def bench_write_memory(report, path, rounds, repeats):
    """tobytes and Jtobytes against save and Jwrite to a file in the same
    process, and against the read+write floor of the same rounds."""
    out_floor = os.path.join(CACHE, 'out_floor.jpg')
    out_module = os.path.join(CACHE, 'out_module.jpg')
    floor, rows = [], []
    for _ in range(rounds):
        floor += times(run_lines([FLOOR, 'save', path, out_floor, str(repeats)])[1:], 'save')
        rows.append(worker('out-ways', path, out_module, str(repeats)))
    by_way = paired(rows, 'out-')
    f = median(floor)
    med = dict((k, median(list(v.values()))) for k, v in by_way.items())
    report.line('  into bytes: tobytes %.1f ms, save %.1f ms, Jtobytes %.1f ms, Jwrite %.1f ms'
                ' back to back; codec read+write %.1f ms (n=%d)'
                % (med['tobytes'] * 1e3, med['save'] * 1e3, med['Jtobytes'] * 1e3,
                   med['Jwrite'] * 1e3, f * 1e3, len(by_way['tobytes'])))
    report.ratio('tobytes / save to a file', pair_ratio(by_way, 'tobytes', 'save'),
                 IN_MEMORY_GOAL)
    report.ratio('tobytes / read+write floor', med['tobytes'] / f, SAVE_GOAL)
    report.ratio('Jtobytes / Jwrite to a file', pair_ratio(by_way, 'Jtobytes', 'Jwrite'),
                 IN_MEMORY_GOAL)
    report.ratio('Jtobytes / read+write floor', med['Jtobytes'] / f, JWRITE_GOAL)


def bench_blocks(report, path, repeats):
    rows = worker('blocks', path, str(repeats))
    by_case = {}
    total = 0
    for r in rows:
        if r[0] == 'blocks':
            total = int(r[2])
            by_case.setdefault(r[1], []).append(float(r[3]))
    med = dict((k, median(v)) for k, v in by_case.items())
    report.line('  %d blocks; per second: Jgetblock+Jsetblock %.0f, Jgetblock %.0f,'
                ' numpy tile read %.0f, numpy tile read+assign %.0f (empty loop %.0f)'
                % (total, total / med['get_set'], total / med['get'], total / med['slice'],
                   total / med['slice_rw'], total / med['loop']))
    report.line('  time ratio Jgetblock+Jsetblock / numpy tile read: %.2f;'
                ' / numpy tile read+assign: %.2f; Jgetblock / numpy tile read: %.2f'
                % (med['get_set'] / med['slice'], med['get_set'] / med['slice_rw'],
                   med['get'] / med['slice']))


def bench_memory(report, paths, check_all):
    report.line('  %-26s %10s %10s %10s %10s %7s %8s'
                % ('image', 'coefs', 'peak kB', 'held kB', 'bound kB', 'B/coef', 'ratio'))
    for path in paths:
        coefs, _, peak, held = [int(v) for v in worker('memory', path)[0][1:]]
        floor_kb = int(run_lines([FLOOR, 'memory', path])[0][1])
        model_kb = 6.0 * coefs / 1024
        ratio = peak / model_kb
        report.line('  %-26s %10d %10d %10d %10.0f %7.2f %8.3f   (codec pass alone %d kB)'
                    % (os.path.basename(path), coefs, peak, held, MEMORY_GOAL * model_kb,
                       peak * 1024.0 / coefs, ratio, floor_kb))
        if check_all or path == paths[-1]:
            report.ratio('peak / (4+2 B per coef) %s' % os.path.basename(path).split('_')[1],
                         ratio, MEMORY_GOAL)


def load_note(report, when):
    one, five, fifteen = os.getloadavg()
    report.line('load average %s: %.2f %.2f %.2f on %d cores'
                % (when, one, five, fifteen, os.sysconf('SC_NPROCESSORS_ONLN')))


def main():
    if len(sys.argv) > 1 and sys.argv[1] == '--worker':
        worker_main(sys.argv[2:])
        return 0
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--rounds', type=int, default=7)
    parser.add_argument('--repeats', type=int, default=4,
                        help='operations per process, the first a warm-up')
    parser.add_argument('--smoke', action='store_true')
    parser.add_argument('--check', action='store_true')
    args = parser.parse_args()
    for prog in (GEN, FLOOR):
        if not os.path.exists(prog):
            raise SystemExit('%s is missing: run make bench-tools' % prog)

    report = Report()
    load_note(report, 'at start')
    if args.smoke:
        timed = [('smoke', SMOKE)]
        rounds, repeats, block_repeats = 1, 2, 1
        series = [image(SMOKE, 'baseline'), image(SMOKE, 'progressive')]
    else:
        timed = [('large', LARGE), ('1 MP', SMALL)]
        rounds, repeats, block_repeats = args.rounds, args.repeats, 3
        series = [image(s, 'baseline') for s in SERIES] + [image(LARGE, 'progressive')]

    for label, size in timed:
        for mode in ('baseline', 'progressive'):
            path = image(size, mode)
            report.line('%s %s %dx%d (%d bytes)' % (label, mode, size[0], size[1],
                                                   os.path.getsize(path)))
            bench_load(report, path, rounds, repeats)
            bench_load_memory(report, path, rounds, repeats)
            bench_write(report, path, rounds, repeats)
            bench_write_memory(report, path, rounds, repeats)
    block_image = image(timed[0][1], 'baseline')
    report.line('block access over every block of %s' % os.path.basename(block_image))
    bench_blocks(report, block_image, block_repeats)
    report.line('peak memory of a load above the interpreter with numpy imported')
    bench_memory(report, series, args.smoke)
    load_note(report, 'at end')

    if report.missed:
        report.line('goals missed: %s' % ', '.join(report.missed))
        if args.check and not args.smoke:
            return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
