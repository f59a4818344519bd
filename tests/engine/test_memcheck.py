"""A short session with the module under valgrind memcheck: no invalid access, no leak of its own.

The scenario walks every path that allocates or frees native memory: construction with and without
start conditions, steps over a multi-frame ring, writes of hostile values through the views, the
tree dump, every construction and step refusal (including a failed allocation), and destruction
while views are still held.
"""

import os
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ElementTree
from pathlib import Path

import pytest

import murmurex

pytestmark = [
    pytest.mark.skipif(shutil.which("valgrind") is None, reason="valgrind is not installed"),
    pytest.mark.skipif(
        bool(os.environ.get("MURMUREX_SANITIZED")),
        reason="valgrind cannot run a process that has the sanitizer runtimes preloaded",
    ),
]

SCENARIO = r"""
import gc
import os

import numpy as np

import murmurex

print(os.path.realpath(murmurex.__file__))
params = murmurex.Parameters()
params.kN_BIRDS = 120
params.kPROBABILITY = 0.05
params.kPT = 0.5
params.kRT = 0.5
params.kDELAY = 0.35  # three whole steps: a ring of four frames
params.kBUFFER_CYCLES = 3

sim = murmurex.Simulation2d(params, murmurex.MT19937(7))
held = sim.states
for _ in range(30):
    sim.update()
sim.status[:4] = np.nan
sim.status[4:8] = 0.7
sim.timers[:, 1] = -3.0
held[:10, :2] = np.inf
for _ in range(8):
    sim.update()

start = np.random.default_rng(1).uniform(-50.0, 50.0, (120, 4))
start[:40] = 0.0  # co-located agents make the tree a deep chain
lattice = murmurex.Simulation2d(params, murmurex.MT19937(8), start.astype(np.float32))
for _ in range(8):
    lattice.update()

saved, devnull = os.dup(1), os.open(os.devnull, os.O_WRONLY)
os.dup2(devnull, 1)
try:
    sim.debug_tree()
    lattice.debug_tree(3, 2)
    lattice.debug_tree(-1)
finally:
    os.dup2(saved, 1)

def refused(error, make):
    try:
        make()
    except error:
        return
    raise AssertionError(f"expected {error.__name__}")

def with_fields(**fields):
    record = murmurex.Parameters()
    for name, value in fields.items():
        setattr(record, name, value)
    return record

engine = murmurex.MT19937(1)
refused(RuntimeError, lambda: murmurex.Simulation2d(params, engine, np.zeros((3, 4))))
refused(TypeError, lambda: murmurex.Simulation2d(params, engine, np.zeros((120, 5))))
refused(ValueError, lambda: murmurex.Simulation2d(with_fields(kBUFFER_CYCLES=2), engine))
refused(ValueError, lambda: murmurex.Simulation2d(with_fields(kTIMESTEP=float("nan")), engine))
refused(ValueError, lambda: murmurex.Simulation2d(with_fields(kN_BIRDS=2**31 - 1), engine))
refused(ValueError, murmurex.Simulation2d(with_fields(kN_BIRDS=3, kM=3), engine).update)
refused(IndexError, lambda: sim.debug_tree(10**6))
refused(TypeError, lambda: sim.debug_tree(2**31))

del sim, lattice
held[:] = 1.0  # the view keeps its engine alive
del held
gc.collect()
print("scenario completed")
"""


def valgrind_errors(report: Path, binary: Path) -> list[str]:
    """Errors of a memcheck XML report with a frame in `binary`, on the faulting
    stack or on the stack that allocated the block, one line each."""
    errors = []
    for error in ElementTree.parse(report).getroot().iter("error"):
        frames = [
            (frame.findtext("obj", ""), frame.findtext("fn", "?")) for frame in error.iter("frame")
        ]
        ours = [fn for obj, fn in frames if obj == str(binary)]
        if ours:
            errors.append(f"{error.findtext('kind')}: {' <- '.join(ours[:4])}")
    return errors


def test_a_session_under_memcheck_has_no_invalid_access_and_no_leak_of_the_module(tmp_path):
    binary = Path(murmurex.__file__).resolve()
    report = tmp_path / "memcheck.xml"
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    # Every interpreter allocation through malloc, so memcheck sees it.
    env["PYTHONMALLOC"] = "malloc"
    result = subprocess.run(
        [
            "valgrind", "--tool=memcheck", "--leak-check=full",
            "--show-leak-kinds=definite", "--errors-for-leak-kinds=definite",
            "--num-callers=50", "--xml=yes", f"--xml-file={report}",
            sys.executable, "-c", SCENARIO,
        ],
        env=env, cwd=tmp_path, capture_output=True, text=True, timeout=900,
    )
    assert result.returncode == 0, result.stderr[-4000:]
    loaded, *_, last = result.stdout.splitlines()
    assert (Path(loaded), last) == (binary, "scenario completed")
    # The loader and the interpreter have known reports of their own (reads
    # past string ends in ld.so): only stacks through the module count.
    assert valgrind_errors(report, binary) == []
