"""Loading a JPEG file into a Tesslin object.

Covers the attributes that a load fills (header integers, comp_info,
comments, quant_tables, coef_arrays, filename) checked against coef_dump, an
independent reader over libjpeg, and against lossless transcodes made by
jpegtran; the block store that the load opens; the argument forms of the
initialiser; and every way a load can stop, with the attributes it leaves
replaced, the state of the block store, the exception and the "Error: " line
that the module prints.
"""
import errno
import os
import subprocess
import traceback

import numpy as np
import pytest

import vantrel
from helpers import (INT_ATTRS, NUL_IN_PATH, PATH_FORMS, PY2, CodecWarnings, assert_io_error, c_output, coefs,
                     fixture, reference, scan_table_numbers, tool)

Tesslin = vantrel.Tesslin

LIST_ATTRS = ('comp_info', 'comments', 'quant_tables')
ALL_ATTRS = INT_ATTRS + LIST_ATTRS + ('coef_arrays', 'filename')

# Every fixture that loads.
LOADABLE = ['gray_100x75.jpg', 'ycc420_17x17.jpg', 'ycc420_odd_rows.jpg',
            'ycc444.jpg', 'progressive.jpg', 'arithmetic.jpg',
            'adobe_cmyk.jpg', 'adobe_ycck.jpg', 'comments.jpg', 'quant16.jpg',
            'table_between_scans.jpg', 'rgb_coded.jpg']

# Components that the decompressed image has for each output colour space.
OUT_COMPONENTS = {1: 1, 2: 3, 3: 3, 4: 4, 5: 4}


# ---------------------------------------------------------------- reference

def expected_ints(d):
    return {'image_width': d['width'], 'image_height': d['height'],
            'image_components': OUT_COMPONENTS[d['out_color_space']],
            'image_color_space': d['out_color_space'],
            'jpeg_components': d['components'],
            'jpeg_color_space': d['jpeg_color_space'],
            'optimize_coding': 1, 'progressive_mode': d['progressive']}


def expected_comp_info(d, path=None):
    """comp_info as the reference sees it.  After the header, the Huffman
    table numbers only for components of the first scan, which alone has
    assigned them; with the file's path, once every scan is read, the tables
    that coded each component's DC and AC coefficients first (0 where no scan
    did)."""
    out = []
    scans = scan_table_numbers(path) if path is not None else None
    for n, c in enumerate(d['comps']):
        e = {'component_id': c['id'], 'h_samp_factor': c['h'],
             'v_samp_factor': c['v'], 'quant_tbl_no': c['quant']}
        if scans is not None:
            e.update(dc_tbl_no=scans[n][0] or 0, ac_tbl_no=scans[n][1] or 0)
        elif c['inscan']:
            e.update(ac_tbl_no=c['ac'], dc_tbl_no=c['dc'])
        out.append(e)
    return out


def comp_info_seen(obj, d, path=None):
    keys = ['component_id', 'h_samp_factor', 'v_samp_factor', 'quant_tbl_no',
            'ac_tbl_no', 'dc_tbl_no']
    assert all(sorted(ci) == sorted(keys) for ci in obj.comp_info)
    assert all(type(v) is int for ci in obj.comp_info for v in ci.values())
    expected = expected_comp_info(d, path)
    return [dict((k, ci[k]) for k in keys if k in e) for ci, e in zip(obj.comp_info, expected)]


def assert_int32_2d(a, shape):
    assert isinstance(a, np.ndarray)
    assert a.dtype == np.int32 and a.shape == shape
    assert a.flags.c_contiguous and a.flags.writeable


def assert_matches(obj, path):
    """Every attribute of obj holds what the file has, by the reference."""
    d = reference(path)
    assert obj.filename == path and type(obj.filename) is str
    assert dict((k, getattr(obj, k)) for k in INT_ATTRS) == expected_ints(d)
    assert comp_info_seen(obj, d, path) == expected_comp_info(d, path)
    assert obj.comments == d['com']
    assert len(obj.quant_tables) == 4
    # The slots as the header left them, and a slot first defined between
    # scans with the table its component was coded with.
    used = set(c['quant'] for c in d['comps'])
    for slot, q in enumerate(obj.quant_tables):
        table = d['quant'].get(slot, d['quant_end'].get(slot) if slot in used else None)
        if table is not None:
            assert_int32_2d(q, (8, 8))
            assert (q == table).all()
        else:
            assert q is None
    assert len(obj.coef_arrays) == d['components']
    for a, ref in zip(obj.coef_arrays, d['coef']):
        assert_int32_2d(a, ref.shape)
        assert (a == ref).all()


