"""The block view of an image object: Jgetcompdim, Jgetblock, Jsetblock, Jwrite,
the whole-component Jgetblocks and Jsetblocks, and blocks() over coef_arrays.

Blocks travel as 128-byte bytearrays: 64 signed 16-bit coefficients, little
endian on this platform, in natural row-major order with the DC first.  The
reference for what the codec holds is coef_dump, a reader of its own over
libjpeg.
"""
import errno
import os
import stat

import numpy
import pytest

import vantrel
from helpers import (COM, NUL_IN_PATH, PATH_FORMS, PY2, SOF_PROGRESSIVE, assert_io_error, blank, block_bytes, coefs,
                     copy_of, fixture, marker_codes, reference, roundtrip)

Tesslin = vantrel.Tesslin

MSG_COMPONENT = "Component value out of range"
MSG_BLOCK = "Coordinates or component out of range"
MSG_SMALL = "Byte array too small"
MSG_OPEN = "Could not open file for writing"
MSG_WRITE = "Could not write jpeg"


def components(obj):
    count = 0
    while True:
        try:
            obj.Jgetcompdim(count)
        except ValueError:
            return count
        count += 1


def snapshot(obj):
    """Every block of the store, keyed by (comp, x, y)."""
    blocks = {}
    for comp in range(components(obj)):
        w, h = obj.Jgetcompdim(comp)
        for y in range(h):
            for x in range(w):
                blocks[comp, x, y] = bytes(obj.Jgetblock(x, y, comp))
    return blocks


# --- reading -------------------------------------------------------------

# Files whose every block is compared with the reference and with the
# coefficient arrays; one comment per case on what it adds.
READ_CASES = [
    ('ycc420_odd_rows.jpg', [(6, 5), (3, 3), (3, 3)]),  # v_samp 2, odd block rows
    ('ycc420_17x17.jpg', [(3, 3), (2, 2), (2, 2)]),     # partial blocks and MCUs
    ('gray_100x75.jpg', [(13, 10)]),                    # one component, not square
    ('ycc444.jpg', [(8, 6), (8, 6), (8, 6)]),           # no subsampling
    ('progressive.jpg', [(8, 6), (4, 3), (4, 3)]),      # progressive scans
    ('arithmetic.jpg', None),                           # arithmetic coding
    ('adobe_cmyk.jpg', None),                           # four components
    ('adobe_ycck.jpg', None),                           # four, the last with v_samp 2
]


@pytest.mark.parametrize('name,dims', READ_CASES, ids=[c[0] for c in READ_CASES])
def test_blocks_match_reference_and_coef_arrays(name, dims):
    path = fixture(name)
    obj = Tesslin(path)
    expected = reference(path)
    assert components(obj) == len(expected['blocks']) == len(obj.coef_arrays)
    if dims is not None:
        assert [obj.Jgetcompdim(c) for c in range(len(dims))] == dims
    for comp, blocks in enumerate(expected['blocks']):
        h, w = blocks.shape[:2]
        # Width first; the array holds rows first.
        assert obj.Jgetcompdim(comp) == (w, h)
        array = obj.coef_arrays[comp]
        assert array.shape == (8 * h, 8 * w)
        # The whole component at once: the store's copy and the array's view.
        whole = obj.Jgetblocks(comp)
        assert whole.dtype == numpy.int16 and (whole == blocks).all()
        assert obj.blocks(comp).shape == (h, w, 8, 8) and (obj.blocks(comp) == blocks).all()
        for y in range(h):
            for x in range(w):
                got = coefs(obj.Jgetblock(x, y, comp))
                assert (got == blocks[y, x]).all(), (comp, x, y)
                assert (got == array[8 * y:8 * y + 8, 8 * x:8 * x + 8]).all(), (comp, x, y)


def test_odd_row_fixture_shows_its_case():
    obj = Tesslin(fixture('ycc420_odd_rows.jpg'))
    assert obj.comp_info[0]['v_samp_factor'] == 2
    assert obj.Jgetcompdim(0)[1] % 2 == 1


