.PHONY: setup build test test-cpp test-py test-sanitize sanitize-build fuzz demo bench clean

PY := .venv/bin/python
BUILD := build/py

# The sanitizer build: a tree of its own, kept between runs (incremental).
# -Og instruments every access as -O1 does and halves the compile time; -g1
# keeps the line tables and function names that the reports' stack traces
# show, without the variables and types that only a debugger reads.
SAN_BUILD := build/sanitize
SAN_OPT := -Og -g1
SAN_FLAGS := -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
# The pytest folders that run under the sanitizers: the modules that parse
# outside bytes or manage processes (DEVELOPMENT.md, "Testing").
SAN_PYTEST := tests/backup tests/runner tests/level2 tests/pairing
# The C++ runtime is preloaded with it: the interpreter itself does not link
# it, and the runtime must find the real exception functions at start-up.
ASAN_RUNTIME = $(shell $(CXX) -print-file-name=libasan.so) $(shell $(CXX) -print-file-name=libstdc++.so)
SAN_COMMON := halt_on_error=1:abort_on_error=0:detect_stack_use_after_return=0
SAN_UB := UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
CXX ?= g++

# Mutations per sample of the fuzz tests in `make fuzz`.
FUZZ_ITERATIONS ?= 20000

setup:
	./scripts/setup.sh

# The C++ tests and the probe module are built here, not by setup (`make demo`
# needs neither), in the same tree: incremental.
test: setup
	cmake --build $(BUILD) --target korvanta_tests
	ctest --test-dir $(BUILD) --output-on-failure -j4
	$(PY) -m pytest -q tests

# The whole table of hostile calls (tests/hostile/); `make test` runs a sample.
.PHONY: test-hostile
test-hostile: setup
	KORVANTA_HOSTILE=full $(PY) -m pytest -q tests/test_hostile_sweep.py

sanitize-build: setup
	cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath .venv/bin/ninja) \
	  -DPython_EXECUTABLE=$(abspath $(PY)) -DKORVANTA_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$(SAN_OPT)" -DCMAKE_CXX_FLAGS="$(SAN_FLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$(SAN_FLAGS)" -DCMAKE_MODULE_LINKER_FLAGS="$(SAN_FLAGS)" \
	  -DCMAKE_SHARED_LINKER_FLAGS="$(SAN_FLAGS)" > /dev/null
	cmake --build $(SAN_BUILD) --target all korvanta_tests

# The C++ tests with leak detection; the interpreter runs with the runtime
# preloaded and without leak detection (CPython keeps its objects at exit).
# Reports go to $(SAN_LOG).<pid> as well, shown when a run fails (pytest
# captures the standard error of a process that the report ends).
SAN_LOG = $(abspath $(SAN_BUILD))/sanitizer-report
SAN_SHOW = (cat $(SAN_LOG).* 2>/dev/null; exit 1)
test-sanitize: sanitize-build
	rm -f $(SAN_LOG).*
	ASAN_OPTIONS=$(SAN_COMMON):detect_leaks=1 $(SAN_UB) \
	  ctest --test-dir $(SAN_BUILD) --output-on-failure -j2
	LD_PRELOAD="$(ASAN_RUNTIME)" ASAN_OPTIONS=$(SAN_COMMON):detect_leaks=0:log_path=$(SAN_LOG) \
	  $(SAN_UB):log_path=$(SAN_LOG) KORVANTA_BUILD_DIR=$(SAN_BUILD) \
	  $(PY) -m pytest -q -p no:cacheprovider $(SAN_PYTEST) || $(SAN_SHOW)
	@! ls $(SAN_LOG).* 2>/dev/null || $(SAN_SHOW)

# A long fuzz run under the sanitizers: FUZZ_ITERATIONS mutations per sample.
fuzz: sanitize-build
	KORVANTA_FUZZ_ITERATIONS=$(FUZZ_ITERATIONS) ASAN_OPTIONS=$(SAN_COMMON):detect_leaks=1 $(SAN_UB) \
	  $(SAN_BUILD)/korvanta_cpp_tests --gtest_filter='Fuzz*'

demo: setup
	$(PY) demo/demo.py

bench: setup
	for b in bench/*/bench_*.py; do $(PY) $$b || exit 1; done

clean:
	rm -rf build
