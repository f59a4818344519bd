"""Cost of each analysis at N = 10³, 10⁴, 10⁵ birds on synthetic data, printed as one table.

    python bench/analysis_cost.py [--sizes 1000,10000,100000] [--records 50]
    python bench/analysis_cost.py --correlation [--quick]

Birds sit uniformly at unit density with a smooth velocity field (correlation length about 5);
the recorded runs have ``--records`` records, headings wandering slowly, 1 % of the birds
leading for 20 records, and the flock cut in two halfway. Times are wall-clock seconds of one
call (best of --repeat), on whatever else the machine is doing.

``--correlation`` prints the C(r) rows of ``make bench`` instead (``correlation_rows``): C(r)
over the whole flock with the default bins, on that uniform scatter and on a cohesive engine
flock (bench/run.py's evolved start), with every CPU this process may use and with one, on the
best pair kernel and on AVX2 forced (GLIBC_TUNABLES in a child): wall-time medians with their
range, against the targets.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import sys
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

import numpy as np
import xarray as xr

from murmurex_lab import (
    correlation,
    follow_network,
    group_history,
    group_labels,
    leadership_events,
)

DT, PT, RT = 0.1, 5.0, 5.0


def field(points: np.ndarray, rng: np.random.Generator, k0: float = 0.5) -> np.ndarray:
    angle = rng.uniform(0, 2 * np.pi, 64)
    k = k0 * np.stack([np.cos(angle), np.sin(angle)], axis=1)
    phase = rng.uniform(0, 2 * np.pi, (2, 64))
    waves = points @ k.T
    return np.stack([np.cos(waves + phase[0]).sum(1), np.cos(waves + phase[1]).sum(1)], axis=1)


def recorded(n: int, records: int, rng: np.random.Generator) -> xr.Dataset:
    side = np.sqrt(n)
    start = rng.uniform(0, side, (n, 2))
    heading = np.cumsum(rng.normal(scale=0.05, size=(records, n)), axis=0)
    speed = 0.2
    vx, vy = speed * np.cos(heading), speed * np.sin(heading)
    x = start[:, 0] + np.cumsum(vx, axis=0)
    y = start[:, 1] + np.cumsum(vy, axis=0)
    x[records // 2:, x[0] > side / 2] += side  # one flock pulled apart
    status = np.zeros((records, n), dtype=np.int8)
    lead = np.zeros((records, n))
    refr = np.zeros((records, n))
    leaders = rng.choice(n, max(1, n // 100), replace=False)
    first, last = 5, 25
    for r in range(first, min(last, records)):
        status[r, leaders] = 1
        lead[r, leaders] = PT - (r - first) * DT
    for r in range(last, records):
        refr[r, leaders] = max(RT - (r - last) * DT, 0.0)
    data = {"x": x, "y": y, "vx": vx, "vy": vy, "status": status,
            "leadership_countdown": lead, "refractory_countdown": refr}
    return xr.Dataset({k: (("time", "bird"), v) for k, v in data.items()},
                      coords={"time": np.arange(records), "bird": np.arange(n)},
                      attrs={"kTIMESTEP": DT, "kPT": PT, "kRT": RT, "kPD": 4.0,
                             "record_every": 1})


def best(call: Callable[[], object], repeat: int) -> float:
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        call()
        times.append(time.perf_counter() - t)
    return min(times)


# Whole-flock C(r), default bins, all CPUs: seconds by N.
CORRELATION_TARGETS = {10000: 0.15, 100000: 4.0}
QUICK_CORRELATION_SIZES = (10000,)
CORRELATION_REPEATS = {10000: 7, 100000: 3}
AVX2_ONLY = "glibc.cpu.hwcaps=-AVX512F"


def time_calls(call: Callable[[], object], repeat: int) -> list[float]:
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        call()
        times.append(time.perf_counter() - t)
    return times


def _correlation_child(argv: list[str]) -> int:
    """Times C(r) of the flocks in the given .npy files (x, y, vx, vy rows); one JSON line."""
    import murmurex_lab
    from murmurex_lab import _native

    parser = argparse.ArgumentParser()
    parser.add_argument("--correlation-child", nargs="+", required=True)
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args(argv)
    everyone = len(os.sched_getaffinity(0))
    found = []
    for name in args.correlation_child:
        kind, _, path = name.partition("=")
        rows = np.load(path)
        p, v = rows[:, 0:2], rows[:, 2:4]
        n = len(p)
        repeat = 2 if args.quick else CORRELATION_REPEATS.get(n, 3)
        murmurex_lab.correlation(p, v)  # warm: pages, the thread team's stacks
        for threads in (None, 1) if n <= 10000 else (None,):
            seconds = time_calls(lambda: murmurex_lab.correlation(p, v, threads=threads), repeat)
            c = murmurex_lab.correlation(p, v)
            found.append({"flock": kind, "n": n, "threads": threads or everyone,
                          "seconds": seconds, "bins": int(c.sizes["bin"]),
                          "xi": float(c.xi), "xi_status": c.xi_status.item()})
    kernel = str(_native.build_info().get("isa", ""))  # the pair kernels follow the engine's
    print(json.dumps({"rows": found, "kernel": kernel, "load": os.getloadavg()[0]}), flush=True)
    return 0


def correlation_rows(quick: bool) -> list[Any]:
    """The C(r) rows of the benchmark table: whole flock, default bins, wall time."""
    sys.path.insert(0, str(Path(__file__).parent))
    import run as bench
    import throughput
    from run import Row, spread

    cache = bench.REPO / "build/bench-cache"
    cache.mkdir(parents=True, exist_ok=True)
    flocks = []
    for n in QUICK_CORRELATION_SIZES if quick else tuple(CORRELATION_TARGETS):
        rng = np.random.default_rng(n)
        p = rng.uniform(0, np.sqrt(n), (n, 2))
        uniform = cache / f"correlation_uniform_n{n}.npy"
        bench.save_atomically(uniform, np.concatenate([p, field(p, rng)], axis=1))
        flocks += [f"uniform={uniform}", f"cohesive={bench.evolved_start(n, cache)}"]
    rows = []
    for isa, tunables in (("best", None), ("avx2", AVX2_ONLY)):
        env = dict(os.environ)
        if tunables:
            env["GLIBC_TUNABLES"] = tunables
        command = [sys.executable, str(Path(__file__).resolve()), "--correlation-child", *flocks]
        outcome = throughput.run_child(command + (["--quick"] if quick else []), env=env)
        check = "C(r) whole flock, default bins (wall)"
        if outcome.seconds is None:
            rows.append(Row(check, isa, None, "not measured", outcome.problem, "", None))
            continue
        report = json.loads(throughput.last_line(outcome.output))
        for found in report["rows"]:
            n, seconds = found["n"], found["seconds"]
            target = CORRELATION_TARGETS.get(n) if found["threads"] > 1 else None
            detail = (f"{found['flock']} flock, {found['threads']} threads, kernel "
                      f"{report['kernel'] or isa}, {found['bins']} bins, xi {found['xi']:.4g} "
                      f"({found['xi_status']}), load {report['load']:.1f}")
            rows.append(Row(check, f"{found['flock']}, {isa}", n, spread(seconds, 1, 3) + " s",
                            detail, f"<= {target:g} s" if target else "",
                            None if target is None else statistics.median(seconds) <= target))
    return rows


def main() -> None:
    if "--correlation-child" in sys.argv[1:]:
        sys.exit(_correlation_child(sys.argv[1:]))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="1000,10000,100000")
    parser.add_argument("--records", type=int, default=50)
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--correlation", action="store_true",
                        help="the C(r) rows of make bench instead of the table")
    parser.add_argument("--quick", action="store_true", help="with --correlation: N = 10⁴ only")
    args = parser.parse_args()
    if args.correlation:
        sys.path.insert(0, str(Path(__file__).parent))
        from run import print_table

        print_table(correlation_rows(args.quick))
        return
    rows = []
    for n in (int(s) for s in args.sizes.split(",")):
        rng = np.random.default_rng(n)
        p = rng.uniform(0, np.sqrt(n), (n, 2))
        v = field(p, rng)
        ds = recorded(n, args.records, rng)
        labels = group_labels(np.stack([ds.x.values, ds.y.values], axis=-1))
        cases: dict[str, Callable[[], object]] = {
            "correlation": lambda: correlation(p, v),
            "correlation, groups": lambda: correlation(p, v, groups=True),
            "group_labels, per record": lambda: group_labels(p),
            f"follow_network ({args.records} rec, lag 5, r 2)":
                lambda: follow_network(ds, max_lag=5, radius=2.0),
            f"leadership_events ({args.records} rec)": lambda: leadership_events(ds),
            f"group_history ({args.records} rec)": lambda: group_history(ds, labels=labels),
        }
        for name, call in cases.items():
            rows.append((name, n, best(call, args.repeat)))
    names = list(dict.fromkeys(r[0] for r in rows))
    sizes = list(dict.fromkeys(r[1] for r in rows))
    table = {(r[0], r[1]): r[2] for r in rows}
    print(f"| analysis | " + " | ".join(f"N = {n:,}" for n in sizes) + " |")
    print("|---|" + "---:|" * len(sizes))
    for name in names:
        print(f"| {name} | " + " | ".join(f"{table[name, n]:.3f} s" for n in sizes) + " |")


if __name__ == "__main__":
    main()
