"""Side-by-side benchmarks of murmurex, printed as one table with targets.

    python bench/run.py [--bench-exe PATH] [--sizes 200,2000,...] [--quick]
                        [--starts uniform,evolved] [--starts-only]

For every N and two starts, interleaved in one run:

- uniform: murmurex's random placement at constant density (box side
  200 * sqrt(N / 200), the default density of 200 agents in a box of 200);
- evolved: the default random placement (box 200) after 1 000 steps of
  murmurex with default parameters, a clustered flock. It is slow to make at
  large N, so it is cached under build/bench-cache/, keyed by N, seed and
  steps (--starts-only just fills the cache).

it times murmurex `update()` against the Numba peer (bench/numba_peer.py) and
the NumPy + cKDTree peer (bench/numpy_peer.py); the whole `update()` against
nanoflann's build + kNN alone on the same points (the C++ benchmark); and,
when the module has `Simulation2d.advance`, its speed-up with two threads and
two simulations in two Python threads. Then heap allocations per step, bytes
per agent and the growth of the cost per agent with N.

Each N's cost per bird-step is also set beside this machine's floors: the time
to stream the step's own bytes (STEP_BYTES_PER_BIRD) at the measured triad
bandwidth, and the distance tests of the grid search (estimated from the start:
the birds in the cells of each bird's first search square) at the measured cost
of one test with the candidates in L1. Last, the pictures: `murmurex run --gif`
drawing time against its simulation time on the demo flock. Then the throughput
rows (bench/throughput.py): a sweep's task, a sweep on P cores, the recording
loop and the `murmurex run` command, each against the bare engine; and the
C(r) rows (bench/analysis_cost.py): the whole flock's C(r) at 10^4 and 10^5
birds on every CPU, on the best pair kernel and on AVX2.

Single-thread rows are CPU-time medians (the machine may be shared, and wall
time would charge us for other processes' time slices); the threaded rows
are wall time, since CPU time would hide the speed-up. Put the build to
measure first on PYTHONPATH (bench/run.sh does).
"""

from __future__ import annotations

import argparse
import json
import math
import os
import platform
import statistics
import subprocess
import sys
import threading
import time
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path

import numpy as np

import murmurex

sys.path.insert(0, str(Path(__file__).parent))
from numpy_peer import FlockParameters, NumpyFlock  # noqa: E402
from numpy_peer import agreement as numpy_agreement  # noqa: E402

import throughput  # noqa: E402

SEED = 42
EVOLVE_STEPS = 1000
DEFAULT_SIZES = (200, 2000, 20000, 200000, 1000000)
QUICK_SIZES = (200, 2000, 20000)
NUMPY_PEER_MAX_N = 20000  # its target is at N = 200; above this it would dominate the run time
LARGE_N = 20000  # the threading targets hold from here up
NANOFLANN_MIN_N = 2000  # the nanoflann target holds from here up
# Targets.
NUMBA_RATIO = 0.4
NANOFLANN_RATIO = 0.35
THREAD_SPEEDUP = 1.8
GROWTH_1E6 = 1.2
GIF_OVER_SIMULATION = 2.0
# Bytes a step itself reads and writes per bird (each array once, the
# write-allocate reads not counted): the bounds pass and the cell of each bird
# read x, y (16 + 16) and write the cell (4); the count reads it (4); the
# scatter reads cell, x, y, vx, vy, status and last step's radius (52) and
# writes them in cell order with the id (52); the forces read the sorted rows
# (52) and write the radius, the nearest and two forces (32); the roles read
# and write status and two timers (24 + 24); integration reads x, y, vx, vy, fx,
# fy (48) and writes x, y, vx, vy (32). Candidates read during the search hit
# the caches and are not counted.
STEP_BYTES_PER_BIRD = 16 + 16 + 4 + 4 + 52 + 52 + 52 + 32 + 24 + 24 + 48 + 32
# The engine widens last step's keep-th distance by this much for its first square.
HINT_GROWTH = 1.1
BASE_N, BASE_BOX = 200, 200.0
REPO = Path(__file__).resolve().parent.parent


