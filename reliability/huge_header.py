"""What a load costs on small hostile files, beside files that must load.

usage: huge_header.py [--limit-gb G] [--timeout S] [--no-limits] [--limit NAME=VALUE ...]
                      [--no-controls] [--unpickle] [--check] [CASE ...]

The cases, in this order:

- the inputs of hostile_inputs.py: many COM markers, many scans, scans
  without data over a huge frame, huge frames without data or with a little
  pseudo-random arithmetic-coded data; then some of them again from a FIFO
  (fifo:NAME) that a thread of the loading process writes;
- declared frames (WIDTHxHEIGHT:gray or :ycc): a small baseline file made
  with cjpeg has the dimensions in its frame header rewritten and is cut 8
  bytes into its scan, so the codec decodes every missing block as zero and
  the load fails only after the whole store is made;
- controls, which must not be refused by any limit: the fixtures
  (build/fixtures, `make fixtures`) and the benchmark's pictures
  (build/bench/*.jpg; until the benchmark has made them, one 4000x3000
  picture made here with bench_gen_image, `make bench-tools`, and kept in
  build/reliability).

Each case runs in a child process under an address-space limit (default
4 GB, so that a frame of 65500x65500 stops at the limit instead of taking
the machine's memory) and a time limit (default 60 s, then "timeout"); the
row shows the file's size, the pixels its frame declares and its scan count,
the outcome (loaded, or the exception and its message, with the first line
the codec printed), the seconds of the load and the peak resident set above
the interpreter with numpy and vantrel imported.

--unpickle decodes each file as the pickled block store of an object being
unpickled (its __setstate__), instead of loading it: the limit options then
set the module's defaults (set_load_limits), which unpickling decodes under.

Limits: without options the constructor gets no keywords (the module's own
defaults).  --no-limits passes max_pixels, max_scans and max_work as None;
--limit NAME=VALUE passes one keyword (an integer, or none), and may repeat.
A module that takes no such keywords is reported as "no limits support" and
the cases run without them.

The target: a file under 1 MB is refused within 1 s and 64 MB, or loads
within 1 s; a refusal for want of memory (the codec's "Insufficient
memory" under the address-space limit, or MemoryError) does not count, as
without the limit that load takes the memory.  A control loads, or is
refused only with one of the load's usual messages (some fixtures are
damaged on purpose).  The target column
shows ok or MISS; nothing fails unless --check is given, which exits 1 on a
miss.  CASE arguments pick cases by name or name prefix (`fixture:`,
`bench:`), or add declared frames (e.g. 30000x30000:ycc).  Runs under
Python 2.7 and 3 (where a refusal is a vantrel.JPEGError naming the file: the
outcome shows its message alone, as 2.7 shows IOError's).
"""
from __future__ import print_function

import argparse
import json
import os
import re
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import hostile_inputs  # noqa: E402

TOOLS = os.environ.get('VANTREL_JPEG_TOOLS',
                       os.path.join(ROOT, 'deps', 'libjpeg8', 'prefix', 'bin'))
FIXTURES = os.path.join(ROOT, 'build', 'fixtures')
BENCH = os.path.join(ROOT, 'build', 'bench')
BENCH_GEN = os.path.join(ROOT, 'build', 'native', 'bench_gen_image')
OWN_PICTURE = os.path.join(ROOT, 'build', 'reliability', 'photo_4000x3000_baseline.jpg')
DECLARED_CASES = ['4096x4096:gray', '8192x8192:gray', '16384x16384:gray', '8192x8192:ycc',
                  '65500x65500:gray', '65500x65500:ycc']
# Inputs also loaded from a FIFO (a stream whose size is not known until it
# has been read).
FIFO_CASES = ['zeros-after-eoi', 'zeros-in-scan', 'arith-268mp', 'arith-random-25k']
LIMIT_NAMES = ('max_pixels', 'max_scans', 'max_work')
# The load's messages before any limit existed.
LOAD_MESSAGES = ("Can't open file", "Can't open file 2", 'Error reading file',
                 'Error reading file 2', 'Unknown Colour Space',
                 'the pickled block store could not be read')

