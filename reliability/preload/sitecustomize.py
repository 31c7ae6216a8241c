"""Makes every Python process of a harness run import one given build of vantrel.

The tests put the project's root first on sys.path, where the normal build
lives; a harness that runs them against another build (the sanitized one)
puts this folder on PYTHONPATH and names the shared object in
VANTREL_PRELOAD.  An import hook placed before every path entry then
answers `import vantrel` with that build, in the test process and in the
Python children it starts, and the import runs as it would otherwise (a
failing numpy import still fails it).  Python 3 asks the hook for a module
spec (3.12 no longer asks find_module); Python 2.7 asks find_module.

Under the sanitizers, the undefined-behaviour runtime that gcc links beside
the address one ignores the log_path of its options; VANTREL_UBSAN_LOG
gives it its report path directly, so that its reports land in files too.
"""
import os
import sys


class _BuildFinder(object):
    def __init__(self, path):
        self.path = path

    # Python 3.
    def find_spec(self, fullname, path=None, target=None):
        if fullname != 'vantrel':
            return None
        from importlib.machinery import ExtensionFileLoader
        from importlib.util import spec_from_file_location
        return spec_from_file_location(fullname, self.path,
                                       loader=ExtensionFileLoader(fullname, self.path))

    # Python 2.7.
    def find_module(self, fullname, path=None):
        return self if fullname == 'vantrel' else None

    def load_module(self, fullname):
        if fullname in sys.modules:
            return sys.modules[fullname]
        import imp
        return imp.load_dynamic(fullname, self.path)


if os.environ.get('VANTREL_UBSAN_LOG'):
    import ctypes
    ctypes.CDLL('libubsan.so.1').__sanitizer_set_report_path(os.environ['VANTREL_UBSAN_LOG'])
    del ctypes

if os.environ.get('VANTREL_PRELOAD'):
    sys.meta_path.insert(0, _BuildFinder(os.environ['VANTREL_PRELOAD']))
