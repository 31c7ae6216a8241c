"""Every writing and decoding method's output of this build against a base
build's, byte for byte, on the project's fixtures and the faithful sources.

    python bench/same_output.py [--base REV] [--keep DIR]

The sources are build/fixtures/*.jpg (`make fixtures`) and the faithful
save's test sources (tests/test_faithful.py, made with the codec's tools and
Pillow where it is installed), written once into
build/same-output/sources-pyX.Y.  For each source a worker process of each build loads it and keeps what
save, tobytes(faithful=True), Jwrite, Jtobytes(faithful=True), to_pixels and
from_pixels give (with edits of the attributes and of the block store, and
the exception's type and text where one is raised).  The base build
(default: the merge base with main) is made once from `git archive` into
build/same-output/base-REV, built in place for the interpreter that runs
this script, and its outputs are kept there; the current build's go into
build/same-output/current-pyX.Y.  Exits non-zero when any output
differs, listing each.
"""
from __future__ import print_function

import argparse
import filecmp
import glob
import os
import shutil
import subprocess
import sys
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
WORK = os.path.join(ROOT, 'build', 'same-output')


# The worker: one build, every source, every output into a folder.

def capture(call, out, name):
    """Writes call()'s bytes (or the exception raised) and its warnings."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter('always')
        try:
            data = call()
        except Exception as e:
            data = ('raised %s: %s' % (type(e).__name__, e)).encode('utf-8')
    if caught:
        data += b'\nwarned: ' + '\n'.join(str(w.message) for w in caught).encode('utf-8')
    with open(os.path.join(out, name), 'wb') as f:
        f.write(data)


def file_bytes(path):
    with open(path, 'rb') as f:
        return f.read()


def edit_attributes(im):
    """A few coefficient changes in every component, a new symbol among
    them (a 1 after a long run), and a large DC."""
    for arr in im.coef_arrays:
        arr[0, 0] += 3
        arr[-1, -1] = 1
        arr[1, 7] = -5
        if arr.shape[0] > 8:
            arr[8, 8] = 600


def edit_store(im):
    """Blocks of the store changed in every component: the first, the last
    and one in the middle."""
    import numpy
    for comp in range(len(im.coef_arrays)):
        width, height = im.Jgetcompdim(comp)
        for x, y in ((0, 0), (width - 1, height - 1), (width // 2, height // 2)):
            block = numpy.frombuffer(bytes(im.Jgetblock(x, y, comp)), numpy.int16).copy()
            block[0] += 2
            block[63] = 1
            block[9] -= 7
            im.Jsetblock(x, y, comp, block.tobytes())


def outputs_of(vantrel, source, out, scratch):
    import numpy
    target = os.path.join(scratch, 'out.jpg')

    def saved(im, **options):
        im.save(target, **options)
        return file_bytes(target)

    def written(im, **options):
        im.Jwrite(target, **options)
        return file_bytes(target)

    def pixels(im, **options):
        p = im.to_pixels(**options)
        return ('%s %s\n' % (p.dtype, p.shape)).encode('ascii') + p.tobytes()

    def load():
        return vantrel.Tesslin(source)

    capture(lambda: load().tobytes(), out, 'load-tobytes')
    try:
        im = load()
    except Exception:
        return
    capture(lambda: saved(load()), out, 'save')
    capture(lambda: load().tobytes(faithful=True), out, 'tobytes-faithful')
    capture(lambda: written(load()), out, 'Jwrite')
    capture(lambda: written(load(), faithful=True), out, 'Jwrite-faithful')
    capture(lambda: load().Jtobytes(faithful=True), out, 'Jtobytes-faithful')
    capture(lambda: load().Jtobytes(), out, 'Jtobytes')

    def edited(**options):
        im = load()
        edit_attributes(im)
        return saved(im, **options)
    capture(edited, out, 'save-edited')
    capture(lambda: edited(faithful=True), out, 'save-edited-faithful')

    def fixed_tables(dtype):
        im = load()
        edit_attributes(im)
        im.optimize_coding = 0
        im.coef_arrays = [a.astype(dtype) for a in im.coef_arrays]
        return saved(im)
    for dtype in ('int32', 'int16', 'int64', 'uint32'):
        capture(lambda: fixed_tables(dtype), out, 'save-fixed-tables-' + dtype)

    def progressive():
        im = load()
        im.progressive_mode = 1
        return im.tobytes()
    capture(progressive, out, 'tobytes-progressive')

    def store_edited(**options):
        im = load()
        edit_store(im)
        return written(im, **options)
    capture(store_edited, out, 'Jwrite-edited')
    capture(lambda: store_edited(faithful=True), out, 'Jwrite-edited-faithful')

    def store_edited_bytes():
        im = load()
        edit_store(im)
        return im.Jtobytes(faithful=True)
    capture(store_edited_bytes, out, 'Jtobytes-edited-faithful')

    capture(lambda: pixels(im), out, 'to_pixels')
    capture(lambda: pixels(im, dct_method='ifast', fancy_upsampling=False), out, 'to_pixels-ifast')
    capture(lambda: pixels(im, dct_method='float'), out, 'to_pixels-float')
    capture(lambda: pixels(im, colour='rgb'), out, 'to_pixels-rgb')
    capture(lambda: pixels(im, colour='gray'), out, 'to_pixels-gray')
    capture(lambda: pixels(im, colour='ycbcr'), out, 'to_pixels-ycbcr')
    capture(lambda: pixels(im, colour='cmyk'), out, 'to_pixels-cmyk')

    def store_pixels():
        p = im.Jto_pixels()
        return ('%s %s\n' % (p.dtype, p.shape)).encode('ascii') + p.tobytes()
    capture(store_pixels, out, 'Jto_pixels')
    capture(lambda: b''.join(numpy.ascontiguousarray(im.spatial(c)).tobytes()
                             for c in range(len(im.coef_arrays))), out, 'spatial')

    try:
        picture = im.to_pixels()
    except Exception:
        return
    for name, options in (('default', {}),
                          ('q90-444-progressive', dict(quality=90, subsampling='4:4:4',
                                                       progressive=True)),
                          ('fixed-422-smooth', dict(optimize=False, subsampling='4:2:2',
                                                    smoothing=20)),
                          ('ifast-baseline', dict(quality=15, dct_method='ifast',
                                                  force_baseline=True, optimize=False)),
                          ('own-tables', dict(quant_tables=[numpy.full((8, 8), 3, numpy.int32)]))):
        capture(lambda: vantrel.Tesslin.from_pixels(picture, **options).tobytes(), out,
                'from_pixels-' + name)
    capture(lambda: vantrel.Tesslin.from_pixels(picture).Jtobytes(), out, 'from_pixels-Jtobytes')


def worker_main(module_dir, sources, out):
    sys.path.insert(0, module_dir)
    import vantrel
    # One scratch path for every build: messages name the file written.
    scratch = os.path.join(WORK, 'scratch')
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    for source in sorted(glob.glob(os.path.join(sources, '*.jpg'))):
        where = os.path.join(out, os.path.basename(source)[:-4])
        os.makedirs(where)
        outputs_of(vantrel, source, where, scratch)
    shutil.rmtree(scratch)


# The driver.

def make_sources(folder):
    """The fixtures and the faithful test sources, written once."""
    if os.path.isdir(folder):
        return folder
    fixtures = sorted(glob.glob(os.path.join(ROOT, 'build', 'fixtures', '*.jpg')))
    if not fixtures:
        raise SystemExit('no fixtures in build/fixtures: run `make fixtures` first')
    sys.path.insert(0, os.path.join(ROOT, 'tests'))
    import py
    import test_faithful
    part = folder + '.part'
    shutil.rmtree(part, ignore_errors=True)
    os.makedirs(part)
    for path in fixtures:
        shutil.copy(path, os.path.join(part, 'fixture-' + os.path.basename(path)))
    tmp = py.path.local(part).join('.tmp')
    tmp.ensure(dir=True)
    for name, (maker, _) in sorted(test_faithful.SOURCES.items()):
        try:
            data = maker(tmp)
        except BaseException as e:  # pytest.skip when Pillow is missing
            print('source %s left out: %s' % (name, e))
            continue
        with open(os.path.join(part, 'faithful-%s.jpg' % name), 'wb') as f:
            f.write(data)
    tmp.remove()
    os.rename(part, folder)
    return folder


def base_build(revision):
    commit = subprocess.check_output(['git', '-C', ROOT, 'rev-parse', revision],
                                     universal_newlines=True).strip()
    base = os.path.join(WORK, 'base-' + commit[:12])
    stamp = os.path.join(base, '.built-py%d.%d' % sys.version_info[:2])
    if not os.path.exists(stamp):
        if not os.path.exists(os.path.join(base, 'setup.py')):
            subprocess.check_call('mkdir -p "%s" && git -C "%s" archive %s | tar -x -C "%s"'
                                  % (base, ROOT, commit, base), shell=True)
            os.symlink(os.path.join(ROOT, 'deps'), os.path.join(base, 'deps'))
        subprocess.check_call([sys.executable, 'setup.py', '-q', 'build_ext', '--inplace'], cwd=base,
                              stdout=open(os.devnull, 'w'), stderr=subprocess.STDOUT)
        open(stamp, 'w').close()
    return base


def run_worker(module_dir, sources, out):
    shutil.rmtree(out, ignore_errors=True)
    subprocess.check_call([sys.executable, os.path.abspath(__file__), '--worker',
                           module_dir, sources, out])


def differences(old, new):
    found = []
    for where, _, files in os.walk(old):
        for name in files:
            path = os.path.join(where, name)
            other = os.path.join(new, os.path.relpath(path, old))
            if not os.path.exists(other):
                found.append('missing now: ' + os.path.relpath(path, old))
            elif not filecmp.cmp(path, other, shallow=False):
                found.append('differs: ' + os.path.relpath(path, old))
    for where, _, files in os.walk(new):
        for name in files:
            path = os.path.join(where, name)
            if not os.path.exists(os.path.join(old, os.path.relpath(path, new))):
                found.append('new: ' + os.path.relpath(path, new))
    return sorted(found)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--base', default=None,
                        help='the revision to compare with (default: the merge base with main)')
    parser.add_argument('--keep', help='also copy the current outputs into this folder')
    args = parser.parse_args()
    revision = args.base or subprocess.check_output(
        ['git', '-C', ROOT, 'merge-base', 'HEAD', 'main'], universal_newlines=True).strip()
    sources = make_sources(os.path.join(WORK, 'sources-py%d.%d' % sys.version_info[:2]))
    base = base_build(revision)
    base_out = os.path.join(base, 'outputs-py%d.%d' % sys.version_info[:2])
    if not os.path.isdir(base_out):
        run_worker(base, sources, base_out + '.part')
        os.rename(base_out + '.part', base_out)
    current = os.path.join(WORK, 'current-py%d.%d' % sys.version_info[:2])
    run_worker(ROOT, sources, current)
    if args.keep:
        shutil.rmtree(args.keep, ignore_errors=True)
        shutil.copytree(current, args.keep)
    found = differences(base_out, current)
    count = sum(len(files) for _, _, files in os.walk(current))
    for line in found:
        print(line)
    print('%d outputs of %d sources compared with %s: %s'
          % (count, len(os.listdir(sources)), revision[:12],
             '%d differ' % len(found) if found else 'all identical'))
    return 1 if found else 0


if __name__ == '__main__':
    if len(sys.argv) > 1 and sys.argv[1] == '--worker':
        worker_main(*sys.argv[2:5])
    else:
        sys.exit(main())