SMALL_FILE = 1 << 20
TIME_GOAL = 1.0
MEMORY_GOAL_MB = 64.0

CHILD = r'''
import json, os, resource, sys, time
sys.path.insert(0, sys.argv[1])
limit = int(sys.argv[3])
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
import numpy, vantrel
keywords = json.loads(sys.argv[5])
# What the module and the codec print (the module's error lines go to
# standard output, the codec's warnings to standard error).
printed = os.open(sys.argv[6], os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
os.dup2(printed, 1)
os.dup2(printed, 2)
def hwm():
    for line in open('/proc/self/status'):
        if line.startswith('VmHWM'):
            return int(line.split()[1]) * 1024
report = os.fdopen(os.open(sys.argv[4], os.O_WRONLY | os.O_CREAT | os.O_TRUNC), 'w', 1)
report.write('%d\n' % hwm())
unpickle = sys.argv[7] == 'unpickle'
if unpickle:
    if keywords:
        vantrel.set_load_limits(**keywords)
    with open(sys.argv[2], 'rb') as f:
        store = f.read()
if sys.argv[7] == 'fifo':
    # The same bytes through a FIFO that a thread of this process writes.
    import tempfile, threading
    with open(sys.argv[2], 'rb') as f:
        stream = f.read()
    source = os.path.join(tempfile.mkdtemp(), 'stream.jpg')
    os.mkfifo(source)
    def feed():
        with open(source, 'wb') as f:
            f.write(stream)
    feeder = threading.Thread(target=feed)
    feeder.daemon = True
    feeder.start()
else:
    source = sys.argv[2]
start = time.time()
try:
    if unpickle:
        j = vantrel.Tesslin.__new__(vantrel.Tesslin)
        j.__setstate__(({}, store, None))
    else:
        j = vantrel.Tesslin(source, **keywords)
    outcome = 'loaded'
except Exception as e:
    # Python 3 names the file: its message is the strerror.
    message = getattr(e, 'strerror', None) if isinstance(e, EnvironmentError) else None
    outcome = '%s "%s"' % (type(e).__name__, message or e)
    j = None
elapsed = time.time() - start
report.write('%s\t%.2f\t%d\n' % (outcome, elapsed, hwm()))
'''

PROBE = r'''
import sys
sys.path.insert(0, sys.argv[1])
import vantrel
try:
    vantrel.Tesslin(sys.argv[2], max_pixels=None, max_scans=None, max_work=None)
except TypeError as e:
    print('no: %s' % e)
except Exception as e:
    print('yes (the probe file gave %s "%s")' % (type(e).__name__, e))
else:
    print('yes')
'''


# ---------------------------------------------------------------------------
# The files.

def base_file(tmp, colour):
    size = 16
    if colour == 'gray':
        pnm = b'P5\n%d %d\n255\n' % (size, size) + bytes(bytearray(range(size * size)))
    else:
        pnm = b'P6\n%d %d\n255\n' % (size, size) + bytes(bytearray(
            (i * 7) % 256 for i in range(size * size * 3)))
    src = os.path.join(tmp, 'base.pnm')
    with open(src, 'wb') as f:
        f.write(pnm)
    args = [os.path.join(TOOLS, 'cjpeg'), '-quality', '90']
    if colour == 'ycc':
        args += ['-sample', '2x2']
    return subprocess.check_output(args + [src])


def declare(data, width, height):
    """data with the dimensions of its SOF0 rewritten, cut 8 bytes into the
    scan."""
    out = bytearray(data)
    sof = out.index(b'\xff\xc0')
    struct.pack_into('>HH', out, sof + 5, height, width)
    sos = out.index(b'\xff\xda')
    scan = sos + 2 + struct.unpack_from('>H', out, sos + 2)[0]
    return bytes(out[:scan + 8])


