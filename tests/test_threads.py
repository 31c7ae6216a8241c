"""Threads and signals: many calls on one object and on many objects at once,
and signal handlers that stop a long call.

In Python 3 the codec's work runs with the interpreter lock released; a call
on an object that another thread is using waits for it.  Every result must
be what a plain loop gives.
"""
import copy
import os
import pickle
import signal
import sys
import threading
import time

import numpy as np
import pytest

import vantrel
from helpers import fixture

NAMES = ['gray_100x75.jpg', 'ycc444.jpg', 'progressive.jpg', 'comments.jpg',
         'adobe_cmyk.jpg', 'ycc420_odd_rows.jpg']


def run_threads(work, count):
    errors = []

    def guarded(i):
        try:
            work(i)
        except Exception as e:  # reported by the main thread
            errors.append(e)

    threads = [threading.Thread(target=guarded, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


def test_many_objects_in_many_threads_load_and_save_as_a_loop(tmpdir):
    expected = dict((n, vantrel.Tesslin(fixture(n)).tobytes()) for n in NAMES)
    got = {}

    def work(i):
        name = NAMES[i % len(NAMES)]
        im = vantrel.Tesslin(data=open(fixture(name), 'rb').read())
        out = str(tmpdir.join('%d.jpg' % i))
        im.save(out)
        got[i] = (name, open(out, 'rb').read(), im.tobytes())

    run_threads(work, 24)
    for name, saved, in_memory in got.values():
        assert saved == in_memory == expected[name]


def test_one_object_in_many_threads_is_used_by_one_call_at_a_time(tmpdir):
    im = vantrel.Tesslin(fixture('ycc444.jpg'))
    reference, store_reference = im.tobytes(), im.Jtobytes()
    block = im.Jgetblock(1, 1, 0)

    def work(i):
        for _ in range(5):
            assert im.tobytes() == reference
            assert im.Jgetblock(1, 1, 0) == block
            im.Jwrite(str(tmpdir.join('j%d.jpg' % i)))
            im.__init__(fixture('ycc444.jpg'))
            # Copies and pickles decode a store of their own; a restored
            # state replaces the object's store under the other threads.
            assert copy.copy(im).Jtobytes() == store_reference
            assert pickle.loads(pickle.dumps(im, 2)).Jtobytes() == store_reference
            im.__setstate__(im.__reduce_ex__(2)[2])

    run_threads(work, 8)
    assert im.tobytes() == reference
    assert np.array_equal(im.coef_arrays[0], vantrel.Tesslin(fixture('ycc444.jpg')).coef_arrays[0])


# ---------------------------------------------------------------------------
# Signals.

def big_jpeg(path, size=3072):
    """A grey picture of size x size pixels with busy coefficients, made by
    the module itself from a small fixture; about a second to load."""
    im = vantrel.Tesslin(fixture('gray_100x75.jpg'))
    rng = np.random.RandomState(7)
    im.image_width = im.image_height = size
    im.coef_arrays = [rng.randint(-40, 41, (size, size)).astype(np.int32)]
    im.comments = []
    im.save(path)


@pytest.mark.skipif(sys.version_info[0] < 3, reason='Python 2.7 keeps the lock throughout')
@pytest.mark.parametrize('call', ['load', 'save', 'Jwrite', 'Jwrite-faithful', 'Jtobytes',
                                  'Jtobytes-faithful'])
def test_a_signal_handler_that_raises_stops_a_long_call(call, tmpdir):
    path = str(tmpdir.join('big.jpg'))
    big_jpeg(path)
    im = vantrel.Tesslin(path) if call != 'load' else vantrel.Tesslin(fixture('ycc444.jpg'))
    out = str(tmpdir.join('out.jpg'))
    if call.startswith('Jwrite'):
        with open(out, 'wb') as f:
            f.write(b'the file before')
    faithful = call.endswith('faithful')
    if faithful:
        # An edited store: an unedited one is handed back as its source.
        block = bytearray(im.Jgetblock(0, 0, 0))
        block[2] ^= 1
        im.Jsetblock(0, 0, 0, block)
    calls = {'load': lambda: im.__init__(path), 'save': lambda: im.save(out),
             'Jwrite': lambda: im.Jwrite(out, faithful=faithful),
             'Jtobytes': lambda: im.Jtobytes(faithful=faithful)}

    class Stop(Exception):
        pass

    def handler(*_):
        raise Stop()

    old = signal.signal(signal.SIGALRM, handler)
    try:
        # A load of the picture takes some 60 ms where memory stays mapped:
        # the alarm comes well inside it.
        alarm = 0.02 if call == 'load' else 0.05
        signal.setitimer(signal.ITIMER_REAL, alarm)
        start = time.time()
        with pytest.raises(Stop):
            calls[call.split('-')[0]]()
        assert time.time() - start < alarm + 0.1
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    # As any failed call leaves it: the store as it was, and no file
    # written (a target that was there as it was); a load stopped once the
    # new header's values were in the attributes leaves the object holding
    # no file.
    if call.startswith('Jwrite'):
        with open(out, 'rb') as f:
            assert f.read() == b'the file before'
        assert sorted(os.listdir(str(tmpdir))) == ['big.jpg', 'out.jpg']
    else:
        assert not os.path.exists(out)
    if call == 'load':
        assert im.filename is None and im.Jgetcompdim(0) == (8, 6)
    elif call == 'save':
        assert im.filename == out