def test_getblock_gives_a_new_copy():
    obj = Tesslin(fixture('ycc444.jpg'))
    first = obj.Jgetblock(1, 1, 0)
    first[0:2] = b'\x55\x55'
    assert obj.Jgetblock(1, 1, 0) != first
    assert obj.Jgetblock(1, 1, 0) is not obj.Jgetblock(1, 1, 0)


# --- range checks --------------------------------------------------------

def test_getcompdim_bounds():
    obj = Tesslin(fixture('ycc420_odd_rows.jpg'))
    assert obj.Jgetcompdim(2) == (3, 3)
    assert [type(n) for n in obj.Jgetcompdim(2)] == [int, int]
    for comp in (3, -1, -2 ** 31, 2 ** 31 - 1):
        with pytest.raises(ValueError) as info:
            obj.Jgetcompdim(comp)
        assert str(info.value) == MSG_COMPONENT
    with pytest.raises(OverflowError):
        obj.Jgetcompdim(2 ** 31)
    with pytest.raises(TypeError):
        obj.Jgetcompdim('0')


def test_getcompdim_counts_the_store_not_the_attribute():
    obj = Tesslin(fixture('ycc420_odd_rows.jpg'))
    obj.jpeg_components = 1
    assert obj.Jgetcompdim(2) == (3, 3)
    obj.jpeg_components = 9
    del obj.comp_info
    with pytest.raises(ValueError):
        obj.Jgetcompdim(3)


# (x, y, comp) just outside the grid of ycc420_odd_rows.jpg: luminance 6x5
# blocks, chroma 3x3.
OUTSIDE = [
    (6, 0, 0),        # x = width
    (0, 5, 0),        # y = height (the fill row of the last strip)
    (5, 5, 0),
    (0, 6, 0),        # y beyond the fill row
    (-1, 0, 0),
    (0, -1, 0),
    (3, 0, 1),        # inside luminance, outside chroma
    (0, 3, 2),
    (0, 0, 3),        # comp = count
    (0, 0, -1),
    (2 ** 31 - 1, 0, 0),
    (0, -2 ** 31, 0),
]
INSIDE = [(5, 4, 0), (0, 4, 0), (2, 2, 1), (2, 2, 2), (0, 0, 0)]


@pytest.mark.parametrize('x,y,comp', OUTSIDE)
def test_block_outside_the_grid_is_refused(x, y, comp):
    obj = Tesslin(fixture('ycc420_odd_rows.jpg'))
    before = snapshot(obj)
    with pytest.raises(ValueError) as info:
        obj.Jgetblock(x, y, comp)
    assert str(info.value) == MSG_BLOCK
    with pytest.raises(ValueError) as info:
        obj.Jsetblock(x, y, comp, bytearray(b'\x01' * 128))
    assert str(info.value) == MSG_BLOCK
    assert snapshot(obj) == before


@pytest.mark.parametrize('x,y,comp', INSIDE)
def test_last_blocks_inside_the_grid(x, y, comp):
    obj = Tesslin(fixture('ycc420_odd_rows.jpg'))
    before = snapshot(obj)
    new = block_bytes(numpy.arange(64) * 3 - 100)
    obj.Jsetblock(x, y, comp, new)
    assert obj.Jgetblock(x, y, comp) == new
    after = snapshot(obj)
    del after[comp, x, y], before[comp, x, y]
    assert after == before


def test_parser_refusals():
    obj = Tesslin(fixture('ycc444.jpg'))
    before = snapshot(obj)
    for call in [lambda: obj.Jgetblock(0, 0),
                 lambda: obj.Jgetblock(0, 0, 0, 0),
                 lambda: obj.Jgetblock(0, '0', 0),
                 lambda: obj.Jsetblock(0, 0, 0)]:
        with pytest.raises(TypeError):
            call()
    with pytest.raises(OverflowError):
        obj.Jgetblock(2 ** 31, 0, 0)
    with pytest.raises(OverflowError):
        obj.Jsetblock(0, -2 ** 31 - 1, 0, bytearray(128))
    assert snapshot(obj) == before


# --- Jsetblock -----------------------------------------------------------

def test_setblock_with_its_own_bytes_changes_nothing():
    obj = Tesslin(fixture('ycc420_odd_rows.jpg'))
    before = snapshot(obj)
    for (comp, x, y), data in sorted(before.items()):
        assert obj.Jsetblock(x, y, comp, bytearray(data)) is None
    assert snapshot(obj) == before


