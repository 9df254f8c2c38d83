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

.PHONY: demo test setup build bench test-cpp test-asan test-python test-pip-install test-fuzz fuzz-run fuzz-mcp clean

demo: build
	$(PY) examples/demo.py

test: build test-cpp test-asan test-python test-pip-install test-fuzz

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

test-asan: setup
	cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DVELNOR_BUILD_PYTHON=OFF -DVELNOR_BUILD_TESTS=ON -DVELNOR_SANITIZE=ON >/dev/null
	cmake --build build/asan -j $(NPROC)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir build/asan --output-on-failure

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

# libFuzzer on the tool server's line handler (ASan/UBSan), built in build/fuzz by a clang++
# that has libFuzzer, starting from the seed requests in tests/fuzz/corpus/mcp_line. What it
# finds goes to a corpus under build/fuzz, never to the checked-in one. `make test` runs it for
# FUZZ_TEST_SECONDS when such a clang is on PATH (it installs nothing for it);
# `make fuzz-mcp FUZZ_SECONDS=600` installs clang 19 if needed and runs longer.
FUZZ_SECONDS := 60
FUZZ_TEST_SECONDS := 25
FUZZ_CLANG := clang-19
FUZZ_PROBE := extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }
# $(call fuzz_run,clang++ command,seconds,corpus dir)
define fuzz_run
	CC=$(subst clang++,clang,$(1)) CXX=$(1) cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DVELNOR_BUILD_PYTHON=OFF -DVELNOR_BUILD_FUZZERS=ON >/dev/null
	cmake --build build/fuzz -j $(NPROC) --target velnor_fuzz_mcp_line
	mkdir -p $(3)
	@echo "fuzzing the tool server's line handler for $(2) s (log: build/fuzz/$(notdir $(3)).log)"
	@ASAN_OPTIONS=detect_leaks=0 build/fuzz/velnor_fuzz_mcp_line -max_total_time=$(2) -max_len=4096 -timeout=60 \
	  -artifact_prefix=build/fuzz/ $(3) tests/fuzz/corpus/mcp_line >build/fuzz/$(notdir $(3)).log 2>&1 \
	  || { tail -n 60 build/fuzz/$(notdir $(3)).log; echo "fuzz target failed: see build/fuzz/$(notdir $(3)).log"; exit 1; }
	@grep -E '^Done [0-9]+ runs' build/fuzz/$(notdir $(3)).log || true
endef

test-fuzz: setup
	@cxx=""; for c in clang++-19 clang++; do \
	  if command -v $$c >/dev/null && echo '$(FUZZ_PROBE)' | \
	     $$c -x c++ -fsanitize=fuzzer,address,undefined - -o /dev/null 2>/dev/null; then cxx=$$c; break; fi; \
	done; \
	if [ -z "$$cxx" ]; then \
	  echo "test-fuzz: skipped: no clang++ with libFuzzer on PATH (clang-19 and libclang-rt-19-dev provide one)"; \
	else $(MAKE) --no-print-directory fuzz-run FUZZ_CXX=$$cxx; fi

fuzz-run:
	$(call fuzz_run,$(FUZZ_CXX),$(FUZZ_TEST_SECONDS),build/fuzz/test-corpus)

fuzz-mcp: setup
	@dpkg -s $(FUZZ_CLANG) >/dev/null 2>&1 || { $(SUDO) apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq $(FUZZ_CLANG) libclang-rt-19-dev; }
	$(call fuzz_run,clang++-19,$(FUZZ_SECONDS),build/fuzz/corpus)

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
