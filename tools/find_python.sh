#!/usr/bin/env bash
# Prints the interpreter to build and test with: a CPython 3.13 that actually
# runs (on PATH, Debian's, or one of pyenv's installed versions; a pyenv shim
# can exist and still fail), else python3, saying so on stderr.
set -u

runs_313() {
    "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' >/dev/null 2>&1
}

candidates=(python3.13 /usr/bin/python3.13 /usr/local/bin/python3.13)
pyenv_root=$(pyenv root 2>/dev/null || echo "${PYENV_ROOT:-$HOME/.pyenv}")
for dir in $(ls -d "$pyenv_root"/versions/3.13.* 2>/dev/null | sort -rV); do
    candidates+=("$dir/bin/python3.13")
done
for candidate in "${candidates[@]}"; do
    if runs_313 "$candidate"; then
        command -v "$candidate"
        exit 0
    fi
done
echo "find_python: no CPython 3.13 runs on this machine; falling back to $(python3 --version 2>&1)" >&2
command -v python3
