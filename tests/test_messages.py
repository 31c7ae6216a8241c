"""How the module tells what happened, and damaged files.

Covers: in Python 3 nothing reaches file descriptors 1 or 2 (the lines go to
the logger "vantrel", codec warnings become vantrel.JPEGWarning, also from
threads); each warning text told once per call; the exceptions' texts,
attributes, errno kinds and pickles; loads with strict=False and the
attribute damaged, in both interpreters.
"""
import copy
import errno
import json
import logging
import os
import pickle
import re
import subprocess
import sys
import threading
import warnings

import numpy as np
import pytest

import vantrel
from helpers import PY2, ROOT, CodecWarnings, LoggedLines, assert_io_error, coefs, fixture, tool

Tesslin = vantrel.Tesslin
py3_only = pytest.mark.skipif(PY2, reason='Python 2.7 prints and raises IOError as it always has')

PREMATURE_END = 'Premature end of JPEG file'
SEGMENT_END = 'Corrupt JPEG data: premature end of data segment'


def read(path):
    with open(path, 'rb') as f:
        return f.read()


def restart_markers(data):
    return [m.start() for m in re.finditer(b'\xff[\xd0-\xd7]', data)]


def with_restarts():
    """gray_100x75.jpg with a restart marker after every MCU (129 of them)."""
    return subprocess.check_output([tool('jpegtran'), '-restart', '1B', fixture('gray_100x75.jpg')])


def around_restarts(data, cut=0, junk=None):
    """data with cut bytes taken away before each restart marker, or junk(i)
    put before the i-th."""
    out, last = bytearray(), 0
    for i, p in enumerate(restart_markers(data)):
        out += data[last:p - cut] + (junk(i) if junk else b'')
        last = p
    return bytes(out + data[last:])


def flipped(data, offset, bit):
    out = bytearray(data)
    out[offset] ^= 1 << bit
    return bytes(out)


# Damaged files whose header and frame are sound: the codec warns and
# decodes past the damage.  (name, bytes, codec messages told: exactly, or
# by prefix for an ellipsis at the end.)
def damaged_cases():
    gray = read(fixture('gray_100x75.jpg'))
    return [
        ('truncated', read(fixture('truncated.jpg')), [PREMATURE_END, SEGMENT_END]),
        ('bytes-before-eoi', gray[:-2] + b'\x00\x01\x02\x03' + gray[-2:],
         ['Corrupt JPEG data: 2 extraneous bytes before marker 0xd9']),
        ('flipped-bit', flipped(gray, 338, 4),
         ['Corrupt JPEG data: 12 extraneous bytes before marker 0xd9']),
        # 128 damaged restart intervals, one text: told once.
        ('every-interval-cut', around_restarts(with_restarts(), cut=2), [SEGMENT_END]),
    ]


DAMAGED = damaged_cases()


def write(tmpdir, name, data):
    path = str(tmpdir.join(name + '.jpg'))
    with open(path, 'wb') as f:
        f.write(data)
    return path


# --- strict=False and damaged (both interpreters) ------------------------

