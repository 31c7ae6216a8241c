"""Helpers shared by the Python tests; every test module imports them here.

The tests import the module built in place at the project's root, read the
fixtures that `make fixtures` writes into build/fixtures, and may run the
codec's own tools (cjpeg, djpeg, jpegtran, wrjpgcom, rdjpgcom) from
VANTREL_JPEG_TOOLS.
"""
import ctypes
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

FIXTURES = os.path.join(ROOT, 'build', 'fixtures')
NATIVE = os.path.join(ROOT, 'build', 'native')
TOOLS = os.environ.get('VANTREL_JPEG_TOOLS',
                       os.path.join(ROOT, 'deps', 'libjpeg8', 'prefix', 'bin'))

_libc = ctypes.CDLL(None)


def fixture(name):
    """Path of a fixture file made by the project's fixture maker."""
    path = os.path.join(FIXTURES, name)
    if not os.path.exists(path):
        subprocess.check_call(['make', '-s', '-C', ROOT, 'fixtures'])
    assert os.path.exists(path), 'no fixture %s' % name
    return path


def tool(name):
    """Path of one of the codec's command-line tools."""
    return os.path.join(TOOLS, name)


def flush_c_stdout():
    """The module prints through the C library's stdout without flushing it."""
    _libc.fflush(None)


def c_output(capture):
    """(out, err) of a pytest descriptor capture (capfd or capfdbinary), the
    C library's buffer of standard output included."""
    flush_c_stdout()
    return capture.readouterr()
