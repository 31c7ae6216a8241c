"""Tests of Tesslin.save: round trips, edited values reaching the file, and
refused saves that leave the target as it was.

The saved files are checked from outside the module as well: their markers
are walked segment by segment, and djpeg decodes them to pixels.
"""
import os
import shutil
import stat
import sys
import struct
import subprocess
import tempfile

import numpy as np
import pytest

import vantrel
from helpers import (ANY, APP0, PY2, fs_decode, fs_encode, APP14, COM, DHT, DQT, EOI, INT_ATTRS, NUL_IN_PATH, ROOT, SOF_BASELINE,
                     SOF_PROGRESSIVE, SOF_EXTENDED, SOI, SOS, STRINGS, PATH_FORMS, TEXT, assert_io_error,
                     as_printed, copy_of, file_quant_tables, fixture, io_message, marker_codes, pixels,
                     reference, roundtrip, segments)

# A save writes a sequential file whatever progressive_mode says.
INT_ATTRIBUTES = tuple(name for name in INT_ATTRS if name != 'progressive_mode')

CANT_OPEN = "Can't open file"
WRITE_ERROR = "Error writing file"
QUANT_RANGE = "Quantisation table entries out of range 1..65535"


# ---------------------------------------------------------------------------
# Reading saved files from outside the module.

def listing(directory):
    """Every file of a directory with its bytes."""
    return dict((name, open(os.path.join(directory, name), 'rb').read())
                for name in sorted(os.listdir(directory)))


def wrap16(values):
    """values as the save stores them: the low 16 bits, two's complement."""
    values = np.asarray(values, np.int64)
    return ((values + 2 ** 15) % 2 ** 16 - 2 ** 15).astype(np.int32)


def assert_same_model(a, b):
    """Everything the save writes is what b loaded back (progressive_mode aside)."""
    for name in INT_ATTRIBUTES:
        assert getattr(b, name) == getattr(a, name), name
    assert b.comp_info == a.comp_info
    assert b.comments == a.comments
    assert len(b.quant_tables) == 4
    for qa, qb in zip(a.quant_tables, b.quant_tables):
        assert (qa is None) == (qb is None)
        if qa is not None:
            assert qb.dtype == np.int32 and qb.shape == (8, 8)
            assert np.array_equal(qa, qb)
    assert len(b.coef_arrays) == len(a.coef_arrays)
    for ca, cb in zip(a.coef_arrays, b.coef_arrays):
        assert cb.dtype == np.int32 and cb.shape == ca.shape
        assert np.array_equal(ca, cb)


def assert_saved_markers(path, im):
    """The save's own markers and nothing else: SOI, JFIF or Adobe (as the
    colour space needs), the COM markers in list order, then one frame,
    progressive when the object says so."""
    segs = segments(path)
    codes = [code for code, _ in segs]
    assert codes[0] == SOI and codes[-1] == EOI
    header = b'Adobe' if im.jpeg_color_space in (2, 4, 5) else b'JFIF\x00'
    assert codes[1] in (APP0, APP14) and segs[1][1].startswith(header)
    n = len(im.comments)
    assert [payload for code, payload in segs[2:2 + n]] == im.comments
    assert all(code == COM for code in codes[2:2 + n])
    rest = codes[2 + n:-1]
    if im.progressive_mode:
        assert set(rest) <= set([DQT, DHT, SOS, SOF_PROGRESSIVE])
        assert codes.count(SOS) > 1 and codes.count(SOF_PROGRESSIVE) == 1
    else:
        assert set(rest) <= set([DQT, DHT, SOS, SOF_BASELINE, SOF_EXTENDED])
        assert codes.count(SOS) == 1
        assert codes.count(SOF_BASELINE) + codes.count(SOF_EXTENDED) == 1


def references(im):
    """Reference counts of the attribute values and their items: a save
    holds references only while it runs."""
    counts = []
    for name in ('comp_info', 'coef_arrays', 'quant_tables', 'comments', 'filename'):
        value = getattr(im, name, None)
        items = value if isinstance(value, list) else []
        # None and strings of one byte or none are shared across the interpreter.
        counts.extend((name, sys.getrefcount(v)) for v in [value] + items
                      if v is not None and not (isinstance(v, STRINGS) and len(v) <= 1))
    return counts


def comment_lines(comments):
    """What a save prints for its comments (bytes), as bytes."""
    return b''.join(b'jpegSave() Comment(%d)\n' % i + as_printed(c.split(b'\x00')[0]) + b'\n'
                    for i, c in enumerate(comments))


# ---------------------------------------------------------------------------
# Round trips.

LOADING = [
    'gray_100x75.jpg',       # one component, blocks past the right and bottom edges
    'ycc420_17x17.jpg',      # 2x2 luminance over a grid that is not whole MCUs
    'ycc420_odd_rows.jpg',   # 5 luminance block rows under v_samp_factor 2
    'ycc444.jpg',            # no subsampling
    'progressive.jpg',       # written back progressive
    'arithmetic.jpg',        # written back Huffman-coded
    'rgb_coded.jpg',         # RGB under an Adobe marker: read back as RGB
    'adobe_cmyk.jpg',        # four components under an Adobe marker
    'adobe_ycck.jpg',
    'comments.jpg',          # COM markers before, between and after the scans
    'quant16.jpg',           # 16-bit table entries up to 65535
    'slot_redefined.jpg',    # slot 0 redefined between scans: the coded tables
]


@pytest.mark.parametrize('name', LOADING)
def test_round_trip_keeps_the_model_and_the_pixels(name, tmpdir, printed_bytes):
    src = fixture(name)
    im = vantrel.Tesslin(src)
    out = str(tmpdir.join('saved.jpg'))
    counts = references(im)[:-1]
    printed_bytes()
    back = roundtrip(im, out)
    assert references(im)[:-1] == counts
    assert printed_bytes() == comment_lines(im.comments)
    assert_same_model(im, back)
    assert back.progressive_mode == im.progressive_mode
    assert im.filename == out
    assert_saved_markers(out, im)
    tables = file_quant_tables(out)
    used = set(c['quant_tbl_no'] for c in im.comp_info)
    assert sorted(tables) == sorted(used)
    for slot in used:
        assert np.array_equal(tables[slot], im.quant_tables[slot])
    dumped = reference(out)
    assert sorted(dumped['quant']) == sorted(used)
    assert all(np.array_equal(a, b) for a, b in zip(dumped['coef'], im.coef_arrays))
    assert pixels(out) == pixels(src)


