"""Helpers shared by the Python tests; every test module imports them here.

The tests import the module built in place at the project's root, read the
fixtures that `make fixtures` writes into build/fixtures, and may run the
codec's own tools (cjpeg, djpeg, jpegtran, wrjpgcom, rdjpgcom) from
VANTREL_JPEG_TOOLS.
"""
import binascii
import ctypes
import hashlib
import io
import logging
import os
import shutil
import struct
import subprocess
import sys
import warnings

import numpy
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

FIXTURES = os.path.join(ROOT, 'build', 'fixtures')
NATIVE = os.path.join(ROOT, 'build', 'native')
TOOLS = os.environ.get('VANTREL_JPEG_TOOLS',
                       os.path.join(ROOT, 'deps', 'libjpeg8', 'prefix', 'bin'))

import vantrel  # noqa: E402 (found through the path set above)

# The image object's integer attributes, in the order of its attribute table.
INT_ATTRS = ('image_width', 'image_height', 'image_components',
             'image_color_space', 'jpeg_components', 'jpeg_color_space',
             'optimize_coding', 'progressive_mode')

PY2 = sys.version_info[0] == 2

# What differs between the interpreters, in one place:
#   TEXT, STRINGS      a text string; any string
#   NativeStringIO     an in-memory file for the native str
#   PATH_FORMS         the forms a path may be given in, each made from a
#                      native str
#   fs_encode/decode   the file system's conversions between a native str
#                      and bytes
#   NUL_IN_PATH        what a path holding a NUL byte raises: the argument
#                      parser's TypeError in 2.7, the file-system
#                      converter's ValueError in 3
#   as_printed(data)   bytes the module prints, as a reader of its output
#                      gets them: unchanged through the C library in 2.7;
#                      in 3 text through sys.stdout, bytes that are not
#                      UTF-8 replaced
if PY2:
    TEXT = unicode  # noqa: F821 (Python 2.7 alone)
    STRINGS = basestring  # noqa: F821
    NativeStringIO = io.BytesIO
    PATH_FORMS = [('str', str), ('unicode', TEXT)]
    fs_encode = fs_decode = str
    NUL_IN_PATH = TypeError

    def as_printed(data):
        return data
else:
    import pathlib

    class BytesPath(object):
        """A path object of the caller's own, giving bytes."""
        def __init__(self, path):
            self.path = os.fsencode(path)

        def __fspath__(self):
            return self.path

    TEXT = str
    STRINGS = (str, bytes)
    NativeStringIO = io.StringIO
    PATH_FORMS = [('str', str), ('bytes', os.fsencode), ('path-object', pathlib.Path),
                  ('path-object-of-bytes', BytesPath)]
    fs_encode, fs_decode = os.fsencode, os.fsdecode
    NUL_IN_PATH = ValueError

    def as_printed(data):
        return data.decode('utf-8', 'replace').encode('utf-8')

py2_only = pytest.mark.skipif(not PY2, reason='Python 2.7 alone has this case')

_libc = ctypes.CDLL(None)


def fixture(name):
    """Path of a fixture file made by the project's fixture maker."""
    path = os.path.join(FIXTURES, name)
    if not os.path.exists(path):
        subprocess.check_call(['make', '-s', '-C', ROOT, 'fixtures'])
    assert os.path.exists(path), 'no fixture %s' % name
    return path


def tool(name):
    """Path of one of the codec's command-line tools."""
    return os.path.join(TOOLS, name)


def copy_of(name, tmpdir, as_name='image.jpg'):
    """A copy of a fixture in a test's own directory, free to be changed."""
    path = str(tmpdir.join(as_name))
    shutil.copyfile(fixture(name), path)
    return path


def flush_c_stdout():
    """The module prints through the C library's stdout without flushing it."""
    _libc.fflush(None)


def c_output(capture):
    """(out, err) of a pytest descriptor capture (capfd or capfdbinary), the
    C library's buffer of standard output included."""
    flush_c_stdout()
    return capture.readouterr()


