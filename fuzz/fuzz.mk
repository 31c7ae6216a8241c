# Fuzz targets (included by the top Makefile, which provides PYTHON,
# VANTREL_JPEG_TOOLS, BUILD and the module's MODULE_SOURCES, MODULE_HEADERS,
# MODULE_CXXFLAGS and PY_CFLAGS).  Every target runs from the project's root.
#
#   make fuzz-load     libFuzzer on the load path with arbitrary bytes
#   make fuzz-save     libFuzzer on save and Jwrite after attribute tampering
#                      and Jsetblock bytes
#   make fuzz          both, one after the other
#   make fuzz-smoke    replays the stored corpus and the regression inputs
#                      through the normal build (no clang needed)
#   make fuzz-merge    folds the run's corpus back into fuzz/corpus, minimised
#   make fuzz-pixels   the default decoding against djpeg over random pictures
#                      (fuzz/pixels.py, the normal build); fuzz-pixels-smoke
#                      is its short run
#
# The harness embeds PYTHON (by default the Python 2.7 of the build) and
# works in build/fuzz.  The same targets with a 3 (fuzz-load3, fuzz-save3,
# fuzz3, fuzz-build3, fuzz-merge3, fuzz-smoke3) embed FUZZ_PYTHON3 (by
# default Python 3.11) and work in build/fuzz3, with the module built for it
# under its own file name (vantrel.cpython-311-x86_64-linux-gnu.so); they
# share the stored corpus and the instrumented codec.
#
# FUZZ_TIME (seconds per target), FUZZ_JOBS (parallel fuzzing processes) and
# FUZZ_ARGS (more libFuzzer options) bound a run.  The libFuzzer build needs
# clang and its runtime (Debian: clang-14 libclang-rt-14-dev).

FUZZ_CC ?= clang-14
FUZZ_CXX ?= clang++-14
FUZZ_TIME ?= 300
FUZZ_JOBS ?= 4
FUZZ_ARGS ?=
FUZZ_DIR ?= build/fuzz
FUZZ3_DIR = build/fuzz3
# The codec knows nothing of Python: one instrumented build serves both.
FUZZ_LIBJPEG = build/fuzz/libjpeg
FUZZ_IMAGES = $(FUZZ_DIR)/images
# The module's file name for PYTHON (reliability.mk asks for it too).
PY_EXT_SUFFIX ?= $(shell $(BUILD_CONFIG) ext-suffix)
FUZZ_MODULE = $(FUZZ_DIR)/vantrel$(PY_EXT_SUFFIX)
# The Python 3 that the *3 targets embed: python3.11 on PATH if it runs,
# else pyenv's newest 3.11.
FUZZ_PYTHON3 ?= $(shell python3.11 -c 'import sys; print(sys.executable)' 2>/dev/null || \
    ls -d $${PYENV_ROOT:-$$HOME/.pyenv}/versions/3.11.*/bin/python3.11 2>/dev/null | sort -V | tail -1)
FUZZ_SAN = -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
FUZZ_CFLAGS = -O1 -g $(FUZZ_SAN) -fsanitize=fuzzer-no-link
FUZZ_PY_LDFLAGS = $(shell $(BUILD_CONFIG) embed-ldflags)
# Sanitizer settings of every run: an allocation the allocator cannot make
# fails as numpy expects, and leak checking (of an interpreter that never
# frees everything) is the leak harness's job.
FUZZ_ENV = ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:abort_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    FUZZ_MODULE_DIR=$(CURDIR)/$(FUZZ_DIR) FUZZ_DRIVER_DIR=$(CURDIR)/fuzz \
    FUZZ_IMAGES=$(CURDIR)/$(FUZZ_IMAGES)
FUZZ_RUN_ARGS = -max_total_time=$(FUZZ_TIME) -timeout=20 -rss_limit_mb=3072 \
    -malloc_limit_mb=3072 -max_len=8192 -close_fd_mask=3 -print_final_stats=1 \
    -jobs=$(FUZZ_JOBS) -workers=$(FUZZ_JOBS)

