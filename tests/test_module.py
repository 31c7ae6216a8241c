"""The module vantrel and its image object type Tesslin.

Covers import and the published names and doc strings, the attribute table
and the interpreter's member semantics behind it, construction and
destruction (subclasses and objects whose initialiser never ran included),
printColourCodes, the calling conventions of the methods, the import failure
when numpy's array interface cannot be brought up, and the libjpeg that the
built module links.
"""
import gc
import os
import re
import subprocess
import sys
import textwrap
import warnings
import weakref

import numpy
import pytest

import vantrel
from helpers import PY2, ROOT, LoggedLines, NativeStringIO, blank, c_output, fixture

Tesslin = vantrel.Tesslin

TYPE_DOC = (
    "JPEG object to load and save JPEG files and give access to the JPEG "
    "representation of images, i.e. to the quantised DCT coefficients and "
    "quantisation tables. It is rather crude most non-essential metadata are "
    "discarded. Huffmann tables are also discarded, and new optimised tables "
    "are always recomputed when the image is saved.")

METHOD_DOCS = {
    'save': "Save the image back to file. (filename optional)",
    'printColourCodes': "Print the colour space codes used.",
    'Jgetcompdim': "get component dimensions",
    'Jgetblock': "get a block",
    'Jsetblock': "set a block",
    'Jwrite': "write to file",
    # The ways to bytes in memory.
    'tobytes': "The JPEG that save() would write, as bytes.",
    'Jtobytes': "The JPEG that Jwrite() would write, as bytes.",
}

# The pixel methods, whose documents begin with their signatures, and the
# whole-component block methods.
PIXEL_METHODS = {'to_pixels', 'Jto_pixels', 'spatial', 'from_pixels', 'from_coefficients',
                 'blocks', 'Jgetblocks', 'Jsetblocks'}

INT_MEMBER_DOCS = {
    'image_width': "The width of the image",
    'image_height': "The height of the image",
    'image_components': "Number of colour components",
    'image_color_space': "Color space of the decompressed image",
    'jpeg_components': "Number of colour components in the JPEG representation",
    'jpeg_color_space': "Color space of the JPEG representation",
    'optimize_coding': "Flag to say if the Huffmann tables should be optimized "
                       "on saving. This should always be 1 (TRUE).",
    'progressive_mode': "Flag to say if Progressive mode should be used.",
    # Whether the codec warned about the data of the last load.
    'damaged': "1 when the codec warned about the data that the last load decoded "
               "(a damaged file loaded with strict=False), else 0.",
}

OBJECT_MEMBER_DOCS = {
    'comp_info': "Component info (List of Dictionaries).",
    'coef_arrays': "Coefficient arrays.",
    'quant_tables': "Quantisation Tables.",
    'comments': "JPEG Comments (List of Strings).",
    'filename': "Filename.",
}

# What a load records of the source's layout, for the faithful save.
LAYOUT_MEMBER_DOCS = {
    'markers': "The source's APPn segments before its first scan, in file order: "
               "a list of (code, data).",
    'restart_interval': "The source's restart interval in MCUs (0: none).",
    'arith_code': "1 for an arithmetic-coded source, else 0.",
    'scan_script': "The source's scans in file order: a list of (components, Ss, Se, Ah, Al).",
    'dc_huff_tables': "The source's DC Huffman tables, 4 slots: None or (counts, values).",
    'ac_huff_tables': "The source's AC Huffman tables, 4 slots: None or (counts, values).",
}

INT_MEMBERS = sorted(INT_MEMBER_DOCS)
OBJECT_MEMBERS = sorted(OBJECT_MEMBER_DOCS)

COLOUR_CODES = ("JCS_GRAYSCALE\t = 1\n"
                "JCS_RGB\t = 2\n"
                "JCS_YCbCr\t = 3\n"
                "JCS_CMYK\t = 4\n"
                "JCS_YCCK\t = 5\n")

# What the interpreter itself puts in an extension module's dictionary.
MODULE_DUNDERS = {'__name__', '__doc__', '__file__', '__package__'}
if not PY2:
    MODULE_DUNDERS |= {'__loader__', '__spec__'}

Py_TPFLAGS_BASETYPE = 1 << 10
Py_TPFLAGS_HAVE_GC = 1 << 14


def loaded():
    return Tesslin(fixture('ycc420_odd_rows.jpg'))


# --- the module and the type ---------------------------------------------

