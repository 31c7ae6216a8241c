"""The module against the codec's floors, with minor page faults per call
(Python 2.7 or 3).

    python bench/floors.py [--sizes 1,12] [--rounds N] [--base DIR] [--check]
    python bench/floors.py --smoke

The floors are bench/codec_floor.cpp over the module's own libjpeg: one
jpeg_read_coefficients pass over the file's bytes in memory (read), the
codec's decode to pixels in memory (decode), an optimising
jpeg_write_coefficients into memory (write) and the compression of the
decoded pixels into memory with from_pixels's default options (compress).
The module's operations are timed beside them: a load from the file,
to_pixels, the default tobytes, from_pixels of the decoded pixels,
an unedited tobytes(faithful=True) against copying the file's bytes in
memory (faithful), the same once the coefficient arrays were read, which
compares them with the block store (faithful_read), the time of a pickle
before and after that read, and the size of pickles (unedited, and with 1 %
of the non-zero AC coefficients changed by one) against the file's.

Each round starts one fresh process per floor and one for the module, in
turn; each does its operation --repeats times in a row, the first a
warm-up.  Times are the best over all rounds, faults the median of the
calls after the warm-up.  --base DIR measures another build of the module
(a directory holding its extension) in the same rounds, as the A of an A/B
run.  Inputs are made by bench/gen_image.cpp and cached in build/bench:
photo-like YCbCr 4:2:0 pictures at quality 90, 1344x756 (1 MP) and 4096x3072
(12.6 MP).  --smoke runs one quick pass over a small picture.
"""
from __future__ import print_function

import argparse
import os
import pickle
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

SIZES = {'1': (1344, 756), '12': (4096, 3072), 'smoke': (256, 192)}

# (module figure, floor figure, goal) for each ratio printed.
GOALS = [
    ('load', 'read', 1.2),
    ('to_pixels', 'decode', 0.8),
    ('tobytes', 'write', 1.15),
    ('from_pixels', 'compress', 1.3),
    ('faithful', 'copy', 2.0),
]
FLOOR_MODES = ('read', 'decode', 'write', 'compress')
# The calls timed, in the order printed; the figures of arrays that were
# read (compared with the block store) beside copying the file.
OPS = ('load', 'to_pixels', 'tobytes', 'from_pixels', 'faithful', 'faithful_read', 'copy',
       'pickle_dumps', 'pickle_dumps_read')
FIGURES_AGAINST_COPY = ('faithful_read',)
PICKLE_GOALS = [('pickle', 1.1, 1024), ('pickle edited', 1.5, 0)]

if sys.version_info[0] < 3:
    range = xrange  # noqa: F821 (Python 2.7)


