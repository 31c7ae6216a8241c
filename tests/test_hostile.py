"""Hostile input and careless callers.

Covers Python code that runs in the middle of a call (a codec of the default
encoding, a garbage-collector callback) replacing attributes or calling into
the same object, reference cycles through the attributes, and the load's
limits on the declared size, the number of scans and the decoding work.
"""
import copy
import gc
import io
import os
import pickle
import struct
import subprocess
import sys
import textwrap
import time
import warnings

import numpy as np
import pytest

import vantrel
from helpers import PY2, ROOT, CodecWarnings, assert_io_error, fixture, pixels, py2_only, tool

sys.path.insert(0, os.path.join(ROOT, 'reliability'))
from hostile_inputs import EOI, GREY, GREY_SCAN, SOI, arith_random, dqt, sof, sos  # noqa: E402

Tesslin = vantrel.Tesslin


def run_child(code, *args):
    """Runs code in a new interpreter with the module importable; returns
    its standard output, failing on a non-zero exit (a crash included)."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([ROOT, os.path.join(ROOT, 'tests')]))
    proc = subprocess.Popen([sys.executable, '-c', textwrap.dedent(code)] + list(args),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    out, err = proc.communicate()
    assert proc.returncode == 0, err.decode('utf-8', 'replace')
    return out.decode('utf-8')


# ---------------------------------------------------------------------------
# Python code in the middle of a call.

class Raised(Exception):
    pass


class RaisingIndex(object):
    def __index__(self):
        raise Raised('__index__')


class RaisingLen(list):
    def __len__(self):
        raise Raised('__len__')


class RaisingIter(list):
    def __iter__(self):
        raise Raised('__iter__')


def _with(name, value):
    im = Tesslin(fixture('ycc444.jpg'))
    setattr(im, name, value(getattr(im, name)))
    return im


def _comp_info_entry(value):
    im = Tesslin(fixture('ycc444.jpg'))
    im.comp_info[0]['h_samp_factor'] = value
    return im


CALLERS_CODE = [
    # (what, the call): each runs a method of the caller's that raises.
    ('a marker code', lambda: _with('markers', lambda m: [(RaisingIndex(), b'x')]).tobytes(
        faithful=True)),
    ('the markers', lambda: _with('markers', RaisingIter).tobytes(faithful=True)),
    ('a comp_info value', lambda: _comp_info_entry(RaisingIndex()).tobytes()),
    ('coef_arrays in spatial', lambda: _with('coef_arrays', RaisingLen).spatial(0)),
    ('the tables of from_pixels', lambda: Tesslin.from_pixels(
        np.zeros((8, 8), np.uint8), quant_tables=RaisingLen([np.ones((8, 8), int)]))),
]


@pytest.mark.parametrize('call', [c[1] for c in CALLERS_CODE], ids=[c[0] for c in CALLERS_CODE])
def test_an_exception_of_the_callers_own_code_passes_through(call):
    with pytest.raises(Raised):
        call()


@py2_only
def test_save_holds_what_it_reads_while_conversions_run_code(tmpdir):
    # A default encoding written in Python runs at every unicode comment and
    # at a unicode filename, and replaces both attributes (and collects) each
    # time: the save goes on with the values it started with.  Python 3 has
    # no default encoding to replace; its conversion that runs Python code
    # is a path object's __fspath__.
    out = run_child('''
        import codecs, gc, sys
        import vantrel
        reload(sys)
        im = vantrel.Tesslin(sys.argv[1])
        def encode(text, errors='strict'):
            im.comments = ['replaced %d' % i for i in range(100)]
            im.filename = 'elsewhere.jpg'
            gc.collect()
            return text.encode('utf-8'), len(text)
        def find(name):
            if name == 'meddling':
                return codecs.CodecInfo(encode, codecs.utf_8_decode, name=name)
        codecs.register(find)
        sys.setdefaultencoding('meddling')
        im.comments = [u'first', u'second %d' % 2, u'third']
        im.filename = sys.argv[2].decode('ascii')
        im.save()
        back = vantrel.Tesslin(sys.argv[2])
        print(back.comments)
    ''', fixture('ycc444.jpg'), str(tmpdir.join('saved.jpg')))
    assert "['first', 'second 2', 'third']" in out


@pytest.mark.skipif(PY2, reason='path objects are of Python 3')
def test_save_holds_what_it_reads_while_a_path_object_runs_code(tmpdir):
    # The Python 3 counterpart: a path object in filename replaces both
    # attributes (and collects) while the save converts it.
    out = run_child('''
        import gc, os, sys
        import vantrel
        im = vantrel.Tesslin(sys.argv[1])
        class Meddling(object):
            def __fspath__(self):
                im.comments = [b'replaced %d' % i for i in range(100)]
                im.filename = 'elsewhere.jpg'
                gc.collect()
                return sys.argv[2]
        im.comments = [b'first', 'second 2', b'third']
        im.filename = Meddling()
        os.chdir(os.path.dirname(sys.argv[2]))
        im.save()
        print(vantrel.Tesslin(sys.argv[2]).comments)
        print((im.filename, sorted(os.listdir('.'))))
    ''', fixture('ycc444.jpg'), str(tmpdir.join('saved.jpg')))
    assert out.splitlines()[-2:] == ["[b'first', b'second 2', b'third']",
                                     "('elsewhere.jpg', ['saved.jpg'])"]


REENTRY = '''
    import sys
    import vantrel
    im = vantrel.Tesslin(sys.argv[1])
    seen = []
    class Meddler(object):
        # Released by the call that replaces the attribute holding it, so its
        # finalizer runs while that call is in progress.
        def __del__(self):
            for call in (lambda: im.__init__(sys.argv[2]), lambda: im.save(sys.argv[3]),
                         lambda: im.Jgetblock(0, 0, 0), lambda: im.Jwrite(sys.argv[3])):
                try:
                    call()
                    seen.append('ran')
                except RuntimeError as e:
                    seen.append(str(e))
    im.comments = [Meddler()]
    im.__init__(sys.argv[2])           # the load replaces comments
    im.filename = Meddler()
    im.save(sys.argv[3])               # the save replaces filename
    print(seen)
    print((im.coef_arrays[0].shape, im.Jgetcompdim(0), im.filename == sys.argv[3]))
'''


def test_calls_on_a_busy_object_are_refused(tmpdir):
    # Finalizers run inside the object's own load and save and call into it
    # again: each such call is refused, and the outer calls finish with a
    # sound object.
    out = run_child(REENTRY, fixture('gray_100x75.jpg'), fixture('ycc444.jpg'),
                    str(tmpdir.join('saved.jpg')))
    assert out.splitlines()[-2:] == [
        str(['the Tesslin object is busy with another call'] * 8), '((48, 64), (8, 6), True)']


def tesslins():
    return sum(1 for o in gc.get_objects() if type(o) is Tesslin)


def test_attributes_holding_the_object_are_collected():
    gc.collect()
    before = tesslins()
    im = Tesslin(fixture('gray_100x75.jpg'))
    im.comments = [im]
    im.comp_info = {'self': im}
    im.filename = im
    assert tesslins() == before + 1
    del im
    gc.collect()
    assert tesslins() == before


# ---------------------------------------------------------------------------
# The load's limits.

def declared(name, width, height, keep):
    """The fixture with its frame header declaring width x height, cut keep
    bytes into its first scan's data."""
    data = bytearray(open(fixture(name), 'rb').read())
    sof = max(data.find(b'\xff\xc0'), data.find(b'\xff\xc2'))
    data[sof + 5:sof + 9] = struct.pack('>HH', height, width)
    sos = data.find(b'\xff\xda')
    start = sos + 2 + struct.unpack('>H', bytes(data[sos + 2:sos + 4]))[0]
    return bytes(data[:start + keep])