# The module's names beside the type (tests/test_discovery.py checks them).
MODULE_NAMES = {'Tesslin', 'JPEGWarning', 'JPEGError', 'set_load_limits', 'get_load_limits',
                'set_memory_pool', 'get_memory_pool',
                '__version__', 'ZIGZAG', 'JCS_UNKNOWN', 'JCS_GRAYSCALE', 'JCS_RGB',
                'JCS_YCbCr', 'JCS_CMYK', 'JCS_YCCK'}


def assert_doc(doc, first):
    """Python 2.7 keeps the module's first text alone; Python 3 goes on with
    a paragraph of what holds now, where there is one."""
    if PY2:
        assert doc == first
    else:
        assert doc == first or doc.startswith(first + '\n\n'), doc


# Python 3's second paragraphs that must tell what a later feature changed.
NOW_SAYS = {
    vantrel.Tesslin: ('faithful=True', 'optimize_coding 0', 'docs/api.md'),
    vantrel.Tesslin.save: ('faithful=True', 'writer', 'optimize_coding 0'),
    vantrel.Tesslin.Jwrite: ('faithful=True',),
    vantrel.Tesslin.optimize_coding: ('0:', 'dc_huff_tables'),
    vantrel.Tesslin.comments: ('bytes or str',),
    vantrel.Tesslin.Jgetblock: ('natural order', 'Jgetblocks'),
    vantrel: ('vantrel_cli', 'docs/tour.md', 'docs/api.md'),
}


@pytest.mark.skipif(PY2, reason="Python 2.7's doc strings stay as they were")
def test_python3_doc_strings_say_what_holds_now():
    for thing, phrases in NOW_SAYS.items():
        for phrase in phrases:
            assert phrase in thing.__doc__.split('\n\n', 1)[1], (thing, phrase)


def test_module_holds_the_type_version_and_constants():
    assert vantrel.__name__ == 'vantrel'
    assert_doc(vantrel.__doc__, "JPEG Larkspire")
    own = set(vars(vantrel)) - MODULE_DUNDERS
    assert own == MODULE_NAMES
    assert isinstance(Tesslin, type)
    assert issubclass(vantrel.JPEGWarning, UserWarning)
    assert vantrel.JPEGWarning.__module__ == 'vantrel'
    assert issubclass(vantrel.JPEGError, IOError)
    assert (vantrel.JPEGError is IOError) == PY2


def test_type_names_and_docs():
    assert Tesslin.__name__ == 'Tesslin'
    assert Tesslin.__module__ == 'vantrel'
    assert_doc(Tesslin.__doc__, TYPE_DOC)
    for name, doc in sorted(list(METHOD_DOCS.items()) + list(INT_MEMBER_DOCS.items()) +
                            list(OBJECT_MEMBER_DOCS.items()) + list(LAYOUT_MEMBER_DOCS.items())):
        assert_doc(getattr(Tesslin, name).__doc__, doc)


def test_type_surface_and_layout():
    public = set(k for k in vars(Tesslin) if not k.startswith('__'))
    assert public == (set(METHOD_DOCS) | set(INT_MEMBER_DOCS) | set(OBJECT_MEMBER_DOCS) |
                      PIXEL_METHODS | set(LAYOUT_MEMBER_DOCS))
    assert Tesslin.__bases__ == (object,)
    assert Tesslin.__itemsize__ == 0
    assert Tesslin.__basicsize__ > object.__basicsize__
    # Subclassable and collectable (an attribute may hold the object); no
    # instance dictionary or weak references.
    assert Tesslin.__flags__ & Py_TPFLAGS_BASETYPE
    assert Tesslin.__flags__ & Py_TPFLAGS_HAVE_GC
    assert Tesslin.__dictoffset__ == 0
    assert Tesslin.__weakrefoffset__ == 0


# --- attributes ----------------------------------------------------------

@pytest.mark.parametrize('make', [blank, loaded], ids=['blank', 'loaded'])
@pytest.mark.parametrize('name', INT_MEMBERS)
def test_integer_attribute(make, name):
    obj = make()
    before = getattr(obj, name)
    assert type(before) is int
    # Refused assignments and deletion leave the field as it was.
    for value, error in [('7', TypeError), (None, TypeError), ([], TypeError),
                         (2 ** 64, OverflowError)]:
        with pytest.raises(error):
            setattr(obj, name, value)
        assert getattr(obj, name) == before
    with pytest.raises(TypeError):
        delattr(obj, name)
    assert getattr(obj, name) == before

    setattr(obj, name, -12345)
    assert getattr(obj, name) == -12345
    setattr(obj, name, 2 ** 31 - 1)
    assert getattr(obj, name) == 2 ** 31 - 1