def median(values):
    values = sorted(values)
    return values[len(values) // 2] if values else float('nan')


def image(size):
    if not os.path.isdir(CACHE):
        os.makedirs(CACHE)
    path = os.path.join(CACHE, 'photo_%dx%d_baseline.jpg' % size)
    if not os.path.exists(path):
        subprocess.check_call([GEN, path + '.part', str(size[0]), str(size[1]), 'baseline'])
        os.rename(path + '.part', path)
    return path


def lines(argv, env=None):
    out = subprocess.check_output(argv, env=env, universal_newlines=True)
    return [line.split() for line in out.splitlines() if line.strip()]


QUIET_ENV = dict(os.environ, OPENBLAS_NUM_THREADS='1', OMP_NUM_THREADS='1')


def floor(mode, path, repeats):
    """[(seconds, faults)] of the calls after the warm-up."""
    got = lines([FLOOR, mode, path, str(repeats)], QUIET_ENV)
    return [(float(w[1]), int(w[3])) for w in got[1:]]


def module(module_dir, path, repeats):
    """{figure: [(seconds, faults)] or a number} from a fresh worker."""
    env = dict(QUIET_ENV, VANTREL_BENCH_MODULE_DIR=module_dir)
    got = lines([sys.executable, os.path.abspath(__file__), '--worker', path, str(repeats)], env)
    figures = {}
    for words in got:
        if len(words) == 3:
            figures.setdefault(words[0], []).append((float(words[1]), int(words[2])))
        else:
            figures[words[0]] = float(words[1])
    return figures


# ---------------------------------------------------------------------------
# Worker: one fresh interpreter, one line per call.

def faults_now():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


def worker_main(path, repeats):
    sys.path.insert(0, os.environ['VANTREL_BENCH_MODULE_DIR'])
    import numpy
    import vantrel
    with open(path, 'rb') as f:
        data = f.read()

    def timed(name, call):
        for i in range(repeats):
            f0, t0 = faults_now(), time.time()
            call()
            t1, f1 = time.time(), faults_now()
            if i > 0:
                print(name, '%.6f' % (t1 - t0), f1 - f0)

    timed('load', lambda: vantrel.Tesslin(path))
    im = vantrel.Tesslin(path)
    timed('to_pixels', im.to_pixels)
    timed('tobytes', im.tobytes)
    pixels = im.to_pixels()
    timed('from_pixels', lambda: vantrel.Tesslin.from_pixels(pixels))
    timed('faithful', lambda: im.tobytes(faithful=True))
    timed('copy', lambda: memoryview(data).tobytes())
    protocol = pickle.HIGHEST_PROTOCOL
    print('file', len(data))
    print('pickle', len(pickle.dumps(im, protocol)))
    timed('pickle_dumps', lambda: pickle.dumps(im, protocol))
    # Arrays handed out to Python are compared with the block store from
    # now on, unedited or not.
    im.coef_arrays
    timed('faithful_read', lambda: im.tobytes(faithful=True))
    timed('pickle_dumps_read', lambda: pickle.dumps(im, protocol))
    rng = numpy.random.RandomState(3)
    for array in im.coef_arrays:
        ac = numpy.ones(array.shape, bool)
        ac[::8, ::8] = False
        rows, cols = numpy.nonzero((array != 0) & ac)
        pick = rng.choice(len(rows), max(1, len(rows) // 100), replace=False)
        array[rows[pick], cols[pick]] += rng.choice([-1, 1], len(pick))
    print('pickle_edited', len(pickle.dumps(im, protocol)))


# ---------------------------------------------------------------------------

def best(calls):
    return min(s for s, _ in calls) if calls else float('nan')


def faults(calls):
    return median([f for _, f in calls])


def report(label, size, builds, floors, check):
    print('\n== %s MP (%dx%d)' % (label, size[0], size[1]))
    print('%-14s %12s %10s' % ('floor', 'seconds', 'faults'))
    for mode in FLOOR_MODES:
        print('%-14s %12.5f %10d' % (mode, best(floors[mode]), faults(floors[mode])))
    missed = []
    for name, figures in builds:
        print('-- module %s' % name)
        print('%-17s %12s %10s %18s' % ('call', 'seconds', 'faults', 'ratio (goal)'))
        for op in OPS:
            goal = [g for g in GOALS if g[0] == op]
            text = ''
            if op in FIGURES_AGAINST_COPY:
                text = '%.2f x copy' % (best(figures[op]) / best(figures['copy']))
            if goal:
                _, against, bound = goal[0]
                base = best(figures[against]) if against == 'copy' else best(floors[against])
                ratio = best(figures[op]) / base
                text = '%.2f x %s (%.2f)' % (ratio, against, bound)
                if ratio > bound:
                    missed.append('%s %s %s' % (name, label, op))
            print('%-17s %12.6f %10d %18s' % (op, best(figures[op]), faults(figures[op]), text))
        for key, bound, slack in PICKLE_GOALS:
            value = figures[key.replace(' ', '_')]
            ratio = value / figures['file']
            ok = value <= bound * figures['file'] + slack
            if not ok:
                missed.append('%s %s %s' % (name, label, key))
            print('%-14s %12d bytes %.3f x the file (goal %.1f%s)'
                  % (key, value, ratio, bound, ' + %d B' % slack if slack else ''))
    if len(builds) == 2:
        a, b = builds[0][1], builds[1][1]
        print('-- minor faults per load: %d -> %d' % (faults(a['load']), faults(b['load'])))
    return missed if check else []


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--sizes', default='1,12')
    parser.add_argument('--rounds', type=int, default=5)
    parser.add_argument('--repeats', type=int, default=4)
    parser.add_argument('--base', help='another build of the module, measured as A')
    parser.add_argument('--smoke', action='store_true')
    parser.add_argument('--check', action='store_true')
    parser.add_argument('--worker', nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        return worker_main(args.worker[0], int(args.worker[1]))
    if args.smoke:
        args.sizes, args.rounds, args.repeats = 'smoke', 1, 2
    here = os.environ.get('VANTREL_BENCH_MODULE_DIR', ROOT)
    dirs = ([('A ' + args.base, args.base)] if args.base else []) + [('B ' + here if args.base else here, here)]
    print('load average at the start: %.2f %.2f %.2f' % os.getloadavg())
    missed = []
    for label in args.sizes.split(','):
        size = SIZES[label]
        path = image(size)
        floors = dict((m, []) for m in FLOOR_MODES)
        results = dict((d, {}) for _, d in dirs)
        for _ in range(args.rounds):
            for mode in floors:
                floors[mode] += floor(mode, path, args.repeats)
            for _, d in dirs:
                for key, value in module(d, path, args.repeats).items():
                    if isinstance(value, list):
                        results[d].setdefault(key, []).extend(value)
                    else:
                        results[d][key] = value
        missed += report(label, size, [(n, results[d]) for n, d in dirs], floors, args.check)
    print('\nload average at the end: %.2f %.2f %.2f' % os.getloadavg())
    if missed:
        raise SystemExit('goals missed: ' + ', '.join(missed))


if __name__ == '__main__':
    main()