def summary(data):
    """(declared pixels, scan count) from the markers; pixels None without
    a frame header."""
    data = bytearray(data)  # bytes give ints when indexed, in 2.7 too
    pixels, scans = None, 0
    i = 2 if data[:2] == b'\xff\xd8' else len(data)
    while i + 4 <= len(data):
        if data[i] != 0xFF:
            return pixels, scans
        marker = data[i + 1]
        if marker == 0xFF:
            i += 1
            continue
        if marker == 0xD9:
            break
        length = struct.unpack_from('>H', data, i + 2)[0]
        if 0xC0 <= marker <= 0xCF and marker not in (0xC4, 0xC8, 0xCC) and pixels is None \
                and i + 9 <= len(data):
            height, width = struct.unpack_from('>HH', data, i + 5)
            pixels = width * height
        i += 2 + length
        if marker == 0xDA:
            scans += 1
            # Entropy-coded data runs to the next marker other than a
            # stuffed zero or a restart marker.
            while True:
                i = data.find(b'\xff', i)
                if i < 0 or i + 1 >= len(data):
                    return pixels, scans
                following = data[i + 1]
                if following == 0 or 0xD0 <= following <= 0xD7:
                    i += 2
                else:
                    break
    return pixels, scans


def bench_pictures(tmp):
    """The benchmark's cached pictures, else one of our own (None, with a
    note, when the generator is not built)."""
    if os.path.isdir(BENCH):
        found = sorted(os.path.join(BENCH, n) for n in os.listdir(BENCH) if n.endswith('.jpg'))
        if found:
            return found
    if not os.path.exists(OWN_PICTURE):
        if not os.path.exists(BENCH_GEN):
            print('no benchmark picture: build the generator with `make bench-tools`')
            return []
        if not os.path.isdir(os.path.dirname(OWN_PICTURE)):
            os.makedirs(os.path.dirname(OWN_PICTURE))
        partial = OWN_PICTURE + '.part'
        subprocess.check_call([BENCH_GEN, partial, '4000', '3000', 'baseline'])
        os.rename(partial, OWN_PICTURE)
    return [OWN_PICTURE]


def cases(tmp, picks, controls):
    """(name, control?, path) of every case picked, the files written to tmp
    as they are needed."""
    declared = list(DECLARED_CASES)
    declared += [p for p in picks if re.match(r'^\d+x\d+(:gray|:ycc)?$', p) and
                 p not in declared and p + ':gray' not in declared]

    def picked(name):
        return not picks or any(name == p or (p.endswith(':') and name.startswith(p))
                                for p in picks)

    def written(name, data):
        path = os.path.join(tmp, re.sub(r'[^\w.-]', '_', name) + '.jpg')
        with open(path, 'wb') as f:
            f.write(data)
        return path

    for name, maker, _ in hostile_inputs.INPUTS:
        if picked(name):
            yield name, False, written(name, maker())
    for name in FIFO_CASES:
        if picked('fifo:' + name):
            yield 'fifo:' + name, False, written('fifo-' + name, hostile_inputs.make(name))
    for spec in declared:
        size, _, colour = spec.partition(':')
        name = '%s:%s' % (size, colour or 'gray')
        if picked(name) or picked(spec):
            width, height = [int(v) for v in size.split('x')]
            yield name, False, written(name, declare(base_file(tmp, colour or 'gray'),
                                                     width, height))
    if not controls:
        return
    if os.path.isdir(FIXTURES):
        for n in sorted(os.listdir(FIXTURES)):
            if n.endswith('.jpg') and picked('fixture:' + n[:-4]):
                yield 'fixture:' + n[:-4], True, os.path.join(FIXTURES, n)
    elif picked('fixture:'):
        print('no fixtures: make them with `make fixtures`')
    if not picks or any(p.startswith('bench:') for p in picks):
        for path in bench_pictures(tmp):
            name = 'bench:' + os.path.basename(path)[:-4]
            if picked(name):
                yield name, True, path


