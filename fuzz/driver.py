"""What the two fuzz targets do with one input, in Python over the module.

The libFuzzer harness (fuzz/harness.cpp) embeds the interpreter and calls
run_load or run_save with each input; fuzz/replay.py calls the same
functions over stored inputs with the normal build.  Either function
returns normally when the module behaved, and raises Failure (or lets an
unexpected exception through) when it did not; a crash is a crash.

run_load(data)   the bytes are a file: load it, fresh and into an object that
                 already holds an image, and when it loads, compare the two
                 views, then save and Jwrite it.  The same bytes loaded from
                 memory must end the same way and give the same image, and
                 its tobytes and Jtobytes the bytes of that save and Jwrite.
run_save(data)   the bytes are a little program (see Program) that loads one
                 of the small images, tampers with its attributes and its
                 block store, and saves and Jwrites it along the way.

Set FUZZ_WORK to the directory for the files of one process (made if
missing) and FUZZ_IMAGES to the directory of fuzz/make_images.py's images
before the first call.
"""
# Imported by the harness and by replay.py; run by hand, it only says so.
if __name__ == '__main__':
    import argparse
    import sys
    argparse.ArgumentParser(usage='python fuzz/replay.py DIR...  (driver.py is imported, not run)',
                            description=__doc__.split('\n\n')[0]).parse_args()
    sys.exit('driver.py is imported, not run: use fuzz/replay.py DIR...')

import copy
import errno
import io
import os
import pickle
import struct
import sys

import numpy

import make_images
import vantrel

PY3 = sys.version_info[0] >= 3
TEXT = str if PY3 else unicode  # noqa: F821 (Python 2.7 only)


class Failure(AssertionError):
    """The module broke one of its promises on this input."""


def expect(condition, message, *args):
    if not condition:
        raise Failure(message % args if args else message)


try:
    # Provided by the libFuzzer harness: True if a C call returned a value
    # while leaving an exception set (which Python 2.7 does not notice).
    from fuzzhooks import pending as _pending
except ImportError:
    def _pending():
        return False


def check_pending(what):
    expect(not _pending(), '%s returned with an exception still set', what)


def load_message(e):
    """The load's message of a failure: IOError(message) in 2.7; in 3 an
    OSError whose strerror is the message when it names the file."""
    return e.strerror or (e.args[0] if e.args else None)


WORK = None
IMAGE_DIR = None
IMAGES = []      # (name, bytes) in make_images' order: a save program picks by index
SEED_PATH = None  # a valid image, for loading into a used object
FD_BASELINE = None

LOAD_MESSAGES = ('Can\'t open file', 'Can\'t open file 2', 'Error reading file',
                 'Error reading file 2', 'Unknown Colour Space',
                 'Image too large: declared size over the limit (max_pixels)',
                 'Image too large for its data: the declared size needs more data than the '
                 'file holds (max_pixels)',
                 'Too many scans (max_scans)', 'Too much decoding work (max_work)',
                 'Quantisation tables redefined between scans need more than four slots')

LIMIT_MESSAGES = LOAD_MESSAGES[5:9]
STATE_MESSAGES = LIMIT_MESSAGES + ('the pickled block store could not be read',)
COPY_MESSAGES = LIMIT_MESSAGES + ('the block store could not be copied',)

# The load weighs a Huffman-coded frame's declared size against the file's
# scan data, so a few bytes cannot ask for much; an arithmetic-coded frame can
# code a block in a fraction of a bit, and those larger than this are not
# loaded: their cost is measured apart.
MAX_DECLARED_PIXELS = 1 << 20
MAX_COMPONENTS = 10
SOF_MARKERS = set([0xC9, 0xCA, 0xCB, 0xCD, 0xCE, 0xCF])


