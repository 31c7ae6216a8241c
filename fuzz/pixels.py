"""The default decoding against the codec's djpeg over random pictures
(Python 2.7 or 3).

    python fuzz/pixels.py [--cases N] [--seed S] [--keep DIR]

Each case compresses a random picture with cjpeg (random size, sampling
factors of every component, quality, progressive or not, colour space),
arithmetic-coded so that a faithful save codes any coefficient, edits random
coefficients (small, large, near and beyond what the inverse DCT takes
exactly, the largest a stream holds) and now and then a quantisation step,
and checks that to_pixels of the object and Jto_pixels of the saved file
give djpeg's pixels of that file, in each colour the source offers; where
djpeg refuses the file, both must refuse it too.  CMYK and YCCK objects are
made with from_coefficients and edited within what an optimised save codes.
A case that differs is written to DIR (build/fuzz-pixels) and the run fails.
"""
from __future__ import print_function

import argparse
import os
import subprocess
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, ROOT)

import vantrel  # noqa: E402

TOOLS = os.environ.get('VANTREL_JPEG_TOOLS') or os.path.join(ROOT, 'deps', 'libjpeg8', 'prefix',
                                                             'bin')
# The largest DC coefficient a stream to decode carries.
DC_LIMIT = 16383


def run(tool, args, data):
    """The tool's output, or None when it fails."""
    proc = subprocess.Popen([os.path.join(TOOLS, tool)] + args, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, _ = proc.communicate(data)
    return out if proc.returncode == 0 else None


def read_pnm(data):
    magic, width, height = data.split(None, 3)[:3]
    channels = 3 if magic == b'P6' else 1
    size = int(width) * int(height) * channels
    values = np.frombuffer(data[len(data) - size:], np.uint8)
    return values.reshape((int(height), int(width), 3) if channels == 3 else
                          (int(height), int(width)))


def djpeg(jpeg, args):
    out = run('djpeg', args, jpeg)
    return None if out is None else read_pnm(out)


def cmyk_as_djpeg_writes_it(cmyk):
    """djpeg writes a CMYK picture as RGB, each channel times K / 255."""
    c = cmyk.astype(float)
    return (c[:, :, :3] * c[:, :, 3:] / 255.0 + 0.5).astype(np.uint8)


def picture(rng, height, width, channels):
    y, x = np.mgrid[0:height, 0:width].astype(float)
    planes = []
    for _ in range(channels):
        shade = 128 + rng.uniform(20, 120) * np.sin(x / rng.uniform(1, 9) + y / rng.uniform(1, 9))
        planes.append(shade + rng.normal(0, rng.uniform(0, 40), (height, width)))
    out = np.clip(np.dstack(planes), 0, 255).astype(np.uint8)
    return out[:, :, 0] if channels == 1 else out


def pnm(pixels):
    kind = b'P5' if pixels.ndim == 2 else b'P6'
    return b'%s\n%d %d\n255\n' % (kind, pixels.shape[1], pixels.shape[0]) + pixels.tobytes()


def samplings(rng, count):
    """Sampling factors of count components, at most ten blocks an MCU."""
    while True:
        factors = [(rng.randint(1, 5), rng.randint(1, 5)) for _ in range(count)]
        if sum(h * v for h, v in factors) <= 10:
            return factors


def coefficient(rng, regime, step, dc):
    """A coefficient value of the case's regime: small, within what files
    usually hold, or extreme (one such value anywhere sends the whole
    picture to the codec)."""
    if regime == 'small':
        value = rng.randint(-50, 51)
    elif regime == 'large':
        value = rng.randint(-4000, 4001) if rng.randint(2) else rng.randint(-1023, 1024)
    elif regime == 'strong':   # dequantised to take samples far beyond the range
        value = rng.randint(500, 5001) * rng.choice([-1, 1]) // step
    elif rng.randint(2):   # dequantised near the exact limit of the inverse DCT
        value = (16383 + rng.randint(-3, 4)) // step * rng.choice([-1, 1])
    else:
        value = rng.choice([-32767, 32767])
    return int(np.clip(value, -DC_LIMIT, DC_LIMIT)) if dc else int(value)


def edit(rng, im, small):
    """Random coefficients (and now and then a step) of im changed."""
    regime = 'small' if small else rng.choice(['none', 'small', 'large', 'strong', 'extreme'])
    for _ in range(0 if regime == 'none' else rng.randint(1, 21)):
        c = rng.randint(im.jpeg_components)
        array = im.coef_arrays[c]
        y, x = rng.randint(array.shape[0]), rng.randint(array.shape[1])
        if regime == 'strong' and rng.randint(2):
            y, x = y - y % 8, x - x % 8   # DC
        step = int(im.quant_tables[im.comp_info[c]['quant_tbl_no']][y % 8, x % 8])
        if small:
            array[y, x] = np.clip(array[y, x] + rng.randint(-100, 101), -1000, 1000)
        else:
            array[y, x] = coefficient(rng, regime, step, y % 8 == 0 and x % 8 == 0)
    if not small and rng.randint(8) == 0:
        slot = im.comp_info[0]['quant_tbl_no']
        table = np.array(im.quant_tables[slot])
        table[rng.randint(8), rng.randint(8)] = rng.choice([1, 255, 1000, 40000, 65535])
        im.quant_tables[slot] = table


def colour_choices(space):
    if space == vantrel.JCS_GRAYSCALE:
        return [('auto', []), ('rgb', ['-rgb'])]
    if space in (vantrel.JCS_CMYK, vantrel.JCS_YCCK):
        return [('auto', [])]
    return [('auto', []), ('gray', ['-grayscale'])]


def make_case(rng):
    """(object, the file djpeg reads, what the case is)."""
    height, width = (rng.randint(1, 65), rng.randint(1, 65)) if rng.randint(4) else \
        (rng.randint(1, 200), rng.randint(1, 200))
    kind = rng.choice(['ycc', 'ycc', 'ycc', 'grey', 'rgb', 'four'])
    pixels = picture(rng, height, width, 1 if kind == 'grey' else 3)
    jpeg = None
    while jpeg is None:   # the compressor refuses ratios that are not whole
        options = ['-quality', str(rng.randint(1, 101))]
        if kind == 'grey':
            options += ['-grayscale']
        else:
            factors = samplings(rng, 3)
            options += ['-sample', ','.join('%dx%d' % f for f in factors)]
            if kind == 'rgb':
                options += ['-rgb']
        if kind != 'four':
            options += ['-arithmetic'] + (['-progressive'] if rng.randint(3) == 0 else [])
        jpeg = run('cjpeg', options, pnm(pixels))
    im = vantrel.Tesslin(data=jpeg)
    what = '%dx%d %s' % (width, height, ' '.join(options))
    if kind == 'four':
        space = rng.choice([vantrel.JCS_CMYK, vantrel.JCS_YCCK])
        h, v = samplings(rng, 1)[0]
        extra = dict(im.comp_info[0], component_id=4, h_samp_factor=h, v_samp_factor=v)
        info = [dict(im.comp_info[c]) for c in range(3)] + [extra]
        arrays = list(im.coef_arrays) + [rng.randint(-20, 21, (512, 512)).astype(np.int32)]
        try:
            im = vantrel.Tesslin.from_coefficients(arrays, im.quant_tables, comp_info=info,
                                                   jpeg_color_space=space, image_width=width,
                                                   image_height=height)
        except (IOError, OSError, ValueError):
            return None   # more than ten blocks an MCU with the fourth
        what += ' + %dx%d, colour space %d' % (h, v, space)
        edit(rng, im, small=True)
        return im, im.tobytes(), what
    edit(rng, im, small=False)
    return im, im.tobytes(faithful=True), what


def decoded(call):
    try:
        return call()
    except (IOError, OSError, ValueError):
        return None


def check(im, jpeg, tally):
    """What differs from djpeg, or None; tally counts the decodings djpeg
    makes and refuses."""
    store = vantrel.Tesslin(data=jpeg)
    for colour, args in colour_choices(im.jpeg_color_space):
        expected = djpeg(jpeg, args)
        tally['refused' if expected is None else 'decoded'] += 1
        for name, call in (('to_pixels', lambda: im.to_pixels(colour=colour)),
                           ('Jto_pixels', lambda: store.Jto_pixels(colour=colour))):
            got = decoded(call)
            if got is not None and got.ndim == 3 and got.shape[2] == 4:
                got = cmyk_as_djpeg_writes_it(got)
            if (got is None) != (expected is None) or \
                    (got is not None and (got.shape != expected.shape or (got != expected).any())):
                return '%s(colour=%r) differs from djpeg %s' % (name, colour, ' '.join(args))
    return None


def main(argv):
    parser = argparse.ArgumentParser(usage=__doc__.split('\n\n')[1].strip())
    parser.add_argument('--cases', type=int, default=200)
    parser.add_argument('--seed', type=int, default=1)
    parser.add_argument('--keep', default=os.path.join(ROOT, 'build', 'fuzz-pixels'))
    args = parser.parse_args(argv)
    rng = np.random.RandomState(args.seed)
    failures = 0
    tally = {'decoded': 0, 'refused': 0, 'skipped': 0}
    for n in range(args.cases):
        case = make_case(rng)
        if case is None:
            tally['skipped'] += 1
            continue
        im, jpeg, what = case
        problem = check(im, jpeg, tally)
        if problem is not None:
            failures += 1
            if not os.path.isdir(args.keep):
                os.makedirs(args.keep)
            path = os.path.join(args.keep, 'case%d-seed%d.jpg' % (n, args.seed))
            with open(path, 'wb') as f:
                f.write(jpeg)
            print('case %d (%s): %s; the file is %s' % (n, what, problem, path))
    print('%d cases (%d not made), %d decodings by djpeg and %d refused; %d cases differ'
          % (args.cases, tally['skipped'], tally['decoded'], tally['refused'], failures))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
