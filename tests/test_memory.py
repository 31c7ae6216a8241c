"""JPEG bytes in memory, copies and pickles.

Covers loading from bytes-like objects and readers, saving into writers and
as bytes (save, tobytes, Jwrite, Jtobytes), copy.copy and copy.deepcopy, and
pickling under every protocol, in this process and through multiprocessing.
"""
import copy
import io
import os
import pickle
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import vantrel
from helpers import PY2, ROOT, CodecWarnings, fixture, io_message

Tesslin = vantrel.Tesslin


def same_model(a, b):
    assert [getattr(a, k) for k in INTS] == [getattr(b, k) for k in INTS]
    assert a.comp_info == b.comp_info and a.comments == b.comments
    for name in ('quant_tables', 'coef_arrays'):
        x, y = getattr(a, name), getattr(b, name)
        assert (x is None) == (y is None)
        assert len(x or []) == len(y or [])
        for p, q in zip(x or [], y or []):
            assert (p is None and q is None) or np.array_equal(p, q)


def same_blocks(a, b):
    for comp in range(a.jpeg_components):
        width, height = a.Jgetcompdim(comp)
        assert b.Jgetcompdim(comp) == (width, height)
        for y in range(height):
            for x in range(width):
                assert a.Jgetblock(x, y, comp) == b.Jgetblock(x, y, comp)


INTS = ['image_width', 'image_height', 'image_components', 'image_color_space',
        'jpeg_components', 'jpeg_color_space', 'optimize_coding', 'progressive_mode']

SOURCES = [
    ('bytes', lambda raw: raw),
    ('bytearray', bytearray),
    ('memoryview', memoryview),
    ('uint8 array', lambda raw: np.frombuffer(raw, np.uint8)),
    ('reader', io.BytesIO),
]


@pytest.mark.parametrize('name', ['comments.jpg', 'ycc420_odd_rows.jpg', 'adobe_ycck.jpg'])
@pytest.mark.parametrize('kind, make', SOURCES, ids=[s[0] for s in SOURCES])
def test_load_from_memory_is_the_load_from_the_file(name, kind, make):
    path = fixture(name)
    from_file = Tesslin(path)
    from_memory = Tesslin(data=make(open(path, 'rb').read()))
    assert from_memory.filename is None
    same_model(from_file, from_memory)
    same_blocks(from_file, from_memory)


@pytest.mark.parametrize('kw', [{}, {'file': 'x.jpg', 'data': b'\xff\xd8'}])
def test_load_wants_a_file_or_data(kw):
    with pytest.raises(TypeError):
        Tesslin(**kw)


def test_load_from_memory_fails_and_limits_as_from_a_file():
    raw = open(fixture('truncated.jpg'), 'rb').read()
    for data in (raw, b'', b'not a JPEG at all'):
        with pytest.raises(IOError) as from_memory, CodecWarnings(issued=False) as told:
            Tesslin(data=data)
        assert io_message(from_memory.value) in ('Error reading file', 'Error reading file 2')
        # Data in memory has no file to name.
        assert all(w.message.filename is None for w in told.warnings)
        assert PY2 or from_memory.value.filename is None
    with pytest.raises(IOError) as err:
        Tesslin(data=open(fixture('progressive.jpg'), 'rb').read(), max_scans=2)
    assert io_message(err.value) == 'Too many scans (max_scans)'
    with pytest.raises(TypeError):
        Tesslin(data=12)


class Writer(object):
    def __init__(self):
        self.parts = []

    def write(self, data):
        self.parts.append(bytes(data))


@pytest.mark.parametrize('target', ['path', 'writer', 'bytes'])
@pytest.mark.parametrize('method', ['save', 'Jwrite'])
def test_every_way_out_writes_the_same_jpeg(method, target, tmpdir):
    path = fixture('comments.jpg')
    im = Tesslin(path)
    im.coef_arrays[0][3, 4] += 1
    im.Jsetblock(1, 1, 0, bytearray(128))
    out = str(tmpdir.join('out.jpg'))
    getattr(im, method)(out)
    expected = open(out, 'rb').read()
    if target == 'writer':
        writer = Writer()
        assert getattr(im, method)(writer) is None
        written = b''.join(writer.parts)
        assert len(writer.parts) == 1      # all of it at once, once finished
    elif target == 'bytes':
        written = im.tobytes() if method == 'save' else im.Jtobytes()
        assert type(written) is bytes
    else:
        written = expected
    assert written == expected
    # Saving into a writer leaves filename as it was.
    assert im.filename == (out if method == 'save' else path)
    back = Tesslin(data=written)
    if method == 'save':
        same_model(im, back)