@pytest.fixture
def write(tmpdir):
    def write(name, data):
        path = str(tmpdir.join(name))
        with open(path, 'wb') as f:
            f.write(data)
        return path
    return write


# What a refused reload leaves: the object as it was (refused with the
# header), or, once the header's values are in the attributes, no file name
# (refused while the scans are read).
AS_BEFORE, NO_FILE = 'as before', 'no file'

LIMITED = [
    # (what, file, keywords, message, the object after)
    ('declared 20000x20000 over 100 bytes', ('gray_100x75.jpg', 20000, 20000, 8), {},
     'Image too large: declared size over the limit (max_pixels)', AS_BEFORE),
    ('declared 4000x4000 over 100 bytes', ('gray_100x75.jpg', 4000, 4000, 8), {},
     'Image too large for its data: the declared size needs more data than the file '
     'holds (max_pixels)', AS_BEFORE),
    ('CMYK declared 65500x65500', ('adobe_cmyk.jpg', 65500, 65500, 8), {},
     'Image too large: declared size over the limit (max_pixels)', AS_BEFORE),
    ('a limit of 100 pixels', ('gray_100x75.jpg', 100, 75, 10 ** 6), {'max_pixels': 100},
     'Image too large: declared size over the limit (max_pixels)', AS_BEFORE),
    ('10 scans, 9 allowed', ('progressive.jpg', 64, 48, 10 ** 6), {'max_scans': 9},
     'Too many scans (max_scans)', NO_FILE),
    ('130 blocks decoded, 129 allowed', ('gray_100x75.jpg', 100, 75, 10 ** 6), {'max_work': 129},
     'Too much decoding work (max_work)', NO_FILE),
]


