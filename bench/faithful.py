"""The faithful save against the default save, and the load and the default
save against a build of the module without the layout record (Python 2.7 or
3).

    python bench/faithful.py [--rounds N] [--repeats K] [--sizes 1,12] [--base DIR] [--check]
    python bench/faithful.py --smoke

Pictures come from bench/gen_image.cpp (cached in build/bench): YCbCr 4:2:0
at quality 90 of 1 megapixel (and 12 with --sizes 1,12), baseline with the
standard tables (fixed tables: the faithful save codes with them), the same
with optimal tables (jpegtran -optimize: the faithful save re-optimises) and
progressive.

faithful/default: each round one fresh process of each build (this one and
the base, in turns) loads the picture, changes one coefficient (an unedited
faithful save hands back the source) and times tobytes() and
tobytes(faithful=True) one after the other, the order turning at each
repeat; the figure is the median of the pairs' ratios, for the first
faithful save ("first": for a source whose tables are not the standard ones
it also finds out whether they were optimal for its blocks) and for one on
an object that has made one before ("again").  first new/base: the first
faithful save of this build against the base build's, the best times.

new/base: the load from the file and the default save (tobytes), each round
alternating between a process of this build and one of the base build
(--base: a folder holding the module built in place; by default one is made
in build/bench from the branch's merge base with main).  Each is timed
in processor time, and the figure is the ratio of the best times: the clock's
medians on a shared machine vary by more than the difference measured.
"""
from __future__ import print_function

import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import run as common  # noqa: E402 (the benchmarks' shared helpers)

FAITHFUL_GOAL = 1.15
UNCHANGED_GOAL = 1.02
TOOLS = common.TOOLS
SIZES = {'1': common.SMALL, '12': (4000, 3000)}


def worker_main(args):
    module_dir, op, path, repeats = args[0], args[1], args[2], int(args[3])
    sys.path.insert(0, module_dir)
    import vantrel
    if op == 'faithful':
        for turn in range(repeats):
            obj = vantrel.Tesslin(path)
            obj.coef_arrays[0][0, 1] += 1
            calls = [('default', lambda: obj.tobytes()),
                     ('first', lambda: obj.tobytes(faithful=True)),
                     ('again', lambda: obj.tobytes(faithful=True))]
            if turn % 2:
                calls = calls[1:] + calls[:1]
            for name, call in calls:
                t0 = time.time()
                call()
                print('%s %d %.6f' % (name, turn, time.time() - t0))
    elif op == 'unchanged':
        # Processor time: on a shared machine it varies less than the clock.
        for turn in range(repeats):
            t0 = common.cpu_now()
            obj = vantrel.Tesslin(path)
            t1 = common.cpu_now()
            obj.tobytes()
            t2 = common.cpu_now()
            print('load %d %.6f' % (turn, t1 - t0))
            print('save %d %.6f' % (turn, t2 - t1))
    sys.stdout.flush()


def worker(module_dir, *args):
    return common.run_lines([sys.executable, os.path.abspath(__file__), '--worker', module_dir] +
                            list(args))


def pictures(size):
    baseline = common.image(size, 'baseline')
    optimized = baseline.replace('_baseline.jpg', '_optimized.jpg')
    if not os.path.exists(optimized) or os.path.getmtime(optimized) < os.path.getmtime(baseline):
        with open(optimized + '.part', 'wb') as out:
            subprocess.check_call([os.path.join(TOOLS, 'jpegtran'), '-optimize', baseline], stdout=out)
        os.rename(optimized + '.part', optimized)
    return [('fixed tables', baseline), ('optimal tables', optimized),
            ('progressive', common.image(size, 'progressive'))]


def paired_ratio(rows, name, base):
    by_turn = {}
    for key, turn, seconds in rows:
        by_turn.setdefault(turn, {})[key] = float(seconds)
    return common.median([t[name] / t[base] for t in by_turn.values() if name in t and base in t])


def bench_faithful(label, path, base, rounds, repeats, results):
    rows = {ROOT: [], base: []}
    for turn in range(rounds):
        for where in ([ROOT, base] if turn % 2 == 0 else [base, ROOT]):
            if where is not None:
                rows[where] += worker(where, 'faithful', path, str(repeats))
    for name in ('again', 'first'):
        ratio = paired_ratio(rows[ROOT], name, 'default')
        results.append(('faithful save (%s) / default save, %s' % (name, label), ratio, FAITHFUL_GOAL))
    if base is not None:
        best = [min(float(seconds) for key, _, seconds in rows[where] if key == 'first')
                for where in (ROOT, base)]
        results.append(('first faithful save new / base, %s' % label, best[0] / best[1], None))


def bench_unchanged(label, path, base, rounds, repeats, results):
    times = {ROOT: {'load': [], 'save': []}, base: {'load': [], 'save': []}}
    for turn in range(rounds):
        for where in ([ROOT, base] if turn % 2 == 0 else [base, ROOT]):
            for key, _, seconds in worker(where, 'unchanged', path, str(repeats)):
                times[where][key].append(float(seconds))
    # The best of many: what the code costs, without what neighbours add.
    for key, what in (('load', 'load'), ('save', 'default save')):
        ratio = min(times[ROOT][key]) / min(times[base][key])
        results.append(('%s new / base, %s' % (what, label), ratio, UNCHANGED_GOAL))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--rounds', type=int, default=9)
    parser.add_argument('--repeats', type=int, default=5)
    parser.add_argument('--base', help='a folder with the base module built in place')
    parser.add_argument('--check', action='store_true', help='fail on a missed goal')
    parser.add_argument('--sizes', default='1', help='the pictures, in megapixels: 1, 12 or 1,12 (1)')
    parser.add_argument('--smoke', action='store_true', help='one quick pass, no base build')
    args = parser.parse_args()
    if any(size not in SIZES for size in args.sizes.split(',')):
        parser.error('--sizes takes 1, 12 or 1,12')
    sizes = [common.SMOKE] if args.smoke else [SIZES[size] for size in args.sizes.split(',')]
    rounds, repeats = (1, 2) if args.smoke else (args.rounds, args.repeats)
    base = None if args.smoke else args.base or common.base_build(sys.executable)
    results = []
    for size in sizes:
        tag = ' %d MP' % round(size[0] * size[1] / 1e6) if not args.smoke else ''
        for label, path in pictures(size):
            bench_faithful(label + tag, path, base, rounds, repeats, results)
        if base is not None:
            for label, path in pictures(size)[:2]:
                bench_unchanged(label + tag, path, base, rounds, repeats, results)
    missed = 0
    for what, ratio, goal in results:
        verdict = '' if goal is None else ('  goal <= %.2f %s' % (goal, 'ok' if ratio <= goal else 'MISSED'))
        missed += goal is not None and ratio > goal
        print('%-60s %6.3f%s' % (what, ratio, verdict))
    if args.check and missed:
        raise SystemExit('%d goals missed' % missed)


if __name__ == '__main__':
    if len(sys.argv) > 1 and sys.argv[1] == '--worker':
        worker_main(sys.argv[2:])
    else:
        main()
