# Set-up, build, demo and tests. `make demo` runs the example, `make test` every test; both
# install what is missing (Debian packages, the virtual environment) and rebuild incrementally.
SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
PIP := $(PY) -m pip
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
APT_PACKAGES := build-essential cmake ninja-build python3 python3-venv python3-dev pkg-config \
	libtbb-dev libfmt-dev nlohmann-json3-dev liblemon-dev libgtest-dev
BUILD_SETTINGS := --config-settings=cmake.define.VELNOR_BUILD_TESTS=ON
NPROC := $(shell nproc)

.PHONY: demo test setup build bench test-cpp test-asan sanitize-gcc sanitize-clang clang-build test-python \
	test-pip-install fuzz-mcp clean

demo: build
	$(PY) examples/demo.py

test: build test-cpp test-asan test-python test-pip-install

setup: $(VENV)/.deps-stamp

.apt-stamp: Makefile
	@missing=""; for p in $(APT_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing Debian packages:$$missing"; \
	  $(SUDO) apt-get update -qq && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq $$missing; \
	fi
	@touch $@

$(VENV)/.deps-stamp: .apt-stamp requirements-dev.txt
	@[ -x $(PY) ] || python3 -m venv $(VENV)
	$(PIP) install -q -r requirements-dev.txt
	@touch $@

build: setup
	CMAKE_BUILD_PARALLEL_LEVEL=$(NPROC) $(PIP) install -q --no-build-isolation --no-deps $(BUILD_SETTINGS) .

test-cpp: build
	ctest --test-dir build/py --output-on-failure

# The C++ tests again under AddressSanitizer and UndefinedBehaviorSanitizer. Where a clang++
# with libFuzzer is on PATH (nothing is installed for it), one clang build, instrumented for
# both, serves these tests and the tool server's line-handler fuzz target, which then runs for
# FUZZ_TEST_SECONDS; elsewhere gcc builds the tests alone and the fuzz target is skipped.
FUZZ_PROBE := extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }
test-asan: setup
	@cxx=""; for c in clang++-19 clang++; do \
	  if command -v $$c >/dev/null && echo '$(FUZZ_PROBE)' | \
	     $$c -x c++ -fsanitize=fuzzer,address,undefined - -o /dev/null 2>/dev/null; then cxx=$$c; break; fi; \
	done; \
	if [ -n "$$cxx" ]; then $(MAKE) --no-print-directory sanitize-clang FUZZ_CXX=$$cxx; else \
	  echo "sanitizer tests built by gcc; the line-handler fuzz target is skipped: no clang++ with libFuzzer on PATH" \
	    "(clang-19 and libclang-rt-19-dev provide one)"; \
	  $(MAKE) --no-print-directory sanitize-gcc; fi

sanitize-gcc:
	cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DVELNOR_BUILD_PYTHON=OFF -DVELNOR_BUILD_TESTS=ON -DVELNOR_SANITIZE=ON >/dev/null
	cmake --build build/asan -j $(NPROC)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir build/asan --output-on-failure

SANITIZE_CLANG := build/asan-clang
sanitize-clang: clang-build
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir $(SANITIZE_CLANG) --output-on-failure
	$(call fuzz_run,$(FUZZ_TEST_SECONDS),$(SANITIZE_CLANG)/test-corpus)

clang-build:
	CC=$(subst clang++,clang,$(FUZZ_CXX)) CXX=$(FUZZ_CXX) cmake -S . -B $(SANITIZE_CLANG) -G Ninja \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELNOR_BUILD_PYTHON=OFF -DVELNOR_BUILD_TESTS=ON -DVELNOR_SANITIZE=ON \
	  -DVELNOR_BUILD_FUZZERS=ON >/dev/null
	cmake --build $(SANITIZE_CLANG) -j $(NPROC) --target velnor_tests fake_cuda velnor_fuzz_mcp_line

test-python: build
	$(PY) -m pytest -q tests/python

# `pip install .` as a Python user runs it: an isolated build that sees only the build
# requirements in pyproject.toml (and the Debian packages), installed into a throwaway venv
# with its declared dependencies, then one decode. It takes a full build, so it reruns only
# when a build file changes. Its own CMake directory keeps it away from build/py, whose cache
# belongs to the development build.
PIP_CHECK := build/pip-install
test-pip-install: $(PIP_CHECK)/.stamp

$(PIP_CHECK)/.stamp: .apt-stamp pyproject.toml CMakeLists.txt Makefile
	rm -rf $(PIP_CHECK)
	python3 -m venv $(PIP_CHECK)/venv
	CMAKE_BUILD_PARALLEL_LEVEL=$(NPROC) $(PIP_CHECK)/venv/bin/python -m pip install -q \
	  --config-settings=build-dir=$(CURDIR)/$(PIP_CHECK)/cmake .
	cd $(PIP_CHECK) && venv/bin/python -I -c 'import sys, numpy as np, velnor_decoder_v3 as v; \
	  assert v.__file__.startswith(sys.prefix), v.__file__; \
	  c = v.UnionFindDecoder([[0, 1], [1, 2]]).decode(np.array([1, 0], dtype=np.uint8)); \
	  assert c.tolist() == [1, 0, 0], c; print("pip install . works, numpy", np.__version__)'
	@touch $@

# The fuzz target (from the seed requests in tests/fuzz/corpus/mcp_line; what it finds goes to
# a corpus under the build folder, never to the checked-in one).
# $(call fuzz_run,seconds,corpus dir)
define fuzz_run
	mkdir -p $(2)
	@echo "fuzzing the tool server's line handler for $(1) s (log: $(2).log)"
	@ASAN_OPTIONS=detect_leaks=0 $(SANITIZE_CLANG)/velnor_fuzz_mcp_line -max_total_time=$(1) -max_len=4096 \
	  -timeout=60 -artifact_prefix=$(SANITIZE_CLANG)/ $(2) tests/fuzz/corpus/mcp_line >$(2).log 2>&1 \
	  || { tail -n 60 $(2).log; echo "fuzz target failed: see $(2).log"; exit 1; }
	@grep -E '^Done [0-9]+ runs' $(2).log || true
endef
FUZZ_TEST_SECONDS := 25

# A longer fuzz run: `make fuzz-mcp FUZZ_SECONDS=600` (installs clang 19 first if needed).
FUZZ_SECONDS := 60
fuzz-mcp: setup
	@dpkg -s clang-19 >/dev/null 2>&1 || { $(SUDO) apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq clang-19 libclang-rt-19-dev; }
	$(MAKE) --no-print-directory clang-build FUZZ_CXX=clang++-19
	$(call fuzz_run,$(FUZZ_SECONDS),$(SANITIZE_CLANG)/corpus)

# Every script in bench/ but the shared helpers, one after the other (never in parallel: they
# time themselves). Each sets its own thread count; `make bench BENCH_ARGS=--quick` for a
# smoke run.
BENCH_HELPERS := bench/common.py
BENCH_SCRIPTS := $(filter-out $(BENCH_HELPERS),$(sort $(wildcard bench/*.py)))
bench: build
	@set -e; for s in $(BENCH_SCRIPTS); do \
	  echo "== $(PY) $$s $(BENCH_ARGS)"; $(PY) $$s $(BENCH_ARGS); done

clean:
	rm -rf build .apt-stamp
