"""Exits non-zero unless `import murmurex` loads the extension in the given build directory.

Run it through tools/run_sanitized.sh before the test suite: a module found elsewhere (the release
build installed in the environment) would make the sanitizer stage test the wrong binary.
"""

import sys
from pathlib import Path

import murmurex

loaded = Path(murmurex.__file__).resolve()
wanted = Path(sys.argv[1]).resolve()
print(f"murmurex loaded from {loaded}")
if loaded.parent != wanted:
    sys.exit(f"expected the extension built in {wanted}")