# New contents of a block, read back unchanged.
VALUES = [
    ('extremes', [-32768, 32767] * 32),
    ('ramp', numpy.arange(64) - 32),
    ('dc_only', [1234] + [0] * 63),
    ('zeros', [0] * 64),
    ('all_bits', [-1] * 64),
]


@pytest.mark.parametrize('label,values', VALUES, ids=[v[0] for v in VALUES])
def test_setblock_values_read_back(label, values):
    obj = Tesslin(fixture('ycc420_odd_rows.jpg'))
    data = block_bytes(values)
    obj.Jsetblock(1, 4, 0, data)
    assert obj.Jgetblock(1, 4, 0) == data
    assert list(coefs(obj.Jgetblock(1, 4, 0)).reshape(64)) == list(numpy.asarray(values))


def test_setblock_takes_bytes_in_natural_order():
    obj = Tesslin(fixture('gray_100x75.jpg'))
    values = numpy.zeros(64, dtype=numpy.int32)
    values[1], values[8], values[63] = 300, -2, 7
    data = bytearray(128)
    data[2:4] = b'\x2c\x01'      # row 0, column 1: 300
    data[16:18] = b'\xfe\xff'    # row 1, column 0: -2
    data[126:128] = b'\x07\x00'  # row 7, column 7: 7
    obj.Jsetblock(12, 9, 0, data)
    assert (coefs(obj.Jgetblock(12, 9, 0)).reshape(64) == values).all()


def test_setblock_byte_array_length():
    obj = Tesslin(fixture('ycc420_odd_rows.jpg'))
    before = snapshot(obj)
    # Too short is refused before the coordinates are looked at.
    for coords in [(0, 0, 0), (99, 0, 0), (0, 0, 7), (-1, -1, -1)]:
        with pytest.raises(ValueError) as info:
            obj.Jsetblock(*(coords + (bytearray(b'\x01' * 127),)))
        assert str(info.value) == MSG_SMALL
    with pytest.raises(ValueError) as info:
        blank().Jsetblock(0, 0, 0, bytearray(0))
    assert str(info.value) == MSG_SMALL
    assert snapshot(obj) == before

    # A longer array gives its first 128 bytes.
    long_data = block_bytes(numpy.arange(64) + 1) + bytearray(b'\x7f' * 72)
    obj.Jsetblock(2, 1, 0, long_data)
    assert obj.Jgetblock(2, 1, 0) == long_data[:128]
    assert obj.Jgetblock(3, 1, 0) == before[0, 3, 1]


class Bytes(bytearray):
    pass


def test_setblock_takes_any_buffer():
    obj = Tesslin(fixture('ycc444.jpg'))
    before = snapshot(obj)
    for wrong in [list(range(128)), 128, None]:
        with pytest.raises(TypeError):
            obj.Jsetblock(0, 0, 0, wrong)
    assert snapshot(obj) == before
    values = numpy.arange(64, dtype=numpy.int16) - 20
    data = bytes(block_bytes(values))
    for n, given in enumerate([data, memoryview(data), Bytes(data), values]):
        obj.Jsetblock(n, 0, 0, given)
        assert obj.Jgetblock(n, 0, 0) == bytearray(data)


# --- the two views are independent --------------------------------------

def test_setblock_leaves_attributes_and_save_alone(tmpdir):
    path = fixture('ycc420_odd_rows.jpg')
    obj = Tesslin(path)
    arrays = [a.copy() for a in obj.coef_arrays]
    obj.Jsetblock(0, 0, 0, block_bytes([5] * 64))
    obj.Jsetblock(2, 2, 2, block_bytes([-5] * 64))
    for a, b in zip(obj.coef_arrays, arrays):
        assert (a == b).all()
    back = roundtrip(obj, str(tmpdir.join('saved.jpg')))
    for a, b in zip(back.coef_arrays, arrays):
        assert (a == b).all()


