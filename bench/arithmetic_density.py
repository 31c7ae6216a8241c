"""How little scan data real arithmetic-coded files spend per block (Python
2.7 or 3): the measurement behind the load's bound for arithmetic-coded
frames.

    python bench/arithmetic_density.py [--size N]

Pictures of N x N pixels (default 1024) made here (flat colour and grey,
faint noise, slow and full gradients, text-like lines, a picture black but
for a band of noise, full noise, and the photo-like picture of
bench/gen_image.cpp when `make bench-tools` has built it) are coded by the
codec's cjpeg -arithmetic at qualities 10, 75 and 100, sampled 1x1, 2x1,
1x2 and 2x2, sequential and progressive; the fixtures (build/fixtures) are
transcoded by jpegtran -arithmetic, sequential and progressive.  One row
per picture: the least scan data per block over its codings, in bits (what
a scan's entropy-coded segments hold, markers and headers left out), with
the coding that spent it.
"""
from __future__ import print_function

import argparse
import os
import struct
import subprocess

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
TOOLS = os.environ.get('VANTREL_JPEG_TOOLS', os.path.join(ROOT, 'deps', 'libjpeg8', 'prefix', 'bin'))
FIXTURES = os.path.join(ROOT, 'build', 'fixtures')
GEN_IMAGE = os.path.join(ROOT, 'build', 'native', 'bench_gen_image')
FRAME_MARKERS = set(range(0xC0, 0xD0)) - {0xC4, 0xC8, 0xCC}


def scan_bytes_and_blocks(data):
    """The bytes of every scan's entropy-coded data and the frame's blocks."""
    data = bytearray(data)
    i, total, blocks = 2, 0, 0
    while i + 4 <= len(data) and data[i + 1] != 0xD9:
        marker = data[i + 1]
        length = struct.unpack_from('>H', data, i + 2)[0]
        if marker in FRAME_MARKERS:
            height, width, count = struct.unpack_from('>HHB', data, i + 5)
            factors = [(data[i + 11 + 3 * k] >> 4, data[i + 11 + 3 * k] & 15) for k in range(count)]
            hmax, vmax = max(f[0] for f in factors), max(f[1] for f in factors)
            blocks = sum(-(-width * h // (hmax * 8)) * -(-height * v // (vmax * 8))
                         for h, v in factors)
        i += 2 + length
        if marker == 0xDA:
            start = i
            while data[i] != 0xFF or data[i + 1] == 0 or 0xD0 <= data[i + 1] <= 0xD7:
                i += 2 if data[i] == 0xFF else 1
            total += i - start
    return total, blocks


def pictures(size):
    y, x = np.mgrid[0:size, 0:size]
    rs = np.random.RandomState(5)
    text = np.full((size, size), 255)
    for row in range(0, size - 14, 24):
        text[row + 4:row + 14, ::7] = 0
    band = np.zeros((size, size, 3))
    band[:size // 20] = rs.randint(0, 256, (size // 20, size, 3))
    return [
        ('flat colour', np.dstack([np.full((size, size), v) for v in (200, 30, 90)])),
        ('flat grey', np.full((size, size), 77)),
        ('faint noise (+-2)', np.clip(128 + rs.randint(-2, 3, (size, size, 3)), 0, 255)),
        ('slow gradient (16 levels)', np.dstack([x * 16 // size + 100, y * 16 // size + 100,
                                                 np.full((size, size), 100)])),
        ('gradient', np.dstack([x * 255 // size, y * 255 // size, (x + y) * 255 // (2 * size)])),
        ('black, 5% noise band', band),
        ('text-like lines', text),
        ('noise', rs.randint(0, 256, (size, size, 3))),
    ]


def pnm(a):
    header = b'P5' if a.ndim == 2 else b'P6'
    return header + b'\n%d %d\n255\n' % (a.shape[1], a.shape[0]) + a.astype(np.uint8).tobytes()


def coded(args, stdin=None):
    proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    out, _ = proc.communicate(stdin)
    return out if proc.returncode == 0 else None


def codings(source):
    grey = source.startswith(b'P5')
    for sampling in ('1x1',) if grey else ('1x1', '2x1', '1x2', '2x2'):
        for progressive in ([], ['-progressive']):
            for quality in ('10', '75', '100'):
                data = coded([os.path.join(TOOLS, 'cjpeg'), '-arithmetic', '-quality', quality,
                              '-sample', sampling] + progressive, source)
                yield data, '%s %s q%s' % (sampling, 'progressive' if progressive else
                                           'sequential', quality)


def least(found):
    """(bits per block, bytes, blocks, coding) of the sparsest coding."""
    best = None
    for data, how in found:
        if data is None:
            continue
        size, blocks = scan_bytes_and_blocks(data)
        row = (size * 8.0 / blocks, size, blocks, how)
        best = row if best is None or row < best else best
    return best


def main():
    parser = argparse.ArgumentParser(usage='arithmetic_density.py [--size N]',
                                     description=__doc__.split('\n\n')[0])
    parser.add_argument('--size', type=int, default=1024, metavar='N',
                        help='the made pictures are N x N pixels (default 1024)')
    size = parser.parse_args().size
    rows = [(name, least(codings(pnm(a)))) for name, a in pictures(size)]
    if os.path.exists(GEN_IMAGE):
        photo = os.path.join(ROOT, 'build', 'bench', 'density_photo.jpg')
        if not os.path.isdir(os.path.dirname(photo)):
            os.makedirs(os.path.dirname(photo))
        subprocess.check_call([GEN_IMAGE, photo, str(size), str(size), 'baseline', '90'])
        rows.append(('photo-like', least(codings(coded([os.path.join(TOOLS, 'djpeg'), photo])))))
    for name in sorted(os.listdir(FIXTURES)) if os.path.isdir(FIXTURES) else []:
        path = os.path.join(FIXTURES, name)
        found = [(coded([os.path.join(TOOLS, 'jpegtran'), '-arithmetic'] + p + [path]),
                  'jpegtran' + ''.join(' ' + o for o in p)) for p in ([], ['-progressive'])]
        row = least(found)
        if row is not None and row[2] > 0:
            rows.append(('fixture ' + name, row))
    print('%-30s %12s %10s %10s  %s' % ('picture (%dx%d)' % (size, size), 'bits/block',
                                        'bytes', 'blocks', 'coding'))
    for name, (density, nbytes, blocks, how) in sorted(rows, key=lambda r: r[1][0]):
        print('%-30s %12.5f %10d %10d  %s' % (name, density, nbytes, blocks, how))


if __name__ == '__main__':
    main()