class LoggedLines(logging.Handler):
    """The module's lines as Python 3 builds log them: DEBUG records of the
    logger "vantrel", one line each, kept while the handler is installed."""
    def __init__(self):
        logging.Handler.__init__(self, logging.DEBUG)
        self.lines = []

    def emit(self, record):
        self.lines.append(record.getMessage() + '\n')

    def take(self):
        text, self.lines = ''.join(self.lines), []
        return text

    def __enter__(self):
        self.logger = logging.getLogger('vantrel')
        self.level = self.logger.level
        self.logger.setLevel(logging.DEBUG)
        self.logger.addHandler(self)
        return self

    def __exit__(self, *exc):
        self.logger.removeHandler(self)
        self.logger.setLevel(self.level)


def module_output(request, binary=False):
    """A reader of what the module printed since the last read.  Python 2.7
    builds print through the C library's stdout, read at the descriptor.
    Python 3 builds log their lines to the logger "vantrel", read there,
    and printColourCodes writes to sys.stdout, read there after them."""
    name = ('capfd' if PY2 else 'capsys') + ('binary' if binary else '')
    capture = request.getfixturevalue(name)
    if PY2:
        return lambda: c_output(capture).out
    logged = LoggedLines().__enter__()
    request.addfinalizer(lambda: logged.__exit__(None, None, None))

    def read():
        text = logged.take()
        out = c_output(capture).out
        return (text.encode('utf-8') if binary else text) + out
    return read


# --- the module's failures -------------------------------------------------

def io_message(exc):
    """The message of an I/O failure of the module: the first argument of
    2.7's IOError, the strerror of Python 3's vantrel.JPEGError."""
    return exc.args[0] if PY2 else exc.strerror


ANY = object()


def io_error_text(message, filename=None, codec_message=None, errno=None):
    """What str() of Python 3's vantrel.JPEGError reads: the fixed text,
    the file, then why (the codec's message, or the errno's text)."""
    text = message if filename is None else '%s %r' % (message, filename)
    reason = codec_message or (os.strerror(errno) if errno else None)
    return '%s: %s' % (text, reason) if reason else text


def assert_io_error(exc, message, errno=ANY, filename=ANY, codec_message=ANY):
    """An I/O failure of the module.  Python 2.7 builds raise IOError(message)
    and nothing more.  Python 3 builds raise a vantrel.JPEGError (an
    OSError) that also tells the errno (and is then its OSError subclass
    too), the path it concerns and the codec's own message where there was
    one; those are checked where given, and what it reads."""
    if PY2:
        assert type(exc) is IOError and exc.args == (message,), repr(exc)
        return
    assert isinstance(exc, vantrel.JPEGError), repr(exc)
    assert io_message(exc) == message, repr(exc)
    if exc.errno is not None:
        assert isinstance(exc, type(OSError(exc.errno, message))), repr(exc)
    if errno is not ANY:
        assert exc.errno == errno, repr(exc)
    if filename is not ANY:
        assert exc.filename == filename, repr(exc)
    if codec_message is not ANY:
        assert exc.codec_message == codec_message, repr(exc)
    assert str(exc) == io_error_text(message, exc.filename, exc.codec_message, exc.errno)


class CodecWarnings(object):
    """Gathers the vantrel.JPEGWarning warnings of what runs inside it into
    self.texts (their codec messages) and self.warnings, and checks that
    some came exactly when issued is true.  Python 3 builds issue every
    codec warning; Python 2.7 builds only those of a load with strict=False
    (a strict load prints the first on standard error).  Not for threads
    that start inside it: warnings.catch_warnings is process-wide."""
    def __init__(self, issued=not PY2):
        self.issued = issued
        self.warnings, self.texts = [], []

    def __enter__(self):
        self._catch = warnings.catch_warnings(record=True)
        self._caught = self._catch.__enter__()
        warnings.simplefilter('always', vantrel.JPEGWarning)
        return self

    def __exit__(self, *exc):
        self._catch.__exit__(*exc)
        self.warnings = [w for w in self._caught if issubclass(w.category, vantrel.JPEGWarning)]
        self.texts = [w.message.codec_message for w in self.warnings]
        assert bool(self.warnings) == self.issued, self.texts
        return False


