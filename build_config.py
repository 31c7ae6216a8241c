"""What the vantrel module is built from, defined once.

setup.py imports this file; the make files ask it on the command line:

    python build_config.py sources     # src/core/*.cpp, then src/py/*.cpp, sorted
    python build_config.py headers     # src/core/*.h, then src/py/*.h, sorted
    python build_config.py core-sources  # src/core/*.cpp: the part without Python
    python build_config.py cxxflags    # the module's compile flags
    python build_config.py python-cflags   # -isystem flags of Python and numpy
    python build_config.py ext-suffix  # the module's file name ending (.so in 2.7)
    python build_config.py embed-ldflags   # linking a program that embeds Python
    python build_config.py libjpeg     # the libjpeg prefix in use
    python build_config.py libjpeg-default
    python build_config.py libjpeg-files   # what a libjpeg prefix must hold
    python build_config.py ensure-libjpeg [PREFIX]  # builds the default when
                                       # missing, checks its jpeglib.h
    python build_config.py module-file # the in-place module's file name
    python build_config.py version     # the project's version (pyproject.toml)

Every value is printed on one line, separated by spaces.
"""
import glob
import multiprocessing
import os
import re
import subprocess
import sys
import sysconfig

ROOT = os.path.dirname(os.path.abspath(__file__))


def _src(pattern):
    # Relative to the project's root, where setup.py and make run.
    return sorted(os.path.relpath(p, ROOT)
                  for p in glob.glob(os.path.join(ROOT, 'src', pattern)))


# Two floors: src/core/ works the codec and never includes Python.h (the
# block store's C++ tests link it alone); src/py/ is the module's Python
# face over it.  Every C++ file of either is part of the module, so a new
# file needs no edit here.
FLOORS = ('core', 'py')
CORE_SOURCES = _src(os.path.join('core', '*.cpp'))
SOURCES = [p for floor in FLOORS for p in _src(os.path.join(floor, '*.cpp'))]
HEADERS = [p for floor in FLOORS for p in _src(os.path.join(floor, '*.h'))]

# numpy 2's headers build for the oldest numpy 1.x they are told to target
# (each numpy 2 release picks its own default): fixed at the 1.19 interface,
# the default of the first numpy 2, a binary built against any numpy 2 runs
# under numpy 1.19 and later.  numpy 1.x headers (Python 2.7 and 3.8) ignore
# it, and such a binary needs the numpy it was built against or a later 1.x.
NUMPY_TARGET = '-DNPY_TARGET_VERSION=NPY_1_19_API_VERSION'



def project_version():
    """The version of pyproject.toml's [project] table, the one place that
    names it; the module gets it as the bare token VANTREL_VERSION, which the
    C preprocessor turns into vantrel.__version__."""
    with open(os.path.join(ROOT, 'pyproject.toml')) as f:
        text = f.read()
    found = re.search(r'^\[project\]\s*$.*?^version\s*=\s*"([^"]*)"', text, re.M | re.S)
    # A token the compiler keeps whole: digits, letters and dots.
    if not found or not re.match(r'^[0-9][0-9A-Za-z.]*$', found.group(1)):
        sys.exit('pyproject.toml: no [project] version of digits, letters and dots')
    return found.group(1)


CXXFLAGS = ['-std=c++11', '-Wall', '-Wextra', '-fvisibility=default', NUMPY_TARGET,
            '-DVANTREL_VERSION=' + project_version()]

# Built by scripts/setup; VANTREL_LIBJPEG names a prefix of one's own instead.
LIBJPEG_DEFAULT = os.path.join(ROOT, 'deps', 'libjpeg8', 'prefix')

# The public interface-8 headers and the shared library: nothing internal.
LIBJPEG_FILES = ['include/jpeglib.h', 'include/jconfig.h', 'include/jmorecfg.h',
                 'include/jerror.h', 'lib/libjpeg.so.8']


# Where an install keeps its copy of the default libjpeg: a folder beside the
# top-level module, found through the module's $ORIGIN-relative run path.
BUNDLE_DIR = 'vantrel.libs'