def assert_store_on(obj, path):
    """The block store is open on the file: grid sizes and the corner blocks
    of every component are the file's."""
    d = reference(path)
    for n, c in enumerate(d['comps']):
        assert obj.Jgetcompdim(n) == (c['wb'], c['hb'])
        for x, y in ((0, 0), (c['wb'] - 1, c['hb'] - 1)):
            tile = d['coef'][n][8 * y:8 * y + 8, 8 * x:8 * x + 8]
            assert (coefs(obj.Jgetblock(x, y, n)) == tile).all()
    with pytest.raises(ValueError):
        obj.Jgetcompdim(d['components'])


def assert_store_closed(obj):
    with pytest.raises(ValueError) as e:
        obj.Jgetcompdim(0)
    assert e.value.args == ('Component value out of range',)


def snapshot(obj):
    return dict((k, getattr(obj, k)) for k in ALL_ATTRS)


def assert_unchanged(obj, before, keys):
    """Integers keep their values, object attributes the very same object."""
    for k in keys:
        if k in INT_ATTRS:
            assert getattr(obj, k) == before[k], k
        else:
            assert getattr(obj, k) is before[k], k


# ---------------------------------------------------------------- loading

@pytest.mark.parametrize('name', LOADABLE)
def test_load_matches_reference(name, capfd):
    path = fixture(name)
    c_output(capfd)
    obj = Tesslin(path)
    assert c_output(capfd) == ('', '')   # a good load prints nothing
    assert_matches(obj, path)
    assert_store_on(obj, path)
    # The fixtures are textured: a match that would also hold for flat or
    # unsigned data shows nothing.
    for a in obj.coef_arrays:
        assert (a < 0).any() and (a[1::8] != 0).any()


@pytest.mark.parametrize('name, ints, shapes', [
    # blocks reaching past the image edge are included whole: 10 x 13 blocks
    ('gray_100x75.jpg',
     dict(image_width=100, image_height=75, image_components=1,
          image_color_space=1, jpeg_components=1, jpeg_color_space=1),
     [(80, 104)]),
    # luminance 2x2: its grid is 3x3 blocks, chrominance 2x2
    ('ycc420_17x17.jpg',
     dict(image_width=17, image_height=17, image_components=3,
          image_color_space=2, jpeg_components=3, jpeg_color_space=3),
     [(24, 24), (16, 16), (16, 16)]),
    # luminance v_samp_factor 2 with an odd number (5) of block rows
    ('ycc420_odd_rows.jpg', dict(jpeg_components=3), [(40, 48), (24, 24), (24, 24)]),
    ('ycc444.jpg', dict(jpeg_components=3), [(48, 64)] * 3),
    ('adobe_cmyk.jpg',
     dict(image_components=4, image_color_space=4, jpeg_components=4,
          jpeg_color_space=4), [(24, 32)] * 4),
    ('adobe_ycck.jpg',
     dict(image_components=4, image_color_space=4, jpeg_components=4,
          jpeg_color_space=5), [(24, 32), (16, 16), (16, 16), (24, 32)]),
    ('progressive.jpg', dict(progressive_mode=1, image_color_space=2),
     [(48, 64), (24, 32), (24, 32)]),
    ('arithmetic.jpg', dict(progressive_mode=0, jpeg_color_space=3),
     [(32, 32), (16, 16), (16, 16)]),
])
def test_header_values_and_shapes(name, ints, shapes):
    obj = Tesslin(fixture(name))
    for k, v in ints.items():
        assert getattr(obj, k) == v, k
    assert obj.optimize_coding == 1
    assert [a.shape for a in obj.coef_arrays] == shapes
    assert len(obj.comp_info) == len(shapes)


