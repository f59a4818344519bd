# The single front door: `make demo` runs the main job, `make test` runs every test.
# Both set up what is missing first (Debian packages, a virtual environment,
# the Python dependencies) and build the extension for that environment.

SHELL := /bin/bash
# Prefer CPython 3.13 when it actually runs here; otherwise the default python3.
SYSTEM_PYTHON := $(shell tools/find_python.sh)
VENV ?= .venv
PY := $(VENV)/bin/python
CPP_BUILD := build/cpp
ASAN_BUILD := build/asan
SANITIZED := tools/run_sanitized.sh $(ASAN_BUILD)
APT_PACKAGES := libeigen3-dev libgtest-dev libnanoflann-dev cmake ninja-build valgrind
DEMO_ARGS ?= --birds 300 --steps 3000 --out runs/demo --gif --force

.PHONY: all setup system-deps venv install test test-cpp test-python test-sanitize demo bench sanitize clean

all: test

setup: system-deps install

system-deps:
	@missing=""; for p in $(APT_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing Debian packages:$$missing"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing >/dev/null; \
	fi

$(PY):
	$(SYSTEM_PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip

venv: $(PY)
	$(PY) -m pip install -q "scikit-build-core>=0.10" "pybind11>=3.0.2" "cmake>=3.18" ninja

install: system-deps venv
	$(PY) -m pip install -q --no-build-isolation ".[test]"

test: setup test-cpp test-python test-sanitize

test-cpp: system-deps venv
	$(VENV)/bin/cmake -S . -B $(CPP_BUILD) -G Ninja -DMURMUREX_PYTHON=OFF -DMURMUREX_TESTS=ON >/dev/null
	$(VENV)/bin/cmake --build $(CPP_BUILD)
	cd $(CPP_BUILD) && ../../$(VENV)/bin/ctest --output-on-failure

test-python: install
	$(PY) -m pytest

# The engine, the extension and the C++ tests built with ASan + UBSan (the
# `asan` preset), then the C++ tests and the whole pytest suite against that
# extension. The first check proves the sanitized module shadows the
# installed one, so the suite cannot silently test the release build.
test-sanitize: install
	$(VENV)/bin/cmake --preset asan -DPython_EXECUTABLE=$(abspath $(PY)) >/dev/null
	$(VENV)/bin/cmake --build $(ASAN_BUILD)
	$(VENV)/bin/ctest --preset asan
	$(SANITIZED) $(PY) tools/check_shadowed.py $(ASAN_BUILD)
	$(SANITIZED) $(PY) -m pytest --hypothesis-show-statistics

sanitize: test-sanitize

# On demand only: a private build in build/bench-py, never part of the tests.
bench: system-deps venv
	$(PY) -m pip install -q "numpy>=1.24" "scipy>=1.11" "numba>=0.61"
	VENV=$(VENV) bash bench/run.sh

demo: setup
	$(VENV)/bin/murmurex run $(DEMO_ARGS)

clean:
	rm -rf build $(VENV)
