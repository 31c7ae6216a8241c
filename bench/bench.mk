# Benchmarks (included by the top Makefile).
#   make bench         the full run: every ratio with its goal, then the
#                      threads series (a quarter of an hour)
#   make bench-smoke   one quick pass over a small picture; fails only on a crash
#   make bench-threads loads and saves over 1..cores threads against processes
#                      (Python 3: PYTHON3, by default the set-up's environment
#                      with matplotlib, else pyenv's 3.11; the module built
#                      for it in place first)
#   make bench-faithful  the faithful save against the default save, and the
#                      load and default save against the branch's base build
#   make bench-floors  the module against the codec's floors (one coefficient
#                      pass, the decode to pixels, an optimising write) with
#                      minor faults per call, at 1 and 12 megapixels
# BENCH_ARGS passes options to bench/run.py, e.g. BENCH_ARGS='--rounds 11 --check';
# THREADS_ARGS to bench/threads.py, e.g. THREADS_ARGS='--sizes 1 --check'.

BENCH_TOOLS = $(BUILD)/bench_gen_image $(BUILD)/bench_codec_floor
BENCH_ARGS ?=

.PHONY: bench bench-tools bench-smoke bench-threads bench-threads-smoke
bench-tools: $(BENCH_TOOLS)

$(BUILD)/bench_gen_image: bench/gen_image.cpp
	@mkdir -p $(BUILD)
	$(CXX) $(CXXFLAGS) $(WARNINGS) $(JPEG_CFLAGS) -o $@ $< $(JPEG_LIBS)

$(BUILD)/bench_codec_floor: bench/codec_floor.cpp
	@mkdir -p $(BUILD)
	$(CXX) $(CXXFLAGS) $(WARNINGS) $(JPEG_CFLAGS) -o $@ $< $(JPEG_LIBS)

bench: $(MODULE) bench-tools
	$(PYTHON) bench/run.py $(BENCH_ARGS)
	$(MAKE) --no-print-directory bench-threads

bench-smoke: $(MODULE) bench-tools
	$(PYTHON) bench/run.py --smoke > build/bench-smoke.log 2>&1 || { cat build/bench-smoke.log; exit 1; }

SMOKE_TARGETS += bench-smoke

FLOORS_ARGS ?=
.PHONY: bench-floors bench-floors-smoke
bench-floors: $(MODULE) bench-tools
	$(PYTHON) bench/floors.py $(FLOORS_ARGS)

bench-floors-smoke: $(MODULE) bench-tools
	$(PYTHON) bench/floors.py --smoke > build/bench-floors-smoke.log 2>&1 || { cat build/bench-floors-smoke.log; exit 1; }

SMOKE_TARGETS += bench-floors-smoke

FAITHFUL_ARGS ?=
.PHONY: bench-faithful bench-faithful-smoke
bench-faithful: $(MODULE) bench-tools
	$(PYTHON) bench/faithful.py $(FAITHFUL_ARGS)

bench-faithful-smoke: $(MODULE) bench-tools
	$(PYTHON) bench/faithful.py --smoke > build/bench-faithful-smoke.log 2>&1 || { cat build/bench-faithful-smoke.log; exit 1; }

SMOKE_TARGETS += bench-faithful-smoke

PYTHON3 ?= $(firstword $(wildcard deps/venvs/py3.*-examples/bin/python) \
    $(or $(PYENV_ROOT),$(HOME)/.pyenv)/versions/3.11.7/bin/python)
THREADS_ARGS ?=

bench-threads: bench-tools
	$(PYTHON3) setup.py -q build_ext --inplace > build/module3.log 2>&1 || { cat build/module3.log; exit 1; }
	$(PYTHON3) bench/threads.py $(THREADS_ARGS)

# One quick pass of every kind of the threads bench, with the module already
# built in place for PYTHON3 (the default test command runs it after the
# Python 3 suite); fails only when the bench breaks.
THREADS_SMOKE_LOG = build/bench-threads-smoke.log
bench-threads-smoke: bench-tools
	{ $(PYTHON3) bench/threads.py --sizes 1 --threads 1,2 --seconds 0.05 --rounds 1 \
	      --png build/bench/threads-smoke.png \
	  && $(PYTHON3) bench/threads.py --signals --sizes 1; } > $(THREADS_SMOKE_LOG) 2>&1 \
	    || { cat $(THREADS_SMOKE_LOG); exit 1; }

# The pixel methods against the codec's own decode and compression in
# memory, and spatial against numpy (bench/pixels.py; BENCH_ARGS as above).
$(BUILD)/bench_pixels_floor: bench/pixels_floor.cpp
	@mkdir -p $(BUILD)
	$(CXX) $(CXXFLAGS) $(WARNINGS) $(JPEG_CFLAGS) -o $@ $< $(JPEG_LIBS)

.PHONY: bench-pixels bench-pixels-smoke
bench-pixels: $(MODULE) bench-tools $(BUILD)/bench_pixels_floor
	$(PYTHON) bench/pixels.py $(BENCH_ARGS)

bench-pixels-smoke: $(MODULE) bench-tools $(BUILD)/bench_pixels_floor
	$(PYTHON) bench/pixels.py --smoke > build/bench-pixels-smoke.log 2>&1 || { cat build/bench-pixels-smoke.log; exit 1; }

SMOKE_TARGETS += bench-pixels-smoke

# Every writing and decoding method's output against a base build's, byte
# for byte (bench/same_output.py; SAME_OUTPUT_ARGS='--base REV', by default
# the merge base with main).
SAME_OUTPUT_ARGS ?=
.PHONY: same-output
same-output: $(MODULE) fixtures
	$(PYTHON) bench/same_output.py $(SAME_OUTPUT_ARGS)
