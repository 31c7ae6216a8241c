"""The command line (vantrel info, diff, check; python -m vantrel_cli) and
its helper over many files, run on the project's fixtures and compared by
their JSON.  Python 3 only, as the command line is.
"""
import io
import json
import os
import struct
import subprocess
import sys
import warnings
import zlib

import numpy
import pytest

import vantrel
from helpers import PY2, copy_of, fixture, tool

pytestmark = pytest.mark.skipif(PY2, reason='the command line needs Python 3')

if not PY2:
    import vantrel_cli


class Terminal(io.StringIO):
    def isatty(self):
        return True


def run(*argv, **streams):
    """(exit status, standard output, standard error) of one command."""
    out, err = io.StringIO(), streams.get('err') or io.StringIO()
    status = vantrel_cli.main(list(argv), out=out, err=err)
    return status, out.getvalue(), err.getvalue()


def run_json(*argv):
    status, out, err = run(*(argv + ('--json',)))
    return status, json.loads(out), err


# --- info ------------------------------------------------------------------

# What info tells of each fixture; one comment per case on what it shows.
INFO_CASES = [
    ('ycc420_odd_rows.jpg', dict(width=48, height=40, jpeg_color_space='YCbCr', process='baseline',
                                 entropy_coding='huffman', restart_interval=0, trailing_bytes=0,
                                 damaged=False, comments=[])),    # 4:2:0, JFIF
    ('progressive.jpg', dict(process='progressive', damaged=False)),     # many scans
    ('arithmetic.jpg', dict(entropy_coding='arithmetic')),
    ('gray_100x75.jpg', dict(width=100, height=75, jpeg_color_space='grey')),
    ('adobe_cmyk.jpg', dict(jpeg_color_space='CMYK')),
    ('comments.jpg', dict(comments=['first comment', 'nul\x00inside', ''])),
    ('truncated.jpg', dict(damaged=True)),                               # loaded as strict=False loads it
]