def test_jwrite_ignores_attribute_edits(tmpdir):
    path = fixture('comments.jpg')
    plain = str(tmpdir.join('plain.jpg'))
    Tesslin(path).Jwrite(plain)

    obj = Tesslin(path)
    for a in obj.coef_arrays:
        a[...] = 1
    obj.quant_tables = [None] * 4
    obj.comments = ['not written']
    obj.optimize_coding = 0
    obj.progressive_mode = 1
    obj.jpeg_components = 1
    obj.image_width = 7
    del obj.comp_info
    edited = str(tmpdir.join('edited.jpg'))
    obj.Jwrite(edited)
    assert open(edited, 'rb').read() == open(plain, 'rb').read()


# --- Jwrite --------------------------------------------------------------

def test_jwrite_writes_the_changed_store(tmpdir):
    path = fixture('comments.jpg')
    obj = Tesslin(path)
    assert obj.comments and obj.progressive_mode == 1
    before = snapshot(obj)
    changes = {
        (0, 0, 0): block_bytes([300] + [0] * 62 + [-1]),
        (0, 3, 3): block_bytes(numpy.arange(64) % 7 - 3),
        (1, 1, 0): block_bytes([-200, 4, -4] + [0] * 61),
        (2, 0, 1): block_bytes([0] * 64),
    }
    for (comp, x, y), data in changes.items():
        obj.Jsetblock(x, y, comp, data)
    out = str(tmpdir.join('out.jpg'))
    assert obj.Jwrite(out) is None

    again = Tesslin(out)
    expected = dict(before)
    expected.update((k, bytes(v)) for k, v in changes.items())
    assert snapshot(again) == expected
    # The attribute view of the new file agrees with the block view.
    for (comp, x, y), data in changes.items():
        tile = again.coef_arrays[comp][8 * y:8 * y + 8, 8 * x:8 * x + 8]
        assert (tile == coefs(bytearray(data))).all()
    assert again.quant_tables[0].tolist() == obj.quant_tables[0].tolist()
    assert again.quant_tables[1].tolist() == obj.quant_tables[1].tolist()
    # Progressive like its source, and no COM marker anywhere in the file.
    assert again.comments == [] and again.progressive_mode == 1
    assert reference(out)['com_end'] == []
    assert COM not in marker_codes(out) and SOF_PROGRESSIVE in marker_codes(out)
    # The store itself is unchanged by writing it.
    assert snapshot(obj) == expected


def test_jwrite_over_its_own_source(tmpdir):
    path = copy_of('gray_100x75.jpg', tmpdir)
    os.chmod(path, 0o640)
    link = str(tmpdir.join('link.jpg'))
    os.symlink('image.jpg', link)
    obj = Tesslin(link)
    data = block_bytes(numpy.arange(64) - 20)
    obj.Jsetblock(4, 4, 0, data)
    obj.Jwrite(link)
    assert os.path.islink(link)
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o640
    assert Tesslin(path).Jgetblock(4, 4, 0) == data
    assert sorted(os.listdir(str(tmpdir))) == ['image.jpg', 'link.jpg']


@pytest.mark.parametrize('form', [f for _, f in PATH_FORMS], ids=[n for n, _ in PATH_FORMS])
def test_jwrite_takes_each_form_of_path(form, tmpdir):
    obj = Tesslin(fixture('ycc444.jpg'))
    data = block_bytes(numpy.arange(64) - 7)
    obj.Jsetblock(2, 3, 1, data)
    out = str(tmpdir.join('out.jpg'))
    obj.Jwrite(form(out))
    assert Tesslin(out).Jgetblock(2, 3, 1) == data
    assert os.listdir(str(tmpdir)) == ['out.jpg']


def test_jwrite_path_errors(tmpdir):
    # A file that cannot be opened for writing is a ValueError with the
    # fixed text; in Python 3 also the errno's kind of OSError, naming the
    # file, as a save's failure does.
    obj = Tesslin(fixture('ycc444.jpg'))
    missing = str(tmpdir.join('no', 'such', 'dir', 'out.jpg'))
    for path, number in [(missing, errno.ENOENT), (str(tmpdir), errno.EISDIR)]:
        with pytest.raises(ValueError) as info:
            obj.Jwrite(path)
        if PY2:
            assert str(info.value) == MSG_OPEN
        else:
            assert_io_error(info.value, MSG_OPEN, errno=number, filename=path, codec_message=None)
    with pytest.raises(NUL_IN_PATH):
        obj.Jwrite(str(tmpdir.join('a\0b.jpg')))
    with pytest.raises(TypeError):
        obj.Jwrite(None)
    assert tmpdir.listdir() == []