def test_a_failed_save_writes_nothing_into_the_writer():
    im = Tesslin(fixture('ycc444.jpg'))
    im.comp_info[0]['quant_tbl_no'] = 3  # an empty slot: the codec refuses
    writer = Writer()
    with pytest.raises(IOError) as err:
        im.save(writer)
    assert err.value.args[0] == 'Error writing file' and writer.parts == []
    im.Jsetblock(0, 0, 0, np.array([0, 1024] + [0] * 62, np.int16).tobytes())
    with pytest.raises(IOError) as err:
        im.Jwrite(writer)
    assert err.value.args[0] == 'Could not write jpeg' and writer.parts == []


# ---------------------------------------------------------------------------
# Copies and pickles.

def loaded():
    return Tesslin(fixture('ycc420_odd_rows.jpg'))


def edited():
    im = loaded()
    im.coef_arrays[1][8:16, 0:8] = 3
    im.comments = [b'edited']
    im.Jsetblock(2, 3, 0, np.arange(64, dtype=np.int16).tobytes())
    return im


def empty():
    return Tesslin.__new__(Tesslin)


OBJECTS = [('loaded', loaded), ('edited', edited), ('empty', empty)]


@pytest.mark.parametrize('name, make', OBJECTS, ids=[o[0] for o in OBJECTS])
def test_copies_are_independent(name, make):
    im = make()
    shallow, deep = copy.copy(im), copy.deepcopy(im)
    for c in (shallow, deep):
        same_model(im, c)
        if im.coef_arrays is not None:
            same_blocks(im, c)
    assert shallow.coef_arrays is im.coef_arrays
    assert deep.coef_arrays is not im.coef_arrays or im.coef_arrays is None
    if im.coef_arrays is None:
        return
    # Blocks are never shared, attribute values only by the shallow copy.
    shallow.Jsetblock(0, 0, 0, bytearray(b'\x01' * 128))
    assert im.Jgetblock(0, 0, 0) != shallow.Jgetblock(0, 0, 0)
    deep.coef_arrays[0][0, 0] += 5
    assert im.coef_arrays[0][0, 0] != deep.coef_arrays[0][0, 0]


def test_deep_copy_keeps_references_to_the_object_itself():
    im = loaded()
    im.comments = [im]
    twin = copy.deepcopy(im)
    assert twin.comments[0] is twin


