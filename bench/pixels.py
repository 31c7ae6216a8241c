"""Benchmarks of the pixel methods (Python 2.7 or 3).

    python bench/pixels.py [--rounds N] [--repeats K] [--size WxH] [--base DIR]
                           [--base-commit C] [--check]
    python bench/pixels.py --smoke

The picture is a photo-like 12-megapixel YCbCr 4:2:0 JPEG at quality 90 made
by bench/gen_image.cpp and cached in build/bench.  Every round runs, one
after the other, the codec's own decode of the JPEG in memory
(bench/pixels_floor.cpp, K repeats, the first a warm-up), a process of this
build and one of the base build (--base: a folder with the module built in
place; else --base-commit, by default the merge base with main, built once
in build/bench), in turns.  The rows:
  to_pixels new/base   the best times of the two builds
  to_pixels            against the fastest decode of the same JPEG in memory
                       (the codec's own, or Pillow's where it is installed),
                       best times, goal 0.8
  load + to_pixels     an object loaded from the bytes and decoded, against
                       the same, goal 1.3
  from_pixels          against the codec's compression of the same pixels in
                       memory, quality 75, 4:2:0, optimised tables, medians,
                       goal 1.1
  spatial              of the luminance against a straightforward numpy
                       version (batched 8x8 matrix products), goal: at least
                       5 times faster
--check makes a missed goal fail the run; --smoke is one quick pass over a
small picture without the base build.
"""
from __future__ import print_function

import argparse
import os
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
NATIVE = os.path.join(ROOT, 'build', 'native')
CACHE = os.path.join(ROOT, 'build', 'bench')
sys.path.insert(0, HERE)
import run as common  # noqa: E402 (the benchmarks' shared helpers)

if __name__ == '__main__' and sys.argv[1:2] == ['--worker']:
    sys.path.insert(0, sys.argv[2])
else:
    sys.path.insert(0, ROOT)
import vantrel  # noqa: E402

TO_PIXELS_GOAL = 0.8
LOAD_TO_PIXELS_GOAL = 1.3
FROM_PIXELS_GOAL = 1.1
SPATIAL_GOAL = 5.0


