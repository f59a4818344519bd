"""Exits non-zero unless `import murmurex` (and the lab's `_native`) load from the given build directory.

Run it through tools/run_sanitized.sh before the test suite: a module found elsewhere (the release
build installed in the environment) would make the sanitizer stage test the wrong binary.
"""

import sys
from pathlib import Path

import murmurex
import murmurex_lab._native

wanted = Path(sys.argv[1]).resolve()
for module, home in ((murmurex, wanted), (murmurex_lab._native, wanted / "murmurex_lab")):
    loaded = Path(module.__file__).resolve()
    print(f"{module.__name__} loaded from {loaded}")
    if loaded.parent != home:
        sys.exit(f"expected {module.__name__} built in {home}")