def test_round_trip_drops_other_markers(tmpdir):
    # APPn segments of the loaded file are not carried over.
    path = copy_of('ycc444.jpg', tmpdir)
    data = open(path, 'rb').read()
    app1 = b'\xff\xe1' + struct.pack('>H', 12) + b'Exif\x00\x00abcd'
    app2 = b'\xff\xe2' + struct.pack('>H', 6) + b'ICC_'
    with open(path, 'wb') as f:
        f.write(data[:2] + app1 + app2 + data[2:])
    im = vantrel.Tesslin(path)
    out = str(tmpdir.join('saved.jpg'))
    back = roundtrip(im, out)
    assert_same_model(im, back)
    assert_saved_markers(out, im)
    assert b'Exif' not in open(out, 'rb').read()


def test_comments_after_the_first_scan_are_not_written(tmpdir):
    im = vantrel.Tesslin(fixture('comments.jpg'))
    assert im.comments == [b'first comment', b'nul\x00inside', b'']
    out = str(tmpdir.join('saved.jpg'))
    im.save(out)
    coms = [payload for code, payload in segments(out) if code == COM]
    assert coms == im.comments


def test_table_defined_between_scans(tmpdir):
    # Slot 2 is defined only after the first scan; the load reports the table
    # its component was coded with, so the file saves as it is.
    src = fixture('table_between_scans.jpg')
    im = vantrel.Tesslin(src)
    assert np.array_equal(im.quant_tables[2], file_quant_tables(src)[2])
    assert im.comp_info[2]['quant_tbl_no'] == 2
    back = roundtrip(im, str(tmpdir.join('saved.jpg')))
    assert_same_model(im, back)
    assert pixels(str(tmpdir.join('saved.jpg'))) == pixels(src)


