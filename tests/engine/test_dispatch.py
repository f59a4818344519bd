"""Every instruction-set path gives the same bits. glibc's tunables hide CPU features from the
process, which forces the engine onto each path in turn."""

import hashlib
import json
import os
import subprocess
import sys
import textwrap

import pytest

PATHS = {
    "baseline": "glibc.cpu.hwcaps=-AVX512F,-AVX2",
    "avx2": "glibc.cpu.hwcaps=-AVX512F",
    "avx512": "",
}

SCRIPT = textwrap.dedent(
    """
    import hashlib, json, sys
    import numpy as np
    import murmurex

    def lattice(n):
        start = np.zeros((n, 4))
        start[:, 0] = (np.arange(n) // 2) % 23
        start[:, 1] = (np.arange(n) // 2) // 23
        start[:, 2] = (np.arange(n) % 3) * 0.25
        return start

    def clumps(n):
        rng = np.random.default_rng(5)
        start = rng.normal(0.0, 1.0, size=(n, 4))
        start[::2, 0] += 1e4
        start[: n // 10, :2] = (3.0, -7.0)
        return start

    cases = [(2500, 7, None, 4), (900, 12, lattice(900), 2), (1500, 3, clumps(1500), 1), (40, 5, None, 2)]
    out = []
    for n, k, start, threads in cases:
        p = murmurex.Parameters()
        p.kN_BIRDS, p.kM, p.kPROBABILITY, p.kPT, p.kRT = n, k, 0.02, 2.0, 1.0
        sim = murmurex.Simulation2d(p, murmurex.MT19937(n), start)
        digest = hashlib.sha256()
        for step in range(30):
            if step % 2:
                sim.update()
            else:
                sim.advance(1, threads=threads)
            digest.update(np.ascontiguousarray(sim.states).tobytes())
            digest.update(np.ascontiguousarray(sim.timers).tobytes())
        out.append(digest.hexdigest())
    try:
        from murmurex_lab._native import build_info
        isa = build_info()["isa"]
    except ImportError:
        isa = None
    print(json.dumps({"hashes": out, "isa": isa}))
    """
)


def _cpu_has(flag):
    try:
        with open("/proc/cpuinfo") as handle:
            return any(flag in line.split() for line in handle if line.startswith("flags"))
    except OSError:
        return False


def run_on_path(tunables):
    env = dict(os.environ)
    if tunables:
        env["GLIBC_TUNABLES"] = tunables
    else:
        env.pop("GLIBC_TUNABLES", None)
    result = subprocess.run(
        [sys.executable, "-c", SCRIPT], env=env, capture_output=True, text=True, timeout=600
    )
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.strip().splitlines()[-1])


@pytest.fixture(scope="module")
def reference():
    return run_on_path(PATHS["baseline"])


@pytest.mark.parametrize("path", ["avx2", "avx512"])
def test_each_path_gives_the_baseline_bits(path, reference):
    needed = {"avx2": "avx2", "avx512": "avx512f"}[path]
    if not _cpu_has(needed):
        pytest.skip(f"this CPU has no {needed}")
    got = run_on_path(PATHS[path])
    assert got["hashes"] == reference["hashes"]
    if got["isa"] is not None:
        assert got["isa"] == path
        assert reference["isa"] == "baseline"
