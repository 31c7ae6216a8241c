"""Replays stored fuzz inputs through the driver with whatever module is on
sys.path (the normal build, for the smoke run).

    python fuzz/replay.py DIR...     (Python 2.7 or 3)

Each DIR holds load/ and save/ subfolders (or is one of them); every file in
a load folder goes to run_load, every file in a save folder to run_save.
Inputs run in batches in child processes (FUZZ_REPLAY_JOBS at a time,
default 4), so that a crash is reported with the input that caused it and
the replay goes on; the exit status is 1 if any input failed.
"""
import argparse
import os
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # keep fuzz/ free of .pyc files
HERE = os.path.dirname(os.path.abspath(__file__))
BATCH = 100


def inputs(dirs):
    for top in dirs:
        base = os.path.basename(os.path.normpath(top))
        kinds = [(base, top)] if base in ('load', 'save') else \
            [(k, os.path.join(top, k)) for k in ('load', 'save')]
        for kind, folder in kinds:
            if not os.path.isdir(folder):
                continue
            for name in sorted(os.listdir(folder)):
                path = os.path.join(folder, name)
                if os.path.isfile(path) and not name.startswith('.'):
                    yield kind, path


def child(kind, paths):
    """Runs a batch in this process; prints FAIL lines for faults."""
    sys.path.insert(0, HERE)
    import driver
    run = driver.run_load if kind == 'load' else driver.run_save
    # The codec's warnings on damaged inputs are expected: keep them off the
    # terminal, and report on a copy of the original stderr.
    report = os.fdopen(os.dup(2), 'w')
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 2)
    os.close(null)
    failed = 0
    for path in paths:
        with open(path, 'rb') as f:
            data = f.read()
        try:
            run(data)
        except Exception as e:  # a fault of the module on this input
            report.write('FAIL %s: %s: %s\n' % (path, type(e).__name__, e))
            failed += 1
    report.flush()
    return 1 if failed else 0


def run_batches(batches, jobs):
    """Runs (kind, paths) batches, up to jobs at a time; yields each batch
    with its child's exit status."""
    running = []
    todo = list(batches)
    while todo or running:
        while todo and len(running) < jobs:
            kind, paths = todo.pop(0)
            proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), '--child', kind] +
                                    paths)
            running.append((proc, kind, paths))
        proc, kind, paths = running.pop(0)
        yield kind, paths, proc.wait()


def main(argv):
    if argv[:1] == ['--child']:
        return child(argv[1], argv[2:])
    parser = argparse.ArgumentParser(usage='replay.py DIR...',
                                     description=__doc__.split('\n\n')[0])
    parser.add_argument('dirs', nargs='+', metavar='DIR',
                        help='a folder of inputs: load/ and save/ subfolders, or one of them')
    dirs = parser.parse_args(argv).dirs
    missing = [d for d in dirs if not os.path.isdir(d)]
    if missing:
        parser.error('no such folder: %s' % ', '.join(missing))
    start = time.time()
    todo = {}
    for kind, path in inputs(dirs):
        todo.setdefault(kind, []).append(path)
    if not todo:
        parser.error('no inputs in %s' % ', '.join(dirs))
    batches = [(kind, paths[i:i + BATCH]) for kind, paths in sorted(todo.items())
               for i in range(0, len(paths), BATCH)]
    jobs = int(os.environ.get('FUZZ_REPLAY_JOBS', '4'))
    status, count = 0, 0
    for kind, batch, rc in run_batches(batches, jobs):
        count += len(batch)
        if rc != 0:
            status = 1
            if rc < 0 or rc > 1:
                # A crash: find the input by running the batch one by one.
                for path in batch:
                    one = subprocess.call([sys.executable, os.path.abspath(__file__),
                                           '--child', kind, path])
                    if one not in (0, 1):
                        sys.stderr.write('CRASH %s (status %d)\n' % (path, one))
    sys.stderr.write('fuzz replay: %d inputs in %.1f s, %s\n' %
                     (count, time.time() - start, 'failures' if status else 'all passed'))
    return status


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