@pytest.mark.parametrize('case', LIMITED, ids=[c[0] for c in LIMITED])
def test_limits_refuse_before_the_work(case, write, printed):
    _, (name, width, height, keep), kw, message, after = case
    path = write('hostile.jpg', declared(name, width, height, keep))
    old = fixture('ycc444.jpg')
    im = Tesslin(old)
    printed()
    start = time.time()
    with pytest.raises(IOError) as err:
        im.__init__(path, **kw)
    assert time.time() - start < 0.5
    assert_io_error(err.value, message, filename=path)
    assert printed() == ''
    # A refused load is a failed load: the block store is the old file's,
    # and filename names that file only while the attributes still do.
    assert im.Jgetcompdim(0) == (8, 6)
    assert im.filename == (old if after == AS_BEFORE else None)


@pytest.mark.parametrize('kw', [
    {'max_scans': 10},                     # exactly the file's scans
    {'max_work': 10 ** 9, 'max_pixels': 64 * 48},
    {'max_pixels': None, 'max_scans': None, 'max_work': None},
])
def test_files_within_the_limits_load_as_without_them(kw):
    path = fixture('progressive.jpg')
    plain, limited = Tesslin(path), Tesslin(path, **kw)
    for a, b in zip(plain.coef_arrays, limited.coef_arrays):
        assert (a == b).all()


def test_no_limit_lets_a_short_file_decode_as_far_as_it_goes(write):
    # With max_pixels None the codec decodes the missing data as zeros, and
    # the block store refuses the damaged file as before.
    path = write('short.jpg', declared('gray_100x75.jpg', 4000, 4000, 8))
    im = Tesslin.__new__(Tesslin)
    with pytest.raises(IOError) as err, CodecWarnings(issued=False):
        im.__init__(path, max_pixels=None)
    assert_io_error(err.value, 'Error reading file 2', filename=path)
    assert im.coef_arrays[0].shape == (4000, 4000)


@pytest.mark.parametrize('kw, kind', [
    ({'max_pixels': 0}, ValueError),
    ({'max_scans': -1}, ValueError),
    ({'max_pixels': 2 ** 64}, ValueError),
    ({'max_work': 1.5}, TypeError),
    ({'max_work': '10'}, TypeError),
    ({'max_work': True}, TypeError),
])
def test_limit_keywords_are_checked(kw, kind):
    with pytest.raises(kind) as err:
        Tesslin(fixture('gray_100x75.jpg'), **kw)
    assert str(err.value).startswith(list(kw)[0] + ' must be a positive integer or None')


def test_many_comments_load_in_linear_time(write):
    # 40,000 empty COM markers before the frame: the codec's own list of
    # saved markers would be walked from its head for each.
    data = open(fixture('gray_100x75.jpg'), 'rb').read()
    path = write('comments.jpg', data[:2] + b'\xff\xfe\x00\x02' * 40000 + data[2:])
    start = time.time()
    im = Tesslin(path)
    assert time.time() - start < 1.0
    assert len(im.comments) == 40000 and im.comments[0] == b'' and im.comments[-1] == b''


# ---------------------------------------------------------------------------
# What a save writes is what the object says.