def test_comments_before_first_scan_only():
    path = fixture('comments.jpg')
    obj = Tesslin(path)
    # file order; a NUL keeps the bytes after it; an empty COM segment
    assert obj.comments == [b'first comment', b'nul\x00inside', b'']
    assert [type(c) for c in obj.comments] == [bytes] * 3
    assert len(obj.comments[1]) == 10
    # the file does hold comments between and after the scans
    assert reference(path)['com_end'][3:] == [b'between scans', b'after last scan']


@pytest.mark.parametrize('name, slots', [
    ('gray_100x75.jpg', [0]),
    ('ycc420_17x17.jpg', [0, 1]),         # colour file, slots 0 and 1 only
    ('adobe_cmyk.jpg', [0]),
    # slot 2 is defined only between the first and second scans, for the
    # component that the later scan codes
    ('table_between_scans.jpg', [0, 1, 2]),
])
def test_quant_slots(name, slots):
    obj = Tesslin(fixture(name))
    assert [q is not None for q in obj.quant_tables] == [i in slots for i in range(4)]


def test_table_defined_between_scans_is_the_one_coded_with():
    path = fixture('table_between_scans.jpg')
    d = reference(path)
    assert sorted(d['quant']) == [0, 1] and sorted(d['quant_end']) == [0, 1, 2]
    obj = Tesslin(path)
    assert (obj.quant_tables[2] == d['quant_end'][2]).all()
    assert obj.comp_info[2]['quant_tbl_no'] == 2
    # the third scan was still decoded with it
    assert (obj.coef_arrays[2] == d['coef'][2]).all()


def test_16bit_quant_table_read_unchanged():
    obj = Tesslin(fixture('quant16.jpg'))
    q = obj.quant_tables[0]
    assert q.dtype == np.int32
    # natural order: row 7, column 7 is entry 63
    assert (q[7, 7], q[7, 6], q[6, 7], q[5, 7], q[4, 7]) == (65535, 40000, 30000,
                                                             1000, 300)


@pytest.mark.parametrize('name', ['progressive.jpg', 'arithmetic.jpg',
                                  'comments.jpg'])
def test_coefficients_equal_lossless_sequential_transcode(name, tmpdir):
    # jpegtran rewrites the file as sequential Huffman-coded data with the
    # same coefficients: a progressive file must give its values after all
    # scans, not those of an early scan.
    src = fixture(name)
    dst = str(tmpdir.join('seq.jpg'))
    with open(dst, 'wb') as out:
        subprocess.check_call([tool('jpegtran'), '-copy', 'none', src], stdout=out)
    a, b = Tesslin(src), Tesslin(dst)
    assert b.progressive_mode == 0
    assert len(a.coef_arrays) == len(b.coef_arrays)
    for x, y in zip(a.coef_arrays, b.coef_arrays):
        assert (x == y).all()
    for x, y in zip(a.quant_tables, b.quant_tables):
        assert (x is None and y is None) or (x == y).all()


# ---------------------------------------------------------------- arguments

@pytest.mark.parametrize('form', [f for _, f in PATH_FORMS], ids=[n for n, _ in PATH_FORMS])
def test_path_by_position_and_keyword_in_each_form(form):
    # filename is a str whatever form the path was given in.
    path = fixture('ycc420_17x17.jpg')
    for obj in (Tesslin(form(path)), Tesslin(file=form(path))):
        assert_matches(obj, path)


@pytest.mark.parametrize('args, kw, kind', [
    ((), {}, TypeError),                                # no argument
    (('a.jpg', 'b.jpg'), {}, TypeError),                # two arguments
    ((), {'path': 'a.jpg'}, TypeError),                 # keyword other than file
    (('a.jpg',), {'file': 'a.jpg'}, TypeError),         # file given twice
    ((12,), {}, TypeError),                             # not a string
    (('gray\x00.jpg',), {}, NUL_IN_PATH),               # NUL in the path
])
def test_argument_refused_changes_nothing(args, kw, kind, capfd):
    with pytest.raises(kind):
        Tesslin(*args, **kw)
    path = fixture('gray_100x75.jpg')
    obj = Tesslin(path)
    before = snapshot(obj)
    with pytest.raises(kind):
        obj.__init__(*args, **kw)
    assert_unchanged(obj, before, ALL_ATTRS)
    assert_store_on(obj, path)
    assert c_output(capfd).out == ''


