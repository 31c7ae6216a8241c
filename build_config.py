"""What the vantrel module is built from, defined once.

setup.py imports this file; the make files ask it on the command line:

    python build_config.py sources     # src/*.cpp, sorted
    python build_config.py headers     # src/*.h, sorted
    python build_config.py cxxflags    # the module's compile flags
    python build_config.py python-cflags   # -isystem flags of Python and numpy
    python build_config.py ext-suffix  # the module's file name ending (.so in 2.7)
    python build_config.py embed-ldflags   # linking a program that embeds Python
    python build_config.py libjpeg     # the libjpeg prefix in use
    python build_config.py libjpeg-default
    python build_config.py libjpeg-files   # what a libjpeg prefix must hold
    python build_config.py module-file # the in-place module's file name
    python build_config.py version     # the project's version (pyproject.toml)

Every value is printed on one line, separated by spaces.
"""
import glob
import os
import re
import sys
import sysconfig

ROOT = os.path.dirname(os.path.abspath(__file__))


def _src(pattern):
    # Relative to the project's root, where setup.py and make run.
    return sorted(os.path.relpath(p, ROOT)
                  for p in glob.glob(os.path.join(ROOT, 'src', pattern)))


# Every C++ file in src/ is part of the module, so a new file needs no edit here.
SOURCES = _src('*.cpp')
HEADERS = _src('*.h')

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
    'cxxflags': lambda: CXXFLAGS,
    'python-cflags': python_cflags,
    'ext-suffix': lambda: [ext_suffix()],
    'embed-ldflags': embed_ldflags,
    'libjpeg': lambda: [libjpeg_prefix()],
    'libjpeg-default': lambda: [LIBJPEG_DEFAULT],
    'libjpeg-files': lambda: LIBJPEG_FILES,
    'module-file': lambda: [module_file()],
    'version': lambda: [project_version()],
}

if __name__ == '__main__':
    if len(sys.argv) != 2 or sys.argv[1] not in QUERIES:
        sys.exit('usage: %s %s' % (sys.argv[0], '|'.join(sorted(QUERIES))))
    print(' '.join(QUERIES[sys.argv[1]]()))
