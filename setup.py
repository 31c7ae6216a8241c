"""Build script of the vantrel extension module.

The module needs an interface-8 libjpeg; VANTREL_LIBJPEG names its prefix
(include/ and lib/), by default the copy that scripts/setup builds in
deps/libjpeg8/prefix.  When that is missing it is built here first, from
VANTREL_LIBJPEG_SOURCE (a libjpeg-turbo source tree or release archive) or
from Debian's source package where apt can fetch it as the machine has it
set up; without either the build stops at once and says what to give.  The sources, flags and prefix rule are those of
build_config.py, which the make files share.

Two kinds of build:

- in place (`setup.py build_ext --inplace`, what make and the tests use): the
  module is linked with a run path to the prefix's lib/;
- for an install or a wheel (`pip install .`, `pip wheel .`): the default
  libjpeg is copied into vantrel.libs/ beside the module, which finds it
  through the run path $ORIGIN/vantrel.libs, so the install needs nothing of
  the source tree.  With VANTREL_LIBJPEG set, nothing is copied and the run
  path is that prefix's lib/.

The project's metadata is the [project] table of pyproject.toml, which
setuptools 61 and later read themselves; for older ones (Python 2.7's) it is
read here.
"""
import os
import platform
import re
import shutil
import struct
import sys

import setuptools
from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, ROOT)
import build_config  # noqa: E402 (found through the path set above)

LIBJPEG = build_config.libjpeg_prefix()
LIBJPEG_LIB = os.path.join(LIBJPEG, 'lib')
LIBJPEG_SONAME = build_config.LIBJPEG_SHARED


def project_metadata():
    """setup()'s arguments from pyproject.toml's [project] table, for a
    setuptools that does not read it.  The table holds only strings and
    arrays of strings (with no comment inside an array)."""
    with open(os.path.join(ROOT, 'pyproject.toml')) as f:
        text = f.read()
    body = re.search(r'^\[project\]\s*$(.*?)(?=^\[|\Z)', text, re.M | re.S).group(1)
    table = {}
    for key, value in re.findall(r'^([\w-]+)\s*=\s*("[^"]*"|\[.*?\])', body, re.M | re.S):
        strings = re.findall(r'"([^"]*)"', value)
        table[key] = strings if value.startswith('[') else strings[0]
    return dict(name=table['name'], version=table['version'],
                description=table['description'],
                python_requires=table['requires-python'],
                install_requires=table['dependencies'])