@dataclass
class Plan:
    warmup: int  # steps before timing
    samples: int  # timed samples per implementation
    batch: int  # steps per sample
    search_reps: int  # rounds of the C++ search benchmark
    thread_samples: int
    thread_batch: int


def plan_for(n: int, quick: bool) -> Plan:
    """Fewer, longer samples as N grows: the run stays within ~15 minutes."""
    samples = 11 if n <= 2000 else 7 if n <= 20000 else 5 if n <= 200000 else 3
    reps = 9 if n <= 2000 else 5 if n <= 20000 else 3
    if quick:
        samples, reps = min(samples, 5), min(reps, 3)
    return Plan(warmup=min(100, max(1, 20000 // n)), samples=samples,
                batch=max(1, 10000 // n), search_reps=reps,
                thread_samples=3 if quick or n > 20000 else 5,
                thread_batch=max(1, 100000 // n))


# --------------------------------------------------------------------- starts

def default_params(n: int) -> murmurex.Parameters:
    params = murmurex.Parameters()
    params.kN_BIRDS = n
    return params


def start_rows(sim: murmurex.Simulation2d) -> np.ndarray:
    return np.ascontiguousarray(sim.states[:, 0:4], dtype=np.float64)


def save_atomically(path: Path, array: np.ndarray) -> None:
    """An interrupted run leaves no half-written start behind."""
    partial = path.with_name(path.name + ".partial.npy")
    np.save(partial, array)
    os.replace(partial, path)


def uniform_start(n: int, cache: Path) -> Path:
    path = cache / f"uniform_n{n}_seed{SEED}.npy"
    if not path.exists():
        params = default_params(n)
        params.kBOX_SIZE = BASE_BOX * math.sqrt(n / BASE_N)
        save_atomically(path, start_rows(murmurex.Simulation2d(params, murmurex.MT19937(SEED))))
    return path


def evolved_start(n: int, cache: Path) -> Path:
    path = cache / f"evolved_n{n}_seed{SEED}_steps{EVOLVE_STEPS}.npy"
    if path.exists():
        return path
    sim = murmurex.Simulation2d(default_params(n), murmurex.MT19937(SEED))
    began = last_report = time.perf_counter()
    chunk = 100
    for done in range(chunk, EVOLVE_STEPS + 1, chunk):
        if hasattr(sim, "advance"):
            # The bits do not depend on the thread count; use every core.
            sim.advance(chunk, threads=os.cpu_count() or 1)
        else:
            for _ in range(chunk):
                sim.update()
        now = time.perf_counter()
        if now - last_report > 15 or done == EVOLVE_STEPS and now - began > 15:
            last_report = now
            print(f"  evolving the start for N = {n:,} (cached for later runs): "
                  f"{done} of {EVOLVE_STEPS} steps, {now - began:,.0f} s", flush=True)
    rows = start_rows(sim)
    if not np.isfinite(rows).all():
        raise RuntimeError(f"the evolved start for N = {n} is not finite")
    save_atomically(path, rows)
    return path


# -------------------------------------------------------------------- timing

def cpu_ns() -> int:
    return time.process_time_ns()


def time_batch(step: Callable[[], object], count: int) -> float:
    """CPU ns per step of `count` steps."""
    start = cpu_ns()
    for _ in range(count):
        step()
    return (cpu_ns() - start) / count


def wall(run: Callable[[], object]) -> float:
    start = time.perf_counter_ns()
    run()
    return float(time.perf_counter_ns() - start)


def median(values: list[float]) -> float:
    return statistics.median(values)


def spread(values: list[float], scale: float = 1.0, digits: int = 0) -> str:
    """Median with the min-max range, so the noise of the machine stays visible."""
    m, lo, hi = (v / scale for v in (median(values), min(values), max(values)))
    return f"{m:,.{digits}f} [{lo:,.{digits}f}-{hi:,.{digits}f}]"


@dataclass
class Ratio:
    """A ratio of two sample sets: of the medians, and its extreme range."""
    top: list[float]
    bottom: list[float]

    @property
    def value(self) -> float:
        return median(self.top) / median(self.bottom)

    def text(self, digits: int = 3) -> str:
        lo = min(self.top) / max(self.bottom)
        hi = max(self.top) / min(self.bottom)
        return f"{self.value:.{digits}f} [{lo:.{digits}f}-{hi:.{digits}f}]"


def make_sim(n: int, start: np.ndarray) -> murmurex.Simulation2d:
    return murmurex.Simulation2d(default_params(n), murmurex.MT19937(SEED), start)


def bench_steps(n: int, start: np.ndarray, plan: Plan) -> dict[str, list[float]]:
    """update() and the peers' steps, sample by sample in rotating order."""
    from numba_peer import NumbaFlock

    sim = make_sim(n, start)
    peer_params = FlockParameters(n=n)
    contenders: dict[str, Callable[[], object]] = {
        "murmurex": sim.update,
        "numba": NumbaFlock(peer_params, start[:, 0:2], start[:, 2:4]).step,
    }
    if n <= NUMPY_PEER_MAX_N:
        contenders["numpy"] = NumpyFlock(peer_params, start[:, 0:2], start[:, 2:4]).step
    for step in contenders.values():
        for _ in range(plan.warmup):
            step()
    times: dict[str, list[float]] = {name: [] for name in contenders}
    names = list(contenders)
    for sample in range(plan.samples):
        for offset in range(len(names)):
            name = names[(sample + offset) % len(names)]
            times[name].append(time_batch(contenders[name], plan.batch))
    return times


def bench_threads(n: int, start: np.ndarray, plan: Plan) -> dict[str, list[float]]:
    """Wall time of advance() with one and two threads, and of two simulations
    advanced one after the other and in two Python threads."""
    steps = plan.thread_batch
    one, two = make_sim(n, start), make_sim(n, start)
    first, second = make_sim(n, start), make_sim(n, start)
    # Warm up with the thread count each is timed with: worker threads may
    # start on first use.
    for sim, count in ((one, 1), (two, 2), (first, 1), (second, 1)):
        sim.advance(1, threads=count)

    def in_two_threads() -> None:
        workers = [threading.Thread(target=sim.advance, args=(steps,), kwargs={"threads": 1})
                   for sim in (first, second)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()

    def one_after_the_other() -> None:
        first.advance(steps, threads=1)
        second.advance(steps, threads=1)

    runs: dict[str, Callable[[], object]] = {
        "threads1": lambda: one.advance(steps, threads=1),
        "threads2": lambda: two.advance(steps, threads=2),
        "sequential": one_after_the_other,
        "python_threads": in_two_threads,
    }
    times: dict[str, list[float]] = {name: [] for name in runs}
    names = list(runs)
    for sample in range(plan.thread_samples):
        for offset in range(len(names)):
            name = names[(sample + offset) % len(names)]
            times[name].append(wall(runs[name]) / steps)
    return times


def run_exe(exe: Path, *args: object) -> dict:
    out = subprocess.run([str(exe), *map(str, args)], check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


NANOFLANN_VARIANTS = ("nanoflann_leaf10", "nanoflann_leaf16", "nanoflann_leaf10_tree_order")


def best_nanoflann(knn: dict) -> str:
    return min(NANOFLANN_VARIANTS, key=lambda v: knn[f"{v}_ns_per_agent"])


def interval(knn: dict, name: str) -> str:
    lo, hi = knn[f"{name}_range"]
    return f"{knn[f'{name}_ns_per_agent']:,.0f} [{lo:,.0f}-{hi:,.0f}]"


# -------------------------------------------------------------------- floors

def search_tests_per_bird(start: np.ndarray, k: int) -> float:
    """Mean distance tests per bird of the grid search's first square, estimated on the start:
    the birds in the cells that the square of half-side HINT_GROWTH x the keep-th distance
    covers, as the engine sizes its grid (about one bird per cell). Retries and rings, taken
    by a minority, are left out, so this errs low."""
    from scipy.spatial import cKDTree

    points = start[:, 0:2]
    n = len(points)
    keep = min(k + 1, n - 1)
    distances, _ = cKDTree(points).query(points, keep + 1)
    reach = distances[:, keep] * HINT_GROWTH
    low, high = points.min(axis=0), points.max(axis=0)
    wx, wy = high - low
    cell = max(math.sqrt(wx * wy / n), max(wx, wy) / n)
    while (math.floor(wx / cell) + 1) * (math.floor(wy / cell) + 1) > 2 * n - 1:
        cell *= 1.25
    gx, gy = int(wx // cell) + 1, int(wy // cell) + 1
    cx = np.minimum(((points[:, 0] - low[0]) / cell).astype(np.int64), gx - 1)
    cy = np.minimum(((points[:, 1] - low[1]) / cell).astype(np.int64), gy - 1)
    counts = np.zeros((gy + 1, gx + 1), dtype=np.int64)
    np.add.at(counts, (cy + 1, cx + 1), 1)
    table = counts.cumsum(axis=0).cumsum(axis=1)  # table[y, x]: birds in cells below y and x

    def cells(offset: np.ndarray, limit: int) -> np.ndarray:
        return np.clip(np.floor(offset / cell), 0, limit - 1).astype(np.int64)

    x0, x1 = cells(points[:, 0] - reach - low[0], gx), cells(points[:, 0] + reach - low[0], gx)
    y0, y1 = cells(points[:, 1] - reach - low[1], gy), cells(points[:, 1] + reach - low[1], gy)
    inside = table[y1 + 1, x1 + 1] - table[y0, x1 + 1] - table[y1 + 1, x0] + table[y0, x0]
    return float(inside.mean())


def gif_against_simulation(directory: Path) -> tuple[float, float, int]:
    """Wall seconds of the demo's simulation (recorded as `murmurex run` records it) and of
    drawing its GIF, and the frame count."""
    from murmurex_lab import run
    from murmurex_lab.cli.run_command import TARGET_RECORDS
    from murmurex_lab.plot import save_animation

    birds, steps = 300, 3000
    started = time.perf_counter()
    ds = run({"kN_BIRDS": birds}, steps=steps, record_every=max(1, math.ceil(steps / TARGET_RECORDS)),
             progress=False, out=directory / "trajectory.zarr")
    simulated = time.perf_counter()
    frames = save_animation(ds, directory / "flock.gif")
    drawn = time.perf_counter()
    return simulated - started, drawn - simulated, frames


# --------------------------------------------------------------------- table

@dataclass
class Row:
    check: str
    start: str
    n: int | None
    measured: str
    detail: str
    target: str
    met: bool | None  # None: information only, or not measurable here


def verdict(met: bool | None) -> str:
    return "" if met is None else "met" if met else "MISSED"


def print_table(rows: list[Row]) -> None:
    header = ("check", "start", "N", "measured", "target", "verdict", "detail")
    cells = [(r.check, r.start, f"{r.n:,}" if r.n else "", r.measured, r.target, verdict(r.met),
              r.detail) for r in rows]
    widths = [max(len(h), *(len(c[i]) for c in cells)) for i, h in enumerate(header)]
    widths[-1] = 0  # the detail column is last and left ragged

    def line(values: tuple[str, ...]) -> str:
        parts = [v.ljust(w) if i in (0, 1, 6) else v.rjust(w)
                 for i, (v, w) in enumerate(zip(values, widths))]
        return " | ".join(parts).rstrip()

    print(line(header))
    print("-+-".join("-" * (w or len("detail")) for w in widths))
    for c in cells:
        print(line(c))


def _native_isa() -> str:
    """The instruction-set path this process's engine dispatched to."""
    try:
        from murmurex_lab import build_info
    except ImportError:
        return "unknown"
    return str(build_info().get("isa", "unknown"))


def cpu_model() -> str:
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bench-exe", type=Path,
                        default=REPO / "build/bench-py/bench/cpp/murmurex_bench")
    parser.add_argument("--sizes", help="comma-separated N (default "
                        f"{','.join(map(str, DEFAULT_SIZES))}; with --quick "
                        f"{','.join(map(str, QUICK_SIZES))})")
    parser.add_argument("--quick", action="store_true",
                        help="small sizes and few samples: a smoke run, not a measurement")
    parser.add_argument("--cache-dir", type=Path, default=REPO / "build/bench-cache")
    parser.add_argument("--starts", default="uniform,evolved",
                        help="comma-separated starts to time: uniform, evolved (default both)")
    parser.add_argument("--starts-only", action="store_true",
                        help="make the cached start states and stop")
    parser.add_argument("--no-pictures", action="store_true",
                        help="leave out the GIF drawing row (needs the lab extra)")
    args = parser.parse_args()
    try:
        sizes = [int(s) for s in args.sizes.split(",")] if args.sizes else \
            list(QUICK_SIZES if args.quick else DEFAULT_SIZES)
    except ValueError:
        parser.error(f"--sizes takes comma-separated integers, got {args.sizes!r}")
    k = murmurex.Parameters().kM
    if any(n <= k for n in sizes):
        parser.error(f"every N in --sizes must exceed kM = {k}, got {args.sizes}")
    makers = {"uniform": uniform_start, "evolved": evolved_start}
    kinds = [kind.strip() for kind in args.starts.split(",") if kind.strip()]
    if not kinds or any(kind not in makers for kind in kinds):
        parser.error(f"--starts takes uniform and/or evolved, got {args.starts!r}")
    args.cache_dir.mkdir(parents=True, exist_ok=True)

    starts: dict[str, dict[int, Path]] = {kind: {} for kind in kinds}

    def make_starts() -> None:
        for n in sizes:
            for kind in kinds:
                starts[kind][n] = makers[kind](n, args.cache_dir)

    if args.starts_only:
        make_starts()
        print(f"start states for N = {', '.join(f'{n:,}' for n in sizes)} are in {args.cache_dir}")
        return 0

    import numba
    import numba_peer

    has_advance = hasattr(murmurex.Simulation2d, "advance")
    load = os.getloadavg()
    print(f"murmurex {Path(murmurex.__file__).name}; numpy {np.__version__}; "
          f"numba {numba.__version__}; {cpu_model()}, {os.cpu_count()} CPUs")
    print(f"load average at the start: {load[0]:.2f} {load[1]:.2f} {load[2]:.2f} (1, 5, 15 min)")
    print("single-thread rows: CPU-time medians [min-max]; threaded rows: wall time. "
          "Samples x steps per N (fewer at large N to keep the run short):")
    for n in sizes:
        p = plan_for(n, args.quick)
        print(f"  N = {n:>9,}: {p.samples} x {p.batch} steps after {p.warmup} warm-up; "
              f"search {p.search_reps} rounds; threads {p.thread_samples} x {p.thread_batch}")
    print(f"NumPy peer timed at N <= {NUMPY_PEER_MAX_N:,} only. "
          f"Evolved start: {EVOLVE_STEPS} steps from the default placement, seed {SEED}.")
    if args.quick:
        print("--quick: a smoke run with few samples; do not quote its figures.")
    make_starts()

    same_model = True
    error = numpy_agreement()
    same_model &= error <= 1e-9
    print(f"NumPy peer is the same model: N = 2000, kPROBABILITY = 0, positions after 50 steps "
          f"differ by {error:.2e} relative (limit 1e-9)")
    for n, method in ((50, "brute"), (300, "grid"), (2000, "grid")):
        differ = numba_peer.agreement(n, method=method)
        same_model &= differ == 0
        print(f"Numba peer is the same model: N = {n}, {method}, kPROBABILITY = 0, 20 steps: "
              f"{differ} of {4 * n} position and velocity values differ in any bit")
    print(flush=True)

    floor = run_exe(args.bench_exe, "floor", 3 if args.quick else 7)
    isa = _native_isa()
    # The floor's wide loop is AVX2 code: on the AVX-512 path the engine tests eight points at once,
    # so there the figure is an upper bound on its floor.
    wide = isa in ("avx2", "avx512") and bool(floor["avx2_ns_per_test"])
    test_ns = floor["avx2_ns_per_test"] if wide else floor["baseline_ns_per_test"]
    stream_ns = STEP_BYTES_PER_BIRD / floor["triad_gb_per_s"]
    print(f"floors: triad {floor['triad_gb_per_s']:.1f} GB/s, so {STEP_BYTES_PER_BIRD} bytes per "
          f"bird stream in {stream_ns:.1f} ns; one distance test {test_ns:.3f} ns in "
          f"{'AVX2' if wide else 'baseline'} code, the engine on its {isa} path "
          f"(baseline {floor['baseline_ns_per_test']:.3f} ns)", flush=True)

    rows: list[Row] = []
    per_agent: dict[tuple[str, int], list[float]] = {}
    for n in sizes:
        plan = plan_for(n, args.quick)
        for kind, paths in starts.items():
            start = np.load(paths[n])
            steps = bench_steps(n, start, plan)
            per_agent[kind, n] = [t / n for t in steps["murmurex"]]
            bird_ns = median(per_agent[kind, n])
            tests = search_tests_per_bird(start, k)
            arithmetic_ns = tests * test_ns
            rows.append(Row("ns per bird-step beside the floors", kind, n, f"{bird_ns:,.0f}",
                            f"streaming {stream_ns:.1f} ns (x{bird_ns / stream_ns:.0f}); distance "
                            f"tests {arithmetic_ns:.1f} ns = {tests:.1f} x {test_ns:.3f} ns "
                            f"(x{bird_ns / arithmetic_ns:.0f})", "", None))
            numba_ratio = Ratio(steps["murmurex"], steps["numba"])
            rows.append(Row("murmurex / Numba peer", kind, n, numba_ratio.text(),
                            f"us/step: murmurex {spread(steps['murmurex'], 1e3, 1)}, "
                            f"Numba {spread(steps['numba'], 1e3, 1)}",
                            f"<= {NUMBA_RATIO}", numba_ratio.value <= NUMBA_RATIO))
            line = f"N = {n:>9,} {kind:>7}: murmurex / Numba {numba_ratio.value:.3f}"
            if "numpy" in steps:
                numpy_ratio = Ratio(steps["murmurex"], steps["numpy"])
                target = n == BASE_N
                rows.append(Row("murmurex / NumPy peer", kind, n, numpy_ratio.text(),
                                f"us/step: NumPy {spread(steps['numpy'], 1e3, 1)}",
                                "<= 0.10" if target else "",
                                numpy_ratio.value <= 0.10 if target else None))
                line += f", / NumPy {numpy_ratio.value:.3f}"

            knn = run_exe(args.bench_exe, "knn", n, plan.search_reps, paths[n])
            best = best_nanoflann(knn)
            full = knn["update_ns_per_agent"] / knn[f"{best}_ns_per_agent"]
            (update_lo, update_hi), (best_lo, best_hi) = knn["update_range"], knn[f"{best}_range"]
            target = n >= NANOFLANN_MIN_N
            rows.append(Row("update() / nanoflann build + kNN", kind, n,
                            f"{full:.3f} [{update_lo / best_hi:.3f}-{update_hi / best_lo:.3f}]",
                            f"ns/agent: update {interval(knn, 'update')}, {best} "
                            f"{interval(knn, best)}, murmurex search alone "
                            f"{interval(knn, 'murmurex')}; agree {knn['agree']}",
                            f"<= {NANOFLANN_RATIO}" if target else "",
                            full <= NANOFLANN_RATIO if target else None))
            line += f", update / nanoflann {full:.3f}"

            if has_advance and n >= LARGE_N:
                threads = bench_threads(n, start, plan)
                speedup = Ratio(threads["threads1"], threads["threads2"])
                rows.append(Row("advance threads=1 / threads=2 (wall)", kind, n,
                                speedup.text(2),
                                f"us/step: 1 thread {spread(threads['threads1'], 1e3)}, "
                                f"2 threads {spread(threads['threads2'], 1e3)}",
                                f">= {THREAD_SPEEDUP}", speedup.value >= THREAD_SPEEDUP))
                pair = Ratio(threads["python_threads"], threads["sequential"])
                rows.append(Row("2 sims: 2 Python threads / sequential (wall)", kind, n,
                                pair.text(2),
                                f"us/step: threads {spread(threads['python_threads'], 1e3)}, "
                                f"sequential {spread(threads['sequential'], 1e3)}",
                                "<= 0.6", pair.value <= 0.6))
                line += f", threads x{speedup.value:.2f}, pair {pair.value:.2f}"
            print(line, flush=True)

    if not has_advance:
        rows.append(Row("advance() threads and 2 Python threads", "", None, "not measured",
                        "this build's Simulation2d has no advance()",
                        f">= {THREAD_SPEEDUP}; <= 0.6", None))

    # Heap allocations after the first step, in the C++ step loop.
    small = run_exe(args.bench_exe, "step", BASE_N, 100, 5, 20)
    checks = [(BASE_N, "default", small)]
    if max(sizes) >= LARGE_N:
        big_n = LARGE_N if LARGE_N in sizes else max(sizes)
        kind = kinds[-1]
        checks.append((big_n, kind,
                       run_exe(args.bench_exe, "step", big_n, 2, 3, 1, starts[kind][big_n])))
    for n, kind, result in checks:
        allocations = result["allocations_per_step"]
        rows.append(Row("heap allocations per step after the first", kind, n, f"{allocations:g}",
                        f"over {result['steps']} steps of update() in C++", "0",
                        allocations == 0))

    memory_n = max(sizes)
    memory = run_exe(args.bench_exe, "memory", memory_n)
    per_bird = memory["bytes_per_agent_after_step"]
    rows.append(Row("bytes per agent (RSS growth / N)", "default", memory_n, f"{per_bird:.1f}",
                    f"{memory['bytes_per_agent_constructed']:.1f} constructed, "
                    "after the first update() as measured", "<= 256",
                    per_bird <= 256 if memory_n >= LARGE_N else None))

    if LARGE_N in sizes and max(sizes) > LARGE_N:
        top = max(sizes)
        for kind in starts:
            growth = Ratio(per_agent[kind, top], per_agent[kind, LARGE_N])
            rows.append(Row(f"ns per agent-step, N = {top:,} / {LARGE_N:,}", kind, None,
                            growth.text(2),
                            f"ns: {spread(per_agent[kind, top], 1, 1)} / "
                            f"{spread(per_agent[kind, LARGE_N], 1, 1)}", f"<= {GROWTH_1E6}",
                            growth.value <= GROWTH_1E6 if top == 1000000 else None))

    if not args.no_pictures:
        import tempfile

        with tempfile.TemporaryDirectory(prefix="murmurex-bench-") as scratch:
            simulated, drawn, frames = gif_against_simulation(Path(scratch))
        ratio = drawn / simulated
        rows.append(Row("murmurex run --gif: GIF / simulation (wall)", "default", 300,
                        f"{ratio:.2f}", f"demo flock, 3,000 steps: simulation {simulated:.2f} s, "
                        f"GIF {drawn:.2f} s for {frames} frames", f"<= {GIF_OVER_SIMULATION:g}",
                        ratio <= GIF_OVER_SIMULATION))

    rows.extend(throughput.rows(args.quick))
    import analysis_cost

    rows.extend(analysis_cost.correlation_rows(args.quick))

    # One block per check, in the order the checks first appear.
    first_seen = {check: i for i, check in reversed(list(enumerate(r.check for r in rows)))}
    rows.sort(key=lambda r: first_seen[r.check])
    print()
    print_table(rows)
    load = os.getloadavg()
    missed = sum(r.met is False for r in rows)
    print(f"\nload average at the end: {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}; "
          f"{sum(r.met is True for r in rows)} targets met, {missed} missed"
          + ("" if same_model else "; A PEER IS NOT THE SAME MODEL: ratios are meaningless"))
    return 0 if same_model else 1


if __name__ == "__main__":
    sys.exit(main())
