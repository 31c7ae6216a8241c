"""The project's scripts, harnesses and benchmarks as a careless caller meets
them: --help gives the usage and does nothing else; an unknown option or an
option without its value gives the usage on standard error and a non-zero
status; none of the three writes a file."""
import os
import shutil
import subprocess
import sys
from multiprocessing.pool import ThreadPool

import pytest

from helpers import ROOT

# tool (relative to the project), an option that takes a value (None: the
# tool takes none), and how the tool is run.
PYTHON_TOOLS = [
    ('reliability/damaged_files.py', '--workers'),
    ('reliability/hostile_inputs.py', '--max-bytes'),
    ('reliability/huge_header.py', '--timeout'),
    ('reliability/leak_cycles.py', '--cycles'),
    ('reliability/sanitizer_logs.py', None),
    ('reliability/valgrind_report.py', None),
    ('bench/faithful.py', '--rounds'),
    ('bench/pixels.py', '--size'),
    ('bench/arithmetic_density.py', '--size'),
    ('bench/run.py', '--rounds'),
    ('bench/same_output.py', '--base'),
    ('bench/same_speed.py', '--rounds'),
    ('fuzz/make_images.py', None),
    ('fuzz/replay.py', None),
    ('fuzz/driver.py', None),
    ('fuzz/pixels.py', '--cases'),
    ('fuzz/coder_sources.py', None),
    ('fuzz/optimal_tables.py', '--count'),
]
SHELL_TOOLS = [
    ('scripts/setup', None),
    ('scripts/test', '--python'),
    ('scripts/wheels', '--arch'),
    ('scripts/sdist', None),
    ('scripts/build-libjpeg', None),
    ('scripts/check-wheel-libjpeg', None),
    ('scripts/test-aarch64', '--python'),
]
# The threads bench measures what Python 3 releases the interpreter lock for.
if sys.version_info[0] >= 3:
    PYTHON_TOOLS.append(('bench/threads.py', '--threads'))
TOOLS = [(t, o, [sys.executable]) for t, o in PYTHON_TOOLS] + \
        [(t, o, ['bash']) for t, o in SHELL_TOOLS]

pytestmark = pytest.mark.skipif(not os.path.isdir(os.path.join(ROOT, 'scripts')),
                                reason='the project tree is not beside the tests')


def snapshot(top):
    """Every file and folder under top, with its size and modification time."""
    seen = {}
    for folder, dirs, files in os.walk(top):
        for name in files + dirs:
            path = os.path.join(folder, name)
            st = os.lstat(path)
            seen[path] = (st.st_size, st.st_mtime)
    return seen


def copy_of_tools(into):
    """The tools' folders copied under into, so that what a tool writes
    beside itself (a cache in build/, say) shows there and nothing else
    running in the project's own tree can be taken for it; the module
    comes from the project through PYTHONPATH."""
    for folder in ('scripts', 'reliability', 'bench', 'fuzz'):
        shutil.copytree(os.path.join(ROOT, folder), os.path.join(into, folder),
                        ignore=shutil.ignore_patterns('corpus', 'regressions', '__pycache__', '*.pyc'))


def run(runner, root, tool, args, cwd):
    env = dict(os.environ, PYTHONPATH=ROOT, PYTHONDONTWRITEBYTECODE='1')
    proc = subprocess.Popen(runner + [os.path.join(root, tool)] + args, cwd=cwd, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            stdin=open(os.devnull))
    out, err = proc.communicate()
    return proc.returncode, out.decode('utf-8', 'replace'), err.decode('utf-8', 'replace')


def calls():
    for tool, option, runner in TOOLS:
        yield tool, runner, ['--help'], 'help'
        yield tool, runner, ['--no-such-option'], 'refused'
        if option is not None:
            yield tool, runner, [option], 'refused'


def test_every_tool_answers_help_and_refuses_bad_options(tmpdir):
    root, scratch = str(tmpdir.join('tree')), str(tmpdir.join('cwd'))
    os.mkdir(scratch)
    copy_of_tools(root)
    before = snapshot(str(tmpdir))
    pool = ThreadPool(8)
    try:
        results = pool.map(lambda c: (c, run(c[1], root, c[0], c[2], scratch)), list(calls()))
    finally:
        pool.close()
    faults = []
    for (tool, _, args, expected), (status, out, err) in results:
        said = '%s %s: status %s' % (tool, ' '.join(args), status)
        if expected == 'help':
            if status != 0 or 'usage' not in out.lower():
                faults.append(said + ', no usage on standard output: %r' % (out + err)[-300:])
        elif status == 0 or 'usage' not in err.lower():
            faults.append(said + ', not refused with the usage: %r' % (out + err)[-300:])
    assert faults == []
    after = snapshot(str(tmpdir))
    assert sorted(p for p in set(before) | set(after) if before.get(p) != after.get(p)) == []
