# Settings shared by the set-up, build and test scripts (sourced, not run).
#
#   PYTHON            the Python 2.7 interpreter to build for; otherwise python2.7
#                     on PATH if it runs, otherwise pyenv's 2.7.18.
#   VANTREL_LIBJPEG   the prefix of an interface-8 libjpeg of your own (include/
#                     with the public headers jpeglib.h, jconfig.h, jmorecfg.h
#                     and jerror.h, lib/ with libjpeg.so.8); otherwise the one
#                     the set-up builds in deps/libjpeg8/prefix.  The rule is
#                     build_config.py's, as for make and setup.py.

VANTREL_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

find_python() {
    if [ -n "${PYTHON:-}" ]; then
        echo "$PYTHON"; return
    fi
    if python2.7 -c 'import sys' >/dev/null 2>&1; then
        command -v python2.7; return
    fi
    local root
    root=$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")
    if [ -x "$root/versions/2.7.18/bin/python2.7" ]; then
        echo "$root/versions/2.7.18/bin/python2.7"; return
    fi
    echo "no Python 2.7 found: set PYTHON=/path/to/python2.7" >&2
    return 1
}

PYTHON=$(find_python)
VANTREL_LIBJPEG=$("$PYTHON" "$VANTREL_ROOT/build_config.py" libjpeg)
# The codec's tools (cjpeg, djpeg, jpegtran, wrjpgcom, rdjpgcom) used by the tests.
VANTREL_JPEG_TOOLS=${VANTREL_JPEG_TOOLS:-$VANTREL_LIBJPEG/bin}
export PYTHON VANTREL_LIBJPEG VANTREL_JPEG_TOOLS VANTREL_ROOT

as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }
