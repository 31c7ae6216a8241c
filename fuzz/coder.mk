# The project's entropy coder against the codec's (included by the top
# Makefile, which provides PYTHON, BUILD, WARNINGS, JPEG_CFLAGS, JPEG_LIBS
# and VANTREL_JPEG_TOOLS).  Every target runs from the project's root.
#
#   make coder-test        the coder's own tests (what the codec cannot show:
#                          0 pad bits, an RST after the last MCU, its errors)
#   make coder-diff        a short run on a small random set of sources
#                          (part of `make test`'s smoke runs)
#   make coder-diff-long   a long run: CODER_COUNT sources up to
#                          CODER_MAX_SIDE pixels a side and CODER_SYNTHETIC
#                          made-up coefficient sets, seed CODER_SEED
#   make optimal-tables-long  the module's finding that a source's tables were
#                          optimal against the codec's, over CODER_COUNT
#                          sources up to CODER_MAX_SIDE a side and the
#                          fixtures (the test suite runs a short pass)
#
# The sources are made by fuzz/coder_sources.py with cjpeg and jpegtran,
# and with Pillow when CODER_PYTHON can import it (by default the examples'
# Python 3.11 environment where there is one, else PYTHON).

CODER_DIFF = $(BUILD)/coder_diff
CODER_DIR = build/coder
CODER_PYTHON ?= $(shell [ -x deps/venvs/py3.11-numpy2-examples/bin/python ] && \
    echo deps/venvs/py3.11-numpy2-examples/bin/python || echo $(PYTHON))
CODER_COUNT ?= 3000
CODER_MAX_SIDE ?= 200
CODER_SYNTHETIC ?= 30000
CODER_SEED ?= 1

.PHONY: coder-test coder-diff coder-diff-long optimal-tables-long

$(BUILD)/coder_test: tests/cpp/coder_test.cpp src/core/entropy_coder.cpp src/core/entropy_coder.h
	@mkdir -p $(BUILD)
	$(CXX) $(CXXFLAGS) $(WARNINGS) -Isrc -o $@ tests/cpp/coder_test.cpp src/core/entropy_coder.cpp \
	    -lgtest -lgtest_main -pthread

coder-test: $(BUILD)/coder_test
	$(BUILD)/coder_test

$(CODER_DIFF): fuzz/coder_diff.cpp src/core/entropy_coder.cpp src/core/entropy_coder.h | libjpeg
	@mkdir -p $(BUILD)
	$(CXX) $(CXXFLAGS) $(WARNINGS) $(JPEG_CFLAGS) -Isrc -o $@ fuzz/coder_diff.cpp \
	    src/core/entropy_coder.cpp $(JPEG_LIBS)

# $(2) sources of at most $(3) pixels a side from seed $(4) into $(1), then
# the comparison over them and over $(5) made-up coefficient sets.
define coder_run
	@rm -rf $(1) && mkdir -p $(1)
	$(CODER_PYTHON) fuzz/coder_sources.py $(1) $(VANTREL_JPEG_TOOLS) $(2) $(4) $(3) > $(1)/list
	$(CODER_DIFF) --synthetic $(5) --seed $(4) $$(cat $(1)/list)
endef

# About two seconds; 600 made-up sets reach the limits of the EOB run and
# of the correction bits waiting with it.
coder-diff: $(CODER_DIFF)
	$(call coder_run,$(CODER_DIR)/smoke,150,40,1,600)

coder-diff-long: $(CODER_DIFF)
	$(call coder_run,$(CODER_DIR)/long,$(CODER_COUNT),$(CODER_MAX_SIDE),$(CODER_SEED),$(CODER_SYNTHETIC))

optimal-tables-long: $(MODULE) fixtures
	$(PYTHON) fuzz/optimal_tables.py --count $(CODER_COUNT) --max-side $(CODER_MAX_SIDE) \
	    --seed $(CODER_SEED) build/fixtures/*.jpg

SMOKE_TARGETS += coder-test coder-diff
