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

.PHONY: demo test setup build bench test-cpp test-asan test-python clean

demo: build
	$(PY) examples/demo.py

test: build test-cpp test-asan test-python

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

bench: build
	VELNOR_NUM_THREADS=1 $(PY) bench/uf_vs_pymatching.py

clean:
	rm -rf build .apt-stamp