# --- image objects and their blocks ------------------------------------

def blank():
    """An image object whose initialiser never ran."""
    return vantrel.Tesslin.__new__(vantrel.Tesslin)


def roundtrip(obj, path, write='save'):
    """Writes obj to path with its save (or its Jwrite) and loads the file
    back."""
    getattr(obj, write)(path)
    return vantrel.Tesslin(path)


def coefs(block):
    """The 8x8 coefficients of a block as Jgetblock gives it: 64 signed
    16-bit values, little endian, in natural order."""
    assert type(block) is bytearray and len(block) == 128
    return numpy.frombuffer(bytes(block), dtype='<i2').reshape(8, 8).astype(numpy.int32)


def block_bytes(values):
    """A block for Jsetblock from 64 values."""
    return bytearray(numpy.asarray(values, dtype='<i2').reshape(64).tobytes())


def pixels(path):
    """What djpeg decodes the file to."""
    return subprocess.check_output([tool('djpeg'), '-pnm', path], stderr=subprocess.STDOUT)


# --- the reference reader ------------------------------------------------

COEF_DUMP = os.path.join(NATIVE, 'coef_dump')

_references = {}


def reference(path, header_only=False):
    """What coef_dump, a reader of its own over libjpeg, reads from a file.

    A dict: 'components', 'jpeg_color_space', 'out_color_space',
    'progressive', 'warnings', 'width' and 'height' as integers; 'comps' a
    dict per component (id, h, v, quant, ac, dc, inscan, hb, wb); 'quant' and
    'quant_end' {slot: 8x8 table in natural order} once the header is read
    and after the last scan; 'com' the COM data before the first scan,
    'com_end' that of every COM marker; per component 'blocks' as
    [row][column][8][8] and 'coef' laid out as coef_arrays are; 'error' what
    coef_dump wrote on standard error.

    A file the reader fails on is refused, unless header_only is set and the
    header was read: that gives what was read up to the failure.  Results
    are kept per file contents.
    """
    with open(path, 'rb') as f:
        key = hashlib.sha1(f.read()).hexdigest()
    if key not in _references:
        _references[key] = _run_reference(path)
    rc, d = _references[key]
    assert rc == 0 or (header_only and 'comps' in d), d['error']
    return d