# Values outside 32 bits keep their low 32 bits, with the interpreter's warning.
TRUNCATIONS = [
    (2 ** 31, -2 ** 31),
    (-2 ** 31 - 1, 2 ** 31 - 1),
    (2 ** 32 + 5, 5),
    (-2 ** 32 - 5, -5),
]


@pytest.mark.parametrize('value,stored', TRUNCATIONS)
def test_integer_attribute_truncates(value, stored):
    obj = blank()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter('always')
        obj.image_width = value
    assert obj.image_width == stored
    assert [w.category for w in caught] == [RuntimeWarning]
    assert 'Truncation' in str(caught[0].message)


@pytest.mark.parametrize('make', [blank, loaded], ids=['blank', 'loaded'])
@pytest.mark.parametrize('name', OBJECT_MEMBERS)
def test_object_attribute(make, name):
    obj = make()
    value = object()
    base = sys.getrefcount(value)
    # Any object is taken, with one reference of the object's own.
    setattr(obj, name, value)
    assert getattr(obj, name) is value
    assert sys.getrefcount(value) == base + 1
    # Replacing releases the old value.
    setattr(obj, name, 42)
    assert getattr(obj, name) == 42
    assert sys.getrefcount(value) == base
    setattr(obj, name, value)
    # Deleting releases it and leaves the field unset, which reads None;
    # deleting an unset field is allowed too.
    delattr(obj, name)
    assert getattr(obj, name) is None
    assert sys.getrefcount(value) == base
    delattr(obj, name)
    assert getattr(obj, name) is None


def test_destruction_releases_each_set_reference_once():
    values = dict((name, object()) for name in OBJECT_MEMBERS)
    bases = dict((name, sys.getrefcount(v)) for name, v in values.items())
    for make in (blank, loaded):
        obj = make()
        for name, value in values.items():
            setattr(obj, name, value)
        # One field left unset and one holding None: both skipped or released.
        del obj.comments
        obj.filename = None
        del obj
        gc.collect()
        for name, value in values.items():
            assert sys.getrefcount(value) == bases[name], name


def test_loaded_attributes_are_released_with_the_object():
    obj = loaded()
    held = [obj.comp_info, obj.coef_arrays, obj.quant_tables, obj.comments, obj.filename]
    bases = [sys.getrefcount(v) for v in held]
    del obj
    assert [sys.getrefcount(v) for v in held] == [b - 1 for b in bases]


def test_no_instance_dictionary():
    obj = blank()
    with pytest.raises(AttributeError):
        obj.colour = 1
    with pytest.raises(AttributeError):
        obj.colour
    with pytest.raises(AttributeError):
        obj.__dict__
    with pytest.raises(TypeError):
        weakref.ref(obj)


# --- construction and destruction ----------------------------------------

def test_object_from_new_alone():
    obj = blank()
    assert type(obj) is Tesslin
    assert [getattr(obj, n) for n in INT_MEMBERS] == [0] * len(INT_MEMBERS)
    assert [getattr(obj, n) for n in OBJECT_MEMBERS] == [None] * 5


def test_objects_from_new_are_destroyed_quietly(capfd):
    c_output(capfd)
    for _ in range(100):
        obj = blank()
        obj.filename = 'x'
        del obj
    assert c_output(capfd) == ('', '')


def test_subclass_is_built_initialised_and_destroyed():
    class Derived(Tesslin):
        def __init__(self, path, tag):
            super(Derived, self).__init__(path)
            self.tag = tag

    path = fixture('ycc420_odd_rows.jpg')
    base = Tesslin(path)
    obj = Derived(path, 'mine')
    assert isinstance(obj, Tesslin) and obj.tag == 'mine'
    assert obj.filename == path
    assert obj.comp_info == base.comp_info
    assert obj.Jgetcompdim(0) == base.Jgetcompdim(0)
    assert obj.Jgetblock(1, 4, 0) == base.Jgetblock(1, 4, 0)
    for a, b in zip(obj.coef_arrays, base.coef_arrays):
        assert (a == b).all()

    # The subclass's own release routine frees its instances (they carry
    # GC support that Tesslin lacks): many of them come and go cleanly.
    gone = []
    probe = weakref.ref(obj, gone.append)
    del obj
    assert probe() is None and len(gone) == 1
    for _ in range(50):
        Derived(path, 'again')
    gc.collect()