# ---------------------------------------------------------------- failures

# Where a load stops: the file, the message, the codec's message (printed
# on an "Error: " line, and in Python 3 kept on the exception), and which
# attributes are replaced ('header' = filename, the eight
# integers, comp_info, comments and quant_tables).
FAILURES = [
    # the path does not exist
    ('missing.jpg', "Can't open file", None, 'filename'),
    ('empty.jpg', 'Error reading file', 'Empty input file', 'filename'),
    ('one_byte.jpg', 'Error reading file',
     'Not a JPEG file: starts with 0xff 0xff', 'filename'),
    ('not_jpeg.jpg', 'Error reading file',
     'Not a JPEG file: starts with 0x54 0x68', 'filename'),
    ('tables_only.jpg', 'Error reading file',
     'JPEG datastream contains no image', 'filename'),
    # two components: the codec gives no colour space
    ('two_component.jpg', 'Unknown Colour Space', None, 'filename'),
    # the third scan refers to a table that is never defined: the coefficient
    # read fails after the header attributes are filled
    ('table_never_defined.jpg', 'Error reading file',
     'Quantization table 0x02 was not defined', 'header'),
    # the first pass decodes what is there (with a warning); the block store
    # refuses the file and is left closed
    ('truncated.jpg', 'Error reading file 2', None, 'all'),
]
# A failed load leaves filename as it was: a later save() must not write
# over a file the object does not hold.
REPLACED = {'filename': (),
            'header': INT_ATTRS + LIST_ATTRS,
            'all': tuple(k for k in ALL_ATTRS if k != 'filename')}


def failure_path(name, tmpdir):
    return str(tmpdir.join(name)) if name == 'missing.jpg' else fixture(name)


# A load refused for the codec's warnings prints no "Error: " line and
# issues no warning: in Python 3 the exception keeps the warnings' texts as
# the codec's message, each once.
WARNED = {'truncated.jpg': 'Premature end of JPEG file; '
                           'Corrupt JPEG data: premature end of data segment'}

# The codec's warnings of a load that fails for another cause, each told
# once, in the order they came (Python 3 tells them all; 2.7 prints the
# first on standard error).  One byte runs out before the second byte of
# the marker is read.
WARNINGS_OF = {'one_byte.jpg': ['Premature end of JPEG file']}


def failing_load_warnings(name):
    return CodecWarnings(issued=not PY2 and name in WARNINGS_OF)


def assert_load_warnings(told, name, path):
    if not PY2:
        assert told.texts == WARNINGS_OF.get(name, [])
        assert all(w.message.filename == path for w in told.warnings)


def assert_load_error(exc, name, path, message, codec_message):
    # Only a path that is not there gives an errno.
    assert_io_error(exc, message, filename=path,
                    codec_message=WARNED.get(name, codec_message),
                    errno=errno.ENOENT if name == 'missing.jpg' else None)


@pytest.mark.parametrize('name, message, codec_message, replaced', FAILURES)
def test_failing_constructor(name, message, codec_message, replaced, printed,
                             tmpdir):
    path = failure_path(name, tmpdir)
    printed()
    with pytest.raises(IOError) as e, failing_load_warnings(name) as told:
        Tesslin(path)
    assert_load_error(e.value, name, path, message, codec_message)
    assert printed() == ('Error: %s\n' % codec_message if codec_message else '')
    assert_load_warnings(told, name, path)


def _save_without_tables(directory):
    im = Tesslin(fixture('gray_100x75.jpg'))
    im.comp_info[0]['quant_tbl_no'] = 3  # an empty slot: the codec refuses
    im.save(os.path.join(directory, 'saved.jpg'))


