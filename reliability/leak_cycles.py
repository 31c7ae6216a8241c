"""Leak cycles: load, edit, save, block access, Jwrite and destruction, over
and over, with failing calls of every kind mixed in.

usage: leak_cycles.py [--cycles N] [--warmup W] [--no-rss] [--every K] [--brief]

After W warm-up cycles the resident set and a set of reference counts are
recorded; at the end the anonymous part of the resident set (heap and other
private memory; pages of mapped code are left out) may have grown by less
than 1 MB and every count must be back where it was.  The counts are those of sentinel
objects handed to the module (a path string, a byte array, coefficient and
quantisation arrays, comment lists and strings), of the int32 dtype (each
live int32 array holds a reference to it), of a Tesslin subclass (each live
instance holds a reference to its heap type), and the number of objects the
garbage collector tracks.  --every K prints the resident set every K
cycles; --brief prints only the counts that moved.  Exits 1 on any growth.
Runs under Python 2.7 and 3, with the module built for the interpreter.
In Python 3 the count of None is shown but fails nothing: 3.11 holds a
number of references to None that differs from one start of the interpreter
to the next, and it falls by a few dozen over a run however long, while
each kind of call of a cycle repeated alone leaves it exactly in place (in
3.12 on, None's count never moves).
"""
import argparse
import gc
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
import vantrel  # noqa: E402

if sys.version_info[0] >= 3:
    intern = sys.intern
    xrange = range  # a lazy range, as xrange is in 2.7

FIXTURES = os.path.join(ROOT, 'build', 'fixtures')
TOOLS = os.environ.get('VANTREL_JPEG_TOOLS',
                       os.path.join(ROOT, 'deps', 'libjpeg8', 'prefix', 'bin'))
RSS_LIMIT = 1 << 20
PY3 = sys.version_info[0] >= 3
NOISY_IN_PY3 = ('refcount(None)',)
COMMENTS = [b'a comment of the leak cycles', b'x', b'']
def resident():
    """(resident set, its anonymous part) in bytes.  The anonymous part is
    the heap and the other private memory, where a leak shows; the rest is
    pages of mapped files (the interpreter's, numpy's and the codec's code),
    which grows once as code runs for the first time and is never a leak."""
    values = {}
    with open('/proc/self/status') as f:
        for line in f:
            key, _, rest = line.partition(':')
            if key in ('VmRSS', 'RssAnon'):
                values[key] = int(rest.split()[0]) << 10
    return values['VmRSS'], values['RssAnon']


class Sub(vantrel.Tesslin):
    """A heap subtype: its reference count tells how many instances live."""


def colour_file(tmp):
    """The 4:2:0 fixture (or the same kind of file made with cjpeg) with
    comments added, so that every load makes comment strings too."""
    path = os.path.join(FIXTURES, 'ycc420_17x17.jpg')
    if not os.path.exists(path):
        rng = np.random.RandomState(7)
        pixels = (rng.rand(17, 17, 3) * 255).astype(np.uint8)
        ppm = os.path.join(tmp, 'in.ppm')
        with open(ppm, 'wb') as f:
            f.write(b'P6\n17 17\n255\n' + pixels.tobytes())
        path = os.path.join(tmp, 'ycc420_17x17.jpg')
        with open(path, 'wb') as out:
            subprocess.check_call([os.path.join(TOOLS, 'cjpeg'), '-quality', '90',
                                   '-sample', '2x2', ppm], stdout=out)
    # COM markers right after the start of image.  The empty and the
    # one-character comment come back as the interpreter's shared string
    # objects, so a comment that is never released shows in their counts.
    with open(path, 'rb') as f:
        data = f.read()
    markers = b''.join(b'\xff\xfe' + struct.pack('>H', 2 + len(text)) + text
                       for text in COMMENTS)
    path = os.path.join(tmp, 'commented.jpg')
    with open(path, 'wb') as f:
        f.write(data[:2] + markers + data[2:])
    return path


def expect(exc, call, *args):
    try:
        call(*args)
    except exc:
        return
    raise AssertionError('%r%r did not raise %s' % (call, args, exc.__name__))


