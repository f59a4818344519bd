"""Side-by-side benchmarks of murmurex, printed as one table.

    python bench/run.py [--bench-exe PATH] [--sizes 200,2000,...]

For every N, in one run and interleaved: murmurex `update()` against the NumPy
+ cKDTree peer (bench/numpy_peer.py), and the neighbour search alone (the C++
benchmark against nanoflann, and cKDTree from here). Then memory per agent,
heap allocations per step and the binding overhead of `update()`.

Times are CPU time of the measuring thread or process, medians after a
warm-up: the machine may be shared, and wall time would charge us for other
processes' time slices. Put the build to measure first on PYTHONPATH.
"""

from __future__ import annotations

import argparse
import json
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
from scipy.spatial import cKDTree

import murmurex

sys.path.insert(0, str(Path(__file__).parent))
from numpy_peer import FlockParameters, NumpyFlock, agreement  # noqa: E402

SEED = 42
# N: (warm-up steps, timed samples, steps per sample, neighbour-search repetitions)
PLAN = {
    200: (200, 15, 50, 15),
    2000: (20, 11, 5, 9),
    20000: (3, 7, 1, 5),
    200000: (1, 5, 1, 3),
    1000000: (1, 3, 1, 3),
}


def cpu_ns() -> int:
    return time.process_time_ns()


def time_batch(step, count: int) -> float:
    start = cpu_ns()
    for _ in range(count):
        step()
    return (cpu_ns() - start) / count


def no_op_dispatch(sim: murmurex.Simulation2d, count: int) -> float:
    """CPU time of one call of a bound method that returns at once."""
    call = sim.debug_tree
    start = cpu_ns()
    for _ in range(count):
        call(-1, 0)
    return (cpu_ns() - start) / count


def make_simulation(n: int) -> murmurex.Simulation2d:
    params = murmurex.Parameters()
    params.kN_BIRDS = n
    return murmurex.Simulation2d(params, murmurex.MT19937(SEED))


def bench_steps(n: int) -> dict:
    """murmurex update() and the peer's step, alternating sample by sample."""
    warmup, samples, batch, _ = PLAN[n]
    sim = make_simulation(n)
    peer = NumpyFlock(FlockParameters(n=n), sim.positions.copy(), sim.velocities.copy())
    for _ in range(warmup):
        sim.update()
        peer.step()
    ours, theirs = [], []
    for _ in range(samples):
        ours.append(time_batch(sim.update, batch))
        theirs.append(time_batch(peer.step, batch))
    return {"murmurex": ours, "peer": theirs}


def bench_ckdtree(n: int, k: int) -> list[float]:
    """cKDTree build + query(k=K+1) on the points of the C++ neighbour benchmark."""
    reps = PLAN[n][3]
    points = np.ascontiguousarray(make_simulation(n).positions)
    times = []
    for rep in range(reps + 1):
        start = cpu_ns()
        cKDTree(points).query(points, k=k + 1, workers=1)
        if rep:
            times.append((cpu_ns() - start) / n)
    return times


