"""The faithful save: the source's layout and entropy coding kept, the
attributes a load records for it, and a default save with optimize_coding 0.

Every source is made at test time by the codec's own tools, by Pillow where
it is installed, or by byte surgery on a codec-made file (the camera-like
source)."""
import copy
import gc
import os
import pickle
import struct
import subprocess
import sys
import warnings
import weakref

import numpy
import pytest

from helpers import FIXTURES, ROOT, fixture, segments, tool, vantrel

try:
    from PIL import Image
except ImportError:  # Python 2.7 and environments without Pillow
    Image = None

SOF_CODES = [c for c in range(0xC0, 0xD0) if c not in (0xC4, 0xC8, 0xCC)]
DHT, DAC, SOS, DRI, EOI = 0xC4, 0xCC, 0xDA, 0xDD, 0xD9


def picture():
    """A small colour picture with detail in every component, as a PPM."""
    y, x = numpy.mgrid[0:67, 0:93]
    noise = numpy.random.RandomState(7).randint(0, 30, (67, 93, 3))
    rgb = numpy.stack([(x * 3 + y) % 256, (y * 4) % 256, (x * y // 7) % 256], -1) + noise
    return b'P6 93 67 255\n' + rgb.clip(0, 255).astype(numpy.uint8).tobytes()


def run(args, stdin=None):
    process = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    out, _ = process.communicate(stdin)
    assert process.returncode == 0, args
    return out


def cjpeg(*options):
    return lambda tmp: run([tool('cjpeg')] + list(options), picture())


def with_icc(tmp):
    profile = str(tmp.join('profile.icc'))
    with open(profile, 'wb') as f:
        f.write(b'icc profile bytes ' * 40)
    return run([tool('cjpeg'), '-sample', '1x1', '-icc', profile], picture())


def with_scans(tmp):
    script = str(tmp.join('scans.txt'))
    with open(script, 'w') as f:
        f.write('0,1,2: 0 0 0 1;\n0: 1 9 0 0;\n1: 1 63 0 0;\n2: 1 63 0 0;\n'
                '0: 10 63 0 0;\n0,1,2: 0 0 1 0;\n')
    return run([tool('jpegtran'), '-scans', script], cjpeg()(tmp))


def with_comments(tmp):
    once = run([tool('wrjpgcom'), '-comment', 'first note'], cjpeg()(tmp))
    return run([tool('wrjpgcom'), '-comment', 'second note'], once)


def raw_segments(data):
    """(code, bytes of the marker segment, coded data after it) in order."""
    out, i = [], 2
    out.append((0xD8, data[:2], b''))
    while True:
        code = bytearray(data[i + 1:i + 2])[0]
        if code == EOI:
            out.append((code, data[i:i + 2], data[i + 2:]))
            return out
        end = i + 2 + struct.unpack('>H', data[i + 2:i + 4])[0]
        stop = end
        if code == SOS:
            while True:
                stop = data.index(b'\xff', stop)
                following = bytearray(data[stop + 1:stop + 2])[0]
                if following == 0 or 0xD0 <= following <= 0xD7:
                    stop += 2
                    continue
                break
        out.append((code, data[i:end], data[end:stop]))
        i = stop


def camera_like(tmp):
    """A camera's layout by surgery on a codec-made file: Exif first and no
    JFIF, a vendor APP segment, the Huffman tables in one segment before the
    frame header, a restart interval, and bytes after the end of the image."""
    parts = raw_segments(run([tool('cjpeg'), '-restart', '1'], picture()))
    exif = b'\xff\xe1' + struct.pack('>H', 24) + b'Exif\x00\x00MM\x00\x2a' + b'\x00' * 12
    vendor = b'\xff\xec' + struct.pack('>H', 11) + b'Ducky\x00\x01\x02\x03'
    body = [p for code, p, _ in parts if code not in (0xD8, 0xE0, DHT, SOS, EOI)]
    bodies = b''.join(p[4:] for code, p, _ in parts if code == DHT)
    tables = [b'\xff\xc4' + struct.pack('>H', 2 + len(bodies)) + bodies]
    scan = [p + coded for code, p, coded in parts if code == SOS]
    dqt = [p for p in body if p[1:2] == b'\xdb']
    rest = [p for p in body if p[1:2] != b'\xdb']
    return b''.join([b'\xff\xd8', exif, vendor] + dqt + tables + rest + scan +
                    [b'\xff\xd9', b'trailing camera bytes'])


def pillow(**options):
    def make(tmp):
        if Image is None:
            pytest.skip('Pillow is not installed')
        import io
        picture_file = io.BytesIO(picture())
        out = io.BytesIO()
        Image.open(picture_file).save(out, 'JPEG', **options)
        return out.getvalue()
    return make


def pillow_exif_icc_comment(tmp):
    if Image is None:
        pytest.skip('Pillow is not installed')
    exif = Image.Exif()
    exif[0x010F] = 'Maker'
    return pillow(exif=exif.tobytes(), icc_profile=b'I' * 300, comment=b'pillow note')(tmp)


def cmyk(tmp):
    from helpers import fixture
    with open(fixture('adobe_cmyk.jpg'), 'rb') as f:
        return f.read()


# name: (maker, whether the source's Huffman tables were optimal)
SOURCES = {
    'standard': (cjpeg(), False),
    'optimize': (cjpeg('-optimize'), True),
    'restart-rows': (cjpeg('-restart', '2'), False),
    'restart-blocks': (cjpeg('-restart', '5b'), False),
    'progressive': (cjpeg('-progressive'), True),
    'arithmetic': (cjpeg('-arithmetic'), None),
    'grayscale': (cjpeg('-grayscale'), False),
    'rgb': (cjpeg('-rgb'), False),
    'icc-1x1': (with_icc, False),
    'q100-2x1': (cjpeg('-quality', '100', '-sample', '2x1'), False),
    'jpegtran-scans': (with_scans, True),
    'wrjpgcom': (with_comments, False),
    'camera-like': (camera_like, False),
    'cmyk': (cmyk, False),
    'pillow-exif-icc-comment': (pillow_exif_icc_comment, False),
    'pillow-optimize-progressive': (pillow(optimize=True, progressive=True), True),
}


@pytest.fixture(params=sorted(SOURCES))
def source(request, tmpdir):
    maker, optimal = SOURCES[request.param]
    data = maker(tmpdir)
    path = str(tmpdir.join('source.jpg'))
    with open(path, 'wb') as f:
        f.write(data)
    return path, data, optimal


def write(tmpdir, name, data):
    path = str(tmpdir.join(name))
    with open(path, 'wb') as f:
        f.write(data)
    return path


def test_unedited_faithful_writes_are_the_source(source, tmpdir):
    path, data, _ = source
    im = vantrel.Tesslin(path)
    assert im.tobytes(faithful=True) == data
    assert im.Jtobytes(faithful=True) == data
    assert vantrel.Tesslin(data=data).tobytes(faithful=True) == data
    im.save(str(tmpdir.join('saved.jpg')), faithful=True)
    im.Jwrite(str(tmpdir.join('written.jpg')), faithful=True)
    for name in ('saved.jpg', 'written.jpg'):
        with open(str(tmpdir.join(name)), 'rb') as f:
            assert f.read() == data


def edit(im):
    """+-1 on 1 % of the non-zero AC coefficients of every component; the
    edited arrays."""
    rng = numpy.random.RandomState(3)
    for array in im.coef_arrays:
        ac = numpy.ones(array.shape, bool)
        ac[::8, ::8] = False
        rows, cols = numpy.nonzero((array != 0) & ac)
        pick = rng.choice(len(rows), max(1, len(rows) // 100), replace=False)
        array[rows[pick], cols[pick]] += rng.choice([-1, 1], len(pick))
    return [a.copy() for a in im.coef_arrays]


def scan_script_text(script):
    return ''.join('%s: %d %d %d %d;\n' % (','.join(map(str, c)), ss, se, ah, al)
                   for c, ss, se, ah, al in script)


def test_edited_faithful_save_keeps_the_layout(source, tmpdir):
    path, data, optimal = source
    im = vantrel.Tesslin(path)
    edited = edit(im)
    out_path = write(tmpdir, 'out.jpg', im.tobytes(faithful=True))
    back = vantrel.Tesslin(out_path)
    for got, want in zip(back.coef_arrays, edited):
        numpy.testing.assert_array_equal(got, want)
    before, after = segments(path), segments(out_path)
    assert [s for s in after if s[0] != DHT] == [s for s in before if s[0] != DHT]
    source_tables = [s for s in before if s[0] == DHT]
    if optimal is None:
        assert source_tables == []
    elif not optimal:
        assert [s for s in after if s[0] == DHT] == source_tables
    else:
        # The optimal tables of the new coefficients, for the same scans.
        script = write(tmpdir, 'scans.txt', scan_script_text(im.scan_script).encode())
        reference = write(tmpdir, 'reference.jpg',
                          run([tool('jpegtran'), '-optimize', '-scans', script, out_path]))
        assert [s for s in after if s[0] == DHT] == [s for s in segments(reference) if s[0] == DHT]
        assert [s for s in after if s[0] == DHT] != source_tables


def huffman_tables(path):
    """Per class, slot: (counts, values) as the file's first DHT defines it."""
    found = {}
    for code, payload in segments(path):
        i = 0
        while code == DHT and i < len(payload):
            head = bytearray(payload[i:i + 1])[0]
            counts = tuple(bytearray(payload[i + 1:i + 17]))
            values = payload[i + 17:i + 17 + sum(counts)]
            found.setdefault((head >> 4, head & 15), (counts, values))
            i += 17 + sum(counts)
    return found


def test_recorded_attributes_agree_with_the_markers(source):
    path, _, _ = source
    im = vantrel.Tesslin(path)
    segs = segments(path)
    first_scan = [code for code, _ in segs].index(SOS)
    assert im.markers == [(c, p) for c, p in segs[:first_scan] if 0xE0 <= c <= 0xEF]
    dri = [p for c, p in segs if c == DRI]
    assert im.restart_interval == (struct.unpack('>H', dri[0])[0] if dri else 0)
    frame_code, frame = [(c, p) for c, p in segs if c in SOF_CODES][0]
    assert im.arith_code == int(frame_code >= 0xC9)
    ids = list(bytearray(frame[6::3]))[:bytearray(frame[5:6])[0]]
    script = []
    for c, p in segs:
        if c == SOS:
            p = bytearray(p)
            n = p[0]
            comps = tuple(ids.index(p[1 + 2 * i]) for i in range(n))
            script.append((comps, p[1 + 2 * n], p[2 + 2 * n], p[3 + 2 * n] >> 4, p[3 + 2 * n] & 15))
    assert im.scan_script == script
    tables = huffman_tables(path)
    for cls, attribute in ((0, im.dc_huff_tables), (1, im.ac_huff_tables)):
        assert len(attribute) == 4
        for slot, value in enumerate(attribute):
            # A progressive file may redefine a slot for later scans; the
            # first definition is the one the first scan used.
            assert value == tables.get((cls, slot))


def test_recorded_attributes_travel_with_copies_and_pickles(tmpdir):
    data = camera_like(tmpdir)
    im = vantrel.Tesslin(data=data)
    names = ('markers', 'restart_interval', 'arith_code', 'scan_script',
             'dc_huff_tables', 'ac_huff_tables')
    for other in (copy.copy(im), copy.deepcopy(im), pickle.loads(pickle.dumps(im, 2))):
        assert [getattr(other, n) for n in names] == [getattr(im, n) for n in names]
        assert other.tobytes(faithful=True) == data
        assert other.Jtobytes(faithful=True) == data
    blank = vantrel.Tesslin.__new__(vantrel.Tesslin)
    assert [getattr(blank, n) for n in names] == [None, 0, 0, None, None, None]
    with pytest.raises(ValueError, match='layout'):
        blank.tobytes(faithful=True)


def test_edited_markers_are_what_is_written(tmpdir):
    data = cjpeg()(tmpdir)
    im = vantrel.Tesslin(data=data)
    jfif = im.markers[0]
    im.markers = [(0xE1, b'Exif\x00\x00new'), jfif, (0xED, b'vendor')]
    out = write(tmpdir, 'out.jpg', im.tobytes(faithful=True))
    assert [s for s in segments(out) if 0xE0 <= s[0] <= 0xEF] == im.markers
    im.markers = []
    out = write(tmpdir, 'none.jpg', im.tobytes(faithful=True))
    assert [s[0] for s in segments(out) if 0xE0 <= s[0] <= 0xEF] == []
    im.comments = [b'a new comment']
    out = write(tmpdir, 'comment.jpg', im.tobytes(faithful=True))
    assert [s[0] for s in segments(out)][:3] == [0xD8, 0xFE, 0xDB]
    assert vantrel.Tesslin(out).comments == [b'a new comment' if str is not bytes else 'a new comment']


def test_changed_quantisation_table_and_restart_interval_are_written(tmpdir):
    im = vantrel.Tesslin(data=cjpeg('-restart', '2')(tmpdir))
    im.quant_tables[0][0, 0] = 300  # needs 16-bit precision
    im.restart_interval = 3
    back = vantrel.Tesslin(data=im.tobytes(faithful=True))
    assert back.quant_tables[0][0, 0] == 300
    assert back.restart_interval == 3
    im.restart_interval = 0
    out = write(tmpdir, 'out.jpg', im.tobytes(faithful=True))
    assert DRI not in [c for c, _ in segments(out)]


def _bump(array, index):
    array[index] += 1


# Edits made in place, which the object cannot see being made: each must
# reach the faithful file (the source's bytes are handed back only while
# the object holds what they decode to).  (what, edit, attribute to compare)
IN_PLACE_EDITS = [
    ('coefficient', lambda im: _bump(im.coef_arrays[1], (3, 4)), 'coef_arrays'),
    ('quantisation value', lambda im: _bump(im.quant_tables[0], (2, 2)), 'quant_tables'),
    ('comment appended', lambda im: im.comments.append(b'added'), 'comments'),
    ('marker replaced', lambda im: im.markers.__setitem__(0, (0xE1, b'Exif\x00\x00' + b'\x00' * 8)),
     'markers'),
    ('restart interval', lambda im: setattr(im, 'restart_interval', 2), 'restart_interval'),
]


@pytest.mark.parametrize('edit, name', [e[1:] for e in IN_PLACE_EDITS], ids=[e[0] for e in IN_PLACE_EDITS])
def test_edits_in_place_are_written_not_the_source(tmpdir, edit, name):
    data = cjpeg('-optimize')(tmpdir)
    im = vantrel.Tesslin(write(tmpdir, 'in.jpg', data))
    edit(im)
    out = im.tobytes(faithful=True)
    assert out != data
    back, want = getattr(vantrel.Tesslin(data=out), name), getattr(im, name)
    if name in ('coef_arrays', 'quant_tables'):
        assert all(numpy.array_equal(a, b) for a, b in zip(back, want))
    else:
        assert back == want


def _bump_first_ac(arrays):
    arrays[0][0, 1] += 1


def _through_deepcopy_memo(im):
    """The memo of a deep copy holds the original's arrays too."""
    memo = {}
    copy.deepcopy(im, memo)
    for value in memo.values():
        if isinstance(value, list):
            for array in [a for a in value if isinstance(a, numpy.ndarray) and a.ndim == 2]:
                array[0, 1] += 1
    return [im]


def _through_collector(im):
    """Every list of arrays of the object's block grids the collector can
    find, through the object or among all the objects it tracks."""
    shapes = []
    for c in range(len(im.comp_info)):
        width, height = im.Jgetcompdim(c)
        shapes.append((8 * height, 8 * width))

    def ours(value):
        return (type(value) is list and len(value) == len(shapes) and
                all(type(a) is numpy.ndarray and a.shape == s for a, s in zip(value, shapes)))

    for value in gc.get_referents(im) + gc.get_objects():
        if ours(value):
            _bump_first_ac(value)
    return [im]


def _assigned(im):
    arrays = vantrel.Tesslin(data=im.tobytes(faithful=True)).coef_arrays
    _bump_first_ac(arrays)
    im.coef_arrays = arrays
    return [im]


def _copied(im):
    twin = copy.copy(im)   # shares the arrays: both hold the edit
    twin.blocks(0)[0, 0, 0, 1] += 1
    return [im, twin]


def _deep_copied(im):
    twin = copy.deepcopy(im)
    _bump_first_ac(twin.coef_arrays)
    return [twin]


def _unpickled(im):
    twin = pickle.loads(pickle.dumps(im, pickle.HIGHEST_PROTOCOL))
    _bump_first_ac(twin.coef_arrays)
    return [twin]


def _pickled_after_the_edit(im):
    im.blocks(1)[0, 0, 1, 0] -= 1
    return [pickle.loads(pickle.dumps(im, protocol)) for protocol in (2, pickle.HIGHEST_PROTOCOL)]


def _from_coefficients(im):
    made = vantrel.Tesslin.from_coefficients(im.coef_arrays, im.quant_tables)
    _bump_first_ac(made.coef_arrays)
    return [made]


def _from_pixels(im):
    made = vantrel.Tesslin.from_pixels(im.to_pixels())
    _bump_first_ac(made.coef_arrays)
    return [made]


# Ways the arrays of an unedited object reach Python code, each followed by
# an edit in place: what is saved or pickled afterwards must hold the edit,
# never the source's bytes as they were loaded.  (what, edit -> objects)
ARRAY_ROUTES = [
    ('coef_arrays', lambda im: (_bump_first_ac(im.coef_arrays), [im])[1]),
    ('blocks view', lambda im: (im.blocks(2).__setitem__((1, 1, 2, 2), 9), [im])[1]),
    ('assigned', _assigned),
    ('copy.copy', _copied),
    ('copy.deepcopy', _deep_copied),
    ('deepcopy memo', _through_deepcopy_memo),
    ('pickle round trip', _unpickled),
    ('pickled after the edit', _pickled_after_the_edit),
    ('from_coefficients', _from_coefficients),
    ('from_pixels', _from_pixels),
    ('garbage collector', _through_collector),
]


@pytest.mark.parametrize('route', [r[1] for r in ARRAY_ROUTES], ids=[r[0] for r in ARRAY_ROUTES])
def test_arrays_edited_in_place_are_saved_whichever_way_they_were_reached(tmpdir, route):
    data = cjpeg('-optimize')(tmpdir)
    for im in route(vantrel.Tesslin(data=data)):
        # Saved and pickled before the arrays are read here, which would
        # make the object compare them anyway.
        out = im.tobytes(faithful=True)
        state = pickle.dumps(im, pickle.HIGHEST_PROTOCOL)
        want = im.coef_arrays
        for back in (vantrel.Tesslin(data=out), pickle.loads(state)):
            for a, b in zip(back.coef_arrays, want):
                numpy.testing.assert_array_equal(a, b)


# Ways to reach the arrays without changing them: the source is still
# handed back byte for byte.  (what, route -> objects)
UNEDITED_ROUTES = [
    ('arrays read', lambda im: (im.coef_arrays, [im])[1]),
    ('blocks view', lambda im: (im.blocks(0), [im])[1]),
    ('copy.copy', lambda im: [im, copy.copy(im)]),
    ('copy.deepcopy', lambda im: [im, copy.deepcopy(im)]),
    ('pickle round trip', lambda im: [pickle.loads(pickle.dumps(im, pickle.HIGHEST_PROTOCOL))]),
]


@pytest.mark.parametrize('route', [r[1] for r in UNEDITED_ROUTES], ids=[r[0] for r in UNEDITED_ROUTES])
def test_unedited_arrays_reached_still_give_the_source(tmpdir, route):
    data = cjpeg('-optimize')(tmpdir)
    for im in route(vantrel.Tesslin(data=data)):
        assert im.tobytes(faithful=True) == data


@pytest.mark.parametrize('name', ['coef_arrays', 'comp_info', 'comments', 'markers'])
def test_a_cycle_through_an_attribute_handed_out_is_collected(tmpdir, name):
    class Image(vantrel.Tesslin):
        pass

    im = Image(data=cjpeg()(tmpdir))
    getattr(im, name).append(im)
    gone = weakref.ref(im)
    del im
    gc.collect()
    assert gone() is None


def test_the_source_handed_back_is_what_the_load_read(tmpdir):
    data = cjpeg()(tmpdir)
    path = write(tmpdir, 'in.jpg', data)
    im = vantrel.Tesslin(path)
    write(tmpdir, 'in.jpg', cjpeg('-grayscale')(tmpdir))   # the file changes after the load
    assert im.tobytes(faithful=True) == data
    # A load that repaired damaged data holds what the codec made of it.
    with open(fixture('ycc420_odd_rows.jpg'), 'rb') as f:
        cut = bytearray(f.read())
    middle = len(cut) // 2
    cut[middle:middle + 29] = [0xff if b == 0 else 0 for b in cut[middle:middle + 29]]
    with warnings.catch_warnings():
        warnings.simplefilter('ignore')
        damaged = vantrel.Tesslin(data=bytes(cut), strict=False)
    assert damaged.damaged
    out = damaged.tobytes(faithful=True)
    assert out != bytes(cut)
    again = vantrel.Tesslin(data=out)
    assert all(numpy.array_equal(a, b) for a, b in zip(again.coef_arrays, damaged.coef_arrays))


def test_jsetblocks_edit_is_written_not_the_source(tmpdir):
    data = cjpeg('-optimize')(tmpdir)
    im = vantrel.Tesslin(data=data)
    blocks = im.Jgetblocks(0)
    blocks[1, 1, 7, 7] = 300
    im.Jsetblocks(0, blocks)
    for out in (im.Jtobytes(faithful=True), pickle.loads(pickle.dumps(im, 2)).Jtobytes(faithful=True)):
        assert vantrel.Tesslin(data=out).Jgetblocks(0)[1, 1, 7, 7] == 300


def test_jsetblock_edit_is_written_faithfully(tmpdir):
    data = cjpeg('-optimize')(tmpdir)
    im = vantrel.Tesslin(data=data)
    block = numpy.frombuffer(bytes(im.Jgetblock(1, 1, 0)), numpy.int16).copy()
    block[63] = 300
    im.Jsetblock(1, 1, 0, bytearray(block.tobytes()))
    out = write(tmpdir, 'out.jpg', im.Jtobytes(faithful=True))
    assert numpy.frombuffer(bytes(vantrel.Tesslin(out).Jgetblock(1, 1, 0)), numpy.int16)[63] == 300
    # The source's tables were optimal: those of the new blocks are written.
    reference = write(tmpdir, 'reference.jpg', run([tool('jpegtran'), '-optimize', out]))
    assert huffman_tables(out) == huffman_tables(reference) != huffman_tables(write(tmpdir, 'in.jpg', data))


def lone_last_coefficients(tmp):
    """Optimal tables of blocks whose only AC coefficient is the last one,
    after 62 zeros (three ZRL codes each), in a frame with dummy blocks and
    a restart in every MCU; the first DC is the widest a DC can be (an AC
    coefficient may not be as wide)."""
    im = vantrel.Tesslin(data=cjpeg('-sample', '2x2', '-restart', '1B')(tmp))
    for array in im.coef_arrays:
        array[:, :] = 0
        array[7::8, 7::8] = 1
        array[::8, ::8] = numpy.arange(array[::8, ::8].size).reshape(array[::8, ::8].shape) % 50
        array[0, 0] = -1024
    return write(tmp, 'lone_last.jpg', im.tobytes())


def test_tables_found_optimal_are_exactly_the_codecs_optimal_ones(tmpdir):
    """The module's finding that a source's tables were optimal, against
    jpegtran's optimal coding of the same blocks, over random sources of
    every sampling, scan script and restart interval, each also with nearly
    optimal tables, and the fixtures (a longer run: make optimal-tables-long)."""
    files = sorted(f for f in os.listdir(FIXTURES) if f.endswith('.jpg'))
    process = subprocess.Popen([sys.executable, os.path.join(ROOT, 'fuzz', 'optimal_tables.py'),
                                '--count', '60', '--work', str(tmpdir.join('work')),
                                lone_last_coefficients(tmpdir)] + [os.path.join(FIXTURES, f) for f in files],
                               stdout=subprocess.PIPE, universal_newlines=True)
    out = process.communicate()[0]
    assert process.returncode == 0, out
    assert out.strip().endswith('all agree')


def test_fixed_tables_that_lack_a_symbol_are_reoptimised_with_a_warning(tmpdir):
    im = vantrel.Tesslin(data=cjpeg('-grayscale')(tmpdir))
    want = [a.copy() for a in im.coef_arrays]
    im.ac_huff_tables[0] = ((1, 1) + (0,) * 14, b'\x00\x01')
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter('always')
        out = im.tobytes(faithful=True)
        jout = im.Jtobytes(faithful=True)
    assert len(caught) == 2 and 'Huffman' in str(caught[0].message)
    for data in (out, jout):
        numpy.testing.assert_array_equal(vantrel.Tesslin(data=data).coef_arrays[0], want[0])


def three_scans(tmp):
    """Three sequential scans of one component each: the chroma scans code
    with the same table slots."""
    script = str(tmp.join('three.txt'))
    with open(script, 'w') as f:
        f.write('0: 0 63 0 0;\n1: 0 63 0 0;\n2: 0 63 0 0;\n')
    return run([tool('jpegtran'), '-scans', script], cjpeg()(tmp))


@pytest.mark.parametrize('route', ['attributes', 'store'])
def test_an_edit_in_a_later_scan_that_fixed_tables_lack_is_reoptimised(tmpdir, route):
    im = vantrel.Tesslin(data=three_scans(tmpdir))
    assert len(im.scan_script) == 3
    # Slot 1 given the one table that codes both chroma components as they
    # are: enough until the last scan's component needs a new symbol.
    im.ac_huff_tables[1] = vantrel.Tesslin(data=cjpeg('-optimize')(tmpdir)).ac_huff_tables[1]
    with warnings.catch_warnings():
        warnings.simplefilter('error')
        im.Jtobytes(faithful=True)
    if route == 'store':
        block = numpy.frombuffer(bytes(im.Jgetblock(1, 1, 2)), numpy.int16).copy()
        block[63] = 600
        im.Jsetblock(1, 1, 2, bytearray(block.tobytes()))
        want = numpy.frombuffer(bytes(im.Jgetblock(1, 1, 2)), numpy.int16)
    else:
        im.coef_arrays[2][15, 15] = 600
        want = im.coef_arrays[2][8:16, 8:16].ravel()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter('always')
        data = im.Jtobytes(faithful=True) if route == 'store' else im.tobytes(faithful=True)
    assert len(caught) == 1 and 'Huffman' in str(caught[0].message)
    back = vantrel.Tesslin(data=data)
    assert len(back.scan_script) == 3
    numpy.testing.assert_array_equal(back.coef_arrays[2][8:16, 8:16].ravel(), want)


def lone_symbol(dtype):
    """A grey picture of zeros but one AC coefficient of the last block,
    far from the first half of the array, whose symbols (three runs of
    sixteen zeros, then the value) the AC table 0x00/0x01 lacks."""
    im = vantrel.Tesslin(data=cjpeg('-grayscale')(None))
    im.coef_arrays = [numpy.zeros(im.coef_arrays[0].shape, dtype)]
    im.coef_arrays[0][-1, -1] = 5
    im.ac_huff_tables[0] = ((1, 1) + (0,) * 14, b'\x00\x01')
    return im


@pytest.mark.parametrize('dtype', ['int16', 'int32', 'int64', 'uint16', 'uint32', 'uint64'])
def test_fixed_tables_are_checked_at_the_arrays_own_width(tmpdir, dtype):
    im = lone_symbol(dtype)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter('always')
        data = im.tobytes(faithful=True)
    assert len(caught) == 1 and 'Huffman' in str(caught[0].message)
    numpy.testing.assert_array_equal(vantrel.Tesslin(data=data).coef_arrays[0], im.coef_arrays[0])
    im.optimize_coding = 0
    with pytest.raises(ValueError, match=r'ac_huff_tables\[0\] cannot code symbol 0xe3'):
        im.tobytes()


@pytest.mark.parametrize('change, message', [
    (lambda im: setattr(im, 'image_width', im.image_width + 8), 'image size'),
    (lambda im: setattr(im, 'jpeg_color_space', 2), 'jpeg_color_space'),
    (lambda im: setattr(im, 'arith_code', 1), 'arith_code'),
    (lambda im: setattr(im, 'scan_script', im.scan_script * 2), 'scan_script has 2 scans'),
    (lambda im: setattr(im, 'scan_script', [((0, 5), 0, 63, 0, 0)]), 'scan_script'),
    (lambda im: setattr(im, 'scan_script', [((0, 1, 2), 0, 0, 0, 0)]), 'progressive'),
    (lambda im: setattr(im, 'markers', [(0xFE, b'x')]), 'markers'),
    (lambda im: setattr(im, 'markers', [(0xE1, b'x' * 70000)]), 'markers'),
    (lambda im: im.dc_huff_tables.__setitem__(0, ((3,) + (0,) * 15, b'\x00\x01\x02')), 'dc_huff_tables'),
])
def test_attributes_that_do_not_fit_the_layout_are_refused(tmpdir, change, message):
    im = vantrel.Tesslin(data=cjpeg()(tmpdir))
    change(im)
    target = str(tmpdir.join('never.jpg'))
    with pytest.raises(ValueError, match=message):
        im.save(target, faithful=True)
    assert not os.path.exists(target)


def test_optimize_coding_0_codes_with_the_objects_tables(tmpdir):
    path = write(tmpdir, 'standard.jpg', cjpeg()(tmpdir))
    im = vantrel.Tesslin(path)
    im.optimize_coding = 0
    out = write(tmpdir, 'out.jpg', im.tobytes())
    assert huffman_tables(out) == huffman_tables(path)
    numpy.testing.assert_array_equal(vantrel.Tesslin(out).coef_arrays[0], im.coef_arrays[0])
    # None: the standard tables, which a default cjpeg file holds.
    im.dc_huff_tables = [None] * 4
    im.ac_huff_tables = None
    assert huffman_tables(write(tmpdir, 'std.jpg', im.tobytes())) == huffman_tables(path)
    # The default save is unchanged: a JFIF marker alone, optimal tables.
    im.optimize_coding = 1
    default = write(tmpdir, 'default.jpg', im.tobytes())
    assert [c for c, _ in segments(default)][:2] == [0xD8, 0xE0]
    assert huffman_tables(default) != huffman_tables(path)


def test_optimize_coding_0_refuses_a_table_that_lacks_a_symbol(tmpdir):
    im = vantrel.Tesslin(data=cjpeg('-grayscale')(tmpdir))
    im.optimize_coding = 0
    im.ac_huff_tables[0] = ((1, 1) + (0,) * 14, b'\x00\x01')
    target = str(tmpdir.join('never.jpg'))
    with pytest.raises(ValueError, match=r'ac_huff_tables\[0\] cannot code symbol'):
        im.save(target)
    assert not os.path.exists(target)
