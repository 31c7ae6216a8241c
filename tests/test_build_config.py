"""A build refuses a libjpeg whose jpeglib.h is older than interface 8, with
one line naming the header, on each of its roads: the build settings' check
(setup.py, make, the wheel and sanitizer builds), make's own targets, and
the compiler itself through the module's headers.

These need the source tree; against an install (whose copy of the tests
holds none) they are skipped.
"""
import os
import subprocess
import sys

import pytest

from helpers import ROOT

if not os.path.exists(os.path.join(ROOT, 'build_config.py')):
    pytest.skip('needs the source tree', allow_module_level=True)

sys.path.insert(0, ROOT)
import build_config  # noqa: E402 (found through the path above)

JPEGLIB_62 = '#define JPEG_LIB_VERSION  62\t/* Compatibility version 6b */\n'


def make_prefix(tmpdir, files):
    """A libjpeg prefix whose include/ holds FILES (name: text)."""
    include = tmpdir.join('include')
    include.ensure(dir=True)
    for name, text in files.items():
        include.join(name).write(text, ensure=True)
    return str(tmpdir)


@pytest.mark.parametrize('files, problem', [
    ({'jpeglib.h': '#include "jconfig.h"\n', 'jconfig.h': '#define JPEG_LIB_VERSION 80\n'}, None),
    ({'jpeglib.h': '#include "jconfig.h"\n', 'jconfig.h': '#define JPEG_LIB_VERSION 90\n'}, None),
    ({'jpeglib.h': JPEGLIB_62}, 'is of JPEG_LIB_VERSION 62'),
    # Debian keeps jconfig.h in a multiarch folder below include/.
    ({'jpeglib.h': '#include "jconfig.h"\n',
      'x86_64-linux-gnu/jconfig.h': '#define JPEG_LIB_VERSION 62\n'}, 'is of JPEG_LIB_VERSION 62'),
    ({'jpeglib.h': '/* no version */\n'}, 'is of JPEG_LIB_VERSION unknown'),
    ({}, 'no jpeglib.h in'),
])
def test_header_check(tmpdir, files, problem):
    prefix = make_prefix(tmpdir, files)
    found = build_config.libjpeg_problem(prefix)
    if problem is None:
        assert found is None
    else:
        assert problem in found and os.path.join(prefix, 'include') in found
        assert '\n' not in found


def test_make_refuses_an_old_header(tmpdir):
    prefix = make_prefix(tmpdir, {'jpeglib.h': JPEGLIB_62})
    env = dict(os.environ, VANTREL_LIBJPEG=prefix)
    run = subprocess.Popen(['make', '-s', 'tools', 'PYTHON=' + sys.executable], cwd=ROOT, env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
    out, err = run.communicate()
    assert run.returncode != 0
    assert '%s is of JPEG_LIB_VERSION 62' % os.path.join(prefix, 'include', 'jpeglib.h') in err, err


def test_compiler_refuses_an_old_header(tmpdir):
    # The header found first on the include path is the one checked, as when
    # a prefix without headers lets the system's 6.2 through.
    prefix = make_prefix(tmpdir, {'jpeglib.h': JPEGLIB_62})
    run = subprocess.Popen(['c++', '-fsyntax-only', '-I' + os.path.join(prefix, 'include'),
                            os.path.join(ROOT, 'src', 'core', 'trap.cpp')],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
    out, err = run.communicate()
    assert run.returncode != 0
    assert "older than libjpeg's interface 8" in err, err


def test_the_core_compiles_without_python():
    # Every file of src/core/ compiles with the codec's headers alone: none
    # reaches Python.h, numpy or the bindings, directly or through a header.
    prefix = build_config.libjpeg_prefix()
    for source in build_config.CORE_SOURCES:
        run = subprocess.Popen(['c++', '-std=c++11', '-fsyntax-only', '-w',
                                '-I' + os.path.join(prefix, 'include'), os.path.join(ROOT, source)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               universal_newlines=True)
        out, err = run.communicate()
        assert run.returncode == 0, (source, err)
