#!/usr/bin/env bash
# Builds a private copy of the extension plus the C++ benchmark, then prints
# the comparison table. Extra arguments go to bench/run.py.
set -euo pipefail
cd "$(dirname "$0")/.."
VENV=${VENV:-.venv}
BUILD=${BUILD:-build/bench-py}
PY="$VENV/bin/python"

"$VENV/bin/cmake" -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMURMUREX_BENCH=ON \
  -DPython_EXECUTABLE="$(realpath -s "$PY")" -Dpybind11_DIR="$("$PY" -m pybind11 --cmakedir)" >/dev/null
"$VENV/bin/cmake" --build "$BUILD" >/dev/null
PYTHONPATH="$BUILD" "$PY" bench/run.py --bench-exe "$BUILD/bench/cpp/murmurex_bench" "$@"