def _run_reference(path):
    if not os.path.exists(COEF_DUMP):
        subprocess.check_call(['make', '-s', '-C', ROOT, 'build/native/coef_dump'])
    proc = subprocess.Popen([COEF_DUMP, path], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    out, err = proc.communicate()
    out = str(out.decode('ascii'))      # the native str of either interpreter
    d = {'quant': {}, 'quant_end': {}, 'com': [], 'com_end': [], 'blocks': [],
         'coef': [], 'error': err}
    for line in out.splitlines():
        f = line.split(' ')
        key = f[0]
        if key in ('components', 'jpeg_color_space', 'out_color_space',
                   'progressive', 'warnings'):
            d[key] = int(f[1])
        elif key == 'image':
            d['width'], d['height'] = int(f[1]), int(f[2])
        elif key == 'comp':
            d.setdefault('comps', []).append(dict(zip(f[2::2], [int(v) for v in f[3::2]])))
        elif key in ('quant', 'quant_end'):
            d[key][int(f[1])] = numpy.array([int(v) for v in f[2:]], numpy.int32).reshape(8, 8)
        elif key in ('com', 'com_end'):
            d[key].append(binascii.unhexlify(f[2]) if len(f) > 2 else b'')
            assert len(d[key][-1]) == int(f[1])
        elif key == 'coef':
            c = d['comps'][int(f[1])]
            hb, wb = c['hb'], c['wb']
            blocks = numpy.array([int(v) for v in f[2:]], numpy.int32).reshape(hb, wb, 8, 8)
            d['blocks'].append(blocks)
            d['coef'].append(blocks.transpose(0, 2, 1, 3).reshape(8 * hb, 8 * wb))
    return proc.returncode, d


# --- walking the markers of a file ---------------------------------------

SOI, EOI, SOS, DQT, DHT, COM = 0xD8, 0xD9, 0xDA, 0xDB, 0xC4, 0xFE
APP0, APP14 = 0xE0, 0xEE
SOF_BASELINE, SOF_EXTENDED, SOF_PROGRESSIVE = 0xC0, 0xC1, 0xC2

# Zig-zag position k of a DQT segment holds natural-order entry NATURAL[k].
NATURAL = [0, 1, 8, 16, 9, 2, 3, 10, 17, 24, 32, 25, 18, 11, 4, 5,
           12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6, 7, 14, 21, 28,
           35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
           58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63]


def _spans(data):
    """(marker code, start, end) of each segment; a scan's span takes in its
    entropy-coded data, up to the end of a file cut short inside it."""
    data = bytearray(data)      # its items are integers under either interpreter
    assert data[:2] == b'\xff\xd8', 'no SOI'
    spans = [(SOI, 0, 2)]
    i = 2
    while i < len(data):
        assert data[i] == 0xFF, 'no marker at %d' % i
        start = i
        while data[i] == 0xFF:
            i += 1
        code = data[i]
        i += 1
        if code == EOI:
            spans.append((code, start, i))
            break
        i += struct.unpack('>H', bytes(data[i:i + 2]))[0]
        if code == SOS:
            while True:
                j = data.find(b'\xff', i)
                if j < 0 or j + 1 >= len(data):
                    i = len(data)
                    break
                following = data[j + 1]
                i = j + 2
                if following != 0 and not 0xD0 <= following <= 0xD7:
                    i = j
                    break
        spans.append((code, start, i))
    return spans


def segments(path):
    """The file's markers in order as (code, payload); a scan's payload is its
    header alone."""
    data = open(path, 'rb').read()
    out = []
    for code, start, end in _spans(data):
        if code in (SOI, EOI):
            out.append((code, b''))
        else:
            length = struct.unpack('>H', data[start + 2:start + 4])[0]
            out.append((code, data[start + 4:start + 2 + length]))
    return out


def scan_table_numbers(path):
    """[(dc, ac)] for each frame component: the DC table of the first scan
    that codes its DC coefficients (a DC first or sequential scan) and the AC
    table of the first scan that codes AC coefficients; None where no scan
    does."""
    segs = segments(path)
    frame = [p for code, p in segs if 0xC0 <= code <= 0xCF and code not in (0xC4, 0xC8, 0xCC)][0]
    ids = [ord(frame[6 + 3 * i:7 + 3 * i]) for i in range(ord(frame[5:6]))]
    dc, ac = [None] * len(ids), [None] * len(ids)
    for code, p in segs:
        if code != SOS:
            continue
        n = ord(p[0:1])
        ss, se, ah = ord(p[1 + 2 * n:2 + 2 * n]), ord(p[2 + 2 * n:3 + 2 * n]), ord(p[3 + 2 * n:4 + 2 * n]) >> 4
        for i in range(n):
            k = ids.index(ord(p[1 + 2 * i:2 + 2 * i]))
            tables = ord(p[2 + 2 * i:3 + 2 * i])
            if ss == 0 and ah == 0 and dc[k] is None:
                dc[k] = tables >> 4
            if se > 0 and ac[k] is None:
                ac[k] = tables & 15
    return list(zip(dc, ac))


def file_quant_tables(path):
    """{slot: 8x8 table in natural order} as the file's DQT segments define them."""
    tables = {}
    for code, payload in segments(path):
        i = 0
        while code == DQT and i < len(payload):
            precision, slot = ord(payload[i:i + 1]) >> 4, ord(payload[i:i + 1]) & 15
            size = 128 if precision else 64
            values = struct.unpack('>64H' if precision else '64B', payload[i + 1:i + 1 + size])
            table = numpy.zeros(64, numpy.int32)
            table[NATURAL] = values
            tables[slot] = table.reshape(8, 8)
            i += 1 + size
    return tables


def marker_codes(path):
    """The codes of the file's markers in order, SOI to EOI."""
    return [code for code, _ in segments(path)]
