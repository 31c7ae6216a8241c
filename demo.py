"""The typical road through vantrel, on a sample this script makes itself.

Loads a small colour JPEG, flips the least significant bit of some luminance
AC coefficients, saves it, loads the saved file back and shows what changed.
Run by scripts/setup under Python 2.7 and 3; needs the module (built in
place, or installed) and the codec's cjpeg.
"""
from __future__ import print_function

import os
import subprocess
import sys
import tempfile

import numpy as np

import vantrel


def make_sample(directory):
    """A 128x96 textured picture, coded by cjpeg at quality 85."""
    y, x = np.mgrid[0:96, 0:128]
    rng = np.random.RandomState(7)
    rgb = np.dstack([(x * 2) % 256, (y * 3 + x) % 256, (x * y) % 256]).astype(np.int32)
    rgb = np.clip(rgb + rng.randint(-20, 21, rgb.shape), 0, 255).astype(np.uint8)
    ppm = os.path.join(directory, 'sample.ppm')
    with open(ppm, 'wb') as f:
        f.write(b'P6 128 96 255\n' + rgb.tobytes())
    jpg = os.path.join(directory, 'sample.jpg')
    here = os.path.dirname(os.path.abspath(__file__))
    tools = os.environ.get('VANTREL_JPEG_TOOLS', os.path.join(here, 'deps', 'libjpeg8', 'prefix', 'bin'))
    with open(jpg, 'wb') as out:
        subprocess.check_call([os.path.join(tools, 'cjpeg'), '-quality', '85', ppm], stdout=out)
    return jpg


def main():
    directory = tempfile.mkdtemp(prefix='vantrel-demo-')
    source = make_sample(directory)
    im = vantrel.Tesslin(source)
    print('loaded %s: %dx%d, %d components, colour space %d' % (
        source, im.image_width, im.image_height, im.jpeg_components, im.jpeg_color_space))
    for n, (array, info) in enumerate(zip(im.coef_arrays, im.comp_info)):
        print('  component %d: coefficients %s, sampling %dx%d, quantisation slot %d' % (
            n, array.shape, info['h_samp_factor'], info['v_samp_factor'], info['quant_tbl_no']))

    # Flip the lowest bit of every non-zero AC coefficient of the first 8 block
    # rows of luminance that is not +-1 (so none becomes zero).
    luma = im.coef_arrays[0]
    region = luma[:64]
    ac = np.ones(region.shape, bool)
    ac[::8, ::8] = False
    chosen = ac & (np.abs(region) > 1)
    region[chosen] ^= 1
    im.comments = ['made by demo.py']
    target = os.path.join(directory, 'changed.jpg')
    im.save(target)
    sys.stdout.flush()

    again = vantrel.Tesslin(target)
    changed = np.count_nonzero(again.coef_arrays[0] != vantrel.Tesslin(source).coef_arrays[0])
    # Comments are bytes in Python 3 and str in Python 2.7.
    comments = [c if isinstance(c, str) else c.decode('utf-8', 'replace') for c in again.comments]
    print('saved %s: %d luminance coefficients changed, comments: %s' % (
        target, changed, ', '.join(comments)))
    print('the saved coefficients are the edited ones: %s' % (again.coef_arrays[0] == luma).all())


if __name__ == '__main__':
    main()