def test_subclass_without_base_initialiser_has_no_store():
    class Lazy(Tesslin):
        def __init__(self):
            pass

    obj = Lazy()
    assert obj.image_width == 0 and obj.coef_arrays is None
    with pytest.raises(ValueError):
        obj.Jgetcompdim(0)
    del obj
    gc.collect()


# --- printColourCodes ----------------------------------------------------

@pytest.mark.parametrize('make', [blank, loaded], ids=['blank', 'loaded'])
@pytest.mark.parametrize('args,kw', [((), {}), ((1, 2), {'x': 3}), (('a',), {})])
def test_print_colour_codes(printed, make, args, kw):
    obj = make()
    printed()
    assert obj.printColourCodes(*args, **kw) is None
    assert printed() == COLOUR_CODES


def _failed_load(directory):
    with pytest.raises(IOError):
        Tesslin(fixture('empty.jpg'))


def _save_with_comments(directory):
    im = loaded()
    im.comments = [b'first', u'second']
    im.save(os.path.join(directory, 'saved.jpg'))


# Each kind of line the module prints, and the text of it.
PRINTING = [
    ('colour-codes', lambda directory: blank().printColourCodes(), COLOUR_CODES),
    ('load-error', _failed_load, 'Error: Empty input file\n'),
    ('save-comments', _save_with_comments,
     'jpegSave() Comment(0)\nfirst\njpegSave() Comment(1)\nsecond\n'),
]


@pytest.mark.parametrize('call,text', [c[1:] for c in PRINTING], ids=[c[0] for c in PRINTING])
def test_printed_lines_take_their_stream(call, text, capfd, tmpdir):
    # Python 2.7 builds print every line through the C library's stdout,
    # past sys.stdout.  Python 3 builds log the load's and the save's lines
    # to the logger "vantrel" and write printColourCodes's to sys.stdout,
    # as print() does; nothing reaches the descriptor past it.
    c_output(capfd)
    saved, sys.stdout = sys.stdout, NativeStringIO()
    try:
        with LoggedLines() as logged:
            call(str(tmpdir))
        seen = sys.stdout.getvalue()
    finally:
        sys.stdout = saved
    at_descriptor = c_output(capfd).out
    if PY2:
        expected = ('', '', text)
    elif text == COLOUR_CODES:
        expected = (text, '', '')
    else:
        expected = ('', text, '')
    assert (seen, logged.take(), at_descriptor) == expected


# --- calling conventions -------------------------------------------------

# The block methods take positional arguments only; a keyword is refused
# before the method runs (Jwrite then creates nothing).
KEYWORD_CALLS = [
    ('Jgetcompdim', (), {'comp': 0}),
    ('Jgetblock', (0, 0), {'comp': 0}),
    ('Jsetblock', (0, 0, 0), {'data': bytearray(128)}),
    ('Jwrite', (), {'path': 'out.jpg'}),
]


@pytest.mark.parametrize('name,args,kw', KEYWORD_CALLS, ids=[c[0] for c in KEYWORD_CALLS])
def test_block_methods_refuse_keywords(tmpdir, name, args, kw):
    obj = loaded()
    before = obj.Jgetblock(0, 0, 0)
    with tmpdir.as_cwd(), pytest.raises(TypeError) as info:
        getattr(obj, name)(*args, **kw)
    assert 'keyword' in str(info.value)
    assert obj.Jgetblock(0, 0, 0) == before
    assert tmpdir.listdir() == []


# --- import and linking --------------------------------------------------

# Stand-ins for numpy that fail its array-interface import step in each way
# it checks; the text is the cause printed on standard error (or, in
# Python 3, told by the ImportError itself or the exception it chains).  The
# table of functions is wrapped as numpy wraps it: a PyCObject in 2.7, a
# PyCapsule in 3.  The stand-in for a later numpy gives the next major ABI
# version after the one the module was built against.  Python 3.9 and later build against numpy 2's headers whatever numpy they
# run with (and accept a numpy 1.x too); 2.7 and 3.8 against numpy 1.x.
COMPILED_ABI = 0x02000000 if sys.version_info[:2] >= (3, 9) else 0x01000009
LATER_ABI = ((COMPILED_ABI >> 24) + 1) << 24

