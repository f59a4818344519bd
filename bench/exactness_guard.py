"""Bit-exactness guard for engine optimisations.

Runs a handful of simulations that stress the tree, the tie order and the role
table, hashes the raw bytes of `states` and `timers` after every step and the
`debug_tree` printout at chosen steps, and compares them with the reference
hashes checked in beside this script (recorded from the unoptimised engine).

    python bench/exactness_guard.py            # compare, exit 1 on a mismatch
    python bench/exactness_guard.py --record   # overwrite the reference

Put the build to check first on PYTHONPATH.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import sys
import tempfile
from pathlib import Path

import numpy as np

import murmurex

REFERENCE = Path(__file__).with_name("exactness_reference.json")
STEPS = 200
TREE_DUMP_STEPS = (1, 50, STEPS)


def lattice_start(n: int, copies: int, rng: np.random.Generator) -> np.ndarray:
    """Agents stacked `copies` deep on an integer lattice: many exact ties."""
    side = int(np.ceil(np.sqrt(n / copies)))
    cells = np.arange(n) // copies
    start = np.zeros((n, 4))
    start[:, 0] = (cells % side).astype(float)
    start[:, 1] = (cells // side).astype(float)
    start[:, 2:] = rng.integers(-2, 3, size=(n, 2)).astype(float) * 0.25
    return start


def clumped_start(n: int, rng: np.random.Generator) -> np.ndarray:
    """A random cloud with a fifth of the agents on one point and a line of equal X."""
    start = np.zeros((n, 4))
    start[:, :2] = rng.uniform(-50.0, 50.0, size=(n, 2))
    start[: n // 5, :2] = (3.0, -7.0)
    start[n // 5 : n // 5 + 40, 0] = 11.0
    start[:, 2:] = rng.normal(0.0, 1.0, size=(n, 2))
    return start


def cases() -> list[tuple[str, dict, int, np.ndarray | None]]:
    rng = np.random.default_rng(20261216)
    return [
        ("random_2000", dict(kN_BIRDS=2000, kPROBABILITY=0.01, kPT=5.0, kRT=3.0), 7, None),
        ("random_20000", dict(kN_BIRDS=20000, kPROBABILITY=0.01, kPT=5.0, kRT=3.0), 11, None),
        ("lattice_2000_k7", dict(kN_BIRDS=2000, kPROBABILITY=0.01), 3, lattice_start(2000, 3, rng)),
        ("clumped_2000_k20_delay2",
         dict(kN_BIRDS=2000, kM=20, kPROBABILITY=0.01, kDELAY=0.3, kBUFFER_CYCLES=2, kPD=25.0),
         5, clumped_start(2000, rng)),
        ("lattice_20000_k1", dict(kN_BIRDS=20000, kM=1, kPROBABILITY=0.01, kPT=3.0, kRT=2.0),
         13, lattice_start(20000, 2, rng)),
        ("small_40_k3", dict(kN_BIRDS=40, kM=3, kPROBABILITY=0.05, kPT=1.0, kRT=1.0), 17, None),
    ]


def tree_dump(sim: "murmurex.Simulation2d") -> bytes:
    """The printout of debug_tree(), captured at the file-descriptor level."""
    sys.stdout.flush()
    with tempfile.TemporaryFile() as sink:
        saved = os.dup(1)
        try:
            os.dup2(sink.fileno(), 1)
            sim.debug_tree()
        finally:
            os.dup2(saved, 1)
            os.close(saved)
        sink.seek(0)
        return sink.read()


def run_case(fields: dict, seed: int, start: np.ndarray | None) -> dict:
    params = murmurex.Parameters()
    for name, value in fields.items():
        setattr(params, name, value)
    sim = murmurex.Simulation2d(params, murmurex.MT19937(seed), start)
    chain = hashlib.sha256()
    steps = []
    trees = {}
    for step in range(1, STEPS + 1):
        sim.update()
        digest = hashlib.blake2b(digest_size=8)
        digest.update(np.ascontiguousarray(sim.states).tobytes())
        digest.update(np.ascontiguousarray(sim.timers).tobytes())
        steps.append(digest.hexdigest())
        chain.update(digest.digest())
        if step in TREE_DUMP_STEPS:
            trees[str(step)] = hashlib.sha256(tree_dump(sim)).hexdigest()[:16]
    leaders = int(np.count_nonzero(sim.status > 0.5))
    return {"chain": chain.hexdigest(), "steps": steps, "trees": trees, "leaders": leaders}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--record", action="store_true", help="overwrite the reference hashes")
    args = parser.parse_args()

    try:
        from murmurex_lab import build_info

        print(f"instruction-set path: {build_info()['isa']}", flush=True)
    except ImportError:
        pass
    results = {}
    for name, fields, seed, start in cases():
        results[name] = run_case(fields, seed, start)
        print(f"{name:28s} chain {results[name]['chain'][:16]}  leaders {results[name]['leaders']}",
              flush=True)

    if args.record:
        REFERENCE.write_text(json.dumps(results, indent=1) + "\n")
        print(f"recorded {REFERENCE}")
        return 0

    reference = json.loads(REFERENCE.read_text())
    failed = False
    for name, got in results.items():
        want = reference[name]
        if got == want:
            continue
        failed = True
        first = next((i + 1 for i, (a, b) in enumerate(zip(got["steps"], want["steps"])) if a != b),
                     None)
        trees = [s for s in want["trees"] if got["trees"].get(s) != want["trees"][s]]
        print(f"MISMATCH {name}: first differing step {first}, tree dumps differing at {trees}")
    print("FAIL" if failed else "OK: bit-identical to the reference")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