def test_a_slot_redefined_between_scans_saves_the_image_it_holds(tmpdir):
    # Components 0 and 2 both name slot 0, but slot 0 was redefined between
    # their scans: the load moves component 2 to a slot of its own.
    src = fixture('slot_redefined.jpg')
    im = Tesslin(src)
    assert [c['quant_tbl_no'] for c in im.comp_info] == [0, 1, 2]
    out = str(tmpdir.join('saved.jpg'))
    im.save(out)
    assert pixels(out) == pixels(src)
    # The block store holds the file as coded, its components on the slots
    # comp_info names, each slot with the table its components were coded
    # with.
    blocks = str(tmpdir.join('blocks.jpg'))
    im.Jwrite(blocks)
    assert pixels(blocks) == pixels(src)


# ---------------------------------------------------------------------------
# What the declared-size check counts: only the scan data that the decoder
# can consume.

def small_jpeg(*cjpeg_args):
    """A 16x16 picture of three components coded by cjpeg with the given
    options."""
    pnm = b'P6\n16 16\n255\n' + bytes(bytearray((i * 7) % 256 for i in range(16 * 16 * 3)))
    proc = subprocess.Popen([tool('cjpeg')] + list(cjpeg_args), stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE)
    out, _ = proc.communicate(pnm)
    assert proc.returncode == 0
    return out


def redeclared(data, width, height):
    """data with its frame header (baseline, progressive or arithmetic)
    declaring width x height."""
    data = bytearray(data)
    for marker in (b'\xff\xc0', b'\xff\xc2', b'\xff\xc9', b'\xff\xca'):
        sof = data.find(marker)
        if sof >= 0:
            data[sof + 5:sof + 9] = struct.pack('>HH', height, width)
            return bytes(data)
    raise AssertionError('no frame header')


def padded(data, size, fill=b'\0', before_eoi=False):
    """data grown to size bytes with fill, after its end-of-image marker or
    in place of it (so that the fill ends the last scan)."""
    if before_eoi:
        assert data.endswith(b'\xff\xd9')
        data = data[:-2]
    return data + fill * (size - len(data) - (2 if before_eoi else 0)) + \
        (b'\xff\xd9' if before_eoi else b'')


def grey_16384(**kw):
    return padded(redeclared(small_jpeg('-grayscale'), 16384, 16384), 524633, **kw)


def arith_268_megapixels(**kw):
    # 3 x 2^22 blocks at 4:4:4: the arithmetic bound wants 90,112 bytes.
    return padded(redeclared(small_jpeg('-arithmetic', '-sample', '1x1'), 16384, 16384), 90572,
                  **kw)


TOO_LITTLE_DATA = ('Image too large for its data: the declared size needs more data than the '
                   'file holds (max_pixels)')

PADDED = [
    # (what, file): each declares far more blocks than its data can code.
    # (The arithmetic decoder makes its own zeros where data is missing.)
    ('16384x16384, zeros after the end of the image', grey_16384),
    # Zeros inside a Huffman-coded scan are codes the decoder reads, but a
    # sequential block takes two of them at least: a bit for each falls short.
    ('16384x16384, zeros ending the scan', lambda: grey_16384(before_eoi=True)),
    ('16384x16384, fill bytes ending the scan',
     lambda: grey_16384(fill=b'\xff', before_eoi=True)),
    ('arithmetic 16384x16384 at 4:4:4, zeros after the end', arith_268_megapixels),
    ('arithmetic 16384x16384 at 4:4:4, zeros ending the scan',
     lambda: arith_268_megapixels(before_eoi=True)),
]


@pytest.mark.parametrize('make', [c[1] for c in PADDED], ids=[c[0] for c in PADDED])
def test_padding_is_not_scan_data(make, write):
    data = make()
    path = write('padded.jpg', data)
    for source in ({'file': path}, {'data': data}):
        start = time.time()
        with pytest.raises(IOError) as err:
            Tesslin(**source)
        assert time.time() - start < 1.0
        assert_io_error(err.value, TOO_LITTLE_DATA)


def from_path(data, tmpdir):
    path = str(tmpdir.join('file.jpg'))
    with open(path, 'wb') as f:
        f.write(data)
    return Tesslin(path)