_API_TABLE = '''
import ctypes
_answers = {0: 0x01000009, 211: 0x15, 210: 1}
_answers.update(%s)
_funcs = [ctypes.CFUNCTYPE(ctypes.c_uint)(lambda v=_answers.get(i, 0): v)
          for i in range(320)]
_table = (ctypes.c_void_p * 320)(*[ctypes.cast(f, ctypes.c_void_p) for f in _funcs])
''' + ('''
_new = ctypes.pythonapi.PyCObject_FromVoidPtr
_new.restype = ctypes.py_object
_new.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
_ARRAY_API = _new(ctypes.addressof(_table), None)
''' if PY2 else '''
_new = ctypes.pythonapi.PyCapsule_New
_new.restype = ctypes.py_object
_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
_ARRAY_API = _new(ctypes.addressof(_table), None, None)
''')

# (case, the stand-in's _multiarray_umath, cause in 2.7, cause in 3 where it
# differs); causes are regular expressions.
FAKE_NUMPY = [
    ('missing', None,
     r'ImportError: numpy\.core\.multiarray failed to import', 'no numpy here'),
    ('no_table', '',
     'AttributeError: _ARRAY_API not found',
     "AttributeError: (_ARRAY_API not found|.* has no attribute '_ARRAY_API')"),
    ('wrong_kind', '_ARRAY_API = 5\n',
     'RuntimeError: _ARRAY_API is not PyCObject object',
     'RuntimeError: _ARRAY_API is not PyCapsule object'),
    ('abi_version', _API_TABLE % ('{0: 0x%x}' % LATER_ABI),
     'RuntimeError: module compiled against ABI version 0x%x '
     'but this version of numpy is 0x%x' % (COMPILED_ABI, LATER_ABI), None),
    ('api_version', _API_TABLE % '{211: 1}',
     'RuntimeError: module (was )?compiled against (NumPy C-)?API version', None),
    ('byte_order', _API_TABLE % '{210: 2}',
     'RuntimeError: FATAL: module compiled as little endian, but detected '
     'different endianness at runtime', None),
]

IMPORT_PROBE = textwrap.dedent('''
    import sys
    sys.path[:0] = [%r, %r]
    try:
        import vantrel
    except ImportError as e:
        print('refused: %%s' %% e)
        chained = getattr(e, '__cause__', None) or getattr(e, '__context__', None)
        if chained is not None:
            print('chained: %%s: %%s' %% (type(chained).__name__, chained))
    print('loaded: %%s' %% ('vantrel' in sys.modules))
''')


@pytest.mark.parametrize('case,multiarray,cause2,cause3', FAKE_NUMPY, ids=[c[0] for c in FAKE_NUMPY])
def test_import_fails_without_a_usable_numpy(tmpdir, case, multiarray, cause2, cause3):
    package = tmpdir.mkdir('numpy')
    if multiarray is None:
        package.join('__init__.py').write('raise ImportError("no numpy here")\n')
    else:
        package.join('__init__.py').write('')
        package.mkdir('core').join('__init__.py').write('')
        package.join('core', '_multiarray_umath.py').write(multiarray)
    probe = IMPORT_PROBE % (str(tmpdir), ROOT)
    run = subprocess.Popen([sys.executable, '-c', probe], universal_newlines=True,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = run.communicate()
    # Always an ImportError, and the module is not left half made.
    assert run.returncode == 0, err
    lines = out.splitlines()
    assert lines[0].startswith('refused: ') and lines[-1] == 'loaded: False', out
    if PY2:
        assert lines == ['refused: numpy.core.multiarray failed to import', 'loaded: False']
        assert re.search(cause2, err), err
    else:
        assert re.search(cause3 or cause2, err + out), err + out


def test_links_interface_8_libjpeg():
    # The module the build makes in place for this interpreter (a sanitized
    # run imports another build of it).
    import sysconfig
    suffix = sysconfig.get_config_var('EXT_SUFFIX') or sysconfig.get_config_var('SO')
    library = os.path.join(ROOT, 'vantrel' + suffix)
    lines = subprocess.check_output(['ldd', library], universal_newlines=True).splitlines()
    jpeg = [l.split() for l in lines if 'libjpeg' in l]
    assert len(jpeg) == 1 and jpeg[0][0] == 'libjpeg.so.8', lines
    resolved = os.path.realpath(jpeg[0][2])
    prefix = os.environ.get('VANTREL_LIBJPEG',
                            os.path.join(ROOT, 'deps', 'libjpeg8', 'prefix'))
    assert resolved.startswith(os.path.realpath(prefix) + os.sep)
    symbols = subprocess.check_output(['objdump', '-T', library], universal_newlines=True)
    assert 'LIBJPEG_8.0' in symbols
    assert 'LIBJPEG_6.2' not in symbols
