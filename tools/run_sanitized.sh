#!/usr/bin/env bash
# Runs a command against the sanitizer build of the extension:
#   tools/run_sanitized.sh BUILD_DIR COMMAND [ARG...]
# e.g. tools/run_sanitized.sh build/asan .venv/bin/python -m pytest
#
# The interpreter is not instrumented, so the ASan and UBSan runtimes of the
# compiler that built BUILD_DIR are preloaded (ASan must come first in the
# process). BUILD_DIR goes first on PYTHONPATH so that its murmurex shadows
# the release module installed in the environment. Leak detection is off:
# the interpreter keeps allocations alive until exit by design, and the
# module's own leaks are checked under valgrind instead.
set -euo pipefail

build_dir=$(cd "$1" && pwd)
shift

compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
runtimes=""
for lib in libasan.so libubsan.so; do
    path=$("${compiler:-c++}" -print-file-name="$lib")
    if [[ "$path" != /* || ! -e "$path" ]]; then
        echo "run_sanitized: the compiler ($compiler) has no $lib" >&2
        exit 2
    fi
    runtimes="$runtimes${runtimes:+:}$(readlink -f "$path")"
done

export LD_PRELOAD="$runtimes${LD_PRELOAD:+:$LD_PRELOAD}"
export PYTHONPATH="$build_dir${PYTHONPATH:+:$PYTHONPATH}"
# Every Python object through malloc, so ASan sees the interpreter's buffers
# the module reads and writes (NumPy data already comes from malloc).
export PYTHONMALLOC=malloc
# Failed huge allocations must reach the engine as a null result (then
# MemoryError), not end the process.
export ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:detect_stack_use_after_return=1:check_initialization_order=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
# Tests that cannot run in an instrumented process (they inspect the release
# binary, run valgrind or start worker processes) skip themselves on this.
export MURMUREX_SANITIZED=1

exec "$@"