def median(values):
    values = sorted(values)
    n = len(values)
    return values[n // 2] if n % 2 else 0.5 * (values[n // 2 - 1] + values[n // 2])


def dct_matrix():
    u = np.arange(8)[:, None]
    x = np.arange(8)[None, :]
    m = np.cos((2 * x + 1) * u * np.pi / 16) * 0.5
    m[0, :] = np.sqrt(0.125)
    return m


def spatial_reference(coefs, quant):
    """Each block's orthonormal inverse DCT of coefficients x steps, + 128."""
    rows, cols = coefs.shape
    blocks = coefs.reshape(rows // 8, 8, cols // 8, 8).transpose(0, 2, 1, 3) * quant
    m = dct_matrix()
    return (np.matmul(np.matmul(m.T, blocks), m) + 128).transpose(0, 2, 1, 3).reshape(rows, cols)


def picture(size):
    if not os.path.isdir(CACHE):
        os.makedirs(CACHE)
    path = os.path.join(CACHE, 'pixels_%dx%d.jpg' % size)
    gen = os.path.join(NATIVE, 'bench_gen_image')
    if not os.path.exists(path) or os.path.getmtime(path) < os.path.getmtime(gen):
        subprocess.check_call([gen, path + '.part', str(size[0]), str(size[1]), 'baseline'])
        os.rename(path + '.part', path)
    return path


def write_ppm(path, pixels):
    with open(path, 'wb') as f:
        f.write(b'P6\n%d %d\n255\n' % (pixels.shape[1], pixels.shape[0]))
        f.write(pixels.tobytes())


def floor_times(*args):
    out = subprocess.check_output([os.path.join(NATIVE, 'bench_pixels_floor')] + list(args))
    return [float(line) for line in out.split()][1:]


def module_times(fn, repeats):
    times = []
    for _ in range(repeats):
        start = time.time()
        fn()
        times.append(time.time() - start)
    return times[1:]


def row(name, ours, theirs, goal, faster=False, of=median):
    ratio = of(theirs) / of(ours) if faster else of(ours) / of(theirs)
    met = goal is None or (ratio >= goal if faster else ratio <= goal)
    print('%-18s %8.1f ms  against %8.1f ms   ratio %5.2f  %s'
          % (name, 1e3 * of(ours), 1e3 * of(theirs), ratio,
             'no goal' if goal is None else 'goal %s %.2f  %s' % ('>=' if faster else '<=', goal,
                                                                  'met' if met else 'MISSED')))
    return met


def worker_main(args):
    """In a process of its own, with the module of args[0]: each repeat's
    to_pixels of a loaded object, load + to_pixels from the bytes, and
    Pillow's decode of the bytes where it is installed; the first repeat is
    a warm-up."""
    path, repeats = args[1], int(args[2])
    with open(path, 'rb') as f:
        data = f.read()
    im = vantrel.Tesslin(data=data)
    try:
        import io
        from PIL import Image
    except ImportError:
        Image = None
    for turn in range(repeats):
        start = time.time()
        im.to_pixels()
        middle = time.time()
        vantrel.Tesslin(data=data).to_pixels()
        end = time.time()
        if turn:
            print('to_pixels %.6f' % (middle - start))
            print('load_to_pixels %.6f' % (end - middle))
        if Image is not None:
            start = time.time()
            np.asarray(Image.open(io.BytesIO(data)))
            if turn:
                print('pillow %.6f' % (time.time() - start))
    sys.stdout.flush()


def worker(module_dir, path, repeats):
    """The times of a worker process, by name."""
    found = {}
    for name, value in common.run_lines([sys.executable, os.path.abspath(__file__), '--worker',
                                         module_dir, path, str(repeats)]):
        found.setdefault(name, []).append(float(value))
    return found


def main(argv):
    parser = argparse.ArgumentParser(usage=__doc__.split('\n\n')[1].strip())
    parser.add_argument('--rounds', type=int, default=5)
    parser.add_argument('--repeats', type=int, default=4)
    parser.add_argument('--size', default='4000x3000')
    parser.add_argument('--base', help='a folder with the base module built in place')
    parser.add_argument('--base-commit', help='the commit of the base build')
    parser.add_argument('--check', action='store_true')
    parser.add_argument('--smoke', action='store_true')
    args = parser.parse_args(argv)
    if args.smoke:
        args.rounds, args.repeats, args.size = 1, 2, '256x192'
    size = tuple(int(v) for v in args.size.split('x'))
    path = picture(size)
    base = None if args.smoke else args.base or common.base_build(sys.executable, args.base_commit)
    im = vantrel.Tesslin(path)
    pixels = im.to_pixels()
    ppm = os.path.join(CACHE, 'pixels_%dx%d.ppm' % size)
    write_ppm(ppm, pixels)
    coefs, quant = im.coef_arrays[0], im.quant_tables[im.comp_info[0]['quant_tbl_no']]
    spatial_error = np.abs(im.spatial(0) - spatial_reference(coefs, quant)).max()
    print('%dx%d YCbCr 4:2:0; spatial against the reference: largest difference %.1e'
          % (size + (spatial_error,)))

    decode, new, old = [], {}, {}
    series = {'from_pixels': ([], []), 'spatial': ([], [])}
    for turn in range(args.rounds):
        decode += floor_times('decode', path, str(args.repeats))
        builds = [(ROOT, new)] + ([(base, old)] if base else [])
        for where, times in builds if turn % 2 == 0 else builds[::-1]:
            for name, values in worker(where, path, args.repeats).items():
                times.setdefault(name, []).extend(values)
        ours, theirs = series['from_pixels']
        theirs += floor_times('compress', ppm, '75', '2x2', 'optimize', str(args.repeats))
        ours += module_times(lambda: vantrel.Tesslin.from_pixels(pixels), args.repeats)
        ours, theirs = series['spatial']
        theirs += module_times(lambda: spatial_reference(coefs, quant), args.repeats)
        ours += module_times(lambda: im.spatial(0), args.repeats)
    fastest = decode + new.get('pillow', [])
    print('fastest decode in memory: %s'
          % ('Pillow' if min(fastest) < min(decode) else 'the codec'))
    met = []
    if base:
        row('to_pixels new/base', new['to_pixels'], old['to_pixels'], None, of=min)
        row('load+to_pixels n/b', new['load_to_pixels'], old['load_to_pixels'], None, of=min)
    met += [row('to_pixels', new['to_pixels'], fastest, TO_PIXELS_GOAL, of=min),
            row('load + to_pixels', new['load_to_pixels'], fastest, LOAD_TO_PIXELS_GOAL, of=min),
            row('from_pixels', *series['from_pixels'], goal=FROM_PIXELS_GOAL),
            row('spatial', *series['spatial'], goal=SPATIAL_GOAL, faster=True)]
    if spatial_error > 1e-9 or (args.check and not all(met)):
        return 1
    return 0


if __name__ == '__main__':
    if sys.argv[1:2] == ['--worker']:
        worker_main(sys.argv[2:])
    else:
        sys.exit(main(sys.argv[1:]))