def own_libjpeg():
    """True when VANTREL_LIBJPEG names a libjpeg of one's own (not the
    default prefix, which the make files pass on by that name too)."""
    given = os.environ.get('VANTREL_LIBJPEG')
    return bool(given) and os.path.realpath(given) != os.path.realpath(LIBJPEG_DEFAULT)


def libjpeg_prefix():
    return os.path.abspath(os.environ.get('VANTREL_LIBJPEG') or LIBJPEG_DEFAULT)


# The shared library a prefix's lib/ holds, by the platform's naming.
LIBJPEG_SHARED = {'darwin': 'libjpeg.8.dylib', 'win32': 'jpeg8.dll'}.get(sys.platform,
                                                                        'libjpeg.so.8')

# The oldest JPEG_LIB_VERSION that the module is written for.
INTERFACE = 80

NO_LIBJPEG = """vantrel needs libjpeg's interface 8, and none is at hand; give one of:
  VANTREL_LIBJPEG=PREFIX          an installed interface-8 libjpeg (PREFIX/include/jpeglib.h, PREFIX/lib)
  VANTREL_LIBJPEG_SOURCE=PATH     a libjpeg-turbo source tree or release archive, built here with CMake
  Debian's libjpeg-turbo source   fetched by `apt-get source` (needs deb-src entries in apt's sources)"""


def jpeg_lib_version(include):
    """JPEG_LIB_VERSION as jpeglib.h in the folder INCLUDE defines it, itself
    or through the jconfig.h beside it (or in a multiarch folder below, as
    Debian keeps it); None where none does."""
    for path in [os.path.join(include, n) for n in ('jpeglib.h', 'jconfig.h')] + \
            glob.glob(os.path.join(include, '*', 'jconfig.h')):
        try:
            with open(path) as f:
                found = re.search(r'^\s*#\s*define\s+JPEG_LIB_VERSION\s+(\d+)', f.read(), re.M)
        except (IOError, OSError):
            continue
        if found:
            return int(found.group(1))
    return None


def libjpeg_problem(prefix):
    """What is wrong with the headers of a libjpeg prefix, or None."""
    header = os.path.join(prefix, 'include', 'jpeglib.h')
    if not os.path.exists(header):
        return 'no jpeglib.h in %s: vantrel needs libjpeg\'s interface 8 there' % os.path.dirname(header)
    version = jpeg_lib_version(os.path.dirname(header))
    if version is None or version < INTERFACE:
        return ('%s is of JPEG_LIB_VERSION %s: vantrel needs libjpeg\'s interface 8 (%d or later)'
                % (header, version if version is not None else 'unknown', INTERFACE))
    return None


def cmake_command():
    """A CMake that runs (a version manager's stub may not), or None."""
    for cmake in ('cmake', '/usr/bin/cmake'):
        try:
            subprocess.check_output([cmake, '--version'], stderr=subprocess.STDOUT)
            return cmake
        except (OSError, subprocess.CalledProcessError):
            pass
    return None


def libjpeg_source():
    """Where the default libjpeg is to be built from: VANTREL_LIBJPEG_SOURCE,
    a copy fetched before, or Debian's source package if apt can fetch it
    as it is set up; None where there is none of them."""
    given = os.environ.get('VANTREL_LIBJPEG_SOURCE')
    if given:
        if not os.path.exists(given):
            sys.exit('VANTREL_LIBJPEG_SOURCE=%s does not exist' % given)
        return os.path.abspath(given)
    fetched = os.path.join(ROOT, 'deps', 'libjpeg8', 'src')
    if os.path.exists(os.path.join(fetched, 'CMakeLists.txt')):
        return fetched
    try:
        # Only asks where the files are: fails at once without deb-src entries.
        subprocess.check_output(['apt-get', 'source', '--print-uris', '-q', 'libjpeg-turbo'],
                                stderr=subprocess.STDOUT)
        return "Debian's libjpeg-turbo source package"
    except (OSError, subprocess.CalledProcessError):
        return None


