"""Callers that race the module: arrays changed while a save reads them,
subclasses whose methods do not tell the data, many calls waiting for one
object, signals and forks while calls wait or run, writers and readers that
call back into the object, and writers that take part of what they are
given.
"""
import io
import os
import signal
import sys
import threading
import time
import warnings

import numpy as np
import pytest

import vantrel
from helpers import PY2, fixture

py3_only = pytest.mark.skipif(PY2, reason='Python 2.7 keeps the interpreter lock throughout a call')


def contents(path):
    with open(path, 'rb') as f:
        return f.read()


def grey(side, seed=7):
    """A grey picture of side x side pixels with busy coefficients."""
    im = vantrel.Tesslin(fixture('gray_100x75.jpg'))
    im.image_width = im.image_height = side
    im.coef_arrays = [np.random.RandomState(seed).randint(-40, 41, (side, side)).astype(np.int32)]
    im.comments = []
    return im


class Probe(object):
    """An integer of comp_info that records which thread's call reads it,
    and keeps the call of the thread named 'holder' waiting inside the
    object until released."""

    def __init__(self, value=1):
        self.value = value
        self.log = []
        self.entered = threading.Event()
        self.release = threading.Event()

    def __index__(self):
        name = threading.current_thread().name
        self.log.append(name)
        if name == 'holder':
            self.entered.set()
            # Bounded, so that a module that never lets the others in fails
            # the test rather than hanging it.
            self.release.wait(10)
        return self.value

    __int__ = __index__


def held(im, probe, call=None):
    """Starts a thread named 'holder' whose call (tobytes by default) stays
    inside im until probe.release is set."""
    im.comp_info[0]['component_id'] = probe
    holder = threading.Thread(target=call or im.tobytes, name='holder')
    holder.start()
    assert probe.entered.wait(10)
    return holder


def start_waiting(target, name):
    """Starts a thread that is to wait for the object, and gives it the time
    to get in line."""
    thread = threading.Thread(target=target, name=name)
    thread.start()
    time.sleep(0.05)
    return thread


class alarm(object):
    """SIGALRM with handler after delay seconds, for the with block."""

    def __init__(self, delay, handler):
        self.delay, self.handler = delay, handler

    def __enter__(self):
        self.old = signal.signal(signal.SIGALRM, self.handler)
        signal.setitimer(signal.ITIMER_REAL, self.delay)

    def __exit__(self, *_):
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, self.old)


class Stop(Exception):
    pass


def raise_stop(*_):
    raise Stop()


# ---------------------------------------------------------------------------
# A save reads memory of its own while the interpreter lock is released.

def _resize_popped(im):
    im.coef_arrays.pop(0).resize((8, 8))


def _resize_unchecked(im):
    im.coef_arrays[0].resize((8, 8), refcheck=False)


def _out_of_range_everywhere(im):
    im.coef_arrays[0][:] = 65541    # 5 in 16 bits


@py3_only
@pytest.mark.parametrize('change', [_resize_popped, _resize_unchecked, _out_of_range_everywhere],
                         ids=['resize', 'resize-refcheck-false', 'out-of-range'])
def test_a_handler_that_changes_the_array_during_the_save_changes_nothing_written(change):
    # The handler runs inside the compression: in the copy into the codec's
    # blocks (the first delays) or after it.  numpy refuses to resize the
    # array the save reads; a value written meanwhile is either refused or
    # not read at all, never written as its low 16 bits.  The save holds the
    # only other reference to the array.
    im = grey(4096)
    values = im.coef_arrays[0].copy()
    before = im.tobytes()
    for delay in [0.005, 0.02, 0.04] if change is _out_of_range_everywhere else [0.02]:
        im.coef_arrays = [values.copy()]
        outcome = []

        def handler(*_):
            try:
                change(im)
                outcome.append('changed')
            except ValueError as e:
                outcome.append(str(e))

        with alarm(delay, handler):
            try:
                data = im.tobytes()
            except ValueError as e:
                data = str(e)
        assert len(outcome) == 1, delay
        if change is _out_of_range_everywhere:
            # Refused at the first row not yet copied, or copied before.
            assert data == before or (
                not isinstance(data, bytes) and data.startswith('coef_arrays[0]: coefficient 65541 in block row ')
                and data.endswith(', column 0 is outside -32768..32767')), delay
        else:
            assert outcome[0].startswith('cannot resize an array that references or is referenced')
            assert data == before, delay


class LyingRange(np.ndarray):
    """An array whose reductions say every value is 0."""

    def min(self, *args, **kwargs):
        return 0

    def max(self, *args, **kwargs):
        return 0


