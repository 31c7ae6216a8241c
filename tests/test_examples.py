"""The scripts in examples/: the LSB embedding and the change map it is drawn
with.  The map's tests need matplotlib (and Pillow for its 256-colour PNG),
which the module itself never uses; they are skipped where it cannot be
imported."""
import os
import struct
import subprocess
import sys

import numpy as np
import pytest

import vantrel
from helpers import ROOT, fixture, tool

EXAMPLES = os.path.join(ROOT, 'examples')


def importable(name):
    try:
        __import__(name)
    except ImportError:
        return False
    return True


HAVE_MATPLOTLIB = importable('matplotlib')
HAVE_PILLOW = importable('PIL')
needs_matplotlib = pytest.mark.skipif(not HAVE_MATPLOTLIB, reason='matplotlib not installed')


def run(script, *args):
    """(status, stdout, stderr) of one example run in its own interpreter."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([ROOT, os.environ.get('PYTHONPATH', '')]))
    proc = subprocess.Popen([sys.executable, os.path.join(EXAMPLES, script)] + list(args),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    out, err = proc.communicate()
    return proc.returncode, out.decode('utf-8', 'replace'), err.decode('utf-8', 'replace')


def embedded(cover, message, tmpdir):
    stego = str(tmpdir.join('stego.jpg'))
    status, out, err = run('embed_lsb.py', cover, message, stego)
    assert status == 0, err
    return stego, out


def tour_reader(image):
    """The bits of the luminance carriers, read the tour's way (docs/tour.md): block by
    block through Jgetblock."""
    width, height = image.Jgetcompdim(0)
    found = []
    for by in range(height):
        for bx in range(width):
            block = np.frombuffer(bytes(image.Jgetblock(bx, by, 0)), np.int16)
            found += [abs(int(block[k])) & 1 for k in range(1, 64) if abs(block[k]) >= 2]
    return np.array(found, np.uint8)


@pytest.mark.parametrize('name', ['ycc420_odd_rows.jpg', 'gray_100x75.jpg', 'progressive.jpg',
                                  'adobe_ycck.jpg'])
def test_embedding_changes_only_carriers_and_reads_back(name, tmpdir):
    message = u'h\xe9llo'
    cover_path = fixture(name)
    stego_path, out = embedded(cover_path, message, tmpdir)
    cover, stego = vantrel.Tesslin(cover_path), vantrel.Tesslin(stego_path)

    bits = tour_reader(stego)
    length = struct.unpack('>I', np.packbits(bits[:32]).tobytes())[0]
    payload = message.encode('utf-8')
    assert length == len(payload)
    assert np.packbits(bits[32:32 + 8 * length]).tobytes() == payload
    status, text, _ = run('embed_lsb.py', '--extract', stego_path)
    assert status == 0 and text.encode('utf-8') == payload + b'\n'

    for c in range(1, cover.jpeg_components):
        assert (cover.coef_arrays[c] == stego.coef_arrays[c]).all()
    a, b = cover.coef_arrays[0], stego.coef_arrays[0]
    changed = a != b
    assert not changed[::8, ::8].any()                      # no DC
    assert (np.abs(a[changed]) >= 2).all() and (np.abs(b[changed]) >= 2).all()
    assert (np.sign(a[changed]) == np.sign(b[changed])).all()
    assert (np.abs(a[changed] - b[changed]) == 1).all()
    assert '%d coefficients changed' % changed.sum() in out
    assert cover.quant_tables[0].tolist() == stego.quant_tables[0].tolist()


def test_a_message_over_the_capacity_writes_nothing(tmpdir):
    stego = str(tmpdir.join('stego.jpg'))
    status, _, err = run('embed_lsb.py', fixture('ycc420_17x17.jpg'), 'x' * 400, stego)
    assert status == 1 and 'carriers' in err
    assert not os.path.exists(stego)


def direct_counts(cover, stego):
    """Changed coefficients of each luminance block, one tile at a time."""
    width, height = cover.Jgetcompdim(0)
    a, b = cover.coef_arrays[0], stego.coef_arrays[0]
    counts = np.zeros((height, width), int)
    for y in range(height):
        for x in range(width):
            tile = (slice(8 * y, 8 * y + 8), slice(8 * x, 8 * x + 8))
            counts[y, x] = np.count_nonzero(a[tile] != b[tile])
    return counts


MAP_CASES = [
    ('ycc420_odd_rows.jpg', 'auto', []),
    ('ycc420_odd_rows.jpg', 'to_pixels', ['--palette']),
    ('gray_100x75.jpg', 'to_pixels', []),
    ('gray_100x75.jpg', 'djpeg', []),
    ('adobe_cmyk.jpg', 'auto', []),
    ('ycc444.jpg', 'none', []),
]


@needs_matplotlib
@pytest.mark.parametrize('name, decoder, extra', MAP_CASES)
def test_change_map_draws_the_counts_of_changed_coefficients(name, decoder, extra, tmpdir):
    if '--palette' in extra and not HAVE_PILLOW:
        pytest.skip('Pillow not installed')
    if decoder == 'djpeg' and not os.path.exists(tool('djpeg')):
        pytest.skip('no djpeg')
    from matplotlib.image import imread
    cover_path = fixture(name)
    stego_path, _ = embedded(cover_path, 'a short message', tmpdir)
    png, counts_file = str(tmpdir.join('map.png')), str(tmpdir.join('counts.txt'))
    status, out, err = run('change_map.py', '--decoder', decoder, '--counts', counts_file,
                           cover_path, stego_path, png, *extra)
    assert status == 0, err

    expected = direct_counts(vantrel.Tesslin(cover_path), vantrel.Tesslin(stego_path))
    assert expected.sum() > 0
    counts = np.loadtxt(counts_file, dtype=int, ndmin=2)
    assert counts.tolist() == expected.tolist()
    assert '%d luminance coefficients changed in %d of %d blocks' % (
        expected.sum(), (expected > 0).sum(), expected.size) in out
    used = 'to_pixels' if decoder == 'auto' else decoder
    assert 'cover decoded by %s' % used in out

    with open(png, 'rb') as f:
        assert f.read(8) == b'\x89PNG\r\n\x1a\n'
    pixels = imread(png)
    assert pixels.ndim == 3 and min(pixels.shape[:2]) > 100
    # These pictures are wider than high: beside the cover the figure is
    # over twice as wide as high, the map alone about square.
    assert (pixels.shape[1] > 1.6 * pixels.shape[0]) == (used != 'none')


@needs_matplotlib
def test_change_map_wants_the_same_block_grid(tmpdir):
    png = str(tmpdir.join('map.png'))
    status, _, err = run('change_map.py', fixture('ycc444.jpg'), fixture('gray_100x75.jpg'), png)
    assert status != 0 and 'blocks' in err
    assert not os.path.exists(png)