def build_default_libjpeg(prefix):
    source = libjpeg_source()
    if source is None:
        sys.exit(NO_LIBJPEG)
    if cmake_command() is None:
        sys.exit('building libjpeg needs CMake: install it (`pip install cmake` gives one) '
                 'or give VANTREL_LIBJPEG=PREFIX of a built libjpeg')
    sys.stderr.write('== building libjpeg (interface 8) first, from %s into %s: this takes '
                     'about a minute with %d cores, a few minutes with one\n'
                     % (source, prefix, multiprocessing.cpu_count()))
    sys.stderr.flush()
    env = dict(os.environ, PYTHON=sys.executable)
    env.pop('VANTREL_LIBJPEG', None)
    subprocess.check_call(['bash', os.path.join(ROOT, 'scripts', 'build-libjpeg'),
                           os.path.join(ROOT, 'deps', 'libjpeg8', 'build'), prefix,
                           '-DENABLE_STATIC=0'], env=env)


def ensure_libjpeg(prefix=None):
    """Builds the default libjpeg when it is missing (a prefix of one's own is
    never built), then stops with one line unless the prefix's jpeglib.h is
    of interface 8."""
    prefix = os.path.abspath(prefix or libjpeg_prefix())
    default = os.path.realpath(prefix) == os.path.realpath(LIBJPEG_DEFAULT)
    if default and not os.path.exists(os.path.join(prefix, 'lib', LIBJPEG_SHARED)):
        build_default_libjpeg(prefix)
    problem = libjpeg_problem(prefix)
    if problem:
        sys.exit(problem)
    return []


def module_file():
    """The file name of the module built for this interpreter:
    vantrel.so for Python 2.7, vantrel.cpython-3X-....so for Python 3."""
    return 'vantrel' + (sysconfig.get_config_var('EXT_SUFFIX') or '.so')


def python_include():
    """The interpreter's own headers; in a virtual environment those of the
    interpreter it was made from."""
    for d in (sysconfig.get_paths()['include'], sysconfig.get_config_var('INCLUDEPY')):
        if d and os.path.exists(os.path.join(d, 'Python.h')):
            return d
    sys.exit('no Python.h of %s found: install its development headers' % sys.executable)


def python_includes():
    """The interpreter's and numpy's headers (numpy is imported only here)."""
    import numpy
    return [python_include(), numpy.get_include()]


def ext_suffix():
    """What the interpreter expects an extension module's file name to end
    with: vantrel.so for 2.7, vantrel.cpython-311-x86_64-linux-gnu.so for 3.11."""
    import sysconfig
    return sysconfig.get_config_var('EXT_SUFFIX') or '.so'


def embed_ldflags():
    """Links a program to this interpreter's shared library, found at run
    time where it is installed."""
    import sysconfig
    var = sysconfig.get_config_var
    libdir = var('LIBDIR')
    version = var('LDVERSION') or var('VERSION')
    return ['-L' + libdir, '-Wl,-rpath,' + libdir, '-lpython' + version,
            '-lpthread', '-ldl', '-lutil', '-lm']


def python_cflags():
    # System headers: their warnings are not ours to fix.
    return sum([['-isystem', d] for d in python_includes()], [])


QUERIES = {
    'sources': lambda: SOURCES,
    'headers': lambda: HEADERS,
    'core-sources': lambda: CORE_SOURCES,
    'cxxflags': lambda: CXXFLAGS,
    'python-cflags': python_cflags,
    'ext-suffix': lambda: [ext_suffix()],
    'embed-ldflags': embed_ldflags,
    'libjpeg': lambda: [libjpeg_prefix()],
    'libjpeg-default': lambda: [LIBJPEG_DEFAULT],
    'libjpeg-files': lambda: LIBJPEG_FILES,
    'module-file': lambda: [module_file()],
    'version': lambda: [project_version()],
    'ensure-libjpeg': ensure_libjpeg,
}

if __name__ == '__main__':
    if len(sys.argv) not in (2, 3) or sys.argv[1] not in QUERIES or \
            (len(sys.argv) == 3 and sys.argv[1] != 'ensure-libjpeg'):
        sys.exit('usage: %s %s' % (sys.argv[0], '|'.join(sorted(QUERIES))))
    answer = QUERIES[sys.argv[1]](*sys.argv[2:])
    if answer:
        print(' '.join(answer))