.PHONY: fuzz fuzz-build fuzz-images fuzz-load fuzz-save fuzz-smoke fuzz-merge fuzz-toolchain \
    fuzz3 fuzz-build3 fuzz-load3 fuzz-save3 fuzz-smoke3 fuzz-merge3

# clang and libFuzzer from Debian, installed the first time a fuzz build needs them.
fuzz-toolchain:
	@command -v $(FUZZ_CXX) > /dev/null && [ -n "$$($(FUZZ_CXX) -print-file-name=libclang_rt.fuzzer-x86_64.a | grep /)" ] || { \
	    echo "== installing clang-14 and libclang-rt-14-dev (Debian)"; \
	    root=$$([ "$$(id -u)" = 0 ] || echo sudo); \
	    $$root apt-get update -q > /dev/null && \
	    $$root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q clang-14 libclang-rt-14-dev > /dev/null; }

# The codec, without its SIMD code (which the sanitizers cannot see into),
# as a static library for the instrumented module.
$(FUZZ_LIBJPEG)/lib/libjpeg.a: | fuzz-toolchain libjpeg
	scripts/build-libjpeg $(FUZZ_LIBJPEG)-build $(FUZZ_LIBJPEG) -DCMAKE_C_COMPILER=$(FUZZ_CC) \
	    -DWITH_SIMD=0 -DENABLE_SHARED=0 -DENABLE_STATIC=1 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DCMAKE_POSITION_INDEPENDENT_CODE=1 -DCMAKE_C_FLAGS="$(FUZZ_CFLAGS)"
	@$(BUILD_CONFIG) ensure-libjpeg $(FUZZ_LIBJPEG)

# The module, instrumented, under the interpreter's own name so that it
# imports it from FUZZ_DIR; the codec's headers are the installed ones.
$(FUZZ_MODULE): $(MODULE_SOURCES) $(MODULE_HEADERS) build_config.py $(FUZZ_LIBJPEG)/lib/libjpeg.a
	@mkdir -p $(dir $@)
	$(FUZZ_CXX) $(MODULE_CXXFLAGS) $(FUZZ_CFLAGS) -fPIC -shared $(PY_CFLAGS) \
	    -I$(FUZZ_LIBJPEG)/include -o $@ $(MODULE_SOURCES) $(FUZZ_LIBJPEG)/lib/libjpeg.a

$(FUZZ_DIR)/fuzz_load $(FUZZ_DIR)/fuzz_save: $(FUZZ_DIR)/fuzz_%: fuzz/harness.cpp $(FUZZ_MODULE)
	$(FUZZ_CXX) -O1 -g $(FUZZ_SAN) -fsanitize=fuzzer -Wall -Wextra $(PY_CFLAGS) \
	    -DFUZZ_ENTRY=run_$* -DFUZZ_PYTHON='"$(PYTHON)"' -o $@ fuzz/harness.cpp $(FUZZ_PY_LDFLAGS)

fuzz-build: $(FUZZ_DIR)/fuzz_load $(FUZZ_DIR)/fuzz_save fuzz-images

# The small images the save target starts from and the load target's seeds.
fuzz-images: $(FUZZ_IMAGES)/.made
$(FUZZ_IMAGES)/.made: fuzz/make_images.py $(MODULE)
	@mkdir -p $(FUZZ_IMAGES)
	PYTHONPATH=$(CURDIR) $(PYTHON) fuzz/make_images.py $(FUZZ_IMAGES) $(VANTREL_JPEG_TOOLS) > /dev/null
	@touch $@

