# Reliability harnesses: sanitizer and valgrind runs of the test suite, leak
# cycles, damaged files and a huge-header probe.  Included by the top
# Makefile, which provides PYTHON, BUILD, WARNINGS and the module's
# MODULE_SOURCES, MODULE_HEADERS, MODULE_CXXFLAGS and PY_CFLAGS.  Every target
# runs from the project's root.

REL_DIR = reliability
ASAN_DIR = build/asan
VG_DIR = build/valgrind

# Every target builds the module for PYTHON and runs under it (e.g. make
# leak-cycles PYTHON=python3.11).  The module's file name depends on the
# interpreter: vantrel.so for 2.7, vantrel.cpython-311-x86_64-linux-gnu.so
# for 3.11; the top Makefile's rules build it under this name.
PY_EXT_SUFFIX := $(shell $(BUILD_CONFIG) ext-suffix)
MODULE := vantrel$(PY_EXT_SUFFIX)

SAN_FLAGS = -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
SAN_CFLAGS = -O1 -g $(SAN_FLAGS)

# The codec built from the same source without its SIMD code (which no
# sanitizer can see into), as a shared library only, installed with its own
# headers.
ASAN_LIBJPEG = $(ASAN_DIR)/libjpeg
ASAN_JPEG_CFLAGS = -I$(ASAN_LIBJPEG)/include
ASAN_JPEG_LIBS = -L$(ASAN_LIBJPEG)/lib -Wl,-rpath,$(CURDIR)/$(ASAN_LIBJPEG)/lib -ljpeg
# One sanitized module per interpreter, beside the others (the codec is shared).
ASAN_MODULE = $(ASAN_DIR)/module/vantrel$(PY_EXT_SUFFIX)

# Python is not instrumented: the runtime is preloaded, and reports of every
# process go to log files that the target reads afterwards (a test that runs
# a child and captures its stderr would hide them otherwise).  Leaks are left
# to the leak-cycle harness (asan-leaks): the interpreter keeps memory to the
# end on purpose.
ASAN_RUNTIME = $(shell $(CXX) -print-file-name=libasan.so)
ASAN_LOGS = $(ASAN_DIR)/logs
ASAN_ENV = LD_PRELOAD=$(ASAN_RUNTIME) \
    ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:detect_stack_use_after_return=1:log_path=$(CURDIR)/$(ASAN_LOGS)/asan \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$(CURDIR)/$(ASAN_LOGS)/ubsan \
    PYTHONPATH=$(CURDIR)/$(REL_DIR)/preload VANTREL_PRELOAD=$(CURDIR)/$(ASAN_MODULE) \
    VANTREL_UBSAN_LOG=$(CURDIR)/$(ASAN_LOGS)/ubsan

.PHONY: asan-build asan-test asan-leaks asan-damaged tsan-threads valgrind-test leak-cycles damaged-files \
    huge-header reliability reliability-smoke

asan-build: $(ASAN_MODULE) $(ASAN_DIR)/store_test

$(ASAN_LIBJPEG)/lib/libjpeg.so.8: | libjpeg
	scripts/build-libjpeg $(ASAN_DIR)/libjpeg-build $(ASAN_LIBJPEG) -DWITH_SIMD=0 -DENABLE_STATIC=0 \
	    -DCMAKE_C_FLAGS_RELEASE="$(SAN_CFLAGS)" -DCMAKE_SHARED_LINKER_FLAGS="$(SAN_FLAGS)"
	@$(BUILD_CONFIG) ensure-libjpeg $(ASAN_LIBJPEG)

$(ASAN_MODULE): $(MODULE_SOURCES) $(MODULE_HEADERS) build_config.py $(ASAN_LIBJPEG)/lib/libjpeg.so.8
	@mkdir -p $(dir $@)
	$(CXX) $(MODULE_CXXFLAGS) -shared -fPIC $(SAN_CFLAGS) $(WARNINGS) $(PY_CFLAGS) \
	    $(ASAN_JPEG_CFLAGS) -o $@ $(MODULE_SOURCES) $(ASAN_JPEG_LIBS)

$(ASAN_DIR)/store_test: tests/cpp/store_test.cpp $(STORE_SOURCES) $(MODULE_HEADERS) $(ASAN_LIBJPEG)/lib/libjpeg.so.8
	@mkdir -p $(ASAN_DIR)
	$(CXX) $(SAN_CFLAGS) $(WARNINGS) $(ASAN_JPEG_CFLAGS) -Isrc/core -o $@ tests/cpp/store_test.cpp $(STORE_SOURCES) \
	    $(ASAN_JPEG_LIBS) -lgtest -lgtest_main -pthread

