"""Damaged files: every fixture and a large photo-like image, truncated and
with bits flipped, loaded in worker processes that may crash or hang.

usage: damaged_files.py [--quick] [--sanitized] [--workers N] [--timeout S]
                        [--no-large] [--load-only] [FILE...]

Each input gives 64 truncated copies (its first k/64 of the bytes, k = 0..63)
and 200 copies with bits flipped (copy i flips 1 + i % 4 random bits; the
random generator is seeded by the input's name, so every run tries the same
files).  For each copy a load must either succeed or raise IOError with one of
the load's own messages, leave no file descriptor open, and end within the
time limit; after a successful load the object is also saved and written with
Jwrite, each of which may succeed or raise IOError.  Each copy is also
loaded from its bytes (Tesslin(data=...)): that load must end as the one
from the file did, give the same attributes and coefficients, and its
tobytes and Jtobytes must give the bytes that save and Jwrite wrote, or fail
as they did.  Each copy is loaded with strict=False too: a copy that loads
strictly loads the same way (damaged 0), one that only the block store
refused ("Error reading file 2") loads with damaged 1, its codec warnings
told as vantrel.JPEGWarning, and saves and writes files that load
strictly; every other refusal stays.  A MemoryError (the workers run under
an address-space limit,
and a flipped bit in a frame header can declare a huge image) is counted
apart and allowed, and not compared.

The inputs are the files in build/fixtures and the benchmark's 5120x2880
images (build/bench/large_baseline.jpg and large_progressive.jpg) or, until
the benchmark has made them, a 5120x2880 YCbCr 4:2:0 image at quality 90
made here with cjpeg (cached in build/reliability); or the files named on
the command line.  --quick tries 16 truncations and 24
flipped copies of the fixtures only, and prints only failures and totals.
--timeout S is the time one copy may take (60 s; 120 s sanitized).
--sanitized runs against a sanitized build: no address-space limit (the
sanitizer reserves its shadow memory), fewer workers.  Exits 1 on any crash,
hang, descriptor left open or other exception, printing the input and the
damage that rebuilds the copy.  Runs under Python 2.7 and 3 (where a load
failure is an OSError naming the file; the flipped bits differ between the
two, each interpreter trying its own fixed set).
"""
from __future__ import print_function

import argparse
import json
import os
import random
import resource
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FIXTURES = os.path.join(ROOT, 'build', 'fixtures')
WORK = os.path.join(ROOT, 'build', 'reliability')
TOOLS = os.environ.get('VANTREL_JPEG_TOOLS',
                       os.path.join(ROOT, 'deps', 'libjpeg8', 'prefix', 'bin'))
LARGE = os.path.join(WORK, 'large_5120x2880.jpg')
BENCH = os.path.join(ROOT, 'build', 'bench')

LOAD_MESSAGES = ("Can't open file", "Can't open file 2", 'Error reading file',
                 'Error reading file 2', 'Unknown Colour Space',
                 'Image too large: declared size over the limit (max_pixels)',
                 'Image too large for its data: the declared size needs more data than the '
                 'file holds (max_pixels)',
                 'Too many scans (max_scans)', 'Too much decoding work (max_work)',
                 'Quantisation tables redefined between scans need more than four slots')
ADDRESS_LIMIT = 3 << 30


# --- the damaged copies --------------------------------------------------

def variants(truncations, flips):
    return ([('truncate', k, truncations) for k in range(truncations)] +
            [('flip', i, None) for i in range(flips)])