# A failure the codec reports, one it does not, and one with an errno.
SHOWN = [
    ('load', lambda directory: Tesslin(fixture('not_jpeg.jpg')), 'Error reading file'),
    ('colour-space', lambda directory: Tesslin(fixture('two_component.jpg')),
     'Unknown Colour Space'),
    ('save', _save_without_tables, 'Error writing file'),
    ('missing', lambda directory: Tesslin(os.path.join(directory, 'missing.jpg')),
     "Can't open file"),
]


@pytest.mark.parametrize('call,message', [c[1:] for c in SHOWN], ids=[c[0] for c in SHOWN])
def test_failure_shows_its_message(call, message, tmpdir):
    # What a traceback shows of the exception holds the message.
    with pytest.raises(IOError) as e:
        call(str(tmpdir))
    assert message in str(e.value)
    assert message in ''.join(traceback.format_exception_only(e.type, e.value))


def test_warning_of_a_truncated_file(capfd):
    # Python 2.7 prints it on standard error, past sys.stderr; Python 3
    # writes nothing there and tells it as a JPEGWarning instead.
    c_output(capfd)
    with pytest.raises(IOError), failing_load_warnings('truncated.jpg'):
        Tesslin(fixture('truncated.jpg'))
    err = c_output(capfd).err
    assert ('Premature end of JPEG file' in err) if PY2 else err == ''


@pytest.mark.parametrize('start', ['new', 'loaded'])
@pytest.mark.parametrize('name, message, codec_message, replaced', FAILURES)
def test_failing_load_leaves_state(name, message, codec_message, replaced,
                                   start, printed, tmpdir):
    old = fixture('gray_100x75.jpg')
    if start == 'new':
        obj = Tesslin.__new__(Tesslin)      # the initialiser has never run
    else:
        obj = Tesslin(old)
    before = snapshot(obj)
    path = failure_path(name, tmpdir)
    printed()
    with pytest.raises(IOError) as e, failing_load_warnings(name):
        obj.__init__(path)
    assert_load_error(e.value, name, path, message, codec_message)
    out = printed()
    assert out == ('Error: %s\n' % codec_message if codec_message else '')

    replaced = REPLACED[replaced]
    assert_unchanged(obj, before, [k for k in ALL_ATTRS if k not in replaced and k != 'filename'])
    # filename names the old file only while every attribute describes it;
    # once the new file's values are in, the object holds no file.
    assert obj.filename == (None if start == 'new' or replaced else old)
    if replaced:
        d = reference(path, header_only=True)
        assert dict((k, getattr(obj, k)) for k in INT_ATTRS) == expected_ints(d)
        assert comp_info_seen(obj, d) == expected_comp_info(d)
        assert obj.comments == d['com']
        assert [q is not None for q in obj.quant_tables] == \
            [i in d['quant'] for i in range(4)]
    if 'coef_arrays' in replaced:
        obj.filename = path
        assert_matches(obj, path)

    if message == 'Error reading file 2' or start == 'new':
        assert_store_closed(obj)
    else:
        assert_store_on(obj, old)


def test_reload_replaces_every_attribute_and_the_store():
    first, second = fixture('gray_100x75.jpg'), fixture('progressive.jpg')
    obj = Tesslin(first)
    obj.comments = 'not a list'           # the load replaces what it finds
    before = dict((k, getattr(obj, k)) for k in LIST_ATTRS + ('coef_arrays',))
    obj.__init__(second)
    assert all(getattr(obj, k) is not v for k, v in before.items())
    assert_matches(obj, second)
    assert_store_on(obj, second)
    # loading the same file again gives equal, new values
    arrays = obj.coef_arrays
    obj.__init__(file=second)
    assert obj.coef_arrays is not arrays
    assert_matches(obj, second)
    assert_store_on(obj, second)


def test_reload_after_failed_store_open():
    # a load that leaves the block store closed does not stop a later one
    obj = Tesslin(fixture('ycc444.jpg'))
    with pytest.raises(IOError), failing_load_warnings('truncated.jpg'):
        obj.__init__(fixture('truncated.jpg'))
    assert_store_closed(obj)
    path = fixture('ycc420_odd_rows.jpg')
    obj.__init__(path)
    assert_matches(obj, path)
    assert_store_on(obj, path)