class Cycle(object):
    def __init__(self, tmp):
        self.good = colour_file(tmp)
        self.out = os.path.join(tmp, 'saved.jpg')
        self.out2 = os.path.join(tmp, 'written.jpg')
        self.unwritable = os.path.join(tmp, 'no', 'such', 'dir', 'x.jpg')
        self.not_jpeg = os.path.join(tmp, 'not_jpeg.jpg')
        with open(self.not_jpeg, 'wb') as f:
            f.write(b'this is not a JPEG file at all\n')
        with open(self.good, 'rb') as f:
            data = f.read()
        self.truncated = os.path.join(tmp, 'truncated.jpg')
        with open(self.truncated, 'wb') as f:
            f.write(data[:len(data) * 2 // 3])
        self.missing = os.path.join(tmp, 'missing.jpg')
        # Sentinels: each is handed to the module every cycle.
        self.path = ''.join([self.good])  # a string object of our own
        self.block = bytearray(128)
        self.block[0] = 3
        self.bad_block = bytearray(128)
        # 32767 at an AC position: more bits than the Huffman coder can code.
        self.bad_block[2:4] = bytearray(np.array([32767], np.int16).tobytes())
        self.short_block = bytearray(100)
        probe = vantrel.Tesslin(self.good)
        self.coefs = probe.coef_arrays[1].copy()
        self.float_coefs = self.coefs.astype(np.float64)
        self.wide_coefs = probe.coef_arrays[2].astype(np.int64)
        self.quant = probe.quant_tables[0].copy()
        self.bad_quant = self.quant.copy()
        self.bad_quant[3, 3] = 0
        self.comments = ['leak cycle', u'unicode comment']
        self.comment = 'a sentinel comment'
        del probe

    def sentinels(self):
        return {
            'path': self.path, 'block': self.block, 'bad_block': self.bad_block,
            'short_block': self.short_block, 'coefs': self.coefs,
            'float_coefs': self.float_coefs, 'wide_coefs': self.wide_coefs,
            'quant': self.quant, 'bad_quant': self.bad_quant,
            'comments': self.comments, 'comment': self.comment,
        }

    def run(self, i):
        kind = Sub if i % 2 else vantrel.Tesslin
        j = kind(self.path)

        # Attribute edits, then a save of them.
        j.coef_arrays[0][0, 0] += 1
        j.coef_arrays[1] = self.coefs
        j.coef_arrays[2] = self.wide_coefs
        j.quant_tables[0] = self.quant
        j.comments = self.comments + [self.comment]
        j.comp_info[0]['component_id'] = 1 + i % 200
        j.optimize_coding = 1
        j.save(self.out)
        j.save()  # to filename, now self.out

        # Block access and Jwrite.
        data = j.Jgetblock(i % 2, i % 2, i % 3)
        j.Jsetblock(0, 0, 0, self.block)
        j.Jsetblock(1, 1, 0, data)
        j.Jgetcompdim(i % 3)
        j.Jwrite(self.out2)

        # Failing calls of each kind.
        expect(IOError, kind, self.not_jpeg)
        expect(IOError, kind, self.missing)
        try:
            kind(self.truncated)
        except IOError:
            pass
        expect(IOError, j.__init__, self.not_jpeg)  # a failed reload keeps the object usable

        j.quant_tables[0] = self.bad_quant
        expect(IOError, j.save, self.out)
        j.quant_tables[0] = self.quant
        j.coef_arrays[1] = self.float_coefs
        expect(TypeError, j.save, self.out)
        j.coef_arrays[1] = self.coefs[:8, :8]
        expect(ValueError, j.save, self.out)
        j.coef_arrays[1] = self.coefs
        saved = j.comments
        del j.comments
        expect(TypeError, j.save, self.out)
        j.comments = saved
        j.coef_arrays[0][0, 1] = 30000  # unrepresentable once coded
        expect(IOError, j.save, self.out)
        expect(IOError, j.save, self.unwritable)

        expect(ValueError, j.Jgetblock, 999, 0, 0)
        expect(ValueError, j.Jgetblock, 0, 0, 3)
        expect(ValueError, j.Jsetblock, -1, 0, 0, self.block)
        expect(ValueError, j.Jsetblock, 0, 0, 0, self.short_block)
        expect(TypeError, j.Jsetblock, 0, 0, 0, ['not', 'a', 'buffer'])
        expect(ValueError, j.Jgetcompdim, 7)
        expect(ValueError, j.Jwrite, self.unwritable)
        j.Jsetblock(2, 2, 0, self.bad_block)
        expect(IOError, j.Jwrite, self.out2)

        # A reload of the same object, then destruction.
        j.__init__(self.path)
        del j, data


def counts(cycle):
    gc.collect()
    values = dict(('refcount(%s)' % k, sys.getrefcount(v))
                  for k, v in cycle.sentinels().items())
    values['refcount(int32 dtype)'] = sys.getrefcount(np.dtype(np.int32))
    values['refcount(Tesslin subclass)'] = sys.getrefcount(Sub)
    values['refcount(None)'] = sys.getrefcount(None)
    # Comments come back as bytes (str in 2.7).
    values["refcount(b'')"] = sys.getrefcount(b'')
    values["refcount(b'x')"] = sys.getrefcount(b'x')
    # The keys of comp_info are interned: a dictionary that is never
    # released keeps a reference to each.
    for key in ('component_id', 'h_samp_factor', 'quant_tbl_no', 'dc_tbl_no'):
        values['refcount(%r)' % key] = sys.getrefcount(intern(key))
    values['gc objects'] = len(gc.get_objects())
    return values


def compare(report, before, after, brief, shown_only):
    """Writes the counts; True if one moved (those in shown_only are shown,
    marked, and fail nothing)."""
    failed = False
    for key in sorted(before):
        # A sentinel's count must come back exactly (one lower would be a
        # reference given away); the collector's objects may only shrink.
        changed = (after[key] > before[key] if key == 'gc objects'
                   else after[key] != before[key])
        noted = changed and key in shown_only
        if changed or not brief:
            report.write('  %-32s %8d -> %8d%s\n' % (
                key, before[key], after[key],
                '   (Python 3: shown only)' if noted else '   FAIL' if changed else ''))
        failed = failed or (changed and not noted)
    return failed


def main(argv):
    parser = argparse.ArgumentParser(
        usage='leak_cycles.py [--cycles N] [--warmup W] [--no-rss] [--every K] [--brief]',
        description=__doc__.split('\n\n')[0])
    parser.add_argument('--cycles', type=int, default=10000, metavar='N')
    parser.add_argument('--warmup', type=int, default=1000, metavar='W')
    parser.add_argument('--no-rss', action='store_true', help='leave the resident set unchecked')
    parser.add_argument('--every', type=int, default=0, metavar='K')
    parser.add_argument('--brief', action='store_true')
    args = parser.parse_args(argv)
    cycles, warmup, every, brief = args.cycles, args.warmup, args.every, args.brief
    check_rss = not args.no_rss
    warmup = min(warmup, cycles // 2)

    # The module prints its error and comment lines on standard output (the
    # C library's in 2.7, sys.stdout in 3), the codec its warnings on
    # standard error; keep both out of the report.
    # Line-buffered: Python 3 has no unbuffered text files.
    report = os.fdopen(os.dup(1), 'w', 1)
    sys.stderr = os.fdopen(os.dup(2), 'w', 1)
    sys.stdout.flush()
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)
    os.dup2(null, 2)
    os.close(null)

    tmp = tempfile.mkdtemp(prefix='vantrel-leaks-')
    failed = False
    try:
        cycle = Cycle(tmp)
        start = time.time()
        for i in xrange(warmup):
            cycle.run(i)
        counts(cycle)
        before, rss_before = counts(cycle), resident()
        anon_max = rss_before[1]
        # xrange: a list of the cycle numbers would itself be growth.
        for i in xrange(warmup, cycles):
            cycle.run(i)
            if i % 500 == 0:
                anon_max = max(anon_max, resident()[1])
            if every and (i + 1) % every == 0:
                rss, anon = resident()
                report.write('  cycle %6d: resident %d kB, anonymous %d kB\n'
                             % (i + 1, rss >> 10, anon >> 10))
        after, rss_after = counts(cycle), resident()
        anon_max = max(anon_max, rss_after[1])
        elapsed = time.time() - start
        report.write('leak cycles: %d cycles (%d warm-up) in %.1f s\n' % (cycles, warmup, elapsed))
        report.write('resident set: %d kB after warm-up, %d kB at the end (growth %+d kB); '
                     'anonymous part: %d kB, %d kB, at most %d kB (growth %+d kB)\n' % (
                         rss_before[0] >> 10, rss_after[0] >> 10,
                         (rss_after[0] - rss_before[0]) >> 10, rss_before[1] >> 10,
                         rss_after[1] >> 10, anon_max >> 10, (rss_after[1] - rss_before[1]) >> 10))
        if check_rss and rss_after[1] - rss_before[1] >= RSS_LIMIT:
            report.write('FAIL: the anonymous resident memory grew by 1 MB or more\n')
            failed = True
        failed = compare(report, before, after, brief, NOISY_IN_PY3 if PY3 else ()) or failed
    finally:
        sys.stdout.flush()
        shutil.rmtree(tmp)
    report.write('leak cycles: %s\n' % ('FAIL' if failed else 'ok'))
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