def damage(data, name, variant):
    """The damaged copy of data for one variant, and a description of it."""
    kind, index, count = variant
    if kind == 'truncate':
        length = len(data) * index // count
        return data[:length], 'first %d of %d bytes' % (length, len(data))
    rng = random.Random('%s/%d' % (os.path.basename(name), index))
    out = bytearray(data)
    bits = []
    for _ in range(1 + index % 4):
        if not out:
            break
        bit = rng.randrange(len(out) * 8)
        out[bit // 8] ^= 1 << (bit % 8)
        bits.append(bit)
    return bytes(out), 'bits %s flipped (byte.bit %s)' % (
        bits, ', '.join('%d.%d' % (b // 8, b % 8) for b in bits))


# --- the worker: loads the copies of its share --------------------------

def open_fds():
    return len(os.listdir('/proc/self/fd'))


def load_message(e):
    """The load's message: IOError(message) in 2.7; in 3 an OSError whose
    strerror is the message when it names the file, its one argument when
    the bytes came from memory."""
    return getattr(e, 'strerror', None) or (e.args[0] if e.args else str(e))


def load_outcome(load):
    """(outcome, object or None) of one load."""
    try:
        j = load()
    except IOError as e:
        message = load_message(e)
        return ('IOError: %s' % message if message in LOAD_MESSAGES else 'BAD IOError: %s' % e), None
    except MemoryError:
        return 'MemoryError', None
    except Exception as e:  # every other exception is a finding
        return 'BAD %s: %s' % (type(e).__name__, e), None
    return 'loaded', j


VIEWS = ('image_width', 'image_height', 'image_components', 'image_color_space',
         'jpeg_components', 'jpeg_color_space', 'optimize_coding', 'progressive_mode',
         'comp_info', 'comments')


def differences(a, b):
    """Names of the attributes in which two loads of the same bytes differ."""
    names = [n for n in VIEWS if getattr(a, n) != getattr(b, n)]
    for name in ('quant_tables', 'coef_arrays'):
        x, y = getattr(a, name), getattr(b, name)
        if len(x) != len(y) or any((p is None) != (q is None) or
                                   (p is not None and (p.shape != q.shape or (p != q).any()))
                                   for p, q in zip(x, y)):
            names.append(name)
    return names


def lenient_load(vantrel, load):
    """(outcome, object or None) of a load with strict=False, whose codec
    warnings must be JPEGWarnings, told exactly when damaged is 1."""
    import warnings
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter('always')
        outcome, j = load_outcome(load)
    told = [w for w in caught if issubclass(w.category, vantrel.JPEGWarning)]
    if len(told) != len(caught):
        return 'BAD other warnings: %s' % [str(w.message) for w in caught if w not in told], None
    if j is not None:
        if j.damaged != (1 if told else 0):
            return 'BAD damaged %d with %d warnings' % (j.damaged, len(told)), None
        outcome += ' damaged' if j.damaged else ' clean'
    return outcome, j


def try_lenient(vantrel, path, strict_outcome, strict_object, tmp):
    """Outcome of the load with strict=False beside the strict one: a clean
    file loads the same way, one that the block store refused loads as
    damaged, every other refusal stays; a damaged image saves and writes
    files that load strictly."""
    outcome, j = lenient_load(vantrel, lambda: vantrel.Tesslin(path, strict=False))
    if outcome.startswith('BAD'):
        return outcome
    strict = strict_outcome.split(',')[0]
    if strict == 'MemoryError' or outcome == 'MemoryError':
        return outcome
    expected = {'loaded': 'loaded clean', 'IOError: Error reading file 2': 'loaded damaged'}.get(
        strict, strict)
    if outcome != expected:
        return 'BAD strict=False %s where the strict load %s' % (outcome, strict)
    if strict_object is not None and differences(strict_object, j):
        return 'BAD strict=False, %s differ from the strict load' % ', '.join(
            differences(strict_object, j))
    if j is not None and j.damaged and tmp is not None:
        out = os.path.join(tmp, 'lenient.jpg')
        for name, call in (('save', j.save), ('Jwrite', j.Jwrite)):
            try:
                call(out)
            except (IOError, ValueError, MemoryError):
                continue
            except Exception as e:
                return 'BAD strict=False %s %s: %s' % (name, type(e).__name__, e)
            again, _ = load_outcome(lambda: vantrel.Tesslin(out))
            if again not in ('loaded', 'MemoryError'):
                return 'BAD strict=False %s wrote a file that loads as %s' % (name, again)
    return outcome


def try_copy(vantrel, path, data, tmp):
    """Outcome of loading one damaged copy by its path and from its bytes,
    then the outcome of the load with strict=False after ' || '."""
    before = open_fds()
    outcome, j = load_outcome(lambda: vantrel.Tesslin(path))
    lenient = try_lenient(vantrel, path, outcome, j, tmp)
    written = {}
    if j is not None and tmp is not None:
        out = os.path.join(tmp, 'out.jpg')
        for name, call in (('save', j.save), ('Jwrite', j.Jwrite)):
            try:
                call(out)
            except IOError:
                outcome += ', %s IOError' % name
            except ValueError:
                # Damage can leave values the file cannot hold (a table
                # number only arithmetic coding has): the save names them.
                outcome += ', %s ValueError' % name
                written[name] = 'ValueError'
            except MemoryError:
                outcome += ', %s MemoryError' % name
                written[name] = 'MemoryError'
            except Exception as e:
                outcome = 'BAD %s %s: %s' % (name, type(e).__name__, e)
            else:
                with open(out, 'rb') as f:
                    written[name] = f.read()
    # The same bytes from memory: the same outcome, the same image, and the
    # same JPEG written into bytes as into the file.  Memory runs out
    # wherever the address-space limit falls, so a MemoryError on either
    # side is not compared.
    first, m = load_outcome(lambda: vantrel.Tesslin(data=data))
    if first.startswith('BAD'):
        outcome = 'BAD from bytes: %s (from the file: %s)' % (first, outcome)
    elif 'MemoryError' not in (first, outcome.split(',')[0]) and not outcome.startswith('BAD'):
        if first != outcome.split(',')[0]:
            outcome = 'BAD from bytes %s, from the file %s' % (first, outcome)
        elif j is not None and differences(j, m):
            outcome = 'BAD from bytes, %s differ from the file load' % ', '.join(differences(j, m))
        elif m is not None and tmp is not None:
            for name, call in (('save', m.tobytes), ('Jwrite', m.Jtobytes)):
                if written.get(name) == 'MemoryError':
                    continue
                try:
                    got = call()
                except MemoryError:
                    continue
                except IOError:
                    got = None
                except ValueError:
                    got = 'ValueError'
                except Exception as e:
                    outcome = 'BAD %s into bytes %s: %s' % (name, type(e).__name__, e)
                    break
                want = written.get(name)
                if got != want:
                    outcome = 'BAD %s into bytes %s the file' % (
                        name, 'failed unlike' if got is None else
                        'succeeded unlike' if want is None else 'differs from')
                    break
    del j, m
    after = open_fds()
    if after != before:
        outcome = 'BAD descriptors %d -> %d (%s)' % (before, after, outcome)
    if lenient.startswith('BAD') and not outcome.startswith('BAD'):
        outcome = lenient
    return outcome + ' || ' + lenient


def worker(job_file, result_file):
    with open(job_file) as f:
        job = json.load(f)
    if job['limit']:
        resource.setrlimit(resource.RLIMIT_AS, (job['limit'], job['limit']))
    sys.path.insert(0, ROOT)
    import vantrel
    import warnings
    # The strict loads' warnings (Python 3 tells them) would flood the log.
    warnings.simplefilter('ignore', vantrel.JPEGWarning)
    tmp = tempfile.mkdtemp(prefix='vantrel-damage-')
    cache = {}
    try:
        # Line-buffered (Python 3 has no unbuffered text files): each line
        # is on disk before the next copy is tried.
        with open(result_file, 'a', 1) as out:
            for task_id, name, variant in job['tasks']:
                if name not in cache:
                    cache.clear()
                    with open(name, 'rb') as f:
                        cache[name] = f.read()
                data, _ = damage(cache[name], name, tuple(variant))
                path = os.path.join(tmp, 'copy.jpg')
                with open(path, 'wb') as f:
                    f.write(data)
                out.write('B %d\n' % task_id)
                outcome = try_copy(vantrel, path, data, None if job['load_only'] else tmp)
                out.write('E %d %s\n' % (task_id, outcome.replace('\n', ' ')))
    finally:
        shutil.rmtree(tmp)


# --- the parent: shares the work out and watches the workers ------------

class Worker(object):
    def __init__(self, number, tasks, opts, logdir):
        self.number, self.tasks, self.opts = number, list(tasks), opts
        self.logdir = logdir
        self.results = {}
        self.proc = None
        self.start()

    def start(self):
        self.job = os.path.join(self.logdir, 'job-%d.json' % self.number)
        self.result = os.path.join(self.logdir, 'result-%d.txt' % self.number)
        with open(self.job, 'w') as f:
            json.dump({'tasks': self.tasks, 'limit': self.opts['limit'],
                       'load_only': self.opts['load_only']}, f)
        open(self.result, 'w').close()
        self.log = open(os.path.join(self.logdir, 'worker-%d.log' % self.number), 'a')
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), '--worker',
                                      self.job, self.result], stdout=self.log,
                                     stderr=subprocess.STDOUT)
        self.last_change, self.last_size = time.time(), 0

    def read(self):
        """(finished task ids, task in progress or None)."""
        begun = None
        with open(self.result) as f:
            for line in f:
                if not line.endswith('\n'):
                    break
                parts = line.rstrip('\n').split(' ', 2)
                if parts[0] == 'B':
                    begun = int(parts[1])
                elif parts[0] == 'E':
                    self.results[int(parts[1])] = parts[2]
                    begun = None
        return begun

    def poll(self, timeout):
        """True while the worker has work left."""
        size = os.path.getsize(self.result)
        if size != self.last_size:
            self.last_size, self.last_change = size, time.time()
        rc = self.proc.poll()
        hung = rc is None and time.time() - self.last_change > timeout
        if rc is None and not hung:
            return True
        if hung:
            self.proc.kill()
            self.proc.wait()
        begun = self.read()
        self.log.close()
        if rc == 0 and not hung:
            return False
        if begun is not None:
            self.results[begun] = ('BAD hang (no result in %d s)' % timeout if hung
                                   else 'BAD crash (worker status %s)' % rc)
        else:
            # The worker died between copies: mark its next task.
            left = [t for t in self.tasks if t[0] not in self.results]
            if not left:
                return False
            self.results[left[0][0]] = 'BAD worker died (status %s)' % rc
        self.tasks = [t for t in self.tasks if t[0] not in self.results]
        if not self.tasks:
            return False
        self.start()
        return True


def make_large():
    """A noisy, textured 5120x2880 picture at quality 90, 4:2:0."""
    if os.path.exists(LARGE):
        return LARGE
    import numpy as np
    if not os.path.isdir(WORK):
        os.makedirs(WORK)
    h, w = 2880, 5120
    rng = np.random.RandomState(2880)
    y, x = np.mgrid[0:h, 0:w].astype(np.float32)
    base = 128 + 60 * np.sin(x / 37.0) * np.cos(y / 23.0) + 30 * np.sin((x + y) / 211.0)
    planes = [base + 40 * np.sin(x / (13.0 + 7 * c) + c) + rng.normal(0, 18, (h, w))
              for c in range(3)]
    pixels = np.clip(np.dstack(planes), 0, 255).astype(np.uint8)
    ppm = LARGE + '.ppm'
    with open(ppm, 'wb') as f:
        f.write(b'P6\n%d %d\n255\n' % (w, h))
        f.write(pixels.tobytes())
    partial = LARGE + '.part'
    with open(partial, 'wb') as out:
        subprocess.check_call([os.path.join(TOOLS, 'cjpeg'), '-quality', '90', '-sample', '2x2',
                               ppm], stdout=out)
    os.rename(partial, LARGE)
    os.remove(ppm)
    return LARGE


def large_inputs():
    """The benchmark's cached 5120x2880 images when it has made them, else
    one of our own."""
    cached = [os.path.join(BENCH, n) for n in ('large_baseline.jpg', 'large_progressive.jpg')]
    cached = [p for p in cached if os.path.exists(p)]
    return cached or [make_large()]


def main(argv):
    if argv[:1] == ['--worker']:
        worker(argv[1], argv[2])
        return 0
    parser = argparse.ArgumentParser(
        usage='damaged_files.py [--quick] [--sanitized] [--workers N] [--timeout S]\n'
              '                        [--no-large] [--load-only] [FILE...]',
        description=__doc__.split('\n\n')[0])
    parser.add_argument('--quick', action='store_true', help='fewer copies of each input, no large image')
    parser.add_argument('--sanitized', action='store_true', help='the module is a sanitizer build')
    parser.add_argument('--workers', type=int, metavar='N')
    parser.add_argument('--timeout', type=int, metavar='S', help='seconds a copy may take')
    parser.add_argument('--no-large', action='store_true', help='leave the large image out')
    parser.add_argument('--load-only', action='store_true', help='loads only, no saves')
    parser.add_argument('files', nargs='*', metavar='FILE')
    args = parser.parse_args(argv)
    quick, sanitized = args.quick, args.sanitized
    opts = {'limit': None if sanitized else ADDRESS_LIMIT, 'load_only': args.load_only}
    workers = args.workers or (4 if sanitized else 8)
    timeout = args.timeout or (120 if sanitized else 60)
    files = [os.path.abspath(a) for a in args.files]
    if not files:
        files = sorted(os.path.join(FIXTURES, n) for n in os.listdir(FIXTURES)
                       if os.path.isfile(os.path.join(FIXTURES, n)))
        if not quick and not args.no_large:
            files += large_inputs()
    truncations, flips = (16, 24) if quick else (64, 200)

    tasks = []
    for name in files:
        for v in variants(truncations, flips):
            tasks.append((len(tasks), name, v))
    # Each kind of run keeps its own jobs, results and worker logs.
    logdir = os.path.join(WORK, 'damaged' + ('-quick' if quick else '') +
                          ('-sanitized' if sanitized else ''))
    if os.path.isdir(logdir):
        shutil.rmtree(logdir)
    os.makedirs(logdir)
    # Interleaved shares, so the large image's copies spread over all workers.
    pool = [Worker(n, tasks[n::workers], opts, logdir) for n in range(workers)]
    started = time.time()
    running = list(pool)
    while running:
        time.sleep(0.05)
        running = [w for w in running if w.poll(timeout)]
    elapsed = time.time() - started

    results = {}
    for w in pool:
        results.update(w.results)
    failures = []
    lenient_totals = {}
    print('damaged files: %d inputs, %d copies each (%d truncations, %d with flipped bits), '
          '%d workers, %.1f s' % (len(files), truncations + flips, truncations, flips,
                                   workers, elapsed))
    for name in files:
        mine = [t for t in tasks if t[1] == name]
        tally, lenient_tally = {}, {}
        for task_id, _, variant in mine:
            outcome = results.get(task_id, 'BAD no result')
            outcome, _, lenient = outcome.partition(' || ')
            key = outcome.split(',')[0] if not outcome.startswith('BAD') else 'BAD'
            tally[key] = tally.get(key, 0) + 1
            if lenient and not outcome.startswith('BAD'):
                lenient_tally[lenient] = lenient_tally.get(lenient, 0) + 1
            if outcome.startswith('BAD'):
                with open(name, 'rb') as f:
                    _, how = damage(f.read(), name, tuple(variant))
                failures.append('%s: %s: %s' % (os.path.relpath(name, ROOT), how, outcome))
        for key, count in lenient_tally.items():
            lenient_totals[key] = lenient_totals.get(key, 0) + count
        if not quick:
            print('  %-40s %s' % (os.path.relpath(name, ROOT),
                                  ', '.join('%s %d' % kv for kv in sorted(tally.items()))))
            print('  %-40s %s' % ('  with strict=False',
                                  ', '.join('%s %d' % kv for kv in sorted(lenient_tally.items()))))
    print('strict=False: %s' % ', '.join('%s %d' % kv for kv in sorted(lenient_totals.items())))
    for line in failures:
        print('FAIL ' + line)
    print('damaged files: %s (%d copies, %d failures)' % ('FAIL' if failures else 'ok',
                                                          len(tasks), len(failures)))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