def test_components_outside_the_first_scan_save_as_loaded(tmpdir):
    # Components 1 and 2 are not in the first scan: the table numbers loaded
    # for them must be ones a save can use.  A fresh interpreter that has
    # loaded another file first shows what a used heap gives.
    script = '\n'.join([
        'import sys, vantrel',
        'vantrel.Tesslin(sys.argv[1])',
        'im = vantrel.Tesslin(sys.argv[2])',
        'print([(c["ac_tbl_no"], c["dc_tbl_no"]) for c in im.comp_info])',
        'im.quant_tables[2] = im.quant_tables[1]',
        'im.save(sys.argv[3])',
    ])
    out = str(tmpdir.join('saved.jpg'))
    child = subprocess.Popen(
        [sys.executable, '-c', script, fixture('gray_100x75.jpg'),
         fixture('table_between_scans.jpg'), out],
        cwd=ROOT, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
    output = child.communicate()[0]
    assert child.returncode == 0, output
    assert os.path.exists(out)


def test_saving_twice_gives_the_same_file(tmpdir):
    im = vantrel.Tesslin(fixture('ycc420_odd_rows.jpg'))
    first, second = str(tmpdir.join('a.jpg')), str(tmpdir.join('b.jpg'))
    im.save(first)
    im.save(second)
    assert open(first, 'rb').read() == open(second, 'rb').read()


# ---------------------------------------------------------------------------
# Edited values reach the file.

@pytest.mark.parametrize('value', [5, -7, 1023, -1023])
def test_coefficient_values_are_stored_as_they_are(value, tmpdir):
    im = vantrel.Tesslin(fixture('ycc420_17x17.jpg'))
    im.coef_arrays[1][11, 5] = value    # an AC coefficient in block row 1
    im.coef_arrays[2][0, 0] = value     # a DC coefficient
    back = roundtrip(im, str(tmpdir.join('saved.jpg')))
    for a, b in zip(im.coef_arrays, back.coef_arrays):
        assert np.array_equal(a, b)


@pytest.mark.parametrize('value', [2 ** 15, 2 ** 16 + 1, 2 ** 16 - 3, -2 ** 16 + 9, -2 ** 15 - 1])
def test_coefficients_outside_16_bits_are_refused(value, tmpdir):
    # A value the file cannot hold is never written as its low 16 bits.
    path = copy_of('ycc420_17x17.jpg', tmpdir)
    im = vantrel.Tesslin(path)
    before = open(path, 'rb').read()
    im.coef_arrays[1][11, 5] = value
    with pytest.raises(ValueError) as err:
        im.save()
    assert str(err.value) == ('coef_arrays[1]: coefficient %d in block row 1, column 0 is '
                              'outside -32768..32767' % value)
    assert open(path, 'rb').read() == before


UNCODABLE = [
    # (what, file, component, row, column, value, Python 3's message after
    # "coef_arrays[c]: ")
    ('AC 1024', 'ycc420_17x17.jpg', 0, 3, 4, 2 ** 10,
     'coefficient 1024 in block row 0, column 0 is outside -1023..1023'),
    ('AC 2000 of the last block', 'ycc420_17x17.jpg', 2, 9, 10, -2000,
     'coefficient -2000 in block row 1, column 1 is outside -1023..1023'),
    # The second block row of a 4:2:0 luma comes after the first MCU's
    # two blocks across: its DC is coded after block (0, 1)'s, 0.
    ('a DC difference of 2048', 'ycc420_17x17.jpg', 0, 8, 0, 2048,
     'DC coefficient 2048 in block row 1, column 0 is 2048 from the DC coded before it, '
     'outside -2047..2047'),
    # A progressive file codes AC magnitudes after its scans' point
    # transform: 2^10 is within, 2^12 not.
    ('progressive AC 4096', 'progressive.jpg', 1, 1, 1, 2 ** 12,
     'coefficient 4096 in block row 0, column 0 is outside -2047..2047 at point transform 1'),
]


@pytest.mark.parametrize('name, component, row, col, value, message',
                         [c[1:] for c in UNCODABLE], ids=[c[0] for c in UNCODABLE])
def test_a_coefficient_beyond_what_huffman_coding_carries(name, component, row, col, value,
                                                          message, tmpdir, printed):
    # 16 bits hold it, but no Huffman category of 8-bit data reaches it:
    # Python 3 names it before the codec runs; 2.7 reports the codec's
    # refusal, as it always has.
    im = vantrel.Tesslin(fixture(name))
    for a in im.coef_arrays:
        a[::8, ::8] = 0     # no other DC difference in the way
    im.coef_arrays[component][row, col] = value
    out = str(tmpdir.join('saved.jpg'))
    printed()
    if PY2:
        with pytest.raises(IOError) as err:
            im.save(out)
        assert_io_error(err.value, WRITE_ERROR, filename=out,
                        codec_message='DCT coefficient out of range')
        assert printed() == 'Error: DCT coefficient out of range\n'
    else:
        with pytest.raises(ValueError) as err:
            im.save(out)
        assert str(err.value) == 'coef_arrays[%d]: %s (a Huffman-coded file of 8-bit samples)' % (
            component, message)
        assert printed() == ''
    assert not os.path.exists(out)
    # Within the limits it is written as it is.
    im.coef_arrays[component][row, col] = (value > 0) - (value < 0)
    im.save(out)
    assert vantrel.Tesslin(out).coef_arrays[component][row, col] == (value > 0) - (value < 0)


def test_dc_coefficients_spanning_more_than_a_difference_are_written():
    # Each DC is within a difference of the one coded before it, though
    # together they span more than a difference may.
    im = vantrel.Tesslin(fixture('gray_100x75.jpg'))
    dc = im.coef_arrays[0][::8, ::8]
    dc[...] = (np.arange(dc.size) * 23 - 1500).reshape(dc.shape)
    again = vantrel.Tesslin(data=im.tobytes())
    assert np.array_equal(again.coef_arrays[0], im.coef_arrays[0])


def test_a_save_leaves_nothing_in_the_memory_the_next_one_reuses():
    # The blocks of a save lie in memory kept from an earlier one, holding
    # its blocks: the frame's edge, padded to whole MCUs, must not show them.
    rng = np.random.RandomState(5)
    noisy = vantrel.Tesslin.from_pixels(rng.randint(0, 256, (640, 640, 3)).astype(np.uint8), quality=100)
    odd = vantrel.Tesslin.from_pixels(rng.randint(0, 256, (301, 401, 3)).astype(np.uint8))
    old = vantrel.get_memory_pool()['max_bytes']
    try:
        vantrel.set_memory_pool(0)
        fresh = odd.tobytes()
        vantrel.set_memory_pool(64 << 20)
        noisy.tobytes()
        assert vantrel.get_memory_pool()['kept_bytes'] > 0
        assert odd.tobytes() == fresh
    finally:
        vantrel.set_memory_pool(old)


def _bigger_view(a):
    big = np.zeros((a.shape[0] * 2, a.shape[1] * 3), np.int32) + 99
    big[::2, ::3] = a
    return big[::2, ::3]


def _transposed_view(a):
    return a.T.copy().T


def _byte_swapped(a):
    return a.astype('>i4')


def _int64_with_high_bits(a):
    b = a.astype(np.int64)
    b[0, 1] = 2 ** 32 + 7       # numpy's cast to 32 bits wraps to 7
    return b


@pytest.mark.parametrize('convert', [
    lambda a: a + 1,                       # int64, numpy's default integer
    lambda a: a.astype(np.int16),
    lambda a: a.astype(np.int8),
    lambda a: np.abs(a).astype(np.uint64),
    _transposed_view,                      # Fortran order
    _bigger_view,                          # strided slice of a larger array
    lambda a: a[::-1, ::-1].copy()[::-1, ::-1],   # negative strides
    _byte_swapped,                         # non-native byte order
], ids=['plus1', 'int16', 'int8', 'uint64', 'transposed', 'sliced', 'reversed', 'big-endian'])
def test_arrays_are_saved_by_the_values_they_show(convert, tmpdir):
    im = vantrel.Tesslin(fixture('ycc420_17x17.jpg'))
    originals = [a.copy() for a in im.coef_arrays]
    im.coef_arrays[0] = given = convert(originals[0])
    im.coef_arrays[2] = convert(originals[2])
    shown = [wrap16(np.array(a, np.int64).astype(np.int32)) for a in im.coef_arrays]
    back = roundtrip(im, str(tmpdir.join('saved.jpg')))
    assert im.coef_arrays[0] is given
    for a, b in zip(shown, back.coef_arrays):
        assert b.dtype == np.int32
        assert np.array_equal(a, b)


def test_arrays_larger_than_the_block_grid_are_cut_to_it(tmpdir):
    # Extra rows and columns, whole blocks or not, follow the codec's own
    # block counts.
    im = vantrel.Tesslin(fixture('ycc420_17x17.jpg'))
    originals = [a.copy() for a in im.coef_arrays]
    im.coef_arrays[0] = np.pad(originals[0], ((0, 3), (0, 5)), 'constant', constant_values=50)
    im.coef_arrays[1] = np.pad(originals[1], ((0, 16), (0, 8)), 'constant', constant_values=50)
    back = roundtrip(im, str(tmpdir.join('saved.jpg')))
    for a, b in zip(originals, back.coef_arrays):
        assert np.array_equal(a, b)


@pytest.mark.parametrize('value', [1, 255, 256, 1000, 65535])
def test_quantisation_entries_reach_the_file(value, tmpdir):
    im = vantrel.Tesslin(fixture('ycc444.jpg'))
    im.quant_tables[1][0, 1] = value    # natural order: row 0, column 1
    im.quant_tables[1][7, 6] = value
    out = str(tmpdir.join('saved.jpg'))
    back = roundtrip(im, out)
    assert back.quant_tables[1][0, 1] == value and back.quant_tables[1][7, 6] == value
    assert np.array_equal(back.quant_tables[1], im.quant_tables[1])
    assert np.array_equal(file_quant_tables(out)[1], im.quant_tables[1])
    assert (SOF_EXTENDED in marker_codes(out)) == (value > 255)


@pytest.mark.parametrize('table', [
    np.arange(1, 65).reshape(8, 8),              # int64
    np.arange(1, 65).reshape(8, 8).T,            # transposed: row-major values of the view
    np.arange(1, 65, dtype=np.uint16),           # 64 values in a row
    np.arange(1, 129).reshape(16, 8)[::2],       # every other row
], ids=['int64', 'transposed', 'flat-uint16', 'sliced'])
def test_quantisation_items_give_their_64_values_in_row_major_order(table, tmpdir):
    im = vantrel.Tesslin(fixture('ycc444.jpg'))
    im.quant_tables[0] = table
    back = roundtrip(im, str(tmpdir.join('saved.jpg')))
    assert np.array_equal(back.quant_tables[0], np.ravel(table)[:64].reshape(8, 8))


def test_components_moved_to_other_slots(tmpdir):
    # None empties slot 0 though it held a default table; nothing uses it, so
    # the save succeeds and the file defines slots 1 and 3 alone.
    im = vantrel.Tesslin(fixture('ycc444.jpg'))
    table3 = im.quant_tables[0] + 2
    im.quant_tables[0] = None
    im.quant_tables[3] = table3
    im.comp_info[0]['quant_tbl_no'] = 3
    out = str(tmpdir.join('saved.jpg'))
    back = roundtrip(im, out)
    assert [c['quant_tbl_no'] for c in back.comp_info] == [3, 1, 1]
    assert back.quant_tables[0] is None and back.quant_tables[2] is None
    assert np.array_equal(back.quant_tables[3], table3)
    assert sorted(file_quant_tables(out)) == [1, 3]


@pytest.mark.parametrize('comments', [
    [],
    [b'one'],
    [b'third', b'', b'first'],
    [b'nul\x00inside', b'after'],   # printed up to the NUL, written whole
    [b'\xff\xd9 not a marker'],
    [u'unicode text'],
    [b'x' * 65533],                 # the longest a segment holds
], ids=['none', 'one', 'three', 'nul', 'marker-bytes', 'unicode', 'longest'])
def test_comments_are_written_in_list_order_and_printed(comments, tmpdir, printed_bytes):
    im = vantrel.Tesslin(fixture('comments.jpg'))
    im.comments = list(comments)
    printed_bytes()
    out = str(tmpdir.join('saved.jpg'))
    back = roundtrip(im, out)
    written = [c.encode('utf-8') if isinstance(c, TEXT) else bytes(c) for c in comments]
    assert printed_bytes() == comment_lines(written)
    assert back.comments == written
    im.comments = written
    assert_saved_markers(out, im)


def test_text_comment_outside_ascii(tmpdir, printed_bytes):
    # Python 3 writes a str comment as UTF-8.  Python 2.7 converts a unicode
    # comment under the default encoding, ASCII, and the save fails with the
    # conversion's error before it writes anything.
    im = vantrel.Tesslin(fixture('comments.jpg'))
    im.comments = [b'before', u'caf\xe9']
    out = str(tmpdir.join('saved.jpg'))
    printed_bytes()
    if PY2:
        with pytest.raises(UnicodeEncodeError):
            im.save(out)
        assert not os.path.exists(out)
    else:
        assert roundtrip(im, out).comments == [b'before', b'caf\xc3\xa9']
        assert printed_bytes() == comment_lines([b'before', b'caf\xc3\xa9'])


# ---------------------------------------------------------------------------
# Refused saves.  Each runs twice: save() over the very file the object was
# loaded from, which must stay byte for byte as it was, and save(p) to a new
# path, which must not appear.  No stray file is left in either case.

def _set(attr, value):
    def change(im):
        setattr(im, attr, value)
    return change


def _delete(attr):
    def change(im):
        delattr(im, attr)
    return change


def _quant(slot, pos, value):
    def change(im):
        im.quant_tables[slot][pos] = value
    return change


def _comp(n, key, value):
    def change(im):
        im.comp_info[n][key] = value
    return change


def _drop_key(n, key):
    def change(im):
        del im.comp_info[n][key]
    return change


def _item(attr, i, value):
    def change(im):
        getattr(im, attr)[i] = value
    return change


def _coef(i, convert):
    def change(im):
        im.coef_arrays[i] = convert(im.coef_arrays[i])
    return change


def _truncate(attr, n):
    def change(im):
        setattr(im, attr, getattr(im, attr)[:n])
    return change


def _grow_width(im):
    im.image_width += 16


def _lacking_table(im):
    im.optimize_coding = 0
    im.ac_huff_tables[0] = ((1, 1) + (0,) * 14, b'\x00\x01')


CODEC = 'a codec error line'   # the module prints the trap's "Error: " line
UNCHECKED = 'not checked'


# (id, change, exception, exact message or None, text the message holds,
#  what the module prints)
REFUSED = [
    ('quant-0', _quant(0, (0, 0), 0), IOError, QUANT_RANGE, None, ''),
    ('quant-minus1', _quant(1, (4, 4), -1), IOError, QUANT_RANGE, None, ''),
    ('quant-65536', _quant(1, (7, 7), 65536), IOError, QUANT_RANGE, None, ''),
    ('quant-none-used', _item('quant_tables', 1, None), IOError, WRITE_ERROR, None,
     'Error: Quantization table 0x01 was not defined\n'),
    # optimize_coding 0 codes with the object's tables: one that lacks a
    # symbol the coefficients need is refused before the codec starts.
    ('optimize-coding-0-lacking', _lacking_table, ValueError, None, 'ac_huff_tables[0]', ''),
    ('ac-table-minus1', _comp(1, 'ac_tbl_no', -1), ValueError, None, "comp_info[1]['ac_tbl_no']", ''),
    ('components-0', _set('jpeg_components', 0), ValueError, None, 'jpeg_color_space', ''),
    ('width-0', _set('image_width', 0), IOError, WRITE_ERROR, None, CODEC),
    ('no-dc-table-key', _drop_key(0, 'dc_tbl_no'), TypeError, None, None, ''),
    ('comp-not-dict', _item('comp_info', 1, [1, 2]), TypeError, None, None, ''),
    ('comp-value-str', _comp(2, 'component_id', 'x'), TypeError, None, None, ''),
    ('comp-value-huge', _comp(0, 'ac_tbl_no', 2 ** 70), ValueError, None, "comp_info[0]['ac_tbl_no']", ''),
    ('h-samp-5', _comp(0, 'h_samp_factor', 5), ValueError, None, "comp_info[0]['h_samp_factor']", ''),
    # Values are checked as the numbers they are, never after a narrowing cast.
    ('h-samp-2**32+2', _comp(0, 'h_samp_factor', 2 ** 32 + 2), ValueError, None, "comp_info[0]['h_samp_factor']", ''),
    ('h-samp-float', _comp(0, 'h_samp_factor', 2.9), TypeError, None, "comp_info[0]['h_samp_factor']", ''),
    ('id-256', _comp(1, 'component_id', 256), ValueError, None, "comp_info[1]['component_id']", ''),
    ('id-minus1', _comp(1, 'component_id', -1), ValueError, None, "comp_info[1]['component_id']", ''),
    ('quant-2**32+1', _item('quant_tables', 0, np.full((8, 8), 2 ** 32 + 1, np.int64)), IOError,
     QUANT_RANGE, None, ''),
    ('coef-int64-high', _coef(0, _int64_with_high_bits), ValueError, None,
     'coef_arrays[0]: coefficient 4294967303 in block row 0, column 0', ''),
    ('coef-uint16-wrapped', _coef(2, lambda a: (a - 1).astype(np.uint16)), ValueError, None, 'coef_arrays[2]', ''),
    ('quant-10x10', _item('quant_tables', 0, np.ones((10, 10), np.int32)), ValueError, None, 'quant_tables[0]', ''),
    ('quant-65', _item('quant_tables', 0, np.ones(65, np.int32)), ValueError, None, 'quant_tables[0]', ''),
    ('coef-65537', _coef(0, lambda a: np.where(np.arange(a.size).reshape(a.shape) == a.shape[1] * 9 + 17, 65537, a)),
     ValueError, None, 'coef_arrays[0]: coefficient 65537 in block row 1, column 2', ''),
    ('coef-uint64-huge', _coef(1, lambda a: np.full(a.shape, 2 ** 64 - 5, np.uint64)), ValueError, None,
     'coef_arrays[1]: coefficient 18446744073709551611 in block row 0, column 0', ''),
    ('coef-minus-32769', _coef(2, lambda a: a - 32769), ValueError, None, 'coef_arrays[2]', ''),
    # A colour space the file's markers cannot tell with that many components.
    ('colour-space-gray-3', _set('jpeg_color_space', 1), ValueError, None, 'jpeg_color_space', ''),
    ('colour-space-cmyk-3', _set('jpeg_color_space', 4), ValueError, None, 'jpeg_color_space', ''),
    ('colour-space-unknown', _set('jpeg_color_space', 0), ValueError, None, 'jpeg_color_space', ''),
    ('colour-space-7', _set('jpeg_color_space', 7), ValueError, None, 'jpeg_color_space', ''),
    ('h-samp-0', _comp(0, 'h_samp_factor', 0), ValueError, None, 'comp_info[0]', ''),
    ('v-samp-minus1', _comp(2, 'v_samp_factor', -1), ValueError, None, 'comp_info[2]', ''),
    ('quant-slot-4', _comp(1, 'quant_tbl_no', 4), ValueError, None, 'comp_info[1]', ''),
    ('quant-slot-minus1', _comp(1, 'quant_tbl_no', -1), ValueError, None, 'comp_info[1]', ''),
    ('components-11', _set('jpeg_components', 11), ValueError, None, 'jpeg_components', ''),
    ('coef-float', _coef(2, lambda a: a.astype(np.float64)), TypeError, None, 'coef_arrays[2]', ''),
    ('coef-bool', _coef(1, lambda a: a != 0), TypeError, None, 'coef_arrays[1]', ''),
    ('coef-object', _coef(0, lambda a: a.astype(object)), TypeError, None, 'coef_arrays[0]', ''),
    ('coef-list', _coef(2, lambda a: a.tolist()), TypeError, None, 'coef_arrays[2]', ''),
    ('coef-none', _item('coef_arrays', 1, None), TypeError, None, 'coef_arrays[1]', ''),
    ('coef-1d', _coef(1, np.ravel), ValueError, None, 'coef_arrays[1]', ''),
    ('coef-3d', _coef(0, lambda a: a[np.newaxis]), ValueError, None, 'coef_arrays[0]', ''),
    ('coef-short-rows', _coef(2, lambda a: a[:-8]), ValueError, None, 'coef_arrays[2]', ''),
    ('coef-short-cols', _coef(0, lambda a: a[:, :-1]), ValueError, None, 'coef_arrays[0]', ''),
    ('width-enlarged', _grow_width, ValueError, None, 'coef_arrays[0]', ''),
    ('quant-float', _item('quant_tables', 1, np.ones((8, 8))), TypeError, None,
     'quant_tables[1]', ''),
    ('quant-list', _item('quant_tables', 0, [[1] * 8] * 8), TypeError, None, 'quant_tables[0]', ''),
    ('quant-63', _item('quant_tables', 1, np.ones(63, np.int32)), ValueError, None,
     'quant_tables[1]', ''),
    ('comp-info-short', _truncate('comp_info', 2), ValueError, None, 'comp_info', ''),
    ('coef-arrays-short', _truncate('coef_arrays', 1), ValueError, None, 'coef_arrays', ''),
    ('quant-tables-short', _truncate('quant_tables', 3), ValueError, None, 'quant_tables', ''),
    # Not sequences at all.
    ('comp-info-none', _set('comp_info', None), TypeError, None, 'comp_info', ''),
    ('coef-arrays-none', _set('coef_arrays', None), TypeError, None, 'coef_arrays', ''),
    ('quant-tables-none', _set('quant_tables', None), TypeError, None, 'quant_tables', ''),
    ('coef-arrays-dict', _set('coef_arrays', {0: 1}), TypeError, None, 'coef_arrays', ''),
    ('del-comp-info', _delete('comp_info'), TypeError, None, 'comp_info', ''),
    ('del-coef-arrays', _delete('coef_arrays'), TypeError, None, 'coef_arrays', ''),
    ('del-quant-tables', _delete('quant_tables'), TypeError, None, 'quant_tables', ''),
    ('del-comments', _delete('comments'), TypeError, None, 'comments', ''),
    ('comments-str', _set('comments', 'text'), TypeError, None, 'comments', ''),
    ('comments-tuple', _set('comments', ('a', 'b')), TypeError, None, 'comments', ''),
    ('comment-bytearray', _set('comments', ['text', bytearray(b'x')]), TypeError, None, None,
     UNCHECKED),
    ('comment-65534', _set('comments', [b'x', b'y' * 65534]), ValueError, None, 'comments[1]', ''),
]


@pytest.mark.parametrize('target', ['loaded-from', 'new-path'])
@pytest.mark.parametrize('case', REFUSED, ids=[c[0] for c in REFUSED])
def test_refused_save_leaves_the_target_as_it_was(case, target, tmpdir, printed):
    _, change, kind, message, names, expected = case
    path = copy_of('ycc420_17x17.jpg', tmpdir)
    im = vantrel.Tesslin(path)
    change(im)
    before = listing(str(tmpdir))
    if target == 'loaded-from':
        counts = references(im)
    else:
        path = str(tmpdir.join('new.jpg'))
    printed()
    with pytest.raises(kind) as err:
        if target == 'loaded-from':
            im.save()
        else:
            im.save(path)
    out = printed()
    error = err.value
    del err     # an OSError holds the path it concerns: the object's filename
    if kind is IOError:
        # The codec's message is the one on the "Error: " line, if any.
        codec_message = ANY if expected == CODEC else (expected[len('Error: '):-1] or None)
        assert_io_error(error, message, filename=path, codec_message=codec_message)
    elif message is not None:
        assert str(error) == message
    if names is not None:
        assert names in str(error)
    del error
    if target == 'loaded-from':
        assert references(im) == counts
    if expected == CODEC:
        assert out.startswith('Error: ') and out.count('\n') == 1
    elif expected != UNCHECKED:
        assert out == expected
    assert listing(str(tmpdir)) == before


@pytest.mark.parametrize('shape', [(16, 7), (16, 0), (0, 0)])
def test_arrays_narrower_than_one_block(shape, tmpdir):
    # Run in a child: a fault here takes the interpreter down.
    out = str(tmpdir.join('saved.jpg'))
    script = '\n'.join([
        'import sys, numpy, vantrel',
        'im = vantrel.Tesslin(sys.argv[1])',
        'im.coef_arrays[1] = numpy.zeros(%r, numpy.int32)' % (shape,),
        'try:',
        '    im.save(sys.argv[2])',
        'except ValueError as e:',
        '    print(e)',
    ])
    child = subprocess.Popen([sys.executable, '-c', script, fixture('ycc420_17x17.jpg'), out],
                             cwd=ROOT, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             universal_newlines=True)
    output = child.communicate()[0]
    assert child.returncode == 0, 'the save ended the process (%d)' % child.returncode
    assert 'coef_arrays[1]' in output
    assert os.listdir(str(tmpdir)) == []


def test_block_store_changes_are_not_saved(tmpdir):
    im = vantrel.Tesslin(fixture('ycc420_17x17.jpg'))
    im.Jsetblock(0, 0, 0, bytearray(b'\x01\x00' * 64))
    back = roundtrip(im, str(tmpdir.join('saved.jpg')))
    assert_same_model(im, back)


def test_extra_list_items_are_ignored(tmpdir):
    im = vantrel.Tesslin(fixture('ycc420_17x17.jpg'))
    im.comp_info.append('not a dictionary')
    im.coef_arrays.append(np.zeros(3, np.float32))
    im.quant_tables.extend([np.zeros((8, 8), np.int32), 'junk'])
    back = roundtrip(im, str(tmpdir.join('saved.jpg')))
    assert len(back.comp_info) == 3 and len(back.quant_tables) == 4
    im.comp_info, im.coef_arrays = im.comp_info[:3], im.coef_arrays[:3]
    im.quant_tables = im.quant_tables[:4]
    assert_same_model(im, back)


def test_gray_component_on_an_emptied_default_slot(tmpdir, printed):
    # Slot 1 of a grayscale save holds a default table until None empties it.
    im = vantrel.Tesslin(fixture('gray_100x75.jpg'))
    assert im.quant_tables[1:] == [None, None, None]
    im.comp_info[0]['quant_tbl_no'] = 1
    out = str(tmpdir.join('saved.jpg'))
    printed()
    with pytest.raises(IOError) as err:
        im.save(out)
    assert_io_error(err.value, WRITE_ERROR, filename=out,
                    codec_message='Quantization table 0x01 was not defined')
    assert printed() == 'Error: Quantization table 0x01 was not defined\n'
    assert not os.path.exists(out)


def test_write_error_of_the_stream(printed):
    # A device is written in place; the codec sees the failed flush.
    if not os.path.exists('/dev/full'):
        pytest.skip('no /dev/full')
    im = vantrel.Tesslin(fixture('gray_100x75.jpg'))
    printed()
    with pytest.raises(IOError) as err:
        im.save('/dev/full')
    assert_io_error(err.value, WRITE_ERROR, filename='/dev/full')
    assert printed().startswith('Error: ')


# ---------------------------------------------------------------------------
# The path: filename, links, permissions, targets that cannot be written.

@pytest.mark.parametrize('kind', [f for _, f in PATH_FORMS], ids=[n for n, _ in PATH_FORMS])
def test_save_without_argument_uses_filename_and_keeps_it(kind, tmpdir):
    path = copy_of('ycc444.jpg', tmpdir)
    im = vantrel.Tesslin(path)
    im.coef_arrays[0][0, 0] += 1
    im.filename = name = kind(path)
    im.save()
    assert im.filename is name
    assert vantrel.Tesslin(path).coef_arrays[0][0, 0] == im.coef_arrays[0][0, 0]


@pytest.mark.parametrize('form', [f for _, f in PATH_FORMS], ids=[n for n, _ in PATH_FORMS])
@pytest.mark.parametrize('keyword', [False, True], ids=['position', 'keyword'])
def test_save_with_a_path_sets_filename(form, keyword, tmpdir):
    # In every form the path is given, filename becomes a str.
    im = vantrel.Tesslin(fixture('ycc444.jpg'))
    out = str(tmpdir.join('saved.jpg'))
    if keyword:
        im.save(file=form(out))
    else:
        im.save(form(out))
    assert type(im.filename) is str and im.filename == out
    assert_same_model(im, vantrel.Tesslin(out))


@pytest.mark.parametrize('where', ['missing-directory', 'bad-table'])
def test_failed_save_with_a_path_keeps_the_new_filename(where, tmpdir):
    im = vantrel.Tesslin(fixture('ycc444.jpg'))
    if where == 'missing-directory':
        out, message = str(tmpdir.join('no', 'such', 'dir', 'x.jpg')), CANT_OPEN
    else:
        out, message = str(tmpdir.join('x.jpg')), QUANT_RANGE
        im.quant_tables[0][2, 2] = 0
    with pytest.raises(IOError) as err:
        im.save(out)
    assert_io_error(err.value, message, filename=out)
    assert im.filename == out
    assert not os.path.exists(out)


NO_TARGET = 'no file to save to: pass a target'


@pytest.mark.parametrize('value', [None, 5, 2.5, ['a']], ids=['none', 'int', 'float', 'list'])
def test_filename_that_gives_no_path(value, tmpdir, monkeypatch):
    # None is an object that holds no file (loaded from memory, or after a
    # failed load); anything else is a name that cannot be opened.
    monkeypatch.chdir(tmpdir)
    im = vantrel.Tesslin(fixture('ycc444.jpg'))
    im.filename = value
    with pytest.raises(ValueError if value is None else IOError) as err:
        im.save()
    if value is None:
        assert str(err.value) == NO_TARGET
    else:
        assert_io_error(err.value, CANT_OPEN)
    assert im.filename is value
    assert os.listdir(str(tmpdir)) == []


def test_non_ascii_path_as_the_built_in_open_takes_it(tmpdir):
    # A text path is encoded as open encodes it, for the load, save and
    # Jwrite alike.
    path = os.path.join(str(tmpdir), u'caf\xe9.jpg')
    try:
        open(path, 'wb').close()
    except UnicodeEncodeError:
        pytest.skip('the file-system encoding has no \xe9')
    im = vantrel.Tesslin(fixture('ycc444.jpg'))
    im.save(path)
    back = vantrel.Tesslin(path)
    assert np.array_equal(back.coef_arrays[0], im.coef_arrays[0])
    back.Jwrite(path)
    assert np.array_equal(vantrel.Tesslin(path).coef_arrays[0], im.coef_arrays[0])


def test_deleted_filename(tmpdir, monkeypatch):
    monkeypatch.chdir(tmpdir)
    im = vantrel.Tesslin(fixture('ycc444.jpg'))
    del im.filename
    with pytest.raises(ValueError) as err:
        im.save()
    assert str(err.value) == NO_TARGET
    assert os.listdir(str(tmpdir)) == []


@pytest.mark.parametrize('args, kw, kind', [
    ((1,), {}, TypeError),
    (('a.jpg', 'b.jpg'), {}, TypeError),
    ((), {'path': 'a.jpg'}, TypeError),
    (('a\x00b.jpg',), {}, NUL_IN_PATH),
], ids=['number', 'two', 'keyword', 'nul'])
def test_arguments_the_parser_refuses(args, kw, kind, tmpdir, monkeypatch):
    monkeypatch.chdir(tmpdir)
    im = vantrel.Tesslin(fixture('ycc444.jpg'))
    name = im.filename
    with pytest.raises(kind):
        im.save(*args, **kw)
    assert im.filename is name
    assert os.listdir(str(tmpdir)) == []


@pytest.mark.parametrize('length', [100, 247, 248, 255])
def test_long_file_names(length, tmpdir):
    # Any name the file system takes; the file replacing it is made beside it.
    im = vantrel.Tesslin(fixture('ycc444.jpg'))
    out = str(tmpdir.join('n' * (length - 4) + '.jpg'))
    open(out, 'wb').close()
    im.save(out)
    assert os.listdir(str(tmpdir)) == [os.path.basename(out)]
    assert_same_model(im, vantrel.Tesslin(out))


def test_path_bytes_the_file_system_encoding_cannot_decode(tmpdir):
    # The name reaches the file system byte for byte; filename is the str the
    # file system's own decoding gives (in Python 3 with the undecodable byte
    # escaped), and that str names the same file.
    directory = fs_encode(str(tmpdir))
    path = os.path.join(directory, b'\xff-image.jpg')
    im = vantrel.Tesslin(fixture('ycc444.jpg'))
    im.save(path)
    assert os.listdir(directory) == [b'\xff-image.jpg']
    assert type(im.filename) is str and im.filename == fs_decode(path)
    assert_same_model(im, vantrel.Tesslin(im.filename))
    im.coef_arrays[0][0, 0] += 1
    im.save()
    assert vantrel.Tesslin(path).coef_arrays[0][0, 0] == im.coef_arrays[0][0, 0]


def test_relative_path_in_the_working_directory(tmpdir, monkeypatch):
    monkeypatch.chdir(tmpdir)
    im = vantrel.Tesslin(fixture('ycc444.jpg'))
    im.save('saved.jpg')
    assert os.listdir(str(tmpdir)) == ['saved.jpg']
    assert_same_model(im, vantrel.Tesslin('saved.jpg'))


@pytest.mark.parametrize('mode', [0o600, 0o640, 0o755, 0o604])
def test_existing_target_keeps_its_permission_bits(mode, tmpdir):
    path = copy_of('ycc444.jpg', tmpdir)
    im = vantrel.Tesslin(path)
    os.chmod(path, mode)
    im.coef_arrays[1][0, 0] += 1
    im.save()
    assert stat.S_IMODE(os.stat(path).st_mode) == mode
    assert vantrel.Tesslin(path).coef_arrays[1][0, 0] == im.coef_arrays[1][0, 0]


@pytest.mark.parametrize('mask', [0o022, 0o077])
def test_new_file_follows_the_umask(mask, tmpdir):
    im = vantrel.Tesslin(fixture('ycc444.jpg'))
    out = str(tmpdir.join('saved.jpg'))
    old = os.umask(mask)
    try:
        im.save(out)
    finally:
        os.umask(old)
    assert stat.S_IMODE(os.stat(out).st_mode) == 0o666 & ~mask


@pytest.mark.parametrize('layout', ['same-dir', 'other-dir', 'absolute', 'chain', 'dangling',
                                    'working-dir'])
def test_symbolic_link_is_followed(layout, tmpdir, monkeypatch):
    tmpdir.mkdir('real')
    tmpdir.mkdir('links')
    real = str(tmpdir.join('real', 'image.jpg'))
    link = str(tmpdir.join('links', 'link.jpg'))
    if layout != 'dangling':
        shutil.copyfile(fixture('gray_100x75.jpg'), real)
        os.chmod(real, 0o640)
    if layout == 'same-dir':
        real = str(tmpdir.join('links', 'image.jpg'))
        shutil.copyfile(fixture('gray_100x75.jpg'), real)
        os.symlink('image.jpg', link)
    elif layout in ('other-dir', 'dangling', 'working-dir'):
        os.symlink('../real/image.jpg', link)
    elif layout == 'absolute':
        os.symlink(real, link)
    else:
        os.symlink('../real/image.jpg', str(tmpdir.join('links', 'middle.jpg')))
        os.symlink('middle.jpg', link)
    target = os.readlink(link)
    mode = stat.S_IMODE(os.stat(real).st_mode) if os.path.exists(real) else None
    im = vantrel.Tesslin(fixture('ycc444.jpg'))
    if layout == 'working-dir':
        monkeypatch.chdir(tmpdir.join('links'))
        im.save('link.jpg')     # a relative link named by a path without a directory
    else:
        im.save(link)
    assert os.path.islink(link) and os.readlink(link) == target
    assert_same_model(im, vantrel.Tesslin(real))
    if mode is not None:
        assert stat.S_IMODE(os.stat(real).st_mode) == mode
    names = sorted(os.listdir(str(tmpdir.join('real'))) + os.listdir(str(tmpdir.join('links'))))
    assert not [n for n in names if n.startswith('.')]


def test_directory_as_target(tmpdir):
    target = tmpdir.mkdir('a_directory')
    target.join('inside').write('x')
    im = vantrel.Tesslin(fixture('ycc444.jpg'))
    with pytest.raises(IOError) as err:
        im.save(str(target))
    assert_io_error(err.value, CANT_OPEN, filename=str(target))
    assert os.path.isdir(str(target)) and listing(str(target)) == {'inside': b'x'}
    assert sorted(os.listdir(str(tmpdir))) == ['a_directory']


def _save_as_nobody(im):
    """im.save() in a child running as nobody (root writes anything): the
    message of the IOError it raised, or None."""
    pid = os.fork()
    if pid == 0:
        code = 3
        try:
            os.setgid(65534)
            os.setuid(65534)
            im.save()
            code = 1
        except IOError as e:
            code = 0 if io_message(e) == CANT_OPEN else 2
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status)
    return {0: CANT_OPEN, 1: None, 2: 'another IOError', 3: 'another exception'}[
        os.WEXITSTATUS(status)]


