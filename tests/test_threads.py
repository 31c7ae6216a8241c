"""Threads: many calls on one object and on many objects at once.

In Python 3 the codec's work runs with the interpreter lock released; a call
on an object that another thread is using waits for it.  Every result must
be what a plain loop gives.
"""
import threading

import numpy as np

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
    reference = im.tobytes()
    block = im.Jgetblock(1, 1, 0)

    def work(i):
        for _ in range(5):
            assert im.tobytes() == reference
            assert im.Jgetblock(1, 1, 0) == block
            im.Jwrite(str(tmpdir.join('j%d.jpg' % i)))
            im.__init__(fixture('ycc444.jpg'))

    run_threads(work, 8)
    assert im.tobytes() == reference
    assert np.array_equal(im.coef_arrays[0], vantrel.Tesslin(fixture('ycc444.jpg')).coef_arrays[0])
