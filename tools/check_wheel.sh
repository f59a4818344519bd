#!/usr/bin/env bash
# Installs a built wheel where a user without a toolchain would:
#   tools/check_wheel.sh PYTHON WHEEL
# A fresh virtual environment made by PYTHON gets the wheel and NumPy, binaries
# only; then tools/check_wheel.py, run inside it, checks that the module
# imports and steps and that the command names the extra it lacks.
#
# Only the environment's own bin directory is on PATH, so no compiler, no
# cmake and no pkg-config can be found, and CC/CXX name a command that always
# fails: a source build anywhere in the install would fail instead of passing
# unnoticed. The environment has no pybind11 and no Eigen.
set -euo pipefail

if [[ $# -ne 2 ]]; then
    echo "usage: $0 PYTHON WHEEL" >&2
    exit 2
fi
python=$1
wheel=$(readlink -f "$2")
if [[ "$(basename "$wheel")" != *manylinux* ]]; then
    echo "check_wheel: $wheel is not a manylinux wheel" >&2
    exit 1
fi
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$python" -m venv "$work/venv"
bare() {
    env -u PYTHONPATH -u PYTHONHOME -u VIRTUAL_ENV -u LD_PRELOAD \
        PATH="$work/venv/bin" CC=/bin/false CXX=/bin/false "$@"
}
cd "$work"
bare python -m pip install -q --only-binary=:all: "$wheel"
bare python -I "$here/check_wheel.py" "$wheel"