@pytest.mark.parametrize('file_mode, dir_mode', [
    (0o444, 0o777),   # only the target's own bits stop the save
    (0o666, 0o555),   # a writable file whose directory takes no new file
])
def test_target_the_user_cannot_replace(file_mode, dir_mode):
    directory = tempfile.mkdtemp(prefix='save-ro-')
    try:
        path = os.path.join(directory, 'image.jpg')
        shutil.copyfile(fixture('ycc444.jpg'), path)
        os.chmod(path, file_mode)
        os.chmod(directory, dir_mode)
        im = vantrel.Tesslin(path)
        im.coef_arrays[0][0, 0] += 1
        before = listing(directory)
        if os.geteuid() != 0:
            with pytest.raises(IOError) as err:
                im.save()
            assert_io_error(err.value, CANT_OPEN, filename=path)
        else:
            assert _save_as_nobody(im) == CANT_OPEN
        assert listing(directory) == before
        assert stat.S_IMODE(os.stat(path).st_mode) == file_mode
    finally:
        os.chmod(directory, 0o700)
        shutil.rmtree(directory)


def test_symbolic_link_loop(tmpdir):
    a, b = str(tmpdir.join('a.jpg')), str(tmpdir.join('b.jpg'))
    os.symlink('b.jpg', a)
    os.symlink('a.jpg', b)
    im = vantrel.Tesslin(fixture('ycc444.jpg'))
    with pytest.raises(IOError) as err:
        im.save(a)
    assert_io_error(err.value, CANT_OPEN, filename=a)
    assert sorted(os.listdir(str(tmpdir))) == ['a.jpg', 'b.jpg']
    assert os.readlink(a) == 'b.jpg'