# A run works on a copy of the stored corpus in build/fuzz/corpus-*, seeded
# also with the images and the test fixtures; crashes land in build/fuzz/crashes.
fuzz-load fuzz-save: fuzz-%: $(FUZZ_DIR)/fuzz_% fuzz-images
	@mkdir -p $(FUZZ_DIR)/corpus-$* $(FUZZ_DIR)/crashes $(FUZZ_DIR)/work-$*
	@cp -n fuzz/corpus/$*/* $(FUZZ_DIR)/corpus-$*/ 2>/dev/null || true
	@if [ $* = load ]; then cp -n $(FUZZ_IMAGES)/*.jpg build/fixtures/*.jpg $(FUZZ_DIR)/corpus-$*/ 2>/dev/null || true; fi
	cd $(FUZZ_DIR)/work-$* && $(FUZZ_ENV) FUZZ_WORK=$(CURDIR)/$(FUZZ_DIR)/work-$*/tmp \
	    $(CURDIR)/$(FUZZ_DIR)/fuzz_$* $(FUZZ_RUN_ARGS) $(FUZZ_ARGS) \
	    -artifact_prefix=$(CURDIR)/$(FUZZ_DIR)/crashes/$*- $(CURDIR)/$(FUZZ_DIR)/corpus-$*
	@grep -h -E 'stat::number_of_executed_units|Done [0-9]+ runs' $(FUZZ_DIR)/work-$*/fuzz-*.log 2>/dev/null || true

fuzz: fuzz-load fuzz-save

# Minimises the run's corpus into fuzz/corpus/<target> (for committing);
# inputs are cut to FUZZ_MERGE_LEN bytes so that the stored corpus stays small.
FUZZ_MERGE_LEN ?= 2048
fuzz-merge: $(FUZZ_DIR)/fuzz_load $(FUZZ_DIR)/fuzz_save fuzz-images
	for t in load save; do \
	    rm -rf $(FUZZ_DIR)/merged-$$t && mkdir -p $(FUZZ_DIR)/merged-$$t fuzz/corpus/$$t && \
	    $(FUZZ_ENV) FUZZ_WORK=$(CURDIR)/$(FUZZ_DIR)/work-$$t/tmp \
	        $(FUZZ_DIR)/fuzz_$$t -merge=1 -max_len=$(FUZZ_MERGE_LEN) -close_fd_mask=3 \
	        $(FUZZ_DIR)/merged-$$t fuzz/corpus/$$t $(FUZZ_DIR)/corpus-$$t || exit 1; \
	    rm -f fuzz/corpus/$$t/* && cp $(FUZZ_DIR)/merged-$$t/* fuzz/corpus/$$t/; \
	done

# The stored corpus and the regression inputs, replayed with the normal
# build: every input must pass the driver's checks.
fuzz-smoke: $(MODULE) fuzz-images
	@rm -rf $(FUZZ_DIR)/smoke
	FUZZ_IMAGES=$(CURDIR)/$(FUZZ_IMAGES) FUZZ_WORK=$(CURDIR)/$(FUZZ_DIR)/smoke \
	    PYTHONPATH=$(CURDIR) $(PYTHON) fuzz/replay.py fuzz/corpus fuzz/regressions

SMOKE_TARGETS += fuzz-smoke

# The same targets embedding Python 3, in build/fuzz3.
fuzz3 fuzz-build3 fuzz-load3 fuzz-save3 fuzz-smoke3 fuzz-merge3: %3:
	@[ -n "$(FUZZ_PYTHON3)" ] || { echo "no Python 3.11 found: set FUZZ_PYTHON3=/path/to/python3"; exit 1; }
	$(MAKE) --no-print-directory $* PYTHON=$(FUZZ_PYTHON3) FUZZ_DIR=$(FUZZ3_DIR)

# The default decoding of to_pixels and Jto_pixels against djpeg over random
# pictures, samplings and coefficient edits (fuzz/pixels.py; the normal
# build, no clang needed).  PIXELS_CASES bounds the long run (about a
# hundred cases a second); the smoke run takes a few seconds.
PIXELS_CASES ?= 20000
PIXELS_SEED ?= 1
.PHONY: fuzz-pixels fuzz-pixels-smoke
fuzz-pixels: $(MODULE)
	$(PYTHON) fuzz/pixels.py --cases $(PIXELS_CASES) --seed $(PIXELS_SEED)

PIXELS_SMOKE_LOG = build/fuzz-pixels-smoke.log
fuzz-pixels-smoke: $(MODULE)
	@mkdir -p build
	$(PYTHON) fuzz/pixels.py --cases 150 > $(PIXELS_SMOKE_LOG) 2>&1 || { cat $(PIXELS_SMOKE_LOG); exit 1; }

SMOKE_TARGETS += fuzz-pixels-smoke
