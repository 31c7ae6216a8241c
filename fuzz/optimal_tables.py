"""Whether a source's Huffman tables were the optimal ones for its blocks,
as the module finds it out for a faithful save, against the codec's own
answer: jpegtran -optimize of the source with the same scans and restart
interval writes the tables the codec finds optimal, and the source's were
optimal exactly when they are the same.

    python fuzz/optimal_tables.py [--count N] [--seed S] [--max-side M] [--work DIR] [FILE ...]
    (Python 2.7 or 3)

The random sources come from fuzz/coder_sources.py (cjpeg and jpegtran with
every sampling, restart intervals, scan scripts, optimised or not); for each
sequential Huffman one, a second file holds its blocks coded with tables
that are nearly its optimal ones (those of the blocks with one coefficient
changed).  The FILEs are checked as well.  Prints one line a disagreement
and a summary; exits 1 on any disagreement.
"""
from __future__ import print_function

import argparse
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
TOOLS = os.environ.get('VANTREL_JPEG_TOOLS', os.path.join(ROOT, 'deps', 'libjpeg8', 'prefix', 'bin'))
OPTIMAL = 2  # the module's record of tables found optimal


def is_sequential_huffman(im):
    return not im.arith_code and all(scan[1:] == (0, 63, 0, 0) for scan in im.scan_script)


def module_answer(vantrel, data):
    """Whether the module takes the source's tables for optimal: found out
    when the block store is first changed, and kept in the pickled state."""
    im = vantrel.Tesslin(data=data)
    im.Jsetblock(0, 0, 0, im.Jgetblock(0, 0, 0))
    return im.__reduce_ex__(2)[2][0]['source_layout'][2] == OPTIMAL


def codec_answer(vantrel, im, data, work):
    """Whether jpegtran's optimal coding of the same blocks, scans and
    restart interval writes the source's tables (none when it cannot code
    them)."""
    source = os.path.join(work, 'source.jpg')
    with open(source, 'wb') as f:
        f.write(data)
    command = [os.path.join(TOOLS, 'jpegtran'), '-optimize', '-copy', 'none']
    if im.restart_interval:
        command += ['-restart', '%dB' % im.restart_interval]
    if len(im.scan_script) > 1:
        script = os.path.join(work, 'scans.txt')
        with open(script, 'w') as f:
            for scan in im.scan_script:
                f.write('%s: 0-63, 0, 0;\n' % ' '.join(str(c) for c in scan[0]))
        command += ['-scans', script]
    with open(os.devnull, 'wb') as null:
        process = subprocess.Popen(command + [source], stdout=subprocess.PIPE, stderr=null)
        output = process.communicate()[0]
    if process.returncode != 0:
        return False  # the codec cannot code the blocks so (a table redefined between scans)
    coded = vantrel.Tesslin(data=output)
    return all(theirs is None or theirs == ours
               for tables, coded_tables in ((im.dc_huff_tables, coded.dc_huff_tables),
                                            (im.ac_huff_tables, coded.ac_huff_tables))
               for theirs, ours in zip(tables, coded_tables))


def nearly_optimal(vantrel, im):
    """The source's blocks coded with the optimal tables of the same blocks
    but one coefficient (the first block's last), or None where those
    tables cannot code them."""
    try:
        edited = vantrel.Tesslin(data=im.tobytes())
        arrays = edited.coef_arrays
        arrays[0][7, 7] = 1 if arrays[0][7, 7] == 0 else 0
        tables = vantrel.Tesslin(data=edited.tobytes())
        im.dc_huff_tables = tables.dc_huff_tables
        im.ac_huff_tables = tables.ac_huff_tables
        im.optimize_coding = 0
        return im.tobytes()
    except (vantrel.JPEGError, ValueError, IOError):
        return None  # a frame the default save cannot write, or a symbol the tables lack


def check(vantrel, data, work):
    """(checked, optimal, disagreement or None) for one source's bytes."""
    im = vantrel.Tesslin(data=data)
    if not is_sequential_huffman(im):
        return False, False, None
    ours, theirs = module_answer(vantrel, data), codec_answer(vantrel, im, data, work)
    return True, theirs, None if ours == theirs else 'module %s, codec %s' % (ours, theirs)


def random_sources(work, count, seed, max_side):
    listing = subprocess.check_output([sys.executable, os.path.join(HERE, 'coder_sources.py'), work,
                                       TOOLS, str(count), str(seed), str(max_side)],
                                      universal_newlines=True)
    return [line for line in listing.splitlines() if line.strip()]


def main(argv):
    parser = argparse.ArgumentParser(usage=__doc__.split('\n\n')[1].strip().split('\n')[0].strip(),
                                     description=__doc__.split('\n\n')[0])
    parser.add_argument('--count', type=int, default=60, help='how many random sources to try (60)')
    parser.add_argument('--seed', type=int, default=1, help='the seed of the random choices (1)')
    parser.add_argument('--max-side', type=int, default=64, help='the largest width and height (64)')
    parser.add_argument('--work', help='the folder the sources are made in (a temporary one, removed)')
    parser.add_argument('files', nargs='*', metavar='FILE', help='more sources to check')
    args = parser.parse_args(argv)
    sys.path.insert(0, ROOT)
    import vantrel
    warnings.simplefilter('ignore')  # the damaged files' own
    work = args.work or tempfile.mkdtemp(prefix='optimal-tables-')
    if not os.path.isdir(work):
        os.makedirs(work)
    try:
        paths = list(args.files) + (random_sources(os.path.join(work, 'sources'), args.count, args.seed,
                                                   args.max_side) if args.count > 0 else [])
        checked = optimal = 0
        failures = []
        for path in paths:
            with open(path, 'rb') as f:
                data = f.read()
            variants = [(path, data)]
            try:
                im = vantrel.Tesslin(data=data)
            except (vantrel.JPEGError, ValueError, IOError):
                continue  # a damaged file: no tables to judge
            if is_sequential_huffman(im):
                near = nearly_optimal(vantrel, im)
                if near is not None:
                    variants.append((path + ' (nearly optimal tables)', near))
            for name, variant in variants:
                done, was_optimal, failure = check(vantrel, variant, work)
                checked += done
                optimal += was_optimal
                if failure:
                    failures.append('%s: %s' % (name, failure))
    finally:
        if args.work is None:
            shutil.rmtree(work, ignore_errors=True)
    for line in failures:
        print(line)
    print('%d sequential Huffman sources (%d with optimal tables): %s'
          % (checked, optimal, '%d disagree' % len(failures) if failures else 'all agree'))
    return 1 if failures or checked == 0 else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