@pytest.mark.skipif(not os.path.exists('/dev/full'), reason='needs /dev/full')
def test_jwrite_to_a_full_device():
    # Not a regular file, so written in place; the codec's write fails.
    with pytest.raises(IOError) as info:
        Tesslin(fixture('gray_100x75.jpg')).Jwrite('/dev/full')
    assert_io_error(info.value, MSG_WRITE)


# Blocks the Huffman coder cannot represent in 8-bit data: AC magnitudes
# of 1024 and more, and a DC that differs from its predecessor by 2048.
UNREPRESENTABLE = [
    ('ac_1024', 1, 1024),
    ('ac_minus_1024', 63, -1024),
    ('ac_max', 9, 32767),
    ('dc_step_2048', 0, 2048),
]


@pytest.mark.parametrize('label,index,value', UNREPRESENTABLE,
                         ids=[c[0] for c in UNREPRESENTABLE])
def test_jwrite_of_an_unrepresentable_block(tmpdir, capfd, label, index, value):
    obj = Tesslin(fixture('gray_100x75.jpg'))
    original = obj.Jgetblock(0, 0, 0)
    bad = [0] * 64
    bad[index] = value
    obj.Jsetblock(0, 0, 0, block_bytes(bad))

    target = tmpdir.join('target.jpg')
    target.write_binary(b'old contents')
    fresh = tmpdir.join('fresh.jpg')
    capfd.readouterr()
    for path in (target, fresh):
        with pytest.raises(IOError) as info:
            obj.Jwrite(str(path))
        # The codec's reason: on standard error in 2.7, on the exception in 3.
        assert_io_error(info.value, MSG_WRITE, filename=str(path),
                        codec_message='DCT coefficient out of range')
    assert (capfd.readouterr().err != '') == PY2
    # The target is untouched, no new file exists, nothing is left beside.
    assert target.read_binary() == b'old contents'
    assert sorted(p.basename for p in tmpdir.listdir()) == ['target.jpg']

    # The object stays usable: with the block set back the write succeeds.
    obj.Jsetblock(0, 0, 0, original)
    again = roundtrip(obj, str(target), 'Jwrite')
    assert snapshot(again) == snapshot(Tesslin(fixture('gray_100x75.jpg')))


def test_jwrite_at_the_coder_limits(tmpdir):
    obj = Tesslin(fixture('gray_100x75.jpg'))
    dc = coefs(obj.Jgetblock(0, 0, 0))[0, 0]
    data = block_bytes([dc, 1023, -1023] + [0] * 60 + [1023])
    obj.Jsetblock(0, 0, 0, data)
    again = roundtrip(obj, str(tmpdir.join('out.jpg')), 'Jwrite')
    assert again.Jgetblock(0, 0, 0) == data


# --- an object whose initialiser never ran -------------------------------

def test_blank_object_has_no_store(tmpdir):
    obj = blank()
    with pytest.raises(ValueError) as info:
        obj.Jgetcompdim(0)
    assert str(info.value) == MSG_COMPONENT
    for call in [lambda: obj.Jgetblock(0, 0, 0),
                 lambda: obj.Jsetblock(0, 0, 0, bytearray(128)),
                 lambda: obj.Jsetblock(0, 0, 0, bytearray(200))]:
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == MSG_BLOCK

    fresh = tmpdir.join('fresh.jpg')
    with pytest.raises(IOError) as info:
        obj.Jwrite(str(fresh))
    assert_io_error(info.value, MSG_WRITE)
    assert not fresh.exists()
    target = tmpdir.join('target.jpg')
    target.write_binary(b'keep')
    with pytest.raises(IOError):
        obj.Jwrite(str(target))
    assert target.read_binary() == b'keep'
    assert sorted(p.basename for p in tmpdir.listdir()) == ['target.jpg']


# --- whole components ------------------------------------------------------