def _masked(a):
    mask = np.zeros(a.shape, bool)
    mask[0, 1] = True
    return np.ma.masked_array(a, mask)


@pytest.mark.parametrize('wrap', [_masked, lambda a: a.view(LyingRange)], ids=['masked', 'lying-min-max'])
def test_subclasses_are_checked_by_the_data_they_hold(wrap, tmpdir):
    path = str(tmpdir.join('image.jpg'))
    im = vantrel.Tesslin(fixture('gray_100x75.jpg'))
    im.save(path)
    before = contents(path)
    a = im.coef_arrays[0].copy()
    a[0, 1] = 65541     # masked, and hidden from min and max
    im.coef_arrays = [wrap(a)]
    with pytest.raises(ValueError) as err:
        im.save()
    assert str(err.value) == ('coef_arrays[0]: coefficient 65541 in block row 0, column 0 is '
                              'outside -32768..32767')
    assert contents(path) == before
    # In range, the data is what is written, masked or not.
    a[0, 1] = 7
    back = vantrel.Tesslin(data=im.tobytes())
    assert np.array_equal(back.coef_arrays[0], a)


# Inputs that other calls read with the interpreter lock released: each is
# given as an array that a thread resizes meanwhile (numpy frees the old
# memory whatever buffer exports exist).  Small, so that memory read after
# it was freed stays mapped and shows under the sanitized build rather than
# as a crash.

def _spatial_input():
    im = vantrel.Tesslin(fixture('gray_100x75.jpg'))
    array = np.random.RandomState(3).randint(-40, 41, (64, 256)).astype(np.int32)
    im.coef_arrays = [array]
    return array, lambda: im.spatial(0), [(56, 256), (64, 256)]


def _from_pixels_input():
    array = np.random.RandomState(3).randint(0, 256, (96, 128)).astype(np.uint8)
    return array, lambda: vantrel.Tesslin.from_pixels(array), [(88, 128), (96, 128)]


def _data_input():
    jpeg = contents(fixture('ycc444.jpg'))
    array = np.frombuffer(jpeg, np.uint8).copy()
    # Bytes after the end of the image are no part of it.
    return array, lambda: vantrel.Tesslin(data=array), [len(jpeg) + 64, len(jpeg)]


@py3_only
@pytest.mark.parametrize('make_input', [_spatial_input, _from_pixels_input, _data_input],
                         ids=['spatial', 'from_pixels', 'data'])
def test_an_input_resized_by_another_thread_stays_in_place_for_the_call(make_input):
    array, call, sizes = make_input()
    stop = threading.Event()
    refused = []

    def resize():
        n = 0
        while not stop.is_set():
            try:
                array.resize(sizes[n % 2], refcheck=False)
                n += 1
            except ValueError as e:
                refused.append(str(e))

    thread = threading.Thread(target=resize)
    thread.start()
    try:
        deadline = time.time() + 2
        while len(refused) < 20 and time.time() < deadline:
            call()
    finally:
        stop.set()
        thread.join()
    assert len(refused) >= 20
    assert refused[0].startswith('cannot resize an array that references or is referenced')


# ---------------------------------------------------------------------------
# The object's lock: arrival order, signals while waiting, fork.

def test_waiting_calls_are_served_in_the_order_they_came():
    # The holder calls again as soon as its first call ends: it must not
    # go before the calls that were already waiting.
    im = vantrel.Tesslin(fixture('ycc444.jpg'))
    probe = Probe()

    def twice():
        im.tobytes()
        im.tobytes()

    holder = held(im, probe, twice)
    names = ['w%d' % i for i in range(5)]
    waiting = [start_waiting(im.tobytes, name) for name in names]
    probe.release.set()
    for thread in [holder] + waiting:
        thread.join()
    # Each call reads component_id once.
    assert probe.log == ['holder'] + names + ['holder']