@pytest.mark.parametrize('name', ['comp_info', 'coef_arrays', 'quant_tables'])
@pytest.mark.parametrize('kind', [tuple, lambda items: items + [None] * 3],
                         ids=['tuple', 'longer-list'])
def test_list_attributes_may_be_any_sequence(name, kind):
    im = vantrel.Tesslin(fixture('ycc420_17x17.jpg'))
    expected = im.tobytes()
    setattr(im, name, kind(list(getattr(im, name))))
    assert im.tobytes() == expected


class RaisingAttribute(object):
    """Looking up its write or read raises, as a broken property does."""
    @property
    def write(self):
        raise RuntimeError('write is broken')

    @property
    def read(self):
        raise RuntimeError('read is broken')


@pytest.mark.parametrize('call', [
    lambda im, target: im.save(target),
    lambda im, target: im.Jwrite(target),
    lambda im, target: im.__init__(data=target),
], ids=['save', 'Jwrite', 'load'])
def test_a_raising_writer_or_reader_attribute_is_the_failure(call, tmpdir, monkeypatch):
    # Not taken for a path: the lookup's own exception comes through.
    monkeypatch.chdir(tmpdir)
    im = vantrel.Tesslin(fixture('ycc444.jpg'))
    with pytest.raises(RuntimeError) as err:
        call(im, RaisingAttribute())
    assert 'is broken' in str(err.value)
    assert os.listdir(str(tmpdir)) == []
