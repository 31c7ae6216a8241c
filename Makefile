# Builds the vantrel module and the project's own native tools.
# Settings (see scripts/common.sh): PYTHON, VANTREL_LIBJPEG.  PYTHON may be
# any supported interpreter (2.7 or 3.8 and later, with numpy and setuptools):
# the module is built in place for it, as vantrel.so (2.7) or
# vantrel.cpython-3X-x86_64-linux-gnu.so.

# Asked once, not at every use.
ifndef PYTHON
PYTHON := $(shell bash -c '. scripts/common.sh && echo $$PYTHON')
endif
BUILD_CONFIG = $(PYTHON) build_config.py
ifndef VANTREL_LIBJPEG
VANTREL_LIBJPEG := $(shell $(BUILD_CONFIG) libjpeg)
endif
VANTREL_JPEG_TOOLS ?= $(VANTREL_LIBJPEG)/bin
export VANTREL_LIBJPEG VANTREL_JPEG_TOOLS

JPEG_CFLAGS = -I$(VANTREL_LIBJPEG)/include
JPEG_LIBS = -L$(VANTREL_LIBJPEG)/lib -Wl,-rpath,$(VANTREL_LIBJPEG)/lib -ljpeg
CXXFLAGS ?= -O2 -g
WARNINGS = -Wall -Wextra -Werror
BUILD = build/native

# The module's sources and flags (build_config.py, shared with setup.py and
# the sanitizer and fuzz builds).  The Python flags are asked for only by the
# recipes that need them, as they import numpy.
MODULE := $(shell $(BUILD_CONFIG) module-file)
MODULE_SOURCES := $(shell $(BUILD_CONFIG) sources)
MODULE_HEADERS := $(shell $(BUILD_CONFIG) headers)
CORE_SOURCES := $(shell $(BUILD_CONFIG) core-sources)
MODULE_CXXFLAGS := $(shell $(BUILD_CONFIG) cxxflags)
PY_CFLAGS = $(shell $(BUILD_CONFIG) python-cflags)
TOOLS = $(BUILD)/make_fixtures $(BUILD)/coef_dump $(BUILD)/store_test

.PHONY: all module tools fixtures test wheel sdist libjpeg clean
all: module tools

# The libjpeg of the build: the default prefix is built first when it is
# missing (a prefix of one's own never is), and a jpeglib.h older than
# interface 8 stops the build with one line naming it.  Every native build
# waits for it.
libjpeg:
	@$(BUILD_CONFIG) ensure-libjpeg $(VANTREL_LIBJPEG)

# Harnesses of their own folders add their targets and their short smoke
# runs (SMOKE_TARGETS, run by `make test`).
SMOKE_TARGETS =
-include bench/bench.mk reliability/reliability.mk fuzz/fuzz.mk fuzz/coder.mk

# The module's build must be free of warnings: any line that the compiler
# marks as a warning fails it.  The core stays free of Python: a file of
# src/core/ that includes Python.h, numpy or a header of src/py/ fails it
# too.
module: $(MODULE)
$(MODULE): $(MODULE_SOURCES) $(MODULE_HEADERS) setup.py build_config.py pyproject.toml | libjpeg
	@mkdir -p build
	@if grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"](Python\.h|numpy/|\.\./)' src/core/*; then \
	    echo "src/core/ must not include Python, numpy or the bindings"; exit 1; fi
	$(PYTHON) setup.py -q build_ext --inplace --force > build/module.log 2>&1 || { cat build/module.log; exit 1; }
	@if grep -n 'warning' build/module.log; then echo "the module build has warnings"; rm -f $(MODULE); exit 1; fi

tools: $(TOOLS)

$(BUILD)/make_fixtures: tests/tools/make_fixtures.cpp | libjpeg
	@mkdir -p $(BUILD)
	$(CXX) $(CXXFLAGS) $(WARNINGS) $(JPEG_CFLAGS) -o $@ $< $(JPEG_LIBS)

$(BUILD)/coef_dump: tests/tools/coef_dump.cpp | libjpeg
	@mkdir -p $(BUILD)
	$(CXX) $(CXXFLAGS) $(WARNINGS) $(JPEG_CFLAGS) -o $@ $< $(JPEG_LIBS)

# The core knows nothing of Python: the store's tests link it alone.
STORE_SOURCES = $(CORE_SOURCES)

$(BUILD)/store_test: tests/cpp/store_test.cpp $(STORE_SOURCES) $(MODULE_HEADERS) $(BUILD)/make_fixtures | libjpeg
	@mkdir -p $(BUILD)
	$(CXX) $(CXXFLAGS) $(WARNINGS) $(JPEG_CFLAGS) -Isrc/core -o $@ tests/cpp/store_test.cpp $(STORE_SOURCES) \
	    $(JPEG_LIBS) -lgtest -lgtest_main -pthread

fixtures: $(BUILD)/make_fixtures
	$(BUILD)/make_fixtures build/fixtures $(VANTREL_JPEG_TOOLS)

test: all fixtures
	$(BUILD)/store_test
	$(PYTHON) -m pytest -q tests
	@$(MAKE) --no-print-directory $(SMOKE_TARGETS)

# manylinux2014 wheels (glibc 2.17 and later) for Python 2.7 and every
# Python 3 of the machine, with libjpeg inside, into dist/; each is installed
# in a fresh environment and tested there.  WHEEL_ARGS passes options to
# scripts/wheels (--arch aarch64 cross-builds for 3.11 and 3.12).
WHEEL_ARGS ?=
wheel:
	scripts/wheels $(WHEEL_ARGS)

# The source distribution, into dist/ (scripts/sdist).
sdist:
	scripts/sdist

clean:
	rm -rf build dist $(MODULE)
