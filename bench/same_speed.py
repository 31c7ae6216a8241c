"""The speed of this build against a base build's, side by side: load,
default save, faithful save, to_pixels and from_pixels.

    python bench/same_speed.py [--base REV] [--rounds N] [--repeats K] [--check]

The pictures are bench/run.py's 1-megapixel YCbCr 4:2:0 at quality 90
(baseline with the standard tables, and progressive).  Each round runs one
process of each build, in turns (the order alternating), each timing every
operation K times in processor time; the figure is the ratio of the best
times over all rounds (on a shared machine the best of many is what the code
costs).  The base build is bench/same_output.py's (by default the merge
base with main).  --check fails when a ratio is over 1.02.
"""
from __future__ import print_function

import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import run as common  # noqa: E402 (the benchmarks' shared helpers)
import same_output  # noqa: E402 (its base build)

GOAL = 1.02
OPERATIONS = ['load', 'save', 'faithful save', 'to_pixels', 'from_pixels']


def worker_main(module_dir, path, repeats):
    sys.path.insert(0, module_dir)
    import vantrel
    data = open(path, 'rb').read()
    im = vantrel.Tesslin(data=data)
    pixels = im.to_pixels()
    calls = [('load', lambda: vantrel.Tesslin(data=data)),
             ('save', lambda: im.tobytes()),
             ('faithful save', lambda: im.tobytes(faithful=True)),
             ('to_pixels', lambda: im.to_pixels()),
             ('from_pixels', lambda: vantrel.Tesslin.from_pixels(pixels))]
    for turn in range(int(repeats)):
        for name, call in calls:
            t0 = common.cpu_now()
            call()
            print('%s\t%.6f' % (name, common.cpu_now() - t0))
    sys.stdout.flush()


def measure(module_dir, path, repeats):
    proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), '--worker', module_dir, path,
                             str(repeats)], stdout=subprocess.PIPE, env=common.QUIET_ENV,
                            universal_newlines=True)
    out = proc.communicate()[0]
    if proc.returncode != 0:
        raise SystemExit('the worker of %s failed' % module_dir)
    for line in out.splitlines():
        name, seconds = line.split('\t')
        yield name, float(seconds)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--base', default=None, help='the revision to compare with')
    parser.add_argument('--rounds', type=int, default=7)
    parser.add_argument('--repeats', type=int, default=5)
    parser.add_argument('--check', action='store_true', help='fail on a ratio over the goal')
    args = parser.parse_args()
    revision = args.base or subprocess.check_output(
        ['git', '-C', ROOT, 'merge-base', 'HEAD', 'main'], universal_newlines=True).strip()
    base = same_output.base_build(revision)
    missed = 0
    for mode in ('baseline', 'progressive'):
        path = common.image(common.SMALL, mode)
        best = {ROOT: {}, base: {}}
        for turn in range(args.rounds):
            for where in ([ROOT, base] if turn % 2 == 0 else [base, ROOT]):
                for name, seconds in measure(where, path, args.repeats):
                    best[where][name] = min(best[where].get(name, seconds), seconds)
        for name in OPERATIONS:
            ratio = best[ROOT][name] / best[base][name]
            missed += ratio > GOAL
            print('%-14s %-12s new %.4f s  base %.4f s  ratio %.3f%s'
                  % (name, mode, best[ROOT][name], best[base][name], ratio,
                     '' if ratio <= GOAL else '  over %.2f' % GOAL))
    if args.check and missed:
        raise SystemExit('%d ratios over %.2f' % (missed, GOAL))


if __name__ == '__main__':
    if len(sys.argv) > 1 and sys.argv[1] == '--worker':
        worker_main(*sys.argv[2:5])
    else:
        main()
