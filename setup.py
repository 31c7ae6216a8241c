"""Build script of the vantrel extension module.

The module needs an interface-8 libjpeg; VANTREL_LIBJPEG names its prefix
(include/ and lib/), by default the copy that scripts/setup builds.  The
sources, flags and prefix rule are those of build_config.py, which the make
files share.
"""
import os
import sys
from distutils.command.build_ext import build_ext
from distutils.core import Extension, setup

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import build_config

LIBJPEG = build_config.libjpeg_prefix()
LIBJPEG_LIB = os.path.join(LIBJPEG, 'lib')


class BuildExt(build_ext):
    """Compiles C++ without the C-only flags that Python's own build recorded."""

    def build_extensions(self):
        for flag in ('-Wstrict-prototypes',):
            if flag in self.compiler.compiler_so:
                self.compiler.compiler_so.remove(flag)
        build_ext.build_extensions(self)


vantrel = Extension(
    'vantrel',
    sources=build_config.SOURCES,
    depends=build_config.HEADERS + ['build_config.py'],
    include_dirs=[os.path.join(LIBJPEG, 'include')],
    library_dirs=[LIBJPEG_LIB],
    libraries=['jpeg'],
    runtime_library_dirs=[LIBJPEG_LIB],
    extra_compile_args=build_config.python_cflags() + build_config.CXXFLAGS,
    language='c++',
)

setup(
    name='vantrel',
    version='0.1.0',
    description='Quantised DCT coefficients of JPEG files for Python 2.7',
    ext_modules=[vantrel],
    cmdclass={'build_ext': BuildExt},
)
