"""Makes a random set of small JPEG files for coder_diff, deterministic
from the seed: images of random sizes and content written by cjpeg with
random options (sampling, colour space, quality, optimisation, progression,
scan scripts, restart intervals, arithmetic coding), some rewritten by
jpegtran (progression, arithmetic, restart, transforms), and, when Pillow
can be imported, files Pillow writes (grey, RGB with each subsampling,
CMYK, progressive, optimised, restart markers).

    python fuzz/coder_sources.py OUTDIR TOOLSDIR COUNT SEED [MAX_SIDE]  (Python 2.7 or 3)

Prints the files made, one a line.  Option sets the tools refuse (an MCU
of more than 10 blocks) are skipped.
"""
import argparse
import os
import random
import struct
import subprocess
import sys

SAMPLINGS = ['1x1', '2x1', '1x2', '2x2', '4x1', '1x4', '4x2', '2x4', '3x1', '1x3', '3x2',
             '2x1,1x2,1x1', '1x2,2x1,1x1', '2x2,2x1,1x1', '1x1,2x2,1x1', '4x1,2x1,1x1',
             '2x2,1x1,2x2', '3x3', '4x4']


def pixels(rng, width, height, channels):
    """Image content of one of a few kinds: flat, smooth, noise, edges or a
    mix, so that the coefficients range from all zero to large."""
    kind = rng.choice(['flat', 'smooth', 'noise', 'edges', 'mix', 'mix'])
    base = [rng.randrange(256) for _ in range(channels)]
    fx, fy = rng.uniform(0.2, 9), rng.uniform(0.2, 9)
    noise = rng.choice([0, 4, 30, 128])
    out = bytearray()
    for y in range(height):
        for x in range(width):
            for c in range(channels):
                if kind == 'flat':
                    v = base[c]
                elif kind == 'noise':
                    v = rng.randrange(256)
                elif kind == 'edges':
                    v = 255 if ((x // (1 + c + base[0] % 5)) + (y // 3)) % 2 else 0
                else:
                    v = base[c] + (x * fx + y * fy) * (c + 1)
                    if kind == 'mix':
                        v += rng.randrange(-noise, noise + 1) if noise else 0
                out.append(int(v) % 256 if kind != 'smooth' else int(abs(v)) % 256)
    return bytes(out)


def write_pnm(path, width, height, channels, data):
    with open(path, 'wb') as f:
        f.write(('P%d %d %d 255\n' % (6 if channels == 3 else 5, width, height)).encode('ascii'))
        f.write(data)


def progressive_script(rng, components):
    """A valid progressive scan script in cjpeg's -scans form: the DC
    scans (interleaved or not, with a point transform or not), then each
    component's AC bands with successive approximation, the queues of
    scans mixed at random but each in its own order."""
    lines = []
    dc_al = rng.choice([0, 0, 1, 2])
    if components > 1 and rng.random() < 0.6:
        lines.append('%s: 0-0, 0, %d;' % (' '.join(str(c) for c in range(components)), dc_al))
    else:
        for c in range(components):
            lines.append('%d: 0-0, 0, %d;' % (c, dc_al))
    queues = []
    if dc_al:
        queues.append(['%s: 0-0, %d, %d;' % (' '.join(str(c) for c in range(components)), a, a - 1)
                       for a in range(dc_al, 0, -1)])
    for c in range(components):
        cuts = sorted(rng.sample(range(2, 64), rng.choice([0, 0, 1, 2, 3])))
        edges = [1] + cuts + [64]
        for lo, hi in zip(edges, edges[1:]):
            al = rng.choice([0, 0, 1, 2, 3])
            queue = ['%d: %d-%d, 0, %d;' % (c, lo, hi - 1, al)]
            queue += ['%d: %d-%d, %d, %d;' % (c, lo, hi - 1, a, a - 1) for a in range(al, 0, -1)]
            queues.append(queue)
    while queues:
        q = rng.choice(queues)
        lines.append(q.pop(0))
        if not q:
            queues.remove(q)
    return '\n'.join(lines) + '\n'


def sequential_script(rng, components):
    """Components in several sequential scans, frame order in each."""
    order = list(range(components))
    scans, current = [], []
    for c in order:
        current.append(c)
        if rng.random() < 0.5:
            scans.append(current)
            current = []
    if current:
        scans.append(current)
    return ''.join('%s: 0-63, 0, 0;\n' % ' '.join(str(c) for c in s) for s in scans)


def run(command):
    with open(os.devnull, 'wb') as null:
        return subprocess.call(command, stdout=null, stderr=null) == 0


def restart_option(rng):
    return ['-restart', rng.choice(['1', '2', '3', '1B', '2B', '5B', '7B', '17B'])]


def cjpeg_file(rng, tools, work, index, max_side):
    width, height = rng.randint(1, max_side), rng.randint(1, max_side)
    grey = rng.random() < 0.25
    channels = 1 if grey else 3
    source = os.path.join(work, 'img%d.%s' % (index, 'pgm' if grey else 'ppm'))
    write_pnm(source, width, height, channels, pixels(rng, width, height, channels))
    options = ['-quality', str(rng.choice([5, 30, 50, 75, 90, 95, 100]))]
    components = channels
    if not grey:
        if rng.random() < 0.15:
            options.append('-grayscale')
            components = 1
        elif rng.random() < 0.15:
            options.append('-rgb')
    options += ['-sample', rng.choice(SAMPLINGS)]
    options += ['-dct', rng.choice(['int', 'fast', 'float'])]
    arithmetic = rng.random() < 0.3
    if arithmetic:
        options.append('-arithmetic')
    elif rng.random() < 0.4:
        options.append('-optimize')
    style = rng.choice(['plain', 'plain', 'progressive', 'progressive', 'script', 'sequential'])
    if style != 'plain' and style != 'sequential':
        options.append('-progressive')
    if style in ('script', 'sequential'):
        script = os.path.join(work, 'scans%d.txt' % index)
        with open(script, 'w') as f:
            f.write((progressive_script if style == 'script' else sequential_script)(rng, components))
        options += ['-scans', script]
    if rng.random() < 0.35:
        options += restart_option(rng)
    return source, options


def jpegtran_options(rng):
    options = []
    pick = rng.random()
    if pick < 0.3:
        options.append('-progressive')
    elif pick < 0.45:
        options.append('-arithmetic')
    elif pick < 0.6:
        options.append('-optimize')
    if rng.random() < 0.4:
        options += restart_option(rng)
    if rng.random() < 0.3:
        options += rng.choice([['-rotate', '90'], ['-rotate', '270'], ['-transpose'],
                               ['-flip', 'horizontal'], ['-flip', 'vertical'], ['-transverse']])
    return options + ['-copy', rng.choice(['none', 'all'])]


def pillow_file(rng, path, max_side):
    try:
        from PIL import Image
    except ImportError:
        return False
    mode = rng.choice(['L', 'RGB', 'RGB', 'CMYK'])
    width, height = rng.randint(1, max_side), rng.randint(1, max_side)
    channels = len(mode)
    image = Image.frombytes(mode, (width, height), pixels(rng, width, height, channels))
    options = {'quality': rng.choice([10, 50, 75, 90, 95, 100]),
               'optimize': rng.random() < 0.4, 'progressive': rng.random() < 0.4}
    if mode == 'RGB':
        options['subsampling'] = rng.choice([0, 1, 2])
    pick = rng.random()
    if pick < 0.2:
        options['restart_marker_blocks'] = rng.choice([1, 2, 5, 9])
    elif pick < 0.35:
        options['restart_marker_rows'] = rng.choice([1, 2])
    try:
        image.save(path, 'JPEG', **options)
    except (TypeError, ValueError, OSError):
        return False
    return True


def main(argv):
    parser = argparse.ArgumentParser(usage='coder_sources.py OUTDIR TOOLSDIR COUNT SEED [MAX_SIDE]',
                                     description=__doc__.split('\n\n')[0])
    parser.add_argument('out', metavar='OUTDIR', help='the folder the files go to')
    parser.add_argument('tools', metavar='TOOLSDIR', help="the folder of the codec's cjpeg and jpegtran")
    parser.add_argument('count', metavar='COUNT', type=int, help='how many files to try')
    parser.add_argument('seed', metavar='SEED', type=int, help='the seed of the random choices')
    parser.add_argument('max_side', metavar='MAX_SIDE', type=int, nargs='?', default=48,
                        help='the largest width and height (48)')
    args = parser.parse_args(argv)
    out, tools, count, max_side = args.out, args.tools, args.count, args.max_side
    rng = random.Random(args.seed)
    work = os.path.join(out, 'work')
    if not os.path.isdir(work):
        os.makedirs(work)
    cjpeg, jpegtran = os.path.join(tools, 'cjpeg'), os.path.join(tools, 'jpegtran')
    made = 0
    for index in range(count):
        path = os.path.join(out, 'c%05d.jpg' % index)
        pick = rng.random()
        if pick < 0.2 and pillow_file(rng, path, max_side):
            made += 1
            print(path)
            continue
        source, options = cjpeg_file(rng, tools, work, index, max_side)
        if not run([cjpeg] + options + ['-outfile', path, source]):
            continue
        if pick > 0.75:
            again = path + '.tran'
            if run([jpegtran] + jpegtran_options(rng) + ['-outfile', again, path]):
                os.rename(again, path)
        made += 1
        print(path)
    sys.stderr.write('%d files in %s\n' % (made, out))


if __name__ == '__main__':
    main(sys.argv[1:])