def test_jsetblocks_replaces_the_component_in_the_store(tmpdir):
    obj = Tesslin(fixture('ycc420_odd_rows.jpg'))
    before = obj.coef_arrays[1].copy()
    new = obj.Jgetblocks(1)
    new[:, :, 0, 1] += 1
    new[-1, -1] = numpy.arange(-32768, 32768, 1024).reshape(8, 8)   # the int16 range's ends
    given = new.copy()
    obj.Jsetblocks(1, new)
    assert (new == given).all()                            # the caller's array is only read
    assert (obj.Jgetblocks(1) == new).all()
    w, h = obj.Jgetcompdim(1)
    assert (coefs(obj.Jgetblock(w - 1, h - 1, 1)) == new[-1, -1]).all()
    assert (obj.coef_arrays[1] == before).all()            # the attributes are apart
    new[-1, -1] = 0                                        # a block the coder can write
    # Any layout or byte order of int16 gives the same blocks.
    for form in (new.astype('>i2'), numpy.asfortranarray(new), new[::-1][::-1]):
        obj.Jsetblocks(1, form)
        assert (obj.Jgetblocks(1) == new).all()
    for faithful in (False, True):
        back = Tesslin(data=obj.Jtobytes(faithful=faithful))
        assert (back.blocks(1) == new).all(), faithful


# What Jsetblocks refuses, for component 1 of a (3, 3)-block grid.
def refusals():
    good = numpy.zeros((3, 3, 8, 8), numpy.int16)
    return [
        (5, good, ValueError, MSG_COMPONENT),                  # no such component
        (-1, good, ValueError, MSG_COMPONENT),
        (1, good.astype(numpy.int32), TypeError, 'int16'),      # another dtype
        (1, good.astype(numpy.float32), TypeError, 'int16'),
        (1, good.tolist(), TypeError, 'int16'),                 # no array
        (1, good[:, :2], ValueError, '(3, 3, 8, 8)'),           # another grid
        (1, good.reshape(9, 8, 8), ValueError, '(3, 3, 8, 8)'),
        (1, good.reshape(3, 3, 64), ValueError, '(3, 3, 8, 8)'),
    ]


def test_jsetblocks_refusals_change_nothing():
    obj = Tesslin(fixture('ycc420_odd_rows.jpg'))
    before = obj.Jgetblocks(1)
    for comp, blocks, kind, named in refusals():
        with pytest.raises(kind) as info:
            obj.Jsetblocks(comp, blocks)
        assert named in str(info.value), (comp, blocks)
    assert (obj.Jgetblocks(1) == before).all()
    for call in (lambda: blank().Jgetblocks(0), lambda: blank().Jsetblocks(0, before)):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == MSG_COMPONENT


def test_blocks_is_a_view_of_any_2d_array():
    obj = Tesslin(fixture('ycc420_odd_rows.jpg'))
    luma = obj.coef_arrays[0]
    # The array as loaded, one in Fortran order, and a strided one.
    for array in (luma, numpy.asfortranarray(luma), numpy.zeros((16, 32), numpy.int64)[:, ::2]):
        obj.coef_arrays[0] = array
        view = obj.blocks(0)
        rows, cols = array.shape[0] // 8, array.shape[1] // 8
        assert view.shape == (rows, cols, 8, 8) and view.dtype == array.dtype
        assert (view == array.reshape(rows, 8, cols, 8).transpose(0, 2, 1, 3)).all()
        view[rows - 1, cols - 1, 7, 6] = 99                 # writes the array
        assert array[8 * rows - 1, 8 * cols - 2] == 99
        view[:, :, 0, 1] = 5                                # one DCT mode across all blocks
        assert (array[::8, 1::8] == 5).all()
    del obj, array
    assert view[0, 0, 0, 1] == 5                            # the view keeps its memory
    frozen = luma.copy()
    frozen.flags.writeable = False
    holder = Tesslin(fixture('ycc420_odd_rows.jpg'))
    holder.coef_arrays[0] = frozen
    assert not holder.blocks(0).flags.writeable


