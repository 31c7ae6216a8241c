"""An installed module stands on its own: what a wheel or `pip install .`
leaves in site-packages finds its libjpeg without the source tree.

These run when the module imported is an install (scripts/test --installed
runs the suite from a copy of the tests against one); beside the module
built in place they are skipped.
"""
import os
import subprocess
import sys

import pytest

from helpers import ROOT, fixture

import vantrel

MODULE = os.path.realpath(vantrel.__file__)
BUNDLE = os.path.join(os.path.dirname(MODULE), 'vantrel.libs')

pytestmark = pytest.mark.skipif(os.path.dirname(MODULE) == os.path.realpath(ROOT),
                                reason='the module built in place is not an install')


def run_paths(path):
    """The DT_RPATH and DT_RUNPATH entries of an ELF file."""
    out = subprocess.check_output(['readelf', '-d', path], universal_newlines=True)
    paths = []
    for line in out.splitlines():
        if '(RPATH)' in line or '(RUNPATH)' in line:
            paths += line.split('[', 1)[1].rstrip(']').split(':')
    return paths


def resolved_libjpeg():
    """Where the dynamic loader finds the module's libjpeg."""
    out = subprocess.check_output(['ldd', MODULE], universal_newlines=True)
    jpeg = [l.split() for l in out.splitlines() if 'libjpeg' in l]
    assert len(jpeg) == 1, out
    return os.path.realpath(jpeg[0][2])


def bundled():
    return os.path.isdir(BUNDLE)


@pytest.mark.skipif(not bundled(), reason='installed against a libjpeg of its own')
def test_bundled_libjpeg_is_found_beside_the_module():
    libraries = os.listdir(BUNDLE)
    assert [l for l in libraries if l.startswith('libjpeg')], libraries
    assert run_paths(MODULE) == ['$ORIGIN/vantrel.libs']
    assert os.path.dirname(resolved_libjpeg()) == os.path.realpath(BUNDLE)


@pytest.mark.skipif(not bundled(), reason='installed against a libjpeg of its own')
def test_no_absolute_run_path_in_the_install():
    files = [MODULE] + [os.path.join(BUNDLE, l) for l in os.listdir(BUNDLE)]
    found = dict((f, run_paths(f)) for f in files)
    assert not [(f, p) for f, paths in found.items() for p in paths
                if not p.startswith('$ORIGIN')], found


@pytest.mark.skipif(bundled(), reason='the install carries its own libjpeg')
def test_own_libjpeg_is_found_through_its_prefix():
    # Installed with VANTREL_LIBJPEG: the run path names that prefix.
    lib = os.path.realpath(os.path.join(os.environ['VANTREL_LIBJPEG'], 'lib'))
    assert [os.path.realpath(p) for p in run_paths(MODULE)] == [lib]
    assert os.path.dirname(resolved_libjpeg()) == lib


def test_installed_module_links_interface_8():
    symbols = subprocess.check_output(['objdump', '-T', MODULE], universal_newlines=True)
    assert 'LIBJPEG_8.0' in symbols
    assert 'LIBJPEG_6.2' not in symbols


def test_imports_and_loads_from_any_folder(tmpdir):
    # No search path from the environment: what the install holds is enough.
    env = dict((k, v) for k, v in os.environ.items()
               if k not in ('PYTHONPATH', 'LD_LIBRARY_PATH'))
    script = 'import vantrel, sys; print(vantrel.__file__); print(vantrel.Tesslin(sys.argv[1]).image_width)'
    out = subprocess.check_output([sys.executable, '-c', script, fixture('gray_100x75.jpg')],
                                  cwd=str(tmpdir), env=env, universal_newlines=True)
    assert out.split() == [vantrel.__file__, '100']


def installed_by_pip():
    folder = os.path.dirname(MODULE)
    return any(n.startswith('vantrel-') and n.endswith('-info') for n in os.listdir(folder))


@pytest.mark.skipif(not installed_by_pip(), reason='no install of the package (a sanitizer build)')
def test_type_stubs_are_installed_beside_the_module():
    # The stub-only package that type checkers find in site-packages; the
    # same wheel carries it for Python 2.7, whose programs it does not type.
    stub = os.path.join(os.path.dirname(MODULE), 'vantrel-stubs', '__init__.pyi')
    with open(stub) as f:
        assert 'class Tesslin' in f.read()


@pytest.mark.skipif(not installed_by_pip() or sys.version_info[0] < 3,
                    reason='the command line comes with Python 3 installs of the package')
def test_command_line_and_examples_are_installed():
    # The console script beside the interpreter, and the pure-Python modules
    # beside the extension module.
    import json
    import vantrel_cli
    import vantrel_examples.change_map
    folder = os.path.dirname(MODULE)
    assert os.path.dirname(os.path.realpath(vantrel_cli.__file__)) == folder
    assert os.path.dirname(os.path.dirname(os.path.realpath(vantrel_examples.change_map.__file__))) == folder
    script = os.path.join(os.path.dirname(sys.executable), 'vantrel')
    shown = subprocess.check_output([script, 'info', '--json', fixture('gray_100x75.jpg')],
                                    universal_newlines=True)
    assert json.loads(shown)[0]['width'] == 100
