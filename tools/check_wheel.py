"""Checks an installed wheel from inside the bare environment that tools/check_wheel.sh makes.

Usage: python -I tools/check_wheel.py WHEEL. Exits non-zero with one line per failed check.
"""

import importlib.metadata
import importlib.util
import math
import shutil
import subprocess
import sys
from pathlib import Path

EXPECTED_LINE = "murmurex: this command needs the lab extra: pip install 'murmurex[lab]'"
failures: list[str] = []


def check(condition: bool, message: str) -> None:
    if not condition:
        failures.append(message)


wheel = Path(sys.argv[1])
site = Path(sys.prefix).resolve()

# The environment is as bare as a user's without a toolchain.
compilers = [name for name in ("cc", "c++", "gcc", "g++", "clang", "clang++") if shutil.which(name)]
check(not compilers, f"compilers on PATH: {compilers}")
check(importlib.util.find_spec("pybind11") is None, "pybind11 is importable")
installed = sorted(dist.metadata["Name"].lower() for dist in importlib.metadata.distributions())
check(set(installed) - {"pip"} == {"murmurex", "numpy"}, f"installed distributions: {installed}")

import murmurex  # noqa: E402

module_path = Path(murmurex.__file__).resolve()
check(site in module_path.parents, f"murmurex loaded from {module_path}, not from {site}")
check(
    importlib.metadata.version("murmurex") == wheel.name.split("-")[1],
    f"installed version {importlib.metadata.version('murmurex')} is not the wheel's ({wheel.name})",
)

params = murmurex.Parameters()
params.kN_BIRDS = 50
sim = murmurex.Simulation2d(params, murmurex.MT19937(7))
start = sim.states.copy()
for _ in range(20):
    sim.update()
states = sim.states
check(states.shape == (50, 5), f"states have shape {states.shape}")
check(all(math.isfinite(x) for x in states.ravel()), "states are not all finite after 20 steps")
check((states[:, :2] != start[:, :2]).any(), "positions did not move in 20 steps")

# The lab package imports without its extra and says which extra a tool needs.
import murmurex_lab  # noqa: E402

check(murmurex_lab.__version__ == importlib.metadata.version("murmurex"), "murmurex_lab.__version__")
try:
    murmurex_lab.run  # noqa: B018
    check(False, "murmurex_lab.run resolved without the lab extra")
except ModuleNotFoundError as exc:
    check("pip install 'murmurex[lab]'" in str(exc), f"murmurex_lab.run raised: {exc}")

command = shutil.which("murmurex")
check(command is not None and site in Path(command).resolve().parents, f"murmurex command: {command}")
if command is not None:
    result = subprocess.run(
        [command, "run", "--steps", "10", "--out", "unused"],
        capture_output=True, text=True, timeout=60,
    )
    check(result.returncode == 2, f"murmurex exited {result.returncode}")
    check(result.stdout == "", f"murmurex printed on stdout: {result.stdout!r}")
    check(result.stderr == EXPECTED_LINE + "\n", f"murmurex printed on stderr: {result.stderr!r}")
    check(not Path("unused").exists(), "murmurex created its output directory")

if failures:
    for failure in failures:
        print(f"check_wheel: {failure}", file=sys.stderr)
    sys.exit(1)
print(f"check_wheel: {wheel.name} installs, imports and steps with NumPy alone ({len(installed)} distributions)")
