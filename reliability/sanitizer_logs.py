"""Summarises the AddressSanitizer, UndefinedBehaviorSanitizer and
ThreadSanitizer logs of a run.

usage: sanitizer_logs.py [--leaks] LOG_DIR

Every error report counts.  Leak reports (with --leaks) count only when their
allocation stack passes through the module or the codec, other than through
module initialisation: the interpreter keeps some memory to the end on
purpose (the type's dictionary made when the module is imported among it),
and that is not a leak of ours.  Thread reports count when a frame of
theirs is the module's or the codec's.  Prints the reports that count and
exits 1 if there is any.
"""
from __future__ import print_function

import argparse
import glob
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The module's own source files (core/store.cpp, py/load.cpp, ...).
SOURCES = sorted(os.path.relpath(p, os.path.join(ROOT, 'src'))
                 for p in glob.glob(os.path.join(ROOT, 'src', '*', '*.[ch]*')))

# A frame of the module or the codec, as the symbolizer prints it: by source
# file (src/core/store.cpp:78, .../libjpeg8/src/jmemmgr.c:1116) or, without debug
# information, by shared object (vantrel.so for 2.7,
# vantrel.cpython-311-x86_64-linux-gnu.so for 3.11).
OURS = re.compile(r'\bsrc/(%s):|libjpeg8/src/\w+\.c:|vantrel(\.[\w-]+)?\.so|libjpeg\.so'
                  % '|'.join(re.escape(n) for n in SOURCES))
# Module initialisation: init<name> in 2.7, PyInit_<name> in 3.
INIT = re.compile(r' in (init|PyInit_)vantrel ')


def reports(text):
    """Splits a log into its reports: the blocks between blank lines that
    start with an ERROR/leak/runtime-error headline, stack included."""
    blocks, current = [], []
    for line in text.splitlines():
        if re.search(r'ERROR: (Address|Leak|UndefinedBehavior)Sanitizer|runtime error:'
                     r'|(Direct|Indirect) leak of|WARNING: ThreadSanitizer:', line):
            if current:
                blocks.append(current)
            current = [line]
        elif current is not None and current:
            current.append(line)
    if current:
        blocks.append(current)
    return blocks


def main(argv):
    parser = argparse.ArgumentParser(usage='sanitizer_logs.py [--leaks] LOG_DIR',
                                     description=__doc__.split('\n\n')[0])
    parser.add_argument('--leaks', action='store_true', help='count leak reports of ours')
    parser.add_argument('log_dir', metavar='LOG_DIR')
    args = parser.parse_args(argv)
    leaks, log_dir = args.leaks, args.log_dir
    counted, ignored_leaks, foreign, files = [], 0, 0, 0
    for name in sorted(os.listdir(log_dir)):
        files += 1
        with open(os.path.join(log_dir, name), 'rb') as f:
            text = f.read().decode('utf-8', 'replace')
        for block in reports(text):
            head = block[0]
            if 'leak of' in head or 'LeakSanitizer' in head:
                if 'LeakSanitizer' in head:
                    continue  # the summary line of a leak report
                if not leaks:
                    continue
                ours = [l for l in block if OURS.search(l)]
                # What module initialisation hands to the interpreter (the
                # type's dictionary) lives as long as the interpreter does.
                if ours and not all(INIT.search(l) for l in ours):
                    counted.append((name, block))
                else:
                    ignored_leaks += 1
            elif 'ThreadSanitizer' in head and not any(OURS.search(l) for l in block):
                # The interpreter is not instrumented: what the runtime says
                # of its own use of the thread library is not ours.
                foreign += 1
            else:
                counted.append((name, block))
    for name, block in counted:
        print('--- %s' % name)
        print('\n'.join(block[:40]))
    leak_reports = sum(1 for _, b in counted if 'leak of' in b[0])
    print('sanitizer logs: %d files, %d error reports, %d leak reports through the module or '
          'the codec, %d interpreter leak reports and %d thread reports without a frame of '
          'ours ignored' % (files, len(counted) - leak_reports, leak_reports, ignored_leaks,
                             foreign))
    return 1 if counted else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
