"""Counts the memcheck errors of a run from its XML logs.

usage: valgrind_report.py LOG_DIR

An error counts against the module when a frame of its stack (or of the
stack where the memory was allocated or freed) lies in the module, in the
codec library or in the block store's test program, above the first frame
that runs Python code (below it, the module called back into Python, e.g. a
path object's __fspath__, and what went wrong is the code it called); it is
printed, and the exit status is then 1.  Other errors (the interpreter's,
numpy's) are only tallied by kind.
"""
from __future__ import print_function

import argparse
import os
import re
import sys
import xml.etree.ElementTree as ET

# The module (vantrel.so for 2.7, vantrel.cpython-311-x86_64-linux-gnu.so
# for 3.11), the codec, and the block store's own test program (which
# holds the store's code itself).
OURS = re.compile(r'vantrel(\.[\w-]+)?\.so|libjpeg\.so|/store_test$')


# The interpreter's bytecode loop (3: _PyEval_EvalFrameDefault, 2.7:
# PyEval_EvalFrameEx).
PYTHON_CODE = re.compile(r'^_?PyEval_EvalFrame')


def made_by_us(error):
    """True if a frame of the module or the codec made the error: one that
    comes, in some stack, before any frame running Python code."""
    for stack in error.iter('stack'):
        for frame in stack.findall('frame'):
            if OURS.search(frame.findtext('obj') or ''):
                return True
            if PYTHON_CODE.search(frame.findtext('fn') or ''):
                break
    return False


def frames(error):
    for stack in error.iter('stack'):
        for frame in stack.findall('frame'):
            yield (frame.findtext('obj') or '', frame.findtext('fn') or '?',
                   frame.findtext('file') or '', frame.findtext('line') or '')


def describe(error):
    what = error.findtext('what') or error.findtext('xwhat/text') or ''
    lines = ['%s: %s' % (error.findtext('kind'), what)]
    for obj, fn, path, line in list(frames(error))[:25]:
        where = '%s:%s' % (path, line) if path else os.path.basename(obj)
        lines.append('    %s (%s)' % (fn, where))
    return '\n'.join(lines)


def main(argv):
    parser = argparse.ArgumentParser(usage='valgrind_report.py LOG_DIR',
                                     description=__doc__.split('\n\n')[0])
    parser.add_argument('log_dir', metavar='LOG_DIR')
    log_dir = parser.parse_args(argv).log_dir
    processes = unreadable = 0
    ours, others = [], {}
    suppressed = 0
    for name in sorted(os.listdir(log_dir)):
        if not name.endswith('.xml'):
            continue
        path = os.path.join(log_dir, name)
        try:
            root = ET.parse(path).getroot()
        except ET.ParseError:
            # A forked child that went on to run a program that is not
            # traced (a codec tool, make) leaves its log unfinished.
            unreadable += 1
            continue
        processes += 1
        for pair in root.iter('pair'):
            suppressed += int(pair.findtext('count') or 0)
        for error in root.findall('error'):
            if made_by_us(error):
                ours.append((name, error))
            else:
                kind = error.findtext('kind')
                others[kind] = others.get(kind, 0) + 1
    for name, error in ours:
        print('--- %s' % name)
        print(describe(error))
    print('memcheck: %d processes, %d logs of children that ran an untraced program, %d errors '
          'from the module or the codec, %d other errors %s, %d suppressed' % (
              processes, unreadable, len(ours), sum(others.values()),
              sorted(others.items()), suppressed))
    return 1 if ours else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