def drop_search_paths(path):
    """Removes the run paths (DT_RPATH, DT_RUNPATH) of a 64-bit little-endian
    ELF shared library in place, and blanks their strings, so that a copy of
    the library names no folder of the machine it was built on."""
    with open(path, 'r+b') as f:
        data = bytearray(f.read())
        if data[:6] != b'\x7fELF\x02\x01':
            raise SystemExit('%s: not a 64-bit little-endian ELF file' % path)
        phoff, = struct.unpack_from('<Q', data, 0x20)
        phentsize, phnum = struct.unpack_from('<HH', data, 0x36)
        headers = [struct.unpack_from('<IIQQQQQQ', data, phoff + i * phentsize)
                   for i in range(phnum)]
        loads = [h for h in headers if h[0] == 1]           # PT_LOAD
        dynamic = [h for h in headers if h[0] == 2]         # PT_DYNAMIC
        if not dynamic:
            return
        offset, size = dynamic[0][2], dynamic[0][5]
        entries = [struct.unpack_from('<qQ', data, offset + 16 * i) for i in range(size // 16)]
        strtab = [v for tag, v in entries if tag == 5]      # DT_STRTAB
        dropped = [v for tag, v in entries if tag in (15, 29)]
        if not dropped:
            return
        kept = [e for e in entries if e[0] not in (15, 29)]
        kept += [(0, 0)] * (len(entries) - len(kept))       # DT_NULL
        for i, entry in enumerate(kept):
            struct.pack_into('<qQ', data, offset + 16 * i, *entry)
        # The strings live in the string table, mapped by a loadable segment.
        table = [h[2] + strtab[0] - h[3] for h in loads if h[3] <= strtab[0] < h[3] + h[5]]
        for string in dropped:
            start = table[0] + string
            end = data.index(b'\0', start)
            data[start:end] = b'\0' * (end - start)
        f.seek(0)
        f.write(data)


class BuildExt(build_ext):
    """Compiles C++ without the C-only flags that Python's own build recorded,
    links libjpeg for the kind of build, and copies it beside the module when
    the module is to stand on its own."""

    def run(self):
        # setuptools builds in build/ and then copies an in-place module to
        # the source folder: what kind of build this is must be read first.
        self.in_place = bool(self.inplace)
        # The link differs between kinds of build that share an output path:
        # an old module is never kept.
        self.force = True
        if self.bundles_elsewhere():
            sys.exit('on %s give VANTREL_LIBJPEG=PREFIX of an installed interface-8 libjpeg: '
                     'a libjpeg built here would be left in the build folder' % sys.platform)
        build_config.ensure_libjpeg(LIBJPEG)
        build_ext.run(self)

    def get_ext_filename(self, name):
        # A cross build (scripts/wheels --arch) names its target platform in
        # _PYTHON_HOST_PLATFORM, which gives the wheel its tag; the module's
        # file name must name the target too, or its interpreter ignores it.
        filename = build_ext.get_ext_filename(self, name)
        host = os.environ.get('_PYTHON_HOST_PLATFORM', '')
        if host.startswith('linux-'):
            filename = filename.replace('-%s-linux-' % platform.machine(),
                                        '-%s-linux-' % host[len('linux-'):])
        return filename

    def bundles_elsewhere(self):
        # An install of the default libjpeg outside Linux: nothing would copy it.
        return not self.in_place and not build_config.own_libjpeg() and \
            not sys.platform.startswith('linux')

    def bundles(self):
        # The copy and its run path are ELF's; elsewhere a wheel repair tool
        # bundles the library.
        return not self.in_place and not build_config.own_libjpeg() and \
            sys.platform.startswith('linux')

    def build_extensions(self):
        for flag in ('-Wstrict-prototypes',):
            if flag in self.compiler.compiler_so:
                self.compiler.compiler_so.remove(flag)
        # The module links no libpython: the run path that the interpreter's
        # own build gave its link command is not the module's.
        self.compiler.linker_so = [a for a in self.compiler.linker_so
                                   if not a.startswith('-Wl,-rpath,')]
        if self.bundles():
            # DT_RPATH, as a repaired wheel has: it comes before
            # LD_LIBRARY_PATH, so the copy is the library used.
            link = ['-Wl,--disable-new-dtags,-rpath,$ORIGIN/' + build_config.BUNDLE_DIR]
        elif sys.platform == 'win32':
            link = []       # the DLL is found beside the module or on PATH
        else:
            link = ['-Wl,-rpath,' + LIBJPEG_LIB]
        for ext in self.extensions:
            ext.extra_link_args = link
        build_ext.build_extensions(self)
        if not self.in_place:
            self.bundle()

    def bundle(self):
        folder = os.path.join(os.path.dirname(self.get_ext_fullpath('vantrel')),
                              build_config.BUNDLE_DIR)
        if os.path.exists(folder):
            shutil.rmtree(folder)
        if not self.bundles():
            return
        os.makedirs(folder)
        copy = os.path.join(folder, LIBJPEG_SONAME)
        shutil.copyfile(os.path.join(LIBJPEG_LIB, LIBJPEG_SONAME), copy)
        os.chmod(copy, 0o755)
        drop_search_paths(copy)


vantrel = Extension(
    'vantrel',
    sources=build_config.SOURCES,
    depends=build_config.HEADERS + ['build_config.py'],
    include_dirs=[os.path.join(LIBJPEG, 'include')],
    library_dirs=[LIBJPEG_LIB],
    libraries=['jpeg'],
    extra_compile_args=build_config.python_cflags() + build_config.CXXFLAGS,
    language='c++',
)

metadata = {}
if int(setuptools.__version__.split('.')[0]) < 61:
    metadata = project_metadata()

# Python 3 installs also carry the command line (vantrel_cli, which
# pyproject.toml's [project.scripts] makes the vantrel command) and the
# example programs as the package vantrel_examples.
PYTHON3_ONLY = dict(py_modules=['vantrel_cli'], package_dir={'vantrel_examples': 'examples'})
if sys.version_info[0] < 3:
    PYTHON3_ONLY = dict(py_modules=[])

setup(
    ext_modules=[vantrel],
    # One extension module and its type stubs, the stub-only package
    # vantrel-stubs (which type checkers find beside the module); nothing
    # else is looked for in the project's folder.
    packages=['vantrel-stubs'] + (['vantrel_examples'] if sys.version_info[0] >= 3 else []),
    package_data={'vantrel-stubs': ['__init__.pyi']},
    cmdclass={'build_ext': BuildExt},
    **dict(metadata, **PYTHON3_ONLY)
)