@pytest.mark.parametrize('protocol', range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize('name, make', OBJECTS, ids=[o[0] for o in OBJECTS])
def test_pickles_round_trip(name, make, protocol):
    im = make()
    back = pickle.loads(pickle.dumps(im, protocol))
    same_model(im, back)
    assert back.filename == im.filename
    if im.coef_arrays is not None:
        same_blocks(im, back)
    else:
        # A closed store pickles the attributes alone.
        with pytest.raises(ValueError):
            back.Jgetcompdim(0)


def photo_like():
    """A 256x192 picture with texture, as a JPEG of about 20 KB."""
    rng = np.random.RandomState(5)
    y, x = np.mgrid[0:192, 0:256]
    base = (x[..., None] * [1, 0.5, 0.2] + y[..., None] * [0.2, 0.6, 1]) / 2
    pixels = np.clip(base + rng.normal(0, 12, base.shape), 0, 255).astype(np.uint8)
    return Tesslin.from_pixels(pixels, quality=90).tobytes()


def edit_ac(im, share):
    """+-1 on share of the non-zero AC coefficients of every array."""
    rng = np.random.RandomState(3)
    for array in im.coef_arrays:
        ac = np.ones(array.shape, bool)
        ac[::8, ::8] = False
        rows, cols = np.nonzero((array != 0) & ac)
        pick = rng.choice(len(rows), max(1, int(len(rows) * share)), replace=False)
        array[rows[pick], cols[pick]] += rng.choice([-1, 1], len(pick))


def test_pickles_carry_the_source_and_what_changed():
    data = photo_like()
    im = Tesslin(data=data)
    pickled = pickle.dumps(im, pickle.HIGHEST_PROTOCOL)
    assert len(pickled) <= 1.1 * len(data) + 1024
    assert pickle.loads(pickled).tobytes(faithful=True) == data
    edit_ac(im, 0.01)
    im.Jsetblock(1, 2, 0, np.arange(64, dtype=np.int16).tobytes())
    im.quant_tables[1][0, 1] += 1
    pickled = pickle.dumps(im, pickle.HIGHEST_PROTOCOL)
    assert len(pickled) <= 1.5 * len(data)
    back = pickle.loads(pickled)
    same_model(im, back)
    same_blocks(im, back)
    assert back.tobytes(faithful=True) == im.tobytes(faithful=True) != data


@pytest.mark.parametrize('name', ['markers', 'comments', 'coef_arrays'])
def test_a_deleted_attribute_is_a_change(name):
    path = fixture('comments.jpg')
    with open(path, 'rb') as f:
        data = f.read()
    im = Tesslin(path)
    delattr(im, name)
    assert getattr(pickle.loads(pickle.dumps(im, 2)), name) is None
    assert copy.copy(im).Jgetblock(0, 0, 0) == im.Jgetblock(0, 0, 0)
    if name != 'coef_arrays':
        assert im.Jtobytes(faithful=True) != data


def test_states_of_earlier_versions_still_load():
    # The attributes whole and the store as an exact JPEG of its blocks.
    im = edited()
    names = INTS + ['comp_info', 'coef_arrays', 'quant_tables', 'comments', 'filename', 'damaged',
                    'markers', 'restart_interval', 'arith_code', 'scan_script', 'dc_huff_tables',
                    'ac_huff_tables']
    attributes = dict((n, getattr(im, n)) for n in names)
    attributes['source_layout'] = None
    back = Tesslin.__new__(Tesslin)
    back.__setstate__((attributes, bytes(im.Jtobytes()), None))
    same_model(im, back)
    same_blocks(im, back)


def test_arrays_of_a_load_live_in_memory_the_pool_keeps():
    data = Tesslin.from_pixels(np.full((256, 384, 3), 90, np.uint8)).tobytes()
    old = vantrel.get_memory_pool()['max_bytes']
    try:
        vantrel.set_memory_pool(64 << 20)
        arrays = Tesslin(data=data).coef_arrays
        luma = arrays[0]
        kept = luma[8:16].copy()
        view = luma[8:16]
        del arrays, luma
        # A view keeps the memory: a load meanwhile takes other memory.
        twin = Tesslin(data=data)
        twin.coef_arrays[0][:] = 7
        assert np.array_equal(view, kept)
        del view
        assert vantrel.get_memory_pool()['kept_bytes'] > 0
        again = Tesslin(data=data)
        assert np.array_equal(again.coef_arrays[0][8:16], kept)
        vantrel.set_memory_pool(0)
        assert vantrel.get_memory_pool() == {'max_bytes': 0, 'kept_bytes': 0}
    finally:
        vantrel.set_memory_pool(old)
    for value, kind in ((-1, ValueError), (True, TypeError), ('1', TypeError)):
        with pytest.raises(kind, match='max_bytes must be a non-negative integer or None'):
            vantrel.set_memory_pool(value)


def test_objects_cross_processes(tmpdir):
    # multiprocessing pickles what the workers return.
    code = textwrap.dedent('''
        import multiprocessing, sys
        import vantrel
        def load(path):
            return vantrel.Tesslin(path)
        if __name__ == '__main__':
            paths = sys.argv[1:]
            pool = multiprocessing.Pool(2)
            images = pool.map(load, paths)
            pool.close()
            for path, im in zip(paths, images):
                here = vantrel.Tesslin(path)
                assert im.filename == path and im.image_width == here.image_width
                assert all((a == b).all() for a, b in zip(im.coef_arrays, here.coef_arrays))
                assert im.Jgetblock(1, 1, 0) == here.Jgetblock(1, 1, 0)
            print('ok %d' % len(images))
    ''')
    script = str(tmpdir.join('pool.py'))
    with open(script, 'w') as f:
        f.write(code)
    names = ['gray_100x75.jpg', 'ycc444.jpg', 'progressive.jpg']
    env = dict(os.environ, PYTHONPATH=ROOT)
    out = subprocess.check_output([sys.executable, script] + [fixture(n) for n in names], env=env)
    assert out.decode().strip() == 'ok 3'


class Annotated(Tesslin):
    """A subclass with an instance dictionary of its own."""


def test_copies_and_pickles_of_a_subclass_keep_its_type_and_dictionary():
    im = Annotated(fixture('ycc444.jpg'))
    im.note = [1, 2]
    for twin in (copy.copy(im), copy.deepcopy(im), pickle.loads(pickle.dumps(im, 2))):
        assert type(twin) is Annotated and twin.note == [1, 2]
        same_blocks(im, twin)
    assert copy.copy(im).note is im.note and copy.deepcopy(im).note is not im.note


# ---------------------------------------------------------------------------
# Copies and states that must not be trusted.

LIVE = []   # an object in use, which a __new__ below hands out


def _new_giving(what):
    class Odd(Tesslin):
        def __new__(cls, *args, **kw):
            if what == 'int':
                return 10 ** 30
            if what == 'bytearray':
                return bytearray(16)
            if what == 'live':
                return LIVE[0]
            if what == 'source':
                return LIVE[1]
            return Tesslin.__new__(Tesslin)      # what == 'base'
    return Odd


@pytest.mark.parametrize('what', ['int', 'bytearray', 'live', 'source', 'base'])
@pytest.mark.parametrize('how', [copy.copy, copy.deepcopy], ids=['copy', 'deepcopy'])
def test_copies_go_only_into_new_objects_of_the_type(what, how):
    live = loaded()
    cls = _new_giving(what)
    im = Tesslin.__new__(cls)
    Tesslin.__init__(im, fixture('ycc444.jpg'))
    LIVE[:] = [live, im]
    blocks = live.Jgetblock(0, 0, 0), im.Jgetblock(0, 0, 0)
    arrays = live.coef_arrays, im.coef_arrays
    widths = live.image_width, im.image_width
    try:
        with pytest.raises(TypeError) as err:
            how(im)
        assert 'a copy needs a new, unused' in str(err.value)
        # Neither the object in use nor the source was written into.
        assert (live.Jgetblock(0, 0, 0), im.Jgetblock(0, 0, 0)) == blocks
        assert (live.coef_arrays, im.coef_arrays) == arrays
        assert (live.image_width, im.image_width) == widths
    finally:
        LIVE[:] = []


def snapshot(im):
    return dict((k, getattr(im, k)) for k in INTS + ['comp_info', 'coef_arrays', 'quant_tables',
                                                    'comments', 'filename'])


def _state(change):
    """A pickled state of another picture, changed by change(attributes) or
    replaced by what it returns."""
    def make():
        attributes, store, instance = Tesslin(fixture('gray_100x75.jpg')).__reduce_ex__(2)[2]
        attributes = dict(attributes)
        made = change(attributes, store)
        return made if made is not None else (attributes, store, instance)
    return make


BAD_STATES = [
    # (what, state, exception)
    ('a list', lambda: [{}, None, None], TypeError),
    ('None', lambda: None, TypeError),
    ('two items', _state(lambda a, s: (a, s)), TypeError),
    ('attributes not a dict', _state(lambda a, s: ([], s, None)), TypeError),
    ('store not bytes', _state(lambda a, s: (a, 5, None)), TypeError),
    ('instance not a dict', _state(lambda a, s: (a, s, [1])), TypeError),
    ('an integer that is text', _state(lambda a, s: a.update(image_height='x')), TypeError),
    ('the last integer too big', _state(lambda a, s: a.update(progressive_mode=2 ** 70)),
     OverflowError),
    ('a store that is no JPEG', _state(lambda a, s: (a, b'not a JPEG', None)), IOError),
    ('a source that is not bytes', _state(lambda a, s: a.update(source=5)), TypeError),
    ('coefficient changes cut short', _state(lambda a, s: a.update(coef_changes=[b'\x80'])), ValueError),
    ('store changes outside the blocks',
     _state(lambda a, s: a.update(store_changes=[b'\xff\xff\xff\x7f\x02'])), ValueError),
    ('a store that the limits refuse',
     _state(lambda a, s: (a, s.replace(b'\xff\xc0\x00\x0b\x08\x00\x4b\x00\x64',
                                       b'\xff\xc0\x00\x0b\x08\x4e\x20\x4e\x20'), None)), IOError),
]


@pytest.mark.parametrize('make, kind', [c[1:] for c in BAD_STATES], ids=[c[0] for c in BAD_STATES])
def test_a_refused_state_leaves_the_object_as_it_was(make, kind):
    im = edited()
    before, jpeg, block = snapshot(im), im.tobytes(), im.Jgetblock(2, 3, 0)
    state = make()
    with pytest.raises(kind) as err:
        im.__setstate__(state)
    if kind is TypeError and not isinstance(state, tuple):
        assert '__setstate__ takes' in str(err.value)
    after = snapshot(im)
    assert all(after[k] is before[k] for k in before if k not in INTS)
    assert [after[k] for k in INTS] == [before[k] for k in INTS]
    assert im.tobytes() == jpeg and im.Jgetblock(2, 3, 0) == block


def test_a_store_the_codec_cannot_write_travels_as_its_differences():
    im = loaded()
    block = np.array([0, 1024] + [0] * 62, np.int16).tobytes()
    im.Jsetblock(0, 0, 0, block)
    for twin in (pickle.loads(pickle.dumps(im, 2)), copy.copy(im)):
        assert twin.Jgetblock(0, 0, 0) == bytearray(block)
    with pytest.raises(IOError):
        im.Jtobytes()
