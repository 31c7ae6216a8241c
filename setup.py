"""Build script of the vantrel extension module.

The module needs an interface-8 libjpeg together with its internal header
jpegint.h.  VANTREL_LIBJPEG names its prefix (include/ and lib/); the
default is the copy that scripts/setup builds in deps/libjpeg8/prefix.
"""
import glob
import os
from distutils import sysconfig
from distutils.command.build_ext import build_ext
from distutils.core import Extension, setup

import numpy

HERE = os.path.dirname(os.path.abspath(__file__))
LIBJPEG = os.path.abspath(os.environ.get(
    'VANTREL_LIBJPEG', os.path.join(HERE, 'deps', 'libjpeg8', 'prefix')))
LIBJPEG_LIB = os.path.join(LIBJPEG, 'lib')


class BuildExt(build_ext):
    """Compiles C++ without the C-only flags that Python's own build recorded."""

    def build_extensions(self):
        for flag in ('-Wstrict-prototypes',):
            if flag in self.compiler.compiler_so:
                self.compiler.compiler_so.remove(flag)
        build_ext.build_extensions(self)


# The interpreter's and numpy's headers are system headers: their warnings are
# not ours to fix.
system_includes = [sysconfig.get_python_inc(), numpy.get_include()]

vantrel = Extension(
    'vantrel',
    sources=sorted(glob.glob("src/*.cpp")),
    depends=['src/jpeg.h'],
    include_dirs=[os.path.join(LIBJPEG, 'include')],
    library_dirs=[LIBJPEG_LIB],
    libraries=['jpeg'],
    runtime_library_dirs=[LIBJPEG_LIB],
    extra_compile_args=sum([['-isystem', d] for d in system_includes], [])
    + ['-std=c++11', '-Wall', '-Wextra', '-fvisibility=default'],
    language='c++',
)

setup(
    name='vantrel',
    version='0.1.0',
    description='Quantised DCT coefficients of JPEG files for Python 2.7',
    ext_modules=[vantrel],
    cmdclass={'build_ext': BuildExt},
)