# The whole test suite with the sanitized module and codec: the C++ store
# tests, then pytest with every Python process importing the sanitized build.
# The test of the normal build's place and linking (in the project's root,
# over the installed libjpeg) does not apply to the sanitized one.
ASAN_DESELECT = --deselect tests/test_module.py::test_links_interface_8_libjpeg \
    --deselect tests/test_install.py::test_own_libjpeg_is_found_through_its_prefix \
    --deselect tests/test_install.py::test_imports_and_loads_from_any_folder
asan-test: asan-build all fixtures
	@rm -rf $(ASAN_LOGS) && mkdir -p $(ASAN_LOGS)
	$(ASAN_ENV) $(PYTHON) -c 'import vantrel, sys; sys.exit(vantrel.__file__ != "$(CURDIR)/$(ASAN_MODULE)")' \
	    || { echo "the sanitized module is not the one imported"; exit 1; }
	ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:log_path=$(CURDIR)/$(ASAN_LOGS)/asan \
	    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$(CURDIR)/$(ASAN_LOGS)/ubsan \
	    $(ASAN_DIR)/store_test
	$(ASAN_ENV) $(PYTHON) -m pytest -q -rf -p no:cacheprovider $(ASAN_DESELECT) tests; status=$$?; \
	    $(PYTHON) $(REL_DIR)/sanitizer_logs.py $(ASAN_LOGS) && exit $$status

# The leak cycles under the sanitized build with leak detection on: leaks of
# the codec's or the module's own allocations, found at exit.  The
# interpreter has no frame pointers, so stacks are unwound the slow way to
# see whether an allocation passed through the module; the interpreter's own
# leaks at exit are counted but do not fail the run.
asan-leaks: asan-build all fixtures
	@rm -rf $(ASAN_LOGS) && mkdir -p $(ASAN_LOGS)
	$(subst detect_leaks=0,detect_leaks=1:fast_unwind_on_malloc=0:malloc_context_size=40:exitcode=0,$(ASAN_ENV)) \
	    $(PYTHON) $(REL_DIR)/leak_cycles.py --cycles 300 --no-rss
	$(PYTHON) $(REL_DIR)/sanitizer_logs.py --leaks $(ASAN_LOGS)

# The damaged-file pass with the sanitized build: reads past the end of a
# buffer show here even when they do not crash.
asan-damaged: asan-build all fixtures
	@rm -rf $(ASAN_LOGS) && mkdir -p $(ASAN_LOGS)
	$(ASAN_ENV) ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:allocator_may_return_null=1:soft_rss_limit_mb=3000:log_path=$(CURDIR)/$(ASAN_LOGS)/asan \
	    $(PYTHON) $(REL_DIR)/damaged_files.py --sanitized $(DAMAGED_ARGS)
	$(PYTHON) $(REL_DIR)/sanitizer_logs.py $(ASAN_LOGS)

# ThreadSanitizer over the cases that run calls in many threads at once (in
# Python 3, where the codec's work runs with the interpreter lock
# released): the module and the codec built with it, the interpreter not (the
# runtime preloaded, as for the address sanitizer).  The runtime sees the
# interpreter lock and the objects' own locks through the thread library's
# calls that it intercepts, so a report means two accesses of the module or
# the codec with nothing ordering them.  Address randomisation is turned off
# for the run: the runtime's fixed memory map needs it on newer kernels.
TSAN_DIR = build/tsan
TSAN_FLAGS = -fsanitize=thread -fno-omit-frame-pointer
TSAN_LIBJPEG = $(TSAN_DIR)/libjpeg
TSAN_MODULE = $(TSAN_DIR)/module/vantrel$(PY_EXT_SUFFIX)
TSAN_RUNTIME = $(shell $(CXX) -print-file-name=libtsan.so)
TSAN_LOGS = $(TSAN_DIR)/logs
TSAN_TESTS ?= tests/test_threads.py tests/test_races.py

$(TSAN_LIBJPEG)/lib/libjpeg.so.8: | libjpeg
	scripts/build-libjpeg $(TSAN_DIR)/libjpeg-build $(TSAN_LIBJPEG) -DWITH_SIMD=0 -DENABLE_STATIC=0 \
	    -DCMAKE_C_FLAGS_RELEASE="-O1 -g $(TSAN_FLAGS)" -DCMAKE_SHARED_LINKER_FLAGS="$(TSAN_FLAGS)"
	@$(BUILD_CONFIG) ensure-libjpeg $(TSAN_LIBJPEG)