def setup():
    global WORK, IMAGE_DIR, IMAGES, SEED_PATH, FD_BASELINE
    if WORK is not None:
        return
    # One directory per process: parallel fuzzing processes share FUZZ_WORK.
    WORK = os.path.join(os.path.abspath(os.environ.get('FUZZ_WORK', '/tmp/vantrel-fuzz')),
                        str(os.getpid()))
    IMAGE_DIR = os.path.abspath(os.environ['FUZZ_IMAGES'])
    if not os.path.isdir(WORK):
        os.makedirs(WORK)
    names = make_images.image_names()
    IMAGES = [(n, open(os.path.join(IMAGE_DIR, n), 'rb').read()) for n in names]
    SEED_PATH = os.path.join(WORK, 'seed.jpg')
    write_file(SEED_PATH, dict(IMAGES)['ycc420_17x17.jpg'])
    # Keep the codec's and the module's diagnostics off the terminal; the
    # module prints through C stdio, so fd 1 itself is redirected.
    if os.environ.get('FUZZ_QUIET', '1') == '1':
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, 1)
        os.close(null)


def open_fds():
    return len(os.listdir('/proc/self/fd'))


def start_fds():
    # Taken per input: the fuzzing engine opens files of its own between them.
    global FD_BASELINE
    FD_BASELINE = open_fds()


def check_fds(what):
    now = open_fds()
    expect(now == FD_BASELINE, '%s left %d file descriptors open', what, now - FD_BASELINE)


def write_file(path, data):
    with open(path, 'wb') as f:
        f.write(data)


def read_file(path):
    """The file's bytes, None if it does not exist, True for a directory."""
    if os.path.isdir(path):
        return True
    try:
        with open(path, 'rb') as f:
            return f.read()
    except IOError as e:
        if e.errno == errno.ENOENT:
            return None
        raise


def declares_huge_frame(data):
    """True if any arithmetic-coded SOF-like marker segment declares a frame
    over the limit."""
    data = bytearray(data)
    start = 0
    while True:
        i = data.find(b'\xff', start)
        if i < 0 or i + 9 > len(data):
            return False
        start = i + 1
        if data[i + 1] in SOF_MARKERS:
            height, width = struct.unpack('>HH', bytes(data[i + 5:i + 9]))
            if height * width > MAX_DECLARED_PIXELS:
                return True


# ---------------------------------------------------------------------------
# Checks on a loaded object and on outputs.

