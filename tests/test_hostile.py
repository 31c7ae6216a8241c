"""Hostile input and careless callers.

Covers Python code that runs in the middle of a call (a codec of the default
encoding, a garbage-collector callback) replacing attributes or calling into
the same object, reference cycles through the attributes, and the load's
limits on the declared size, the number of scans and the decoding work.
"""
import gc
import os
import struct
import subprocess
import sys
import textwrap
import time

import pytest

import vantrel
from helpers import PY2, ROOT, assert_io_error, fixture, pixels, py2_only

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
    with pytest.raises(IOError) as err:
        im.__init__(path, max_pixels=None)
    assert_io_error(err.value, 'Error reading file 2', filename=path)
    assert im.coef_arrays[0].shape == (4000, 4000)


@pytest.mark.parametrize('kw, kind', [
    ({'max_pixels': 0}, ValueError),
    ({'max_scans': -1}, ValueError),
    ({'max_work': 1.5}, TypeError),
    ({'max_work': '10'}, TypeError),
])
def test_limit_keywords_are_checked(kw, kind):
    with pytest.raises(kind):
        Tesslin(fixture('gray_100x75.jpg'), **kw)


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
    # The block store holds the file as coded; the codec cannot write such a
    # store with one table per slot, and refuses instead of writing another
    # image.
    with pytest.raises(IOError):
        im.Jwrite(str(tmpdir.join('blocks.jpg')))
    assert not os.path.exists(str(tmpdir.join('blocks.jpg')))
