"""Benchmarks of the pixel methods (Python 2.7 or 3).

    python bench/pixels.py [--rounds N] [--repeats K] [--size WxH] [--check]
    python bench/pixels.py --smoke

Three rows, each a ratio of medians with its goal:
  to_pixels    against the codec's plain decode of the same JPEG in memory
               (bench/pixels_floor.cpp), goal 1.6
  from_pixels  against the codec's compression of the same pixels in
               memory, quality 75, 4:2:0, optimised tables, goal 1.1
  spatial      of the luminance against a straightforward numpy version
               (batched 8x8 matrix products), goal: at least 5 times faster
Every round runs the floor program (K repeats, the first a warm-up) and the
module's K calls one after the other in this process; the picture is a
photo-like 12-megapixel YCbCr 4:2:0 JPEG at quality 90 made by
bench/gen_image.cpp and cached in build/bench.  --check makes a missed goal
fail the run.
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
sys.path.insert(0, ROOT)

import vantrel  # noqa: E402

TO_PIXELS_GOAL = 1.6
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


def row(name, ours, theirs, goal, faster=False):
    ratio = median(theirs) / median(ours) if faster else median(ours) / median(theirs)
    met = ratio >= goal if faster else ratio <= goal
    print('%-12s %8.1f ms  against %8.1f ms   ratio %5.2f  goal %s %.2f  %s'
          % (name, 1e3 * median(ours), 1e3 * median(theirs), ratio, '>=' if faster else '<=',
             goal, 'met' if met else 'MISSED'))
    return met


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--rounds', type=int, default=5)
    parser.add_argument('--repeats', type=int, default=4)
    parser.add_argument('--size', default='4000x3000')
    parser.add_argument('--check', action='store_true')
    parser.add_argument('--smoke', action='store_true')
    args = parser.parse_args(argv)
    if args.smoke:
        args.rounds, args.repeats, args.size = 1, 2, '256x192'
    size = tuple(int(v) for v in args.size.split('x'))
    path = picture(size)
    im = vantrel.Tesslin(path)
    pixels = im.to_pixels()
    ppm = os.path.join(CACHE, 'pixels_%dx%d.ppm' % size)
    write_ppm(ppm, pixels)
    coefs, quant = im.coef_arrays[0], im.quant_tables[im.comp_info[0]['quant_tbl_no']]
    spatial_error = np.abs(im.spatial(0) - spatial_reference(coefs, quant)).max()
    print('%dx%d YCbCr 4:2:0; spatial against the reference: largest difference %.1e'
          % (size + (spatial_error,)))

    series = {'to_pixels': ([], []), 'from_pixels': ([], []), 'spatial': ([], [])}
    for _ in range(args.rounds):
        ours, theirs = series['to_pixels']
        theirs += floor_times('decode', path, str(args.repeats))
        ours += module_times(im.to_pixels, args.repeats)
        ours, theirs = series['from_pixels']
        theirs += floor_times('compress', ppm, '75', '2x2', 'optimize', str(args.repeats))
        ours += module_times(lambda: vantrel.Tesslin.from_pixels(pixels), args.repeats)
        ours, theirs = series['spatial']
        theirs += module_times(lambda: spatial_reference(coefs, quant), args.repeats)
        ours += module_times(lambda: im.spatial(0), args.repeats)
    met = [row('to_pixels', *series['to_pixels'], goal=TO_PIXELS_GOAL),
           row('from_pixels', *series['from_pixels'], goal=FROM_PIXELS_GOAL),
           row('spatial', *series['spatial'], goal=SPATIAL_GOAL, faster=True)]
    if spatial_error > 1e-9 or (args.check and not all(met)):
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