@pytest.mark.parametrize('name, data, told', DAMAGED, ids=[c[0] for c in DAMAGED])
def test_a_damaged_file_loads_with_strict_false(name, data, told, tmpdir):
    path = write(tmpdir, name, data)
    # The default refuses it, as a load always has: the exception tells
    # each text once and no warning repeats them.
    with pytest.raises(IOError) as refused, CodecWarnings(issued=False):
        Tesslin(path)
    assert_io_error(refused.value, 'Error reading file 2', filename=path,
                    codec_message='; '.join(told))

    with CodecWarnings(issued=True) as caught:
        im = Tesslin(path, strict=False)
    assert caught.texts == told
    assert all(w.message.filename == path for w in caught.warnings)
    assert str(caught.warnings[0].message) == "%s: %r" % (told[0], path)
    # Told at the line that called the module.
    assert os.path.splitext(caught.warnings[0].filename)[0] == os.path.splitext(__file__)[0]
    assert im.damaged == 1 and im.filename == path

    # The coefficients are what a peer's transcode of the file holds, and
    # the block store is open on the same ones.
    peer = str(tmpdir.join('peer.jpg'))
    with open(peer, 'wb') as out:
        subprocess.call([tool('jpegtran'), '-copy', 'none', path], stdout=out,
                        stderr=subprocess.PIPE)
    expected = Tesslin(peer)
    for c, (mine, theirs) in enumerate(zip(im.coef_arrays, expected.coef_arrays)):
        assert np.array_equal(mine, theirs)
        assert im.Jgetcompdim(c) == expected.Jgetcompdim(c)
        for y, x in ((0, 0), (mine.shape[0] // 8 - 1, mine.shape[1] // 8 - 1)):
            assert np.array_equal(coefs(im.Jgetblock(x, y, c)), mine[8 * y:8 * y + 8, 8 * x:8 * x + 8])
    # It saves and writes as any loaded object does, and clean files come out.
    for method in ('save', 'Jwrite'):
        out = str(tmpdir.join(method + '.jpg'))
        getattr(im, method)(out)
        again = Tesslin(out)
        assert again.damaged == 0
        assert all(np.array_equal(a, b) for a, b in zip(again.coef_arrays, im.coef_arrays))


def test_damaged_is_0_after_a_clean_load_and_travels_with_copies():
    clean = Tesslin(fixture('ycc444.jpg'), strict=False)
    assert clean.damaged == 0
    with CodecWarnings(issued=True):
        im = Tesslin(fixture('truncated.jpg'), strict=False)
    for other in (copy.copy(im), copy.deepcopy(im), pickle.loads(pickle.dumps(im, 2))):
        assert other.damaged == 1
        assert other.Jtobytes() == im.Jtobytes()
    # A reload of a clean file says so.
    im.__init__(fixture('ycc444.jpg'))
    assert im.damaged == 0
    assert Tesslin.__new__(Tesslin).damaged == 0


@pytest.mark.parametrize('name, message', [
    ('empty.jpg', 'Error reading file'),
    ('not_jpeg.jpg', 'Error reading file'),
    ('tables_only.jpg', 'Error reading file'),
    ('two_component.jpg', 'Unknown Colour Space'),
    ('table_never_defined.jpg', 'Error reading file'),
])
def test_a_file_the_codec_cannot_decode_is_refused_also_with_strict_false(name, message):
    with pytest.raises(IOError) as refused:
        Tesslin(fixture(name), strict=False)
    assert_io_error(refused.value, message, filename=fixture(name))


def test_strict_is_a_keyword():
    with pytest.raises(TypeError):
        Tesslin(fixture('ycc444.jpg'), False)
    # Any truth value.
    with pytest.raises(IOError), CodecWarnings(issued=False):
        Tesslin(data=read(fixture('truncated.jpg')), strict=1)
    with CodecWarnings(issued=True):
        assert Tesslin(data=read(fixture('truncated.jpg')), strict=[]).damaged == 1


def test_each_warning_text_is_told_once_per_call():
    junk = around_restarts(with_restarts(), junk=lambda i: b'\x11' * (30 + i))
    for _ in range(2):
        with CodecWarnings(issued=True) as caught:
            Tesslin(data=junk, strict=False)
        # 129 different texts: the first sixteen, then how many more came.
        assert caught.texts[:2] == ['Corrupt JPEG data: 30 extraneous bytes before marker 0xd0',
                                    'Corrupt JPEG data: 31 extraneous bytes before marker 0xd1']
        assert len(caught.texts) == 17 and len(set(caught.texts)) == 17
        assert caught.texts[16] == '113 more codec warnings of other texts'
        assert all(w.message.filename is None for w in caught.warnings)


@pytest.mark.parametrize('source', ['file', 'data'])
def test_warnings_made_errors_stop_the_load_also_in_threads(source):
    path = fixture('truncated.jpg')
    raw = read(path)
    outcomes = []

    def work(i):
        try:
            if source == 'file':
                Tesslin(path, strict=False)
            else:
                Tesslin(data=raw, strict=False)
            outcomes.append(None)
        except vantrel.JPEGWarning as w:
            outcomes.append((w.codec_message, w.filename))

    with warnings.catch_warnings():
        warnings.simplefilter('error', vantrel.JPEGWarning)
        threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    # The first text of each call is the error.
    assert outcomes == [(PREMATURE_END, path if source == 'file' else None)] * 8


def test_warnings_of_calls_in_threads_are_each_told():
    path = fixture('truncated.jpg')
    with CodecWarnings(issued=True) as caught:
        threads = [threading.Thread(target=Tesslin, args=(path,), kwargs={'strict': False})
                   for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert sorted(caught.texts) == sorted([PREMATURE_END, SEGMENT_END] * 8)


# --- Python 3: nothing at the descriptors --------------------------------

# Every call that printed or wrote to a descriptor before, run in the main
# thread and then in four threads at once.
QUIET_SCRIPT = r'''
import json, logging, sys, threading, warnings
sys.path.insert(0, sys.argv[1])
import vantrel
fixtures, report, configure = sys.argv[2], sys.argv[3], sys.argv[4]
if configure == 'debug':
    logging.basicConfig(level=logging.DEBUG, format='%(message)s')

def calls():
    for name in ('not_jpeg.jpg', 'truncated.jpg', 'empty.jpg'):
        try:
            vantrel.Tesslin(fixtures + '/' + name)
        except OSError:
            pass
    im = vantrel.Tesslin(fixtures + '/truncated.jpg', strict=False)
    im.comments = [b'first', b'bin\xff\xfe\x00ary']
    im.tobytes()
    im.comp_info[0]['quant_tbl_no'] = 3     # an empty slot: the codec refuses
    try:
        im.tobytes()
    except OSError:
        pass
    block = bytearray(128)
    block[3] = 4    # AC 1024 (little endian): the Huffman coder refuses it
    im.Jsetblock(0, 0, 0, block)
    try:
        im.Jtobytes()
    except OSError:
        pass
    # Tables over 255 make the codec trace "Caution: quantization tables
    # are too coarse for baseline JPEG".
    coarse = vantrel.Tesslin(fixtures + '/gray_100x75.jpg')
    coarse.quant_tables[0][:] = 300
    coarse.tobytes()

# Where there is no sys.stdout, printColourCodes prints nothing, as print().
saved, sys.stdout = sys.stdout, None
vantrel.Tesslin.__new__(vantrel.Tesslin).printColourCodes()
sys.stdout = saved

with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter('always')
    calls()
    threads = [threading.Thread(target=calls) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
with open(report, 'w') as f:
    json.dump(sorted(set('%s: %s' % (w.category.__name__, w.message.codec_message)
                         for w in caught)), f)
'''


def run_quietly(tmpdir, configure):
    script = str(tmpdir.join('quiet.py'))
    report = str(tmpdir.join('report.json'))
    with open(script, 'w') as f:
        f.write(QUIET_SCRIPT)
    proc = subprocess.Popen([sys.executable, script, ROOT, os.path.dirname(fixture('empty.jpg')),
                             report, configure], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = proc.communicate()
    assert proc.returncode == 0, err
    with open(report) as f:
        return out, err, json.load(f)


@py3_only
def test_nothing_reaches_the_descriptors(tmpdir):
    out, err, told = run_quietly(tmpdir, 'none')
    assert (out, err) == (b'', b'')
    assert told == ['JPEGWarning: Corrupt JPEG data: premature end of data segment',
                    'JPEGWarning: Premature end of JPEG file']


@py3_only
def test_logging_at_debug_shows_the_lines(tmpdir):
    # What a program does to see the lines that 2.7 prints: each comment
    # line of a save, then the codec's "Error: " lines, on logging's stream.
    out, err, _ = run_quietly(tmpdir, 'debug')
    lines = err.decode('utf-8').splitlines()
    assert out == b''
    # The main thread's calls first; a comment's bytes that are not UTF-8
    # are shown replaced, and it ends at its NUL.  The failing save writes
    # its comments before the codec fails.
    comments = ['jpegSave() Comment(0)', 'first', 'jpegSave() Comment(1)', 'bin\ufffd\ufffd']
    calls = (['Error: Not a JPEG file: starts with 0x54 0x68', 'Error: Empty input file'] + comments +
             comments + ['Error: Quantization table 0x03 was not defined'])
    assert lines[:len(calls)] == calls
    # Four threads did the same; the block store's failure is the
    # exception's reason, not a line.
    assert sorted(lines) == sorted(calls * 5)


@py3_only
def test_lines_are_debug_records_of_the_logger_vantrel(tmpdir):
    im = Tesslin(fixture('comments.jpg'))
    im.comments = [b'one']
    with LoggedLines() as logged:
        logged.logger.setLevel('INFO')     # not wanted: not even made
        im.save(str(tmpdir.join('a.jpg')))
        assert logged.take() == ''
        logged.logger.setLevel('DEBUG')
        im.save(str(tmpdir.join('b.jpg')))
        assert logged.take() == 'jpegSave() Comment(0)\none\n'


class Interrupt(Exception):
    """What a signal handler raised while the logging code ran."""


def _raise_interrupt(*args):
    raise Interrupt()


def _with_a_raising_handler(logger, monkeypatch):
    handler = LoggedLines()
    monkeypatch.setattr(handler, 'emit', _raise_interrupt)
    monkeypatch.setattr(logger, 'handlers', [handler])
    logger.setLevel('DEBUG')


LOGGING_RAISES = [
    # (where the exception comes from, its set-up): a signal handler's
    # exception lands wherever Python code runs, even with logging off.
    ('the level check, logging off',
     lambda logger, monkeypatch: monkeypatch.setattr(logger, 'isEnabledFor', _raise_interrupt)),
    ('a handler', _with_a_raising_handler),
]

LOGGED_CALLS = [
    ('save', lambda im, target: im.save(target)),
    ('tobytes', lambda im, target: im.tobytes()),
    ('failed load', lambda im, target: Tesslin(fixture('not_jpeg.jpg'))),
]


@py3_only
@pytest.mark.parametrize('setup', [c[1] for c in LOGGING_RAISES], ids=[c[0] for c in LOGGING_RAISES])
@pytest.mark.parametrize('call', [c[1] for c in LOGGED_CALLS], ids=[c[0] for c in LOGGED_CALLS])
def test_an_exception_of_the_logging_code_is_the_calls(setup, call, tmpdir, monkeypatch):
    # Never dropped: a KeyboardInterrupt is one.
    im = Tesslin(fixture('comments.jpg'))
    target = str(tmpdir.join('out.jpg'))
    with open(target, 'wb') as f:
        f.write(b'old')
    logger = logging.getLogger('vantrel')
    level = logger.level
    setup(logger, monkeypatch)
    try:
        with pytest.raises(Interrupt):
            call(im, target)
    finally:
        logger.setLevel(level)
    assert open(target, 'rb').read() == b'old'


# --- Python 3: exceptions that say why ------------------------------------

MSG_OPEN = 'Could not open file for writing'


def _empty_quantisation_slot(im):
    im.comp_info[0]['quant_tbl_no'] = 3     # the codec refuses to code with it
    return im


@py3_only
def test_the_message_reads_as_one_sentence():
    with pytest.raises(OSError) as e:
        Tesslin(fixture('not_jpeg.jpg'))
    assert str(e.value) == "Error reading file %r: Not a JPEG file: starts with 0x54 0x68" % fixture(
        'not_jpeg.jpg')
    assert (e.value.strerror, e.value.filename, e.value.errno) == (
        'Error reading file', fixture('not_jpeg.jpg'), None)
    assert e.value.codec_message == 'Not a JPEG file: starts with 0x54 0x68'
    assert type(e.value) is vantrel.JPEGError and isinstance(e.value, OSError)


@py3_only
@pytest.mark.parametrize('what', ['load', 'save', 'Jwrite'])
def test_a_directory_and_a_missing_folder_are_their_errno_kinds(what, tmpdir):
    im = Tesslin(fixture('ycc444.jpg'))
    for path, kind, number in [(str(tmpdir), IsADirectoryError, errno.EISDIR),
                               (str(tmpdir.join('no', 'x.jpg')), FileNotFoundError, errno.ENOENT)]:
        with pytest.raises(kind) as e:
            if what == 'load':
                Tesslin(path)
            else:
                getattr(im, what)(path)
        message = {'load': "Can't open file", 'save': "Can't open file", 'Jwrite': MSG_OPEN}[what]
        assert_io_error(e.value, message, errno=number, filename=path, codec_message=None)
        assert str(e.value) == '%s %r: %s' % (message, path, os.strerror(number))
        # Jwrite's open failure stays the ValueError it always was.
        assert isinstance(e.value, ValueError) == (what == 'Jwrite')


def in_child_as_nobody(calls):
    """For each call, run in a child process as the user nobody (root may
    read and write anything), None or what it raised: [PermissionError,
    JPEGError, ValueError, filename, strerror]."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        found = []
        try:
            if os.geteuid() == 0:
                os.setgid(65534)
                os.setuid(65534)
            for call in calls:
                try:
                    call()
                    found.append(None)
                except Exception as e:
                    found.append([isinstance(e, PermissionError), isinstance(e, vantrel.JPEGError),
                                  isinstance(e, ValueError), getattr(e, 'filename', None),
                                  getattr(e, 'strerror', str(e))])
        finally:
            os.write(w, json.dumps(found).encode())
            os._exit(0)
    os.close(w)
    got = b''
    chunk = os.read(r, 65536)
    while chunk:
        got += chunk
        chunk = os.read(r, 65536)
    os.close(r)
    os.waitpid(pid, 0)
    return json.loads(got.decode())


@py3_only
def test_permission_failures_are_permission_errors(tmpdir):
    locked = str(tmpdir.join('locked.jpg'))
    with open(locked, 'wb') as f:
        f.write(read(fixture('ycc444.jpg')))
    os.chmod(locked, 0)
    im = Tesslin(fixture('ycc444.jpg'))
    found = in_child_as_nobody([lambda: Tesslin(locked), lambda: im.save(locked),
                                lambda: im.Jwrite(locked)])
    assert found == [[True, True, False, locked, "Can't open file"],
                     [True, True, False, locked, "Can't open file"],
                     [True, True, True, locked, MSG_OPEN]]


@py3_only
@pytest.mark.parametrize('how', ['tobytes', 'writer', 'Jtobytes'])
def test_a_save_into_memory_names_no_file(how):
    im = Tesslin(fixture('ycc444.jpg'))
    if how == 'Jtobytes':
        block = bytearray(128)
        block[3] = 4     # AC 1024, little endian
        im.Jsetblock(0, 0, 0, block)
        message, codec = 'Could not write jpeg', 'DCT coefficient out of range'
    else:
        _empty_quantisation_slot(im)
        message, codec = 'Error writing file', 'Quantization table 0x03 was not defined'
    with pytest.raises(OSError) as e:
        if how == 'writer':
            im.save(open(os.devnull, 'wb'))
        else:
            getattr(im, how)()
    assert_io_error(e.value, message, filename=None, codec_message=codec)
    assert str(e.value) == '%s: %s' % (message, codec)


@py3_only
def test_exceptions_pickle_with_their_kind_and_attributes(tmpdir):
    im = Tesslin(fixture('ycc444.jpg'))
    errors = []
    for call in (lambda: Tesslin(fixture('not_jpeg.jpg')), lambda: im.Jwrite(str(tmpdir)),
                 lambda: Tesslin(str(tmpdir.join('missing.jpg')))):
        with pytest.raises(OSError) as e:
            call()
        errors.append(e.value)
    # A program's own, which multiprocessing sends back pickled too.
    own = [vantrel.JPEGError('a text of its own'), vantrel.JPEGError(errno.ENOENT, 'made', 'by.jpg')]
    own[0].extra = 'kept'
    assert str(own[0]) == 'a text of its own'
    for e in errors + own:
        for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
            again = pickle.loads(pickle.dumps(e, protocol))
            assert type(again) is type(e)
            assert (again.errno, again.strerror, again.filename, again.codec_message, str(again),
                    again.args, vars(again)) == (
                e.errno, e.strerror, e.filename, e.codec_message, str(e), e.args, vars(e))


def test_progressive_mode_is_0_or_1(tmpdir):
    im = Tesslin(fixture('ycc444.jpg'))
    for value in (2, -1):
        im.progressive_mode = value
        with pytest.raises(ValueError) as e:
            im.tobytes()
        assert str(e.value) == 'progressive_mode must be 0 or 1, not %d' % value
    im.progressive_mode = 1
    assert Tesslin(data=im.tobytes()).progressive_mode == 1