def run_exe(exe: Path, *args: object) -> dict:
    out = subprocess.run([str(exe), *map(str, args)], check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def spread(values: list[float]) -> str:
    """Median with the min-max range, so the noise of the machine stays visible."""
    return f"{statistics.median(values):,.0f} [{min(values):,.0f}-{max(values):,.0f}]"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    default_exe = Path("build/bench-py/bench/cpp/murmurex_bench")
    parser.add_argument("--bench-exe", type=Path, default=default_exe)
    parser.add_argument("--sizes", default=",".join(map(str, PLAN)))
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    k = murmurex.Parameters().kM

    print(f"murmurex {Path(murmurex.__file__).name}; numpy {np.__version__}; "
          f"CPU-time medians [min-max]", flush=True)
    error = agreement()
    same = "yes" if error <= 1e-9 else "NO"
    print(f"peer is the same model: N = 2000, kPROBABILITY = 0, positions after 50 steps differ by "
          f"{error:.2e} relative (limit 1e-9): {same}\n", flush=True)

    step_rows, knn_rows = [], []
    for n in sizes:
        steps = bench_steps(n)
        knn = run_exe(args.bench_exe, "knn", n, PLAN[n][3])
        ckd = bench_ckdtree(n, k)
        ours = statistics.median(steps["murmurex"])
        theirs = statistics.median(steps["peer"])
        step_rows.append((n, steps, ours / theirs))
        knn_rows.append((n, knn, statistics.median(ckd), ckd))
        print(f"N = {n:>9,}: update {ours / 1e3:,.1f} us, peer {theirs / 1e3:,.1f} us, "
              f"ratio {ours / theirs:.3f}; search {knn['murmurex_ns_per_query']:,.0f} ns/query",
              flush=True)

    print("\n1-2. Step time, murmurex update() vs NumPy + cKDTree peer (ns)")
    print(f"{'N':>9} | {'murmurex ns/step':>34} | {'ns/agent-step':>13} | "
          f"{'peer ns/step':>36} | {'ratio':>6}")
    for n, steps, ratio in step_rows:
        per_agent = statistics.median(steps["murmurex"]) / n
        print(f"{n:>9,} | {spread(steps['murmurex']):>34} | {per_agent:>13,.1f} | "
              f"{spread(steps['peer']):>36} | {ratio:>6.3f}")

    print("\n3. Neighbour search: build + N queries, K + 1 with self (ns per query)")
    print(f"{'N':>9} | {'murmurex':>9} | {'nanoflann':>9} | {'nf leaf16':>9} | "
          f"{'nf tree-ord':>11} | {'cKDTree':>21} | {'/ best nf':>9} | {'/ cKDTree':>9} | agree")
    for n, knn, ckd_median, ckd in knn_rows:
        ours = knn["murmurex_ns_per_query"]
        best = min(knn["nanoflann_leaf10_ns_per_query"], knn["nanoflann_leaf16_ns_per_query"],
                   knn["nanoflann_leaf10_tree_order_ns_per_query"])
        print(f"{n:>9,} | {ours:>9,.0f} | {knn['nanoflann_leaf10_ns_per_query']:>9,.0f} | "
              f"{knn['nanoflann_leaf16_ns_per_query']:>9,.0f} | "
              f"{knn['nanoflann_leaf10_tree_order_ns_per_query']:>11,.0f} | {spread(ckd):>21} | "
              f"{ours / best:>9.3f} | {ours / ckd_median:>9.3f} | {knn['agree']}")

    print("\n4. Memory, allocations, binding overhead")
    if 1000000 in sizes:
        memory = run_exe(args.bench_exe, "memory", 1000000)
        print(f"bytes per agent at N = 1,000,000 (RSS growth / N): "
              f"{memory['bytes_per_agent_constructed']:.1f} constructed, "
              f"{memory['bytes_per_agent_after_step']:.1f} after the first update")
    warmup, samples, batch, _ = PLAN[200]
    loops = []
    for _ in range(3):
        loops.append(run_exe(args.bench_exe, "step", 200, warmup, samples, batch))
    native = statistics.median(loop["ns_per_step"] for loop in loops)
    allocations = max(loop["allocations_per_step"] for loop in loops)
    big = run_exe(args.bench_exe, "step", 20000, 2, 3, 1)
    print(f"heap allocations per step: {allocations:g} at N = 200, "
          f"{big['allocations_per_step']:g} at N = 20,000")
    python_samples = step_rows[0][1]["murmurex"] if sizes[0] == 200 else [float("nan")]
    native_runs = [loop["ns_per_step"] for loop in loops]
    print(f"N = 200: update() from Python {spread(python_samples)} ns, C++ loop "
          f"{spread(native_runs)} ns; difference of medians "
          f"{statistics.median(python_samples) - native:,.0f} ns (compare with the spreads)")
    # The difference above drowns in the step's own noise; the dispatch of a
    # bound method that does no work isolates the binding's share.
    dispatch = [no_op_dispatch(make_simulation(200), 20000) for _ in range(7)]
    print(f"binding dispatch of a bound method doing no work (debug_tree(-1)): "
          f"{spread(dispatch)} ns per call")
    return 0


if __name__ == "__main__":
    sys.exit(main())