$(TSAN_MODULE): $(MODULE_SOURCES) $(MODULE_HEADERS) build_config.py $(TSAN_LIBJPEG)/lib/libjpeg.so.8
	@mkdir -p $(dir $@)
	$(CXX) $(MODULE_CXXFLAGS) -shared -fPIC -O1 -g $(TSAN_FLAGS) $(WARNINGS) $(PY_CFLAGS) \
	    -I$(TSAN_LIBJPEG)/include -o $@ $(MODULE_SOURCES) \
	    -L$(TSAN_LIBJPEG)/lib -Wl,-rpath,$(CURDIR)/$(TSAN_LIBJPEG)/lib -ljpeg

TSAN_ENV = LD_PRELOAD=$(TSAN_RUNTIME) \
    TSAN_OPTIONS=halt_on_error=0:report_signal_unsafe=0:log_path=$(CURDIR)/$(TSAN_LOGS)/tsan \
    PYTHONPATH=$(CURDIR)/$(REL_DIR)/preload VANTREL_PRELOAD=$(CURDIR)/$(TSAN_MODULE)
tsan-threads: $(TSAN_MODULE) all fixtures
	@rm -rf $(TSAN_LOGS) && mkdir -p $(TSAN_LOGS)
	$(TSAN_ENV) setarch $$(uname -m) -R $(PYTHON) -c 'import vantrel, sys; sys.exit(vantrel.__file__ != "$(CURDIR)/$(TSAN_MODULE)")' \
	    || { echo "the thread-sanitized module is not the one imported"; exit 1; }
	$(TSAN_ENV) setarch $$(uname -m) -R $(PYTHON) -m pytest -q -rf -p no:cacheprovider $(TSAN_TESTS); status=$$?; \
	    $(PYTHON) $(REL_DIR)/sanitizer_logs.py $(TSAN_LOGS) && exit $$status

# memcheck over the whole test suite with the normal build.  Errors are
# counted from the XML logs of every Python process: those with a frame in
# the module or the codec fail the target.  Python 3 is run on the C
# library's allocator, which memcheck follows (2.7 needs its suppressions).
VG_SKIP = */make,*/cjpeg,*/djpeg,*/jpegtran,*/wrjpgcom,*/rdjpgcom,*/coef_dump,*/make_fixtures,*/store_test,/bin/*,/usr/bin/*,/sbin/*,/usr/sbin/*
valgrind-test: all fixtures
	@command -v valgrind > /dev/null || { echo "== installing valgrind (Debian)"; \
	    root=$$([ "$$(id -u)" = 0 ] || echo sudo); \
	    $$root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q valgrind > /dev/null \
	    || { $$root apt-get update -q > /dev/null \
	         && $$root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q valgrind > /dev/null; }; }
	@rm -rf $(VG_DIR) && mkdir -p $(VG_DIR)
	valgrind --tool=memcheck --error-exitcode=0 --xml=yes --xml-file=$(CURDIR)/$(VG_DIR)/store_test.%p.xml \
	    --leak-check=full --show-leak-kinds=definite $(BUILD)/store_test > $(VG_DIR)/store_test.log 2>&1
	PYTHONMALLOC=malloc valgrind --tool=memcheck --suppressions=$(REL_DIR)/python27.supp --trace-children=yes \
	    --trace-children-skip='$(VG_SKIP)' --num-callers=40 --xml=yes \
	    --xml-file=$(CURDIR)/$(VG_DIR)/vg.%p.xml --leak-check=full --show-leak-kinds=definite \
	    $(PYTHON) -m pytest -q -p no:cacheprovider tests; status=$$?; \
	    $(PYTHON) $(REL_DIR)/valgrind_report.py $(VG_DIR) && exit $$status

LEAK_ARGS ?=
leak-cycles: all fixtures
	$(PYTHON) $(REL_DIR)/leak_cycles.py $(LEAK_ARGS)

DAMAGED_ARGS ?=
damaged-files: all fixtures
	$(PYTHON) $(REL_DIR)/damaged_files.py $(DAMAGED_ARGS)

HUGE_ARGS ?=
huge-header: all fixtures bench-tools
	$(PYTHON) $(REL_DIR)/huge_header.py $(HUGE_ARGS)

# Everything, one after the other (the sanitized runs share their log folder:
# not for make -j).
reliability: asan-test asan-leaks asan-damaged valgrind-test leak-cycles damaged-files huge-header

# Run by `make test`: a short leak cycle and a short damaged-file pass.
reliability-smoke: all fixtures
	$(PYTHON) $(REL_DIR)/leak_cycles.py --cycles 1500 --warmup 500 --brief
	$(PYTHON) $(REL_DIR)/damaged_files.py --quick

SMOKE_TARGETS += reliability-smoke
