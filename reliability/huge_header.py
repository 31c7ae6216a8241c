"""What a load costs when a frame header declares an enormous image over a
few bytes of entropy-coded data.

usage: huge_header.py [--limit-gb G] [WIDTHxHEIGHT[:gray|:ycc] ...]

A small baseline file made with cjpeg has the dimensions in its frame header
rewritten and is cut 8 bytes into its scan.  The codec warns about the
missing data, decodes every remaining block as zero and the load fails only
in its second pass ("Error reading file 2"), after the first pass has filled
the attributes.  Each case runs in a child process under an address-space
limit (default 4 GB, so that the 65500x65500 cases stop at the limit instead
of taking the machine's memory) and reports its outcome, its time and its
peak resident set above the interpreter with numpy and vantrel imported.
Nothing here fails: it measures.
"""
import os
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOOLS = os.environ.get('VANTREL_JPEG_TOOLS',
                       os.path.join(ROOT, 'deps', 'libjpeg8', 'prefix', 'bin'))
DEFAULT_CASES = ['4096x4096:gray', '8192x8192:gray', '16384x16384:gray', '8192x8192:ycc',
                 '65500x65500:gray', '65500x65500:ycc']

CHILD = r'''
import os, resource, sys, time
sys.path.insert(0, sys.argv[1])
limit = int(sys.argv[3])
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
import numpy, vantrel
null = os.open(os.devnull, os.O_WRONLY)
os.dup2(null, 1)
os.dup2(null, 2)
def hwm():
    for line in open('/proc/self/status'):
        if line.startswith('VmHWM'):
            return int(line.split()[1]) * 1024
base = hwm()
start = time.time()
try:
    j = vantrel.Tesslin(sys.argv[2])
    outcome = 'loaded'
except Exception as e:
    outcome = '%s "%s"' % (type(e).__name__, e)
    j = None
elapsed = time.time() - start
report = os.fdopen(os.open(sys.argv[4], os.O_WRONLY | os.O_CREAT | os.O_TRUNC), 'w')
report.write('%s\t%.2f\t%d\t%d\n' % (outcome, elapsed, base, hwm()))
'''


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


def main(argv):
    limit = 4 << 30
    cases = []
    args = list(argv)
    while args:
        a = args.pop(0)
        if a == '--limit-gb':
            limit = int(float(args.pop(0)) * (1 << 30))
        else:
            cases.append(a)
    cases = cases or DEFAULT_CASES
    tmp = tempfile.mkdtemp(prefix='vantrel-huge-')
    print('huge header: each case in a child under an address-space limit of %.1f GB'
          % (limit / float(1 << 30)))
    print('%-18s %5s %7s %14s %9s %10s %8s  %s' % ('declared', 'kind', 'bytes', 'coefficients',
                                                  'time s', 'peak MB', 'B/coef', 'outcome'))
    try:
        for case in cases:
            size, _, colour = case.partition(':')
            colour = colour or 'gray'
            width, height = [int(v) for v in size.split('x')]
            data = declare(base_file(tmp, colour), width, height)
            path = os.path.join(tmp, 'huge.jpg')
            with open(path, 'wb') as f:
                f.write(data)
            blocks = ((width + 7) // 8) * ((height + 7) // 8)
            if colour == 'ycc':
                # Luminance 2x2: its grid is padded to whole MCUs of 16 pixels,
                # each chroma component has a quarter of that.
                luma = ((width + 15) // 16 * 2) * ((height + 15) // 16 * 2)
                blocks = luma + 2 * (luma // 4)
            coefs = blocks * 64
            report = os.path.join(tmp, 'report.txt')
            start = time.time()
            subprocess.call([sys.executable, '-c', CHILD, ROOT, path, str(limit), report])
            wall = time.time() - start
            if os.path.exists(report):
                with open(report) as f:
                    outcome, elapsed, base, peak = f.read().rstrip('\n').split('\t')
                os.remove(report)
                peak_mb = (int(peak) - int(base)) / float(1 << 20)
                per = (int(peak) - int(base)) / float(coefs)
            else:
                outcome, elapsed, peak_mb, per = 'child died (%.1f s)' % wall, '-', 0, 0
            print('%-18s %5s %7d %14d %9s %10.1f %8.2f  %s' % (
                size, colour, len(data), coefs, elapsed, peak_mb, per, outcome))
            sys.stdout.flush()
    finally:
        for name in os.listdir(tmp):
            os.remove(os.path.join(tmp, name))
        os.rmdir(tmp)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