# ---------------------------------------------------------------------------
# Running a case.

def child_hwm(pid):
    try:
        with open('/proc/%d/status' % pid) as f:
            for line in f:
                if line.startswith('VmHWM'):
                    return int(line.split()[1]) * 1024
    except IOError:
        pass
    return 0


def run_case(path, limit, timeout, keywords, tmp, mode='load'):
    """(outcome, seconds, peak MB, finished?)."""
    report = os.path.join(tmp, 'report.txt')
    errors = os.path.join(tmp, 'printed.txt')
    for p in (report, errors):
        if os.path.exists(p):
            os.remove(p)
    env = dict(os.environ, OPENBLAS_NUM_THREADS='1', OMP_NUM_THREADS='1')
    child = subprocess.Popen([sys.executable, '-c', CHILD, ROOT, path, str(limit), report,
                              json.dumps(keywords), errors, mode], env=env)
    start = time.time()
    peak = 0
    timed_out = False
    while child.poll() is None:
        peak = max(peak, child_hwm(child.pid))
        if time.time() - start > timeout:
            timed_out = True
            child.kill()
            child.wait()
            break
        time.sleep(0.02)
    lines = open(report).read().splitlines() if os.path.exists(report) else []
    base = int(lines[0]) if lines else 0
    if len(lines) >= 2:
        outcome, seconds, end_peak = lines[1].split('\t')
        peak_mb = (int(end_peak) - base) / float(1 << 20)
        printed = open(errors).read().splitlines() if os.path.exists(errors) else []
        if printed and outcome != 'loaded':
            outcome += ' [%s]' % printed[0].strip()[:60]
        return outcome, float(seconds), peak_mb, True
    peak_mb = (peak - base) / float(1 << 20) if base else 0.0
    wall = time.time() - start
    if timed_out:
        return 'timeout', wall, peak_mb, False
    status = child.returncode
    how = 'signal %s' % -status if status < 0 else 'status %d' % status
    return 'child died (%s)' % how, wall, peak_mb, False


def meets_target(control, size, outcome, seconds, peak_mb, finished):
    if not finished:
        return False
    if control:
        if outcome == 'loaded':
            return True
        message = re.match(r'^(?:IOError|OSError|JPEGError|FileNotFoundError) "(.*?)"', outcome)
        return message is not None and message.group(1) in LOAD_MESSAGES
    if size >= SMALL_FILE:
        return True
    if 'Insufficient memory' in outcome or outcome.startswith('MemoryError'):
        # Refused by this harness's address-space limit, not by the module:
        # without it the load goes on to take the memory.
        return False
    if outcome == 'loaded':
        return seconds <= TIME_GOAL
    return seconds <= TIME_GOAL and peak_mb <= MEMORY_GOAL_MB


def limits_supported(tmp):
    """The probe's answer: 'yes...' or 'no: the TypeError'."""
    probe = os.path.join(tmp, 'probe.jpg')
    with open(probe, 'wb') as f:
        f.write(hostile_inputs.SOI + hostile_inputs.small_grey_image() + hostile_inputs.EOI)
    with open(os.devnull, 'w') as null:
        out = subprocess.check_output([sys.executable, '-c', PROBE, ROOT, probe], stderr=null,
                                      universal_newlines=True)
    return out.strip()


def parse_limit(text):
    name, sep, value = text.partition('=')
    if not sep or name not in LIMIT_NAMES:
        raise argparse.ArgumentTypeError('NAME=VALUE, NAME one of %s' % ', '.join(LIMIT_NAMES))
    return name, None if value.lower() == 'none' else int(value)