def test_info_of_each_fixture():
    paths = [fixture(name) for name, _ in INFO_CASES]
    status, found, err = run_json('info', *paths)
    assert status == 0 and err == ''
    for (name, expected), info in zip(INFO_CASES, found):
        assert info['file'] == fixture(name)
        assert dict((k, info[k]) for k in expected) == expected, name
        with warnings.catch_warnings():
            warnings.simplefilter('ignore', vantrel.JPEGWarning)
            im = vantrel.Tesslin(fixture(name), strict=False)
        assert info['size'] == os.path.getsize(fixture(name))
        assert [c['blocks'] for c in info['components']] == [[a.shape[1] // 8, a.shape[0] // 8]
                                                             for a in im.coef_arrays]
        assert [c['sampling'] for c in info['components']] == [
            [c['h_samp_factor'], c['v_samp_factor']] for c in im.comp_info]
        assert len(info['scans']) == len(im.scan_script)
        assert [(m['name'], m['length']) for m in info['markers']] == [
            ('APP%d' % (code - 0xE0), len(data) + 2) for code, data in im.markers]
    by_name = dict(zip([n for n, _ in INFO_CASES], found))
    assert by_name['ycc420_odd_rows.jpg']['markers'][0]['kind'] == 'JFIF'
    assert len(by_name['progressive.jpg']['scans']) > 1
    truncated = by_name['truncated.jpg']
    assert truncated['warnings'] and 'breaks off' in truncated['stream_problem']
    # The text form says the same in lines.
    status, text, _ = run('info', fixture('truncated.jpg'))
    assert 'DAMAGED' in text.splitlines()[0] and 'damaged: Premature end of JPEG file' in text


@pytest.mark.parametrize('quality', [5, 30, 50, 75, 97, 100])
def test_info_estimates_the_ijg_quality(quality, tmpdir):
    # cjpeg's tables at each quality, low ones clamped to 255 as it clamps them.
    source = str(tmpdir.join('picture.ppm'))
    pixels = numpy.random.RandomState(quality).randint(0, 256, (16, 24, 3)).astype(numpy.uint8)
    with open(source, 'wb') as f:
        f.write(b'P6 24 16 255\n' + pixels.tobytes())
    path = str(tmpdir.join('q.jpg'))
    subprocess.check_call([tool('cjpeg'), '-quality', str(quality), '-outfile', path, source])
    _, (info,), _ = run_json('info', path)
    assert info['quality'] == dict(quality=quality, exact=True, max_difference=0, mean_difference=0.0)
    assert [t['ijg']['quality'] for t in info['quant_tables']] == [quality, quality]


def test_info_says_how_far_tables_are_from_ijg_s(tmpdir):
    im = vantrel.Tesslin(fixture('gray_100x75.jpg'))
    im.quant_tables[0][0, 0] += 3                    # one step off the IJG table
    path = str(tmpdir.join('own.jpg'))
    im.save(path)
    with open(path, 'ab') as f:
        f.write(b'after the end')
    _, (info,), _ = run_json('info', path)
    q = info['quality']
    assert q['exact'] is False and q['max_difference'] == 3 and q['mean_difference'] == round(3 / 64.0, 3)
    assert info['quant_tables'][0]['precision'] == 8
    assert info['trailing_bytes'] == len(b'after the end')
    _, (sixteen,), _ = run_json('info', fixture('quant16.jpg'))
    assert [t['precision'] for t in sixteen['quant_tables']][0] == 16


def test_each_failure_is_one_line_naming_the_file(tmpdir):
    missing = str(tmpdir.join('missing.jpg'))
    status, found, err = run_json('info', fixture('not_jpeg.jpg'), fixture('gray_100x75.jpg'), missing)
    assert status == 1
    assert err.splitlines() == [
        'vantrel: %s: Error reading file: Not a JPEG file: starts with 0x54 0x68' % fixture('not_jpeg.jpg'),
        'vantrel: %s: No such file or directory' % missing]
    assert [sorted(f)[:2] if 'error' in f else f['width'] for f in found] == [['error', 'file'], 100,
                                                                             ['error', 'file']]


# --- diff ------------------------------------------------------------------

def stego_pair(tmpdir):
    """A cover and a faithful stego file: one luminance block with all 64
    coefficients changed, one chroma coefficient, and an added APP1."""
    cover = copy_of('ycc420_odd_rows.jpg', tmpdir, 'cover.jpg')
    im = vantrel.Tesslin(cover)
    im.blocks(0)[1, 2] ^= 1
    im.coef_arrays[1][0, 1] += 1
    im.markers.append((0xE1, b'Exif\x00\x00' + b'\x00' * 8))
    stego = str(tmpdir.join('stego.jpg'))
    im.save(stego, faithful=True)
    return cover, stego


def test_diff_tells_segments_coefficients_and_modes(tmpdir):
    cover, stego = stego_pair(tmpdir)
    status, result, err = run_json('diff', cover, stego)
    assert status == 1 and err == ''
    assert [(s['change'], s['segment'], s.get('parts')) for s in result['segments']] == [
        ('added', 'APP1', None), ('changed', 'SOS', ['data'])]
    assert [(c['changed'], c['blocks_changed']) for c in result['components']] == [(64, 1), (1, 1), (0, 0)]
    assert result['components'][0]['modes'] == [[1] * 8] * 8
    assert result['components'][1]['modes'][0][1] == 1 and result['changed'] == 65
    assert result['trailing_bytes'] == dict(cover=0, stego=0)
    # The same file: nothing changed, exit status 0.
    status, same, _ = run_json('diff', cover, cover)
    assert status == 0 and same['identical'] and same['segments'] == [] and same['changed'] == 0
    # A default save changes the Huffman tables too.
    vantrel.Tesslin(cover).save(str(tmpdir.join('plain.jpg')))
    _, plain, _ = run_json('diff', cover, str(tmpdir.join('plain.jpg')))
    assert 'DHT' in [s['segment'] for s in plain['segments']] and plain['changed'] == 0


def test_diff_refusals(tmpdir):
    cover, _ = stego_pair(tmpdir)
    status, out, err = run('diff', cover, fixture('gray_100x75.jpg'))
    assert status == 2 and out == ''
    assert err == 'vantrel: %s, %s: the cover has 3 components and the stego file 1\n' % (
        cover, fixture('gray_100x75.jpg'))
    status, _, err = run('diff', cover, fixture('not_jpeg.jpg'))
    assert status == 2 and err.startswith('vantrel: %s: Error reading file' % fixture('not_jpeg.jpg'))


def read_png(data):
    """The RGB pixels of a PNG as png_bytes writes it (8-bit RGB, filter 0)."""
    assert data[:8] == b'\x89PNG\r\n\x1a\n'
    pos, chunks = 8, {}
    while pos < len(data):
        length, kind = struct.unpack('>I4s', data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        assert struct.unpack('>I', data[pos + 8 + length:pos + 12 + length])[0] == zlib.crc32(kind + body)
        chunks[kind] = chunks.get(kind, b'') + body
        pos += 12 + length
    width, height, depth, colour = struct.unpack('>IIBB', chunks[b'IHDR'][:10])
    assert (depth, colour) == (8, 2)
    rows = numpy.frombuffer(zlib.decompress(chunks[b'IDAT']), numpy.uint8).reshape(height, 1 + 3 * width)
    assert (rows[:, 0] == 0).all()
    return rows[:, 1:].reshape(height, width, 3)


def test_diff_map_marks_the_changed_blocks(tmpdir, monkeypatch):
    cover, stego = stego_pair(tmpdir)
    out = str(tmpdir.join('map.png'))
    # The module's own writer, as where Pillow is absent.
    monkeypatch.setitem(sys.modules, 'PIL', None)
    status, result, _ = run_json('diff', cover, stego, '--map', out)
    assert status == 1 and result['map'] == out
    with open(out, 'rb') as f:
        picture = read_png(f.read())
    assert picture.shape == (40, 48, 3)                      # the luminance's 5x6 blocks
    red = (picture[:, :, 0] > picture[:, :, 2] + 60)
    assert red[8:16, 16:24].all() and red.sum() == 64        # block (2, 1) alone


def test_png_writer_agrees_with_pillow(tmpdir):
    Image = pytest.importorskip('PIL.Image')
    rgb = numpy.random.RandomState(3).randint(0, 256, (5, 7, 3)).astype(numpy.uint8)
    path = str(tmpdir.join('own.png'))
    vantrel_cli.write_png(rgb, path, use_pillow=False)
    assert (numpy.asarray(Image.open(path)) == rgb).all()


# --- check -----------------------------------------------------------------

def test_check_reports_each_file_and_a_summary(tmpdir):
    good = [fixture(n) for n in ('ycc420_odd_rows.jpg', 'progressive.jpg', 'arithmetic.jpg')]
    padded = copy_of('gray_100x75.jpg', tmpdir, 'padded.jpg')
    with open(padded, 'ab') as f:
        f.write(b'\x00' * 3)        # bytes after the end: a faithful save keeps them
    status, out, err = run('check', *(good + [padded]))
    assert status == 0 and err == ''
    assert out.splitlines() == ['%s: identical' % p for p in good + [padded]] + [
        '4 files: 4 identical, 0 differ, 0 failed']
    status, result, err = run_json('check', good[0], fixture('truncated.jpg'))
    assert status == 2
    assert err == ('vantrel: %s: damaged data: Premature end of JPEG file; Corrupt JPEG data: '
                   'premature end of data segment (Error reading file 2)\n' % fixture('truncated.jpg'))
    assert result['summary'] == dict(files=2, identical=1, differs=0, failed=1)
    assert [f['status'] for f in result['files']] == ['identical', 'failed']


def test_check_shows_a_difference_and_a_progress_bar(tmpdir, monkeypatch):
    # A file that a faithful save does not give back (made so by hand here).
    monkeypatch.setattr(vantrel_cli.vantrel, 'Tesslin', Rewriting)
    err = Terminal()
    status, out, _ = run('check', fixture('ycc444.jpg'), fixture('gray_100x75.jpg'), err=err)
    assert status == 1
    assert '\r[' in err.getvalue() and '2/2' in err.getvalue()    # the bar, on a terminal
    assert out.splitlines() == ['%s: differs from byte 2 (%d bytes, saved %d)' % (
        fixture('ycc444.jpg'), os.path.getsize(fixture('ycc444.jpg')),
        os.path.getsize(fixture('ycc444.jpg')))] + ['2 files: 1 identical, 1 differ, 0 failed']


class Rewriting(vantrel.Tesslin):
    """Gives back a JPEG with a flipped byte for ycc444.jpg."""

    def tobytes(self, faithful=False):
        data = super(Rewriting, self).tobytes(faithful=faithful)
        if self.image_width == 64:
            data = data[:2] + bytes([data[2] ^ 1]) + data[3:]
        return data


# --- the helper, the forms of the command ------------------------------------

def test_map_files_gathers_errors_in_order():
    def work(path):
        if path.endswith('bad'):
            raise ValueError('bad ' + path)
        return path.upper()
    paths = ['a', 'b.bad', 'c', 'd.bad']
    found = vantrel_cli.map_files(work, paths, workers=3)
    assert [(p, r, str(e) if e else None) for p, r, e in found] == [
        ('a', 'A', None), ('b.bad', None, 'bad b.bad'), ('c', 'C', None), ('d.bad', None, 'bad d.bad')]


def test_python_m_form_and_help(tmpdir):
    path = fixture('ycc420_odd_rows.jpg')
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    shown = subprocess.check_output([sys.executable, '-m', 'vantrel_cli', 'info', '--json', path],
                                    env=env, universal_newlines=True)
    assert json.loads(shown) == run_json('info', path)[1]
    for command in ('info', 'diff', 'check'):
        helped = subprocess.run([sys.executable, '-m', 'vantrel_cli', command, '--help'], env=env,
                                stdout=subprocess.PIPE, universal_newlines=True)
        assert helped.returncode == 0 and '--json' in helped.stdout, command
    usage = subprocess.run([sys.executable, '-m', 'vantrel_cli'], env=env, stderr=subprocess.PIPE,
                           universal_newlines=True)
    assert usage.returncode == 2 and 'info' in usage.stderr


def test_import_vantrel_is_still_the_extension_module():
    assert vantrel.__name__ == 'vantrel' and vantrel.Tesslin.__module__ == 'vantrel'
    assert vantrel.__file__.endswith(('.so', '.pyd'))
    assert not hasattr(vantrel, 'main') and not hasattr(vantrel, 'map_files')