def test_blocks_refusals():
    obj = Tesslin(fixture('ycc420_odd_rows.jpg'))
    cases = [
        (lambda o: o.coef_arrays.__setitem__(0, o.coef_arrays[0][:-1]), 0, ValueError, 'multiples of 8'),
        (lambda o: o.coef_arrays.__setitem__(0, o.coef_arrays[0].tolist()), 0, TypeError, 'numpy array'),
        (lambda o: o.coef_arrays.__setitem__(0, o.coef_arrays[0].reshape(-1)), 0, TypeError, '2-D'),
        (lambda o: None, 3, IndexError, 'out of range 0..2'),
        (lambda o: setattr(o, 'coef_arrays', tuple(o.coef_arrays)), 0, TypeError, 'list of arrays'),
    ]
    for change, component, kind, named in cases:
        obj = Tesslin(fixture('ycc420_odd_rows.jpg'))
        change(obj)
        with pytest.raises(kind) as info:
            obj.blocks(component)
        assert named in str(info.value), named


def test_zigzag_is_the_format_s_coding_order():
    # Anti-diagonals in turn, odd ones walked down-left, even ones up-right.
    order = sorted(range(64), key=lambda n: (n // 8 + n % 8, (n // 8 if (n // 8 + n % 8) % 2 else n % 8)))
    assert vantrel.ZIGZAG == tuple(order)
    assert vantrel.ZIGZAG[:6] == (0, 1, 8, 16, 9, 2) and vantrel.ZIGZAG[-1] == 63
    # The k-th coded coefficient of every block, as the docs take it.
    obj = Tesslin(fixture('ycc444.jpg'))
    k = 5
    u, v = divmod(vantrel.ZIGZAG[k], 8)
    modes = obj.blocks(0)[:, :, u, v]
    assert (u, v) == (0, 2) and (modes == obj.coef_arrays[0][0::8, 2::8]).all()


# --- hiding a message in the coefficients --------------------------------

def carriers(obj):
    """Positions (x, y, k) of the AC coefficients of component 0 whose
    magnitude is 2 or more: changing their lowest bit keeps them non-zero,
    so the reader finds the same positions again."""
    w, h = obj.Jgetcompdim(0)
    for y in range(h):
        for x in range(w):
            block = coefs(obj.Jgetblock(x, y, 0)).reshape(64)
            for k in range(1, 64):
                if abs(block[k]) >= 2:
                    yield x, y, k


def embed(obj, message):
    payload = bytearray([len(message)]) + bytearray(message)
    bits = [(byte >> i) & 1 for byte in payload for i in range(8)]
    positions = list(carriers(obj))[:len(bits)]
    assert len(positions) == len(bits), 'message too long for this image'
    blocks = {}
    for (x, y, k), bit in zip(positions, bits):
        if (x, y) not in blocks:
            blocks[x, y] = coefs(obj.Jgetblock(x, y, 0)).reshape(64)
        v = blocks[x, y][k]
        blocks[x, y][k] = (1 if v > 0 else -1) * ((abs(v) & ~1) | bit)
    for (x, y), block in blocks.items():
        obj.Jsetblock(x, y, 0, block_bytes(block))


def extract(obj):
    bits, blocks = [], {}
    for x, y, k in carriers(obj):
        if (x, y) not in blocks:
            blocks[x, y] = coefs(obj.Jgetblock(x, y, 0)).reshape(64)
        bits.append(abs(blocks[x, y][k]) & 1)
    payload = bytearray(sum(bits[8 * n + i] << i for i in range(8))
                        for n in range(len(bits) // 8))
    return bytes(payload[1:1 + payload[0]])


def test_lsb_message_survives_jwrite(tmpdir):
    message = b'meet at the old mill, 9pm'
    obj = Tesslin(fixture('ycc444.jpg'))
    embed(obj, message)
    again = roundtrip(obj, str(tmpdir.join('stego.jpg')), 'Jwrite')
    assert extract(again) == message
    # Only the lowest bits of luminance AC coefficients changed.
    original = Tesslin(fixture('ycc444.jpg'))
    diff = again.coef_arrays[0] - original.coef_arrays[0]
    assert set(numpy.unique(numpy.abs(diff))) <= {0, 1} and diff.any()
    assert not diff[::8, ::8].any()
    for comp in (1, 2):
        assert (again.coef_arrays[comp] == original.coef_arrays[comp]).all()