def main(argv):
    parser = argparse.ArgumentParser(
        usage='huge_header.py [--limit-gb G] [--timeout S] [--no-limits] [--limit NAME=VALUE ...]\n'
              '                      [--no-controls] [--unpickle] [--check] [CASE ...]',
        description=__doc__.split('\n\n')[0])
    parser.add_argument('--limit-gb', type=float, default=4.0, metavar='G',
                        help="each child's address-space limit (default 4)")
    parser.add_argument('--timeout', type=float, default=60.0, metavar='S',
                        help='seconds a case may take (default 60)')
    parser.add_argument('--no-limits', action='store_true', help='every load limit lifted')
    parser.add_argument('--limit', action='append', default=[], type=parse_limit,
                        metavar='NAME=VALUE', help='a load limit: ' + ', '.join(LIMIT_NAMES))
    parser.add_argument('--no-controls', action='store_true', help='leave the controls out')
    parser.add_argument('--unpickle', action='store_true',
                        help='decode each file as the block store of an object being unpickled')
    parser.add_argument('--check', action='store_true', help='a missed target fails the run')
    parser.add_argument('picks', nargs='*', metavar='CASE')
    args = parser.parse_args(argv)
    limit = int(args.limit_gb * (1 << 30))
    timeout = args.timeout
    keywords = {}
    if args.no_limits:
        keywords.update((n, None) for n in LIMIT_NAMES)
    keywords.update(args.limit)
    controls = not args.no_controls
    check = args.check
    mode = 'unpickle' if args.unpickle else 'load'
    picks = args.picks

    tmp = tempfile.mkdtemp(prefix='vantrel-huge-')
    misses = 0
    try:
        support = limits_supported(tmp)
        print('hostile inputs: each case in a child under an address-space limit of %.1f GB '
              'and a time limit of %g s' % (limit / float(1 << 30), timeout))
        print('module takes limit keywords: %s' % support)
        if mode == 'unpickle':
            print('each file decoded as the block store of an object being unpickled')
        if keywords and support.startswith('no'):
            print('keywords %s: no limits support, cases run without them' %
                  json.dumps(keywords, sort_keys=True))
            keywords = {}
        else:
            print('keywords passed: %s' % (json.dumps(keywords, sort_keys=True) if keywords
                                           else "none (the module's defaults)"))
        print('target: under 1 MB refused within %g s and %g MB (not for want of memory), '
              'or loaded within %g s; controls not refused by a limit'
              % (TIME_GOAL, MEMORY_GOAL_MB, TIME_GOAL))
        print('')
        print('%-30s %9s %12s %6s %8s %8s %6s  %s' % ('case', 'bytes', 'pixels', 'scans',
                                                      'time s', 'peak MB', 'target', 'outcome'))
        sys.stdout.flush()
        for name, control, path in cases(tmp, picks, controls):
            if name.startswith('fifo:') and mode == 'unpickle':
                continue
            with open(path, 'rb') as f:
                data = f.read()
            pixels, scans = summary(data)
            outcome, seconds, peak_mb, finished = run_case(
                path, limit, timeout, keywords, tmp, 'fifo' if name.startswith('fifo:') else mode)
            ok = meets_target(control, len(data), outcome, seconds, peak_mb, finished)
            misses += not ok
            shown = '%.2f' % seconds if finished else '>%.0f' % timeout if outcome == 'timeout' \
                else '%.1f' % seconds
            print('%-30s %9d %12s %6d %8s %8.1f %6s  %s' % (
                name, len(data), '-' if pixels is None else pixels, scans, shown, peak_mb,
                'ok' if ok else 'MISS', outcome))
            sys.stdout.flush()
        print('')
        print('%d case%s miss the target' % (misses, '' if misses == 1 else 's'))
    finally:
        for name in os.listdir(tmp):
            os.remove(os.path.join(tmp, name))
        os.rmdir(tmp)
    return 1 if check and misses else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