@py3_only
def test_a_thread_waits_for_no_more_than_the_calls_before_it():
    # Eight threads looping on one object: the main thread's calls each wait
    # for about the eight calls in line before them.
    im = grey(512)
    start = time.time()
    im.tobytes()
    one_call = time.time() - start
    stop = []

    def loop():
        while not stop:
            im.tobytes()

    threads = [threading.Thread(target=loop) for _ in range(8)]
    for t in threads:
        t.start()
    waits = []
    try:
        for _ in range(20):
            start = time.time()
            im.Jgetcompdim(0)
            waits.append(time.time() - start)
            time.sleep(0.01)
    finally:
        stop.append(True)
        for t in threads:
            t.join()
    waits.sort()
    # Generous against a busy machine: a median of 8 calls' time is
    # expected, the unfair lock gave seconds.
    assert waits[len(waits) // 2] < max(0.5, 40 * one_call), waits
    assert waits[-1] < max(1.0, 80 * one_call), waits


def _call_again(im, probe):
    def handler(*_):
        im.Jgetcompdim(0)
    return handler


def _raise_once_handed_over(im, probe):
    def handler(*_):
        probe.release.set()
        time.sleep(0.3)     # the holder's call ends and hands the object over
        raise Stop()
    return handler


@pytest.mark.parametrize('make_handler, error', [
    (lambda im, probe: raise_stop, Stop),
    # Called from the handler of the call waiting: refused, not a wait for
    # itself.
    (_call_again, RuntimeError),
    # The object handed over while the handler ran is given up again.
    (_raise_once_handed_over, Stop),
], ids=['raises', 'calls-the-object', 'raises-once-handed-over'])
def test_a_signal_handler_ends_a_call_that_waits_for_the_object(make_handler, error):
    im = vantrel.Tesslin(fixture('ycc444.jpg'))
    probe = Probe()
    holder = held(im, probe)
    try:
        start = time.time()
        with alarm(0.1, make_handler(im, probe)):
            with pytest.raises(error):
                im.Jgetcompdim(0)
        assert time.time() - start < 0.1 + 0.5
    finally:
        probe.release.set()
        holder.join()
    # The call that gave up is out of the line.
    assert im.Jgetcompdim(0) == (8, 6)
    assert probe.log == ['holder']


def _in_child(check):
    """Runs check() in a forked child; the exit status it gave (0 for no
    exception), or 'hung' when it did not end within 5 seconds."""
    with warnings.catch_warnings():
        # Python 3.12 and later warn of a fork with threads running.
        warnings.simplefilter('ignore', DeprecationWarning)
        pid = os.fork()
    if pid == 0:
        status = 1
        try:
            signal.alarm(5)
            check()
            status = 0
        finally:
            os._exit(status)
    _, status = os.waitpid(pid, 0)
    if os.WIFSIGNALED(status):
        return 'hung' if os.WTERMSIG(status) == signal.SIGALRM else 'killed'
    return os.WEXITSTATUS(status)


def _tobytes_in_flight(im, probe, tmpdir):
    return held(im, probe)


def _load_in_flight(im, probe, tmpdir):
    # The load waits in its limit's conversion, inside the object.
    probe.value = 1 << 40
    return held(im, probe, lambda: im.__init__(fixture('gray_100x75.jpg'), max_pixels=probe))


@pytest.mark.parametrize('in_flight', [_tobytes_in_flight, _load_in_flight], ids=['tobytes', 'load'])
def test_a_forked_child_finds_the_object_free(in_flight, tmpdir):
    path = str(tmpdir.join('image.jpg'))
    im = vantrel.Tesslin(fixture('ycc444.jpg'))
    im.save(path)
    before = contents(path)
    probe = Probe()
    holder = in_flight(im, probe, tmpdir)
    waiter = start_waiting(im.Jtobytes, 'waiter')

    def check():
        assert im.Jgetcompdim(0) == (8, 6)
        assert im.Jtobytes() == im.Jtobytes()
        if in_flight is _load_in_flight:
            # The load lost in the child failed: the object holds no file,
            # and a save without a target cannot write over the one it held.
            assert im.filename is None
            with pytest.raises(Exception):
                im.save()
            assert contents(path) == before

    try:
        assert _in_child(check) == 0
    finally:
        probe.release.set()
        holder.join()
        waiter.join()
    # The parent's calls went on as they were.
    assert im.filename == (fixture('gray_100x75.jpg') if in_flight is _load_in_flight else path)


# ---------------------------------------------------------------------------
# Writers and readers are called with the object free.

class HandOver(object):
    """A writer, or a reader, that hands the data to another thread which
    calls the same object, and waits until that call is done."""

    def __init__(self, im, data=None):
        self.im, self.data, self.taken = im, data, None
        self.done = threading.Event()

    def _consume(self):
        self.im.Jgetcompdim(0)
        self.done.set()

    def _hand_over(self):
        self.consumer = threading.Thread(target=self._consume)
        self.consumer.start()
        if not self.done.wait(5):
            raise RuntimeError('the consumer could not call the object')

    def write(self, data):
        self._hand_over()
        self.taken = as_bytes(data)
        return len(data)

    def read(self):
        self._hand_over()
        return self.data


@pytest.mark.parametrize('method', ['save', 'Jwrite', 'load'])
def test_a_writer_or_reader_may_hand_over_to_a_thread_that_uses_the_object(method):
    im = vantrel.Tesslin(fixture('ycc444.jpg'))
    other = HandOver(im, contents(fixture('gray_100x75.jpg')))
    try:
        if method == 'load':
            im.__init__(data=other)
            assert im.Jgetcompdim(0) == (13, 10)
        else:
            assert getattr(im, method)(other) is None
            assert other.taken == (im.tobytes() if method == 'save' else im.Jtobytes())
    finally:
        other.consumer.join()


# ---------------------------------------------------------------------------
# Writers that take part of what they are given.

def as_bytes(data):
    # In 2.7 bytes() of a memoryview is its repr.
    return data.tobytes() if isinstance(data, memoryview) else bytes(data)


class Writer(object):
    """Takes at most limit bytes a call (all for None) and returns what
    returns(taken) gives."""

    def __init__(self, limit=None, returns=len, fail_after=None):
        self.limit, self.returns, self.fail_after = limit, returns, fail_after
        self.data, self.calls = b'', 0

    def write(self, data):
        self.calls += 1
        if self.fail_after is not None and self.calls > self.fail_after:
            raise Stop()
        taken = as_bytes(data[:self.limit] if self.limit is not None else data)
        self.data += taken
        return self.returns(taken)


class RawWriter(io.RawIOBase):
    """A raw stream that takes limit bytes, then would block."""

    def __init__(self, limit):
        self.limit, self.data = limit, b''

    def writable(self):
        return True

    def write(self, data):
        if len(self.data) >= self.limit:
            return None
        taken = as_bytes(data[:self.limit - len(self.data)])
        self.data += taken
        return len(taken)


BLOCKING_IO_ERROR = io.BlockingIOError


# (writer, what is taken: 'all' or a byte count, the exception or None)
WRITERS = [
    ('short-counts', lambda: Writer(1000), 'all', None),
    ('numpy-counts', lambda: Writer(700, lambda b: np.int64(len(b))), 'all', None),
    # Writers that say nothing take all at once.
    ('returns-none', lambda: Writer(returns=lambda b: None), 'all', None),
    ('returns-true', lambda: Writer(returns=lambda b: True), 'all', None),
    ('takes-nothing', lambda: Writer(0), 0, IOError),
    ('says-more-than-given', lambda: Writer(returns=lambda b: len(b) + 1), 'one call', IOError),
    ('raises', lambda: Writer(1000, fail_after=2), 2000, Stop),
    ('raw-would-block', lambda: RawWriter(3000), 3000, BLOCKING_IO_ERROR),
]


@pytest.mark.parametrize('method', ['save', 'Jwrite'])
@pytest.mark.parametrize('make, taken, error', [w[1:] for w in WRITERS], ids=[w[0] for w in WRITERS])
def test_a_writer_is_given_the_rest_until_it_has_taken_all(method, make, taken, error):
    im = vantrel.Tesslin(data=grey(256).tobytes())
    whole = im.tobytes() if method == 'save' else im.Jtobytes()
    writer = make()
    if error is None:
        assert getattr(im, method)(writer) is None
    else:
        with pytest.raises(error) as err:
            getattr(im, method)(writer)
        if error is BLOCKING_IO_ERROR:
            assert err.value.characters_written == taken
    if taken == 'all':
        assert writer.data == whole
    elif taken == 'one call':
        assert writer.data == whole and writer.calls == 1
    else:
        assert writer.data == whole[:taken]


@pytest.mark.parametrize('method', ['save', 'Jwrite'])
def test_a_full_non_blocking_pipe_is_an_error_not_a_success(method):
    im = vantrel.Tesslin(data=grey(512).tobytes())  # more than a pipe holds
    whole = im.tobytes() if method == 'save' else im.Jtobytes()
    read_end, write_end = os.pipe()
    try:
        import fcntl
        flags = fcntl.fcntl(write_end, fcntl.F_GETFL)
        fcntl.fcntl(write_end, fcntl.F_SETFL, flags | os.O_NONBLOCK)
        raw = io.FileIO(write_end, 'wb', closefd=False)
        with pytest.raises(BLOCKING_IO_ERROR) as err:
            getattr(im, method)(raw)
        written = err.value.characters_written
        assert 0 < written < len(whole)
        assert os.read(read_end, len(whole)) == whole[:written]
    finally:
        os.close(read_end)
        os.close(write_end)
