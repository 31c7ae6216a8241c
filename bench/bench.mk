# Benchmarks (included by the top Makefile).
#   make bench         the full run: every ratio with its goal (several minutes)
#   make bench-smoke   one quick pass over a small picture; fails only on a crash
# BENCH_ARGS passes options to bench/run.py, e.g. BENCH_ARGS='--rounds 11 --check'.

BENCH_TOOLS = $(BUILD)/bench_gen_image $(BUILD)/bench_codec_floor
BENCH_ARGS ?=

.PHONY: bench bench-tools bench-smoke
bench-tools: $(BENCH_TOOLS)

$(BUILD)/bench_gen_image: bench/gen_image.cpp
	@mkdir -p $(BUILD)
	$(CXX) $(CXXFLAGS) $(WARNINGS) $(JPEG_CFLAGS) -o $@ $< $(JPEG_LIBS)

$(BUILD)/bench_codec_floor: bench/codec_floor.cpp
	@mkdir -p $(BUILD)
	$(CXX) $(CXXFLAGS) $(WARNINGS) $(JPEG_CFLAGS) -o $@ $< $(JPEG_LIBS)

bench: $(MODULE) bench-tools
	$(PYTHON) bench/run.py $(BENCH_ARGS)

bench-smoke: $(MODULE) bench-tools
	$(PYTHON) bench/run.py --smoke > build/bench-smoke.log 2>&1 || { cat build/bench-smoke.log; exit 1; }

SMOKE_TARGETS += bench-smoke