def check_loaded(img):
    """The attribute view and the block view of a fresh load agree."""
    n = img.jpeg_components
    expect(isinstance(img.coef_arrays, list) and len(img.coef_arrays) == n,
           'coef_arrays does not hold jpeg_components arrays')
    expect(len(img.comp_info) == n, 'comp_info does not hold jpeg_components items')
    expect(len(img.quant_tables) == 4, 'quant_tables does not hold four items')
    for q in img.quant_tables:
        if q is not None:
            expect(q.dtype == numpy.int32 and q.shape == (8, 8), 'bad quantisation array')
            expect(q.min() >= 0 and q.max() <= 65535, 'quantisation value out of range')
    expect(all(isinstance(c, bytes) for c in img.comments), 'comment not bytes')
    checked = 0
    for c in range(n):
        arr = img.coef_arrays[c]
        expect(arr.dtype == numpy.int32 and arr.ndim == 2, 'bad coefficient array %d', c)
        wb, hb = img.Jgetcompdim(c)
        expect(arr.shape == (hb * 8, wb * 8), 'coef_arrays[%d] shape %r, grid %r',
               c, arr.shape, (wb, hb))
        # Compare a spread of blocks, the last row and column included.
        for y in sorted(set([0, hb // 2, hb - 1])):
            for x in sorted(set([0, wb // 2, wb - 1])):
                if x < 0 or y < 0:
                    continue
                block = numpy.frombuffer(bytes(img.Jgetblock(x, y, c)), dtype='<i2')
                tile = arr[8 * y:8 * y + 8, 8 * x:8 * x + 8].ravel()
                expect((block == tile).all(), 'block (%d, %d, %d) differs from coef_arrays',
                       x, y, c)
                checked += 1
        for args in ((wb, 0, c), (0, hb, c), (-1, 0, c)):
            try:
                img.Jgetblock(*args)
            except ValueError:
                pass
            else:
                raise Failure('Jgetblock%r outside the grid gave a block' % (args,))
    for bad in (n, -1):
        try:
            img.Jgetcompdim(bad)
        except ValueError:
            pass
        else:
            raise Failure('Jgetcompdim(%d) did not fail' % bad)


def leftovers():
    """Files in the work directory that a failed write left behind."""
    return sorted(n for n in os.listdir(WORK) if n.startswith('.'))


def guarded_write(what, call, path, allowed):
    """Runs one save or Jwrite to path and checks the replace-on-success
    promise: a failure leaves an existing file as it was and makes no new
    one, and no temporary file survives either way.  True on success."""
    target = os.path.realpath(path) if path is not None else None
    before = read_file(target) if target is not None else None
    try:
        call()
    except allowed:
        ok = False
    else:
        ok = True
    check_pending(what)
    check_fds(what)
    expect(not leftovers(), '%s left temporary files %r', what, leftovers())
    if target is not None and os.path.isdir(os.path.dirname(target)) and not ok:
        after = read_file(target)
        expect(after == before, 'failed %s changed %s', what, path)
    if target is not None and ok:
        expect(read_file(target) is not None, '%s succeeded but wrote nothing', what)
    return ok


SAVE_ERRORS = (IOError, ValueError, TypeError, OverflowError)
JWRITE_ERRORS = (IOError, ValueError)


def reload_ok(path):
    """A file the module wrote loads again, or fails with a load message."""
    try:
        img = vantrel.Tesslin(path)
    except IOError as e:
        expect(load_message(e) in LOAD_MESSAGES, 'unexpected load message %r', e.args)
        check_fds('load')
        return None
    check_fds('load')
    check_loaded(img)
    return img


# ---------------------------------------------------------------------------
# Target 1: the load path.

def load(path=None, data=None, what='Tesslin()'):
    """(image or None, the load's message when it failed)."""
    try:
        img = vantrel.Tesslin(path) if data is None else vantrel.Tesslin(data=data)
    except IOError as e:
        expect(load_message(e) in LOAD_MESSAGES and len(e.args) == (2 if e.errno else 1),
               'unexpected %s failure %r', what, e.args)
        # Python 3 names the file; a load from memory has none.
        expect(not PY3 or e.filename == path, '%s failure names %r, not the file', what, e.filename)
        img, message = None, load_message(e)
    else:
        message = None
    check_pending(what)
    check_fds(what)
    return img, message


# The forms the load from memory takes, picked by the input's length.
MEMORY_SOURCES = [('bytes', bytes), ('bytearray', bytearray), ('memoryview', memoryview),
                  ('reader', io.BytesIO)]


def same_image(a, b, what):
    """Two loads of the same bytes give the same attributes."""
    for name in INT_ATTRS + ['comp_info', 'comments']:
        expect(getattr(a, name) == getattr(b, name), '%s: %s differs', what, name)
    for name in ('quant_tables', 'coef_arrays'):
        x, y = getattr(a, name), getattr(b, name)
        expect(len(x) == len(y), '%s: %s differs in length', what, name)
        for p, q in zip(x, y):
            expect((p is None) == (q is None) and
                   (p is None or (p.shape == q.shape and (p == q).all())),
                   '%s: %s differs', what, name)


def check_into_bytes(what, call, written):
    """tobytes or Jtobytes gives what the save or Jwrite of the same image
    wrote into its file (None: that write failed)."""
    try:
        got = call()
    except (SAVE_ERRORS if what == 'tobytes' else JWRITE_ERRORS):
        got = None
    check_pending(what)
    check_fds(what)
    expect(got == written, '%s %s', what,
           'failed where the file was written' if got is None else
           'succeeded where writing the file failed' if written is None else
           'differs from the file written')


def blocks_of(img):
    """Every block of the store, component by component (jpeg_components
    may have been tampered with: the store tells its own)."""
    out = []
    for c in range(MAX_COMPONENTS):
        try:
            wb, hb = img.Jgetcompdim(c)
        except ValueError:
            break
        out.append([bytes(img.Jgetblock(x, y, c)) for y in range(hb) for x in range(wb)])
    return out


def check_state(data, message, img):
    """The bytes as the pickled block store of an object being unpickled:
    decoded as a load decodes them, under the same limits, so a file that
    loads gives the same blocks, and one that a limit refuses is refused
    with the same message."""
    obj = vantrel.Tesslin.__new__(vantrel.Tesslin)
    try:
        obj.__setstate__(({}, data, None))
    except IOError as e:
        check_pending('__setstate__')
        got = load_message(e)
        expect(got in STATE_MESSAGES, 'unexpected __setstate__ failure %r', e.args)
        expect(img is None, '__setstate__ refused (%r) a file that loads', got)
        # A pickled store must decode without a warning: its first warning
        # ends it as unreadable, which can come before a limit is weighed.
        expect(message not in LIMIT_MESSAGES or got in (message, STATE_MESSAGES[-1]),
               '__setstate__ failed with %r, the load with %r', got, message)
        return
    check_pending('__setstate__')
    expect(message not in LIMIT_MESSAGES, '__setstate__ took a file the load refused: %r', message)
    if img is not None:
        expect(blocks_of(obj) == blocks_of(img), '__setstate__ gave other blocks than the load')


def check_copies(img, what):
    """Copies and a pickle of img have its attributes' values and its
    blocks, or fail only because the store cannot be written as a JPEG."""
    try:
        twins = [copy.copy(img), copy.deepcopy(img), pickle.loads(pickle.dumps(img, 2))]
    except IOError as e:
        check_pending(what)
        expect(load_message(e) in COPY_MESSAGES, '%s failed with %r', what, e.args)
        return
    check_pending(what)
    blocks = blocks_of(img) if store_open(img) else None
    for twin in twins:
        expect(type(twin) is type(img), '%s gave a %s', what, type(twin).__name__)
        for name in INT_ATTRS:
            expect(getattr(twin, name) == getattr(img, name), '%s: %s differs', what, name)
        if blocks is not None:
            expect(blocks_of(twin) == blocks, '%s: the blocks differ', what)


def store_open(img):
    try:
        img.Jgetcompdim(0)
    except ValueError:
        return False
    return True


def run_load(data):
    setup()
    if declares_huge_frame(data):
        return
    start_fds()
    path = os.path.join(WORK, 'input.jpg')
    write_file(path, data)

    img, message = load(path)
    check_state(data, message, img)
    kind, make = MEMORY_SOURCES[len(data) % len(MEMORY_SOURCES)]
    what = 'Tesslin(data=%s)' % kind
    mem, mem_message = load(data=make(data), what=what)
    expect(mem_message == message, '%s failed with %r, the load of the file with %r',
           what, mem_message, message)
    if img is not None:
        same_image(img, mem, what)
    # The same bytes loaded into an object that already holds an image.
    used = vantrel.Tesslin(SEED_PATH)
    try:
        used.__init__(path)
    except IOError as e:
        expect(load_message(e) in LOAD_MESSAGES, 'unexpected reload failure %r', e.args)
    check_fds('reload')
    if img is None:
        # Whatever the failed reload left, the object stays usable.
        guarded_write('save', lambda: used.save(os.path.join(WORK, 'used.jpg')),
                      os.path.join(WORK, 'used.jpg'), SAVE_ERRORS)
        guarded_write('Jwrite', lambda: used.Jwrite(os.path.join(WORK, 'used_j.jpg')),
                      os.path.join(WORK, 'used_j.jpg'), JWRITE_ERRORS)
        return

    check_loaded(img)
    check_loaded(used)
    check_copies(img, 'copies of the loaded image')
    out = os.path.join(WORK, 'saved.jpg')
    if os.path.exists(out):
        os.unlink(out)
    saved = guarded_write('save', lambda: img.save(out), out, SAVE_ERRORS)
    check_into_bytes('tobytes', mem.tobytes, read_file(out) if saved else None)
    if saved:
        reload_ok(out)
    jout = os.path.join(WORK, 'jwritten.jpg')
    if os.path.exists(jout):
        os.unlink(jout)
    written = guarded_write('Jwrite', lambda: img.Jwrite(jout), jout, JWRITE_ERRORS)
    check_into_bytes('Jtobytes', mem.Jtobytes, read_file(jout) if written else None)
    if written:
        again = reload_ok(jout)
        expect(again is not None, 'a file written by Jwrite does not load')
        for c in range(img.jpeg_components):
            expect((again.coef_arrays[c] == img.coef_arrays[c]).all(),
                   'Jwrite changed the coefficients of component %d', c)


# ---------------------------------------------------------------------------
# Target 2: save and Jwrite after tampering.

INTERESTING_INTS = [0, 1, -1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 15, 16, 17, 63, 64, 127, 128,
                    255, 256, 1023, 1024, 2047, 2048, 32767, 32768, -32768, -32769, 65535,
                    65536, 2 ** 31 - 1, -2 ** 31, 2 ** 31, 2 ** 32, 2 ** 32 + 1, 2 ** 63 - 1,
                    -2 ** 63, 2 ** 64, 2 ** 100, -2 ** 100]
INT_ATTRS = ['image_width', 'image_height', 'image_components', 'image_color_space',
             'jpeg_components', 'jpeg_color_space', 'optimize_coding', 'progressive_mode']
COMP_KEYS = ['component_id', 'h_samp_factor', 'v_samp_factor', 'quant_tbl_no', 'ac_tbl_no',
             'dc_tbl_no', 'bogus']
LIST_ATTRS = ['comp_info', 'coef_arrays', 'quant_tables', 'comments']
# Lists grow no longer than this (tripled, at most three times as long):
# dozens of comments of 64 KB each already take seconds under the sanitizers.
MAX_LIST = 16
DTYPES = [numpy.int8, numpy.uint8, numpy.int16, numpy.uint16, numpy.int32, numpy.uint32,
          numpy.int64, numpy.uint64, numpy.float32, numpy.float64, numpy.bool_, numpy.object_,
          numpy.complex64, '>i4', '>i2', '<u2']


class Program(object):
    """Reads the fuzz input as a sequence of small decisions; past its end
    every read gives zeros, so every input is a valid program."""

    def __init__(self, data):
        self.data = bytearray(data)  # bytes give ints when indexed, in 2.7 too
        self.pos = 0

    def more(self):
        return self.pos < len(self.data)

    def byte(self):
        if self.pos >= len(self.data):
            return 0
        self.pos += 1
        return self.data[self.pos - 1]

    def raw(self, n):
        chunk = bytes(self.data[self.pos:self.pos + n])
        self.pos += n
        return chunk + b'\0' * (n - len(chunk))

    def choice(self, seq):
        return seq[self.byte() % len(seq)]

    def small(self):
        return self.byte() % 8 - 1  # -1 .. 6

    def integer(self):
        kind = self.byte() % 4
        if kind == 0:
            return struct.unpack('<i', self.raw(4))[0]
        if kind == 1:
            return struct.unpack('<q', self.raw(8))[0]
        if kind == 2:
            return self.byte() - 128
        return self.choice(INTERESTING_INTS)

    def value(self):
        """Any value an attribute could be given."""
        kind = self.byte() % 12
        if kind < 5:
            return self.integer()
        return [None, 1.5, float('nan'), '3', u'4', [], {}, (1,), True,
                numpy.int64(2 ** 40), numpy.array([3])][kind - 5 if kind < 11 else 5 + self.byte() % 6]

    def text(self):
        n = self.choice([0, 1, 2, 8, 40, 65533, 65534, 70000])
        if n > 64:
            return self.choice([b'x', b'\0', b'\xff']) * n
        return self.raw(n)


class Session(object):
    """One loaded image, the tamper operations and their checks."""

    def __init__(self, prog):
        self.prog = prog
        name, data = IMAGES[prog.byte() % len(IMAGES)]
        self.path = os.path.join(WORK, 'image.jpg')
        write_file(self.path, data)
        self.img = vantrel.Tesslin(self.path)
        self.blocks = {}  # what Jsetblock stored, by (x, y, comp)

    # -- integer attributes ------------------------------------------------
    def op_int_attr(self):
        name = self.prog.choice(INT_ATTRS)
        value = self.prog.integer()
        try:
            setattr(self.img, name, value)
        except (OverflowError, TypeError):
            pass

    # -- comp_info -----------------------------------------------------------
    def _list(self, name):
        value = getattr(self.img, name, None)
        return value if isinstance(value, list) else None

    def op_comp_value(self):
        info = self._list('comp_info')
        if not info:
            return
        item = info[self.prog.byte() % len(info)]
        key = self.prog.choice(COMP_KEYS)
        value = self.prog.value()
        if isinstance(item, dict):
            item[key] = value

    def op_comp_delete_key(self):
        info = self._list('comp_info')
        if info:
            item = info[self.prog.byte() % len(info)]
            key = self.prog.choice(COMP_KEYS)
            if isinstance(item, dict):
                item.pop(key, None)

    def op_list_shape(self):
        """Changes the shape of one list attribute, or the attribute itself."""
        name = self.prog.choice(LIST_ATTRS)
        kind = self.prog.byte() % 8
        current = getattr(self.img, name, None)
        if kind == 0:
            try:
                delattr(self.img, name)
            except (AttributeError, TypeError):
                pass
        elif kind == 1:
            setattr(self.img, name, self.prog.choice([None, (), {}, 'abc', 7, (1, 2, 3, 4)]))
        elif kind == 2 and isinstance(current, list):
            setattr(self.img, name, current[:self.prog.byte() % (len(current) + 1)])
        elif kind == 3 and isinstance(current, list) and 0 < len(current) < MAX_LIST:
            setattr(self.img, name, current + [current[self.prog.byte() % len(current)]])
        elif kind == 4 and isinstance(current, list) and current:
            current[self.prog.byte() % len(current)] = self.prog.value()
        elif kind == 5 and isinstance(current, list):
            setattr(self.img, name, tuple(current))
        elif kind == 6 and isinstance(current, list):
            setattr(self.img, name, list(reversed(current)))
        elif kind == 7 and isinstance(current, list) and len(current) < MAX_LIST:
            setattr(self.img, name, current * 3)

    # -- coef_arrays -------------------------------------------------------
    def _array_item(self, name):
        items = self._list(name)
        if not items:
            return None, None
        i = self.prog.byte() % len(items)
        arr = items[i]
        return items, i if isinstance(arr, numpy.ndarray) else None

    def op_coef_value(self):
        items, i = self._array_item('coef_arrays')
        if i is None or items[i].size == 0:
            return
        arr = items[i]
        k = struct.unpack('<I', self.prog.raw(4))[0] % arr.size
        try:
            arr.flat[k] = self.prog.integer()
        except (OverflowError, TypeError, ValueError):
            pass

    def transformed(self, arr):
        p = self.prog
        kind = p.byte() % 20
        rows = p.byte() % 40
        cols = p.byte() % 40
        if kind == 0:
            return arr.astype(p.choice(DTYPES))
        if kind == 1:
            return arr.T
        if kind == 2:
            return arr[::2]
        if kind == 3:
            return arr[:, ::2]
        if kind == 4:
            return arr[:rows]
        if kind == 5:
            return arr[:, :cols]
        if kind == 6:
            return arr.ravel()
        if kind == 7:
            return arr[None]
        if kind == 8:
            return numpy.asfortranarray(arr)
        if kind == 9:
            return numpy.zeros((rows, cols), p.choice(DTYPES))
        if kind == 10:
            return numpy.zeros((0, 0), numpy.int32)
        if kind == 11:
            # Misaligned int32 data.
            buf = numpy.zeros(arr.size * 4 + 1, numpy.uint8)
            out = numpy.frombuffer(buf.data, numpy.int32, arr.size, 1).reshape(arr.shape)
            out[...] = arr
            return out
        if kind == 12:
            out = arr.copy()
            out.setflags(write=False)
            return out
        if kind == 13:
            return numpy.lib.stride_tricks.as_strided(arr[:1, :1], shape=(rows * 8, cols * 8),
                                                      strides=(0, 0))
        if kind == 14:
            return numpy.pad(arr, ((0, rows), (0, cols)), 'constant')
        if kind == 15:
            return numpy.full(arr.shape, p.integer() % (2 ** 64) - 2 ** 63, numpy.int64)
        if kind == 16:
            return arr.tolist()
        if kind == 17:
            return numpy.array(arr, dtype=numpy.int32)[::-1, ::-1]
        if kind == 18:
            return numpy.zeros(arr.shape + (2,), numpy.int32)
        return arr.reshape(-1, 8) if arr.size % 8 == 0 else arr

    def op_array_replace(self):
        name = self.prog.choice(['coef_arrays', 'quant_tables'])
        items, i = self._array_item(name)
        if i is None:
            return
        try:
            items[i] = self.transformed(items[i])
        except Exception:  # numpy refusing the transformation, not the module
            pass

    # -- quant_tables ------------------------------------------------------
    def op_quant_value(self):
        items, i = self._array_item('quant_tables')
        if i is None or items[i].size == 0:
            return
        arr = items[i]
        k = self.prog.byte() % arr.size
        try:
            arr.flat[k] = self.prog.integer()
        except (OverflowError, TypeError, ValueError):
            pass

    def op_quant_slot(self):
        items = self._list('quant_tables')
        if items:
            j = self.prog.byte() % len(items)
            items[j] = self.prog.choice([None, numpy.ones((8, 8), numpy.int32),
                                         numpy.ones(63, numpy.int32),
                                         numpy.full((8, 8), 65535, numpy.uint16),
                                         numpy.ones((2, 4, 8), numpy.int64)])

    # -- comments and filename ---------------------------------------------
    def op_comments(self):
        kind = self.prog.byte() % 5
        if kind == 0:
            self.img.comments = [self.prog.text() for _ in range(self.prog.byte() % 4)]
        elif kind == 1:
            self.img.comments = [self.prog.choice([u'plain', u'\xe9t\xe9', 5, None, b'\xff'])]
        elif kind == 2:
            comments = self._list('comments')
            if comments is not None and len(comments) < MAX_LIST:
                comments.append(self.prog.text())
        elif kind == 3:
            self.img.comments = self.prog.choice([(), 'abc', None, {'a': 1}])
        else:
            self.img.comments = [self.prog.text()]

    def op_filename(self):
        if self.prog.byte() % 8 == 0:
            del self.img.filename
            return
        self.img.filename = self.prog.choice([
            None, 5, os.path.join(WORK, 'by_name.jpg'), TEXT(os.path.join(WORK, 'by_uname.jpg')),
            os.path.join(WORK, 'missing', 'x.jpg'), WORK, u'\xe9.jpg', self.path])

    # -- the block store -----------------------------------------------------
    def coordinate(self):
        kind = self.prog.byte() % 8
        if kind < 6:
            return self.prog.byte() % 6 - 1
        return self.prog.choice([2 ** 31 - 1, -2 ** 31, 1000, 2 ** 31, -2 ** 63])

    def op_setblock(self):
        x, y, c = self.coordinate(), self.coordinate(), self.coordinate()
        n = self.prog.choice([128, 128, 128, 127, 200, 0])
        kind = self.prog.byte() % 4
        if kind == 0:
            data = bytearray(self.prog.raw(n))
        elif kind == 1:
            # Small coefficients, which the Huffman coder can always represent.
            values = bytearray(self.prog.raw(64))
            data = bytearray(struct.pack('<64h', *[b % 16 - 8 for b in values]))
        elif kind == 2:
            data = bytearray(struct.pack('<64h', *([-32768, 32767] * 32)))
        else:
            data = bytes(self.prog.raw(n))  # any buffer will do
        try:
            self.img.Jsetblock(x, y, c, data)
        except (ValueError, TypeError, OverflowError):
            check_pending('Jsetblock')
            return
        check_pending('Jsetblock')
        expect(len(data) >= 128, 'Jsetblock accepted %r of %d bytes', type(data), len(data))
        self.blocks[(x, y, c)] = bytes(data[:128])
        got = self.img.Jgetblock(x, y, c)
        expect(bytes(got) == bytes(data[:128]), 'Jgetblock does not give what Jsetblock stored')

    def op_getblock(self):
        x, y, c = self.coordinate(), self.coordinate(), self.coordinate()
        try:
            got = self.img.Jgetblock(x, y, c)
        except (ValueError, OverflowError):
            return
        expect(len(got) == 128, 'Jgetblock gave %d bytes', len(got))
        if (x, y, c) in self.blocks:
            expect(bytes(got) == self.blocks[(x, y, c)], 'block (%d, %d, %d) changed', x, y, c)

    def op_compdim(self):
        try:
            self.img.Jgetcompdim(self.coordinate())
        except (ValueError, OverflowError):
            pass

    # -- outputs ---------------------------------------------------------------
    def target(self):
        kind = self.prog.byte() % 7
        new = os.path.join(WORK, 'new.jpg')
        if kind in (0, 1):
            if os.path.lexists(new):
                os.unlink(new)
            return new
        if kind == 2:
            existing = os.path.join(WORK, 'existing.jpg')
            write_file(existing, b'old contents')
            return existing
        if kind == 3:
            link = os.path.join(WORK, 'link.jpg')
            dest = os.path.join(WORK, 'link_target.jpg')
            if os.path.lexists(link):
                os.unlink(link)
            if os.path.lexists(dest):
                os.unlink(dest)
            os.symlink('link_target.jpg', link)
            return link
        if kind == 4:
            return os.path.join(WORK, 'missing', 'out.jpg')
        if kind == 5:
            return WORK
        return None  # save() to the filename attribute; Jwrite uses new.jpg

    def op_save(self):
        path = self.target()
        if path is None:
            name = getattr(self.img, 'filename', None)
            path = name if isinstance(name, str) else None
            if path is not None and os.path.isdir(os.path.dirname(path)) and \
                    os.path.realpath(path).startswith(WORK + os.sep) and \
                    not os.path.isdir(path):
                guarded_write('save()', self.img.save, path, SAVE_ERRORS)
            elif path is None:
                try:
                    self.img.save()
                except SAVE_ERRORS:
                    pass
                check_pending('save()')
            return
        ok = guarded_write('save', lambda: self.img.save(path), path, SAVE_ERRORS)
        expect(self.img.filename == path, 'save(path) did not set filename')
        if ok:
            reload_ok(path)

    def op_jwrite(self):
        path = self.target() or os.path.join(WORK, 'new.jpg')
        if guarded_write('Jwrite', lambda: self.img.Jwrite(path), path, JWRITE_ERRORS):
            again = reload_ok(path)
            expect(again is not None, 'a file written by Jwrite does not load')
            for (x, y, c), data in self.blocks.items():
                expect(bytes(again.Jgetblock(x, y, c)) == data,
                       'Jwrite lost the block set at (%d, %d, %d)', x, y, c)

    def op_reinit(self):
        try:
            self.img.__init__(self.path if self.prog.byte() % 2 else WORK)
        except IOError:
            pass
        self.blocks = {}
        check_fds('reload')

    OPS = ['op_int_attr', 'op_comp_value', 'op_comp_delete_key', 'op_list_shape',
           'op_coef_value', 'op_array_replace', 'op_quant_value', 'op_quant_slot',
           'op_comments', 'op_filename', 'op_setblock', 'op_setblock', 'op_getblock',
           'op_compdim', 'op_save', 'op_jwrite', 'op_reinit']

    def run(self, limit=64):
        steps = 0
        while self.prog.more() and steps < limit:
            getattr(self, self.prog.choice(self.OPS))()
            steps += 1
        # Every program ends by writing both ways, then copying and pickling
        # what it made, and refusing a state that it cannot take.
        self.prog.pos = len(self.prog.data)
        self.op_save()
        self.op_jwrite()
        check_copies(self.img, 'copies of the tampered image')
        self.refuse_bad_state()

    def refuse_bad_state(self):
        """A state whose last attribute is bad changes nothing."""
        img = self.img
        if not store_open(img):
            return
        before = blocks_of(img), [getattr(img, n) for n in INT_ATTRS]
        try:
            attributes, store, instance = img.__reduce_ex__(2)[2]
        except IOError:
            return      # a store the codec cannot write (checked above)
        attributes = dict(attributes, progressive_mode='bad', image_width=img.image_width + 1)
        try:
            img.__setstate__((attributes, store, instance))
        except TypeError:
            pass
        else:
            raise Failure('__setstate__ took a bad state')
        check_pending('__setstate__')
        expect((blocks_of(img), [getattr(img, n) for n in INT_ATTRS]) == before,
               'a refused state changed the object')


def run_save(data):
    setup()
    start_fds()
    Session(Program(data)).run()
    check_fds('the program')