def from_fifo(data, tmpdir):
    """Loads data from a FIFO that another process writes."""
    fifo = str(tmpdir.join('stream.jpg'))
    os.mkfifo(fifo)
    source = str(tmpdir.join('source.jpg'))
    with open(source, 'wb') as f:
        f.write(data)
    writer = subprocess.Popen([sys.executable, '-c', 'import shutil, sys; '
                               'shutil.copyfileobj(open(sys.argv[1], "rb"), open(sys.argv[2], "wb"))',
                               source, fifo])
    try:
        return Tesslin(fifo)
    finally:
        writer.wait()


WAYS_IN = [
    # (what, a load of data, given a folder)
    ('path', from_path),
    ('FIFO', from_fifo),
    ('bytes', lambda data, _: Tesslin(data=data)),
    ('bytearray', lambda data, _: Tesslin(data=bytearray(data))),
    ('memoryview', lambda data, _: Tesslin(data=memoryview(data))),
    ('uint8 array', lambda data, _: Tesslin(data=np.frombuffer(data, np.uint8))),
    ('reader', lambda data, _: Tesslin(data=io.BytesIO(data))),
    ('unpickling', lambda data, _: blank().__setstate__(({}, data, None))),
]


@pytest.mark.parametrize('load', [w[1] for w in WAYS_IN], ids=[w[0] for w in WAYS_IN])
def test_too_little_data_is_refused_through_every_way_in(load, tmpdir):
    # 4,000 bytes of pseudo-random arithmetic-coded data for 1.8 million
    # blocks, and a Huffman-coded frame cut 8 bytes into its scan.
    for data in (arith_random(4000, 6144, 6144), declared('gray_100x75.jpg', 4000, 4000, 8)):
        start = time.time()
        with pytest.raises(IOError) as err:
            load(data, tmpdir)
        assert time.time() - start < 1.0
        assert_io_error(err.value, TOO_LITTLE_DATA)
        for name in os.listdir(str(tmpdir)):
            os.remove(str(tmpdir.join(name)))


def test_the_refusal_of_too_little_data_says_how_much_there_is(write):
    # Python 3 tells the numbers; 2.7 keeps its one-line IOError.
    path = write('short.jpg', declared('gray_100x75.jpg', 4000, 4000, 8))
    with pytest.raises(IOError) as err:
        Tesslin(path, strict=False)
    assert_io_error(err.value, TOO_LITTLE_DATA, filename=path, codec_message=(
        'the file ends after 8 bytes of scan data, where a 4000 x 4000 frame needs 62500 at '
        'least; max_pixels=None (with strict=False) loads what there is'))


def test_an_arithmetic_coded_flat_picture_needs_no_data_up_to_a_million_blocks(tmpdir):
    # Arithmetic coding adapts to a flat picture until its blocks cost next
    # to nothing: 3 x 2^16 blocks code in a few bytes.
    pnm = b'P6\n2048 2048\n255\n' + b'\xc8\x1e\x5a' * (2048 * 2048)
    proc = subprocess.Popen([tool('cjpeg'), '-arithmetic', '-sample', '1x1'],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    data, _ = proc.communicate(pnm)
    assert len(data) < 1000
    im = Tesslin(data=data)
    assert [a.shape for a in im.coef_arrays] == [(2048, 2048)] * 3


def test_a_fifo_written_by_a_thread_of_the_same_process_loads():
    # The open and the read wait for the writer without the interpreter
    # lock (which 2.7 keeps for the rest of a call).  A load that held it
    # would never return: the alarm ends the child then.
    out = run_child('''
        import os, signal, sys, tempfile, threading
        import vantrel
        signal.alarm(20)
        data = open(sys.argv[1], 'rb').read()
        fifo = os.path.join(tempfile.mkdtemp(), 'stream.jpg')
        os.mkfifo(fifo)
        def write():
            with open(fifo, 'wb') as f:
                f.write(data)
        writer = threading.Thread(target=write)
        writer.start()
        im = vantrel.Tesslin(fifo)
        writer.join()
        os.remove(fifo)
        print('%d %d %d' % (im.image_width, im.image_height, im.coef_arrays[0].sum()))
    ''', fixture('gray_100x75.jpg'))
    im = Tesslin(fixture('gray_100x75.jpg'))
    assert out.split() == [str(im.image_width), str(im.image_height), str(im.coef_arrays[0].sum())]


def test_a_huffman_coded_picture_of_zeros_is_all_data(tmpdir):
    # Under optimal tables a block of zeros codes as zero bits: such a scan
    # is all zero bytes, and every one of them counts.
    im = Tesslin(fixture('gray_100x75.jpg'))
    im.image_width, im.image_height = 800, 800
    im.coef_arrays = [np.zeros((800, 800), np.int32)]
    data = im.tobytes()
    assert data.count(b'\0') > 10000 * 2 // 8    # two bits for each block
    back = Tesslin(data=data)
    assert not back.coef_arrays[0].any()


def test_bytes_after_the_end_of_a_real_file_are_left_alone(write):
    # Many cameras leave bytes after the end-of-image marker.
    data = open(fixture('ycc420_odd_rows.jpg'), 'rb').read()
    im = Tesslin(write('trailing.jpg', data + b'\0' * 4096 + b'\xff' * 100))
    assert all((a == b).all() for a, b in zip(im.coef_arrays, Tesslin(data=data).coef_arrays))


# ---------------------------------------------------------------------------
# The module's default limits, which unpickling and copies decode under.

@pytest.fixture
def defaults():
    """Puts the module's default limits back after the test."""
    saved = vantrel.get_load_limits()
    yield saved
    vantrel.set_load_limits(**saved)


def test_default_limits_are_the_loads(defaults):
    assert defaults == {'max_pixels': 2 ** 28, 'max_scans': 1000, 'max_work': 2 ** 25}
    previous = vantrel.set_load_limits(max_scans=9, max_work=None)
    assert previous == defaults
    assert vantrel.get_load_limits() == dict(defaults, max_scans=9, max_work=None)
    progressive = fixture('progressive.jpg')     # 10 scans
    with pytest.raises(IOError) as err:
        Tesslin(progressive)
    assert_io_error(err.value, 'Too many scans (max_scans)')
    Tesslin(progressive, max_scans=None)         # a keyword still rules its own load
    vantrel.set_load_limits(**previous)
    Tesslin(progressive)


@pytest.mark.parametrize('kw, kind', [
    ({'max_pixels': 0}, ValueError),
    ({'max_scans': -1}, ValueError),
    ({'max_work': 2 ** 64}, ValueError),     # out of range, as 0 is
    ({'max_work': 1.5}, TypeError),
    ({'max_pixels': True}, TypeError),       # a bool is no limit
    ({'max_scans': '10'}, TypeError),
    ({'max_scans': Ellipsis}, TypeError),    # what the signature shows for "unchanged"
])
def test_default_limits_are_checked_as_keywords_are(kw, kind, defaults):
    with pytest.raises(kind) as err:
        vantrel.set_load_limits(**dict({'max_pixels': 5, 'max_scans': 5, 'max_work': 5}, **kw))
    assert str(err.value).startswith(list(kw)[0] + ' must be a positive integer or None')
    assert vantrel.get_load_limits() == defaults     # all or nothing
    with pytest.raises(TypeError):
        vantrel.set_load_limits(5)


@pytest.mark.skipif(PY2, reason='text signatures are read by Python 3')
def test_limit_functions_tell_their_signatures():
    import inspect
    assert list(inspect.signature(vantrel.set_load_limits).parameters) == [
        'max_pixels', 'max_scans', 'max_work']
    assert not inspect.signature(vantrel.get_load_limits).parameters


def test_largest_limits_are_taken(defaults):
    vantrel.set_load_limits(max_pixels=2 ** 64 - 1)
    assert vantrel.get_load_limits()['max_pixels'] == 2 ** 64 - 1
    Tesslin(fixture('gray_100x75.jpg'), max_work=2 ** 64 - 1)


def blank():
    return Tesslin.__new__(Tesslin)


HOSTILE_STORES = [
    # (what, the store's JPEG, message): tiny pickled stores that once took
    # seconds and gigabytes to unpickle.
    ('arithmetic grey 40000x40000 in 259 bytes',
     lambda: redeclared(small_jpeg('-arithmetic', '-grayscale'), 40000, 40000),
     'Image too large: declared size over the limit (max_pixels)'),
    ('arithmetic 16000x16000, 100 scans without data',
     lambda: b''.join([SOI, dqt(), sof(0xCA, 16000, 16000, GREY), sos(GREY_SCAN, 0, 0)] +
                      [sos(GREY_SCAN, 1, 63)] * 99 + [EOI]),
     TOO_LITTLE_DATA),
    ('zeros after the end of the image', grey_16384, TOO_LITTLE_DATA),
    ('arithmetic 268 megapixels', arith_268_megapixels, TOO_LITTLE_DATA),
]


@pytest.mark.parametrize('make, message', [c[1:] for c in HOSTILE_STORES],
                         ids=[c[0] for c in HOSTILE_STORES])
def test_unpickling_decodes_a_store_under_the_limits(make, message):
    im = blank()
    start = time.time()
    with pytest.raises(IOError) as err:
        im.__setstate__(({}, make(), None))
    assert time.time() - start < 1.0
    assert_io_error(err.value, message)
    with pytest.raises(ValueError):
        im.Jgetcompdim(0)                # no store was installed


def test_unpickling_and_copies_use_the_default_limits(defaults):
    im = Tesslin(fixture('progressive.jpg'))
    pickled = pickle.dumps(im, 2)
    vantrel.set_load_limits(max_scans=9)
    for call in (lambda: pickle.loads(pickled), lambda: copy.copy(im),
                 lambda: copy.deepcopy(im)):
        with pytest.raises(IOError) as err:
            call()
        assert_io_error(err.value, 'Too many scans (max_scans)')
    # Lifted, as an unpickler that trusts its data lifts them.
    vantrel.set_load_limits(max_scans=None)
    for twin in (pickle.loads(pickled), copy.copy(im), copy.deepcopy(im)):
        assert twin.Jgetblock(1, 1, 0) == im.Jgetblock(1, 1, 0)


NO_TARGET = 'no file to save to: pass a target'


def reload_damaged_warnings_as_errors(im):
    with warnings.catch_warnings():
        warnings.simplefilter('error', vantrel.JPEGWarning)
        im.__init__(fixture('truncated.jpg'), strict=False)


FAILED_RELOADS = [
    # (what, the reload, filename after it): the attributes describe the old
    # file still, or partly the new one, which no file holds.
    ('a truncated file', lambda im: im.__init__(fixture('truncated.jpg')), None),
    ('refused by max_work', lambda im: im.__init__(fixture('progressive.jpg'), max_work=100),
     None),
    ('refused by max_scans', lambda im: im.__init__(data=open(fixture('progressive.jpg'), 'rb').read(),
                                                    max_scans=2), None),
    # Loaded whole, but the call fails: its first warning is made an error.
    ('a damaged file, warnings as errors', reload_damaged_warnings_as_errors, None),
    ('refused with the header', lambda im: im.__init__(fixture('progressive.jpg'), max_pixels=10),
     'old'),
    ('an unknown colour space', lambda im: im.__init__(fixture('two_component.jpg')), 'old'),
]


@pytest.mark.parametrize('reload, after', [c[1:] for c in FAILED_RELOADS],
                         ids=[c[0] for c in FAILED_RELOADS])
def test_a_failed_reload_never_lets_save_overwrite_the_file(reload, after, tmpdir):
    path = str(tmpdir.join('photo.jpg'))
    with open(fixture('ycc420_odd_rows.jpg'), 'rb') as f:
        original = f.read()
    with open(path, 'wb') as f:
        f.write(original)
    im = Tesslin(path)
    with CodecWarnings(issued=False):
        with pytest.raises((IOError, vantrel.JPEGWarning)):
            reload(im)
    if after is None:
        assert im.filename is None
        with pytest.raises(ValueError) as err:
            im.save()
        assert str(err.value) == NO_TARGET
        assert open(path, 'rb').read() == original
    else:
        # Wholly as before: saved over its own file, it is the same picture.
        assert im.filename == path
        im.save()
        assert pixels(path) == pixels(fixture('ycc420_odd_rows.jpg'))


def test_an_object_from_memory_has_no_file_to_save_to(tmpdir, monkeypatch):
    monkeypatch.chdir(tmpdir)
    im = Tesslin(data=open(fixture('ycc444.jpg'), 'rb').read())
    with pytest.raises(ValueError) as err:
        im.save()
    assert str(err.value) == NO_TARGET and os.listdir(str(tmpdir)) == []
