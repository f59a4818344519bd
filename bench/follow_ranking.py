"""How often the follow network's ranking puts the model's true leaders first.

    python bench/follow_ranking.py [--seeds 20] [--jobs 6] [--quick] [--calibration]

A flock as in the analyses guide (60 birds, kBUFFER_CYCLES 5, kDELAY 0.5, kALI 2, kPROBABILITY
5e-5, kPT = kRT = 1000, kBOX_SIZE 60) runs 2000 steps; ``follow_network`` reads the records from
700 on. The true leaders are the birds that led (status 1) over more than half of the window, and
k their number; precision@k is the fraction of the k best-ranked birds that are true leaders.
Seeds without a true leader are skipped (and counted). The first table is precision@k per seed
with the defaults, the second its mean over the seeds for other settings: a given max_lag, kM, D
(kBUFFER_CYCLES), N and window length. Not part of the tests: it takes a minute or two.

With --calibration it prints instead how often independent birds fall at p <= alpha: 840 pairs
of birds wobbling about one course (smoothed noise, 30 sets of 8), of random walks (30 sets of
8), and of birds of 16 independent flocks as above (the bird with one index from each flock,
7 indices). A calibrated p-value gives fractions near alpha.
"""

from __future__ import annotations

import argparse
from concurrent.futures import ProcessPoolExecutor
from typing import Any

import numpy as np
import xarray as xr

import murmurex_lab

FLOCK: dict[str, float] = {"kN_BIRDS": 60, "kBUFFER_CYCLES": 5, "kDELAY": 0.5, "kALI": 2.0,
                           "kPROBABILITY": 5e-5, "kPT": 1000.0, "kRT": 1000.0, "kBOX_SIZE": 60.0}
STEPS, FROM = 2000, 700

# name: (parameters changed, follow_network keywords, records after FROM, or None for all)
SETTINGS: dict[str, tuple[dict[str, float], dict[str, Any], int | None]] = {
    "defaults": ({}, {}, None),
    "max_lag=10": ({}, {"max_lag": 10}, None),
    "max_lag=20": ({}, {"max_lag": 20}, None),
    "max_lag=40": ({}, {"max_lag": 40}, None),
    "kM=4": ({"kM": 4}, {}, None),
    "kM=12": ({"kM": 12}, {}, None),
    "D=1": ({"kBUFFER_CYCLES": 1, "kDELAY": 0.1}, {}, None),
    "D=2": ({"kBUFFER_CYCLES": 2, "kDELAY": 0.2}, {}, None),
    "N=30": ({"kN_BIRDS": 30}, {}, None),
    "N=120": ({"kN_BIRDS": 120}, {}, None),
    "window=400": ({}, {}, 400),
    "window=800": ({}, {}, 800),
}


def precision(setting: str, seed: int) -> tuple[float, int]:
    """precision@k of one seed (NaN without a true leader) and k."""
    changes, keywords, records = SETTINGS[setting]
    ds = murmurex_lab.run({**FLOCK, **changes}, seed=seed, steps=STEPS, progress=False,
                          observables=False)
    part = ds.isel(time=slice(FROM, None if records is None else FROM + records))
    leaders = np.flatnonzero(part.status.values.mean(axis=0) > 0.5)
    if len(leaders) == 0:
        return float("nan"), 0
    net = murmurex_lab.follow_network(part, **keywords)
    top = np.flatnonzero(net["rank"].values <= len(leaders))
    return len(np.intersect1d(top, leaders)) / len(leaders), len(leaders)


def _side_by_side(vx: np.ndarray, vy: np.ndarray) -> xr.Dataset:
    x = np.tile(np.arange(vx.shape[1], dtype=np.float64), (len(vx), 1))
    return xr.Dataset({name: (("time", "bird"), value) for name, value in
                       {"x": x, "y": np.zeros_like(x), "vx": vx, "vy": vy}.items()},
                      coords={"time": np.arange(len(vx)), "bird": np.arange(vx.shape[1])},
                      attrs={"kTIMESTEP": 0.1, "kPD": 400.0, "record_every": 1})


def independent(kind: str, seed: int) -> xr.Dataset:
    """8 independent wobbling birds (600 records) or random walks (400 records)."""
    rng = np.random.default_rng(seed)
    if kind == "wobbling":
        kernel = np.hanning(15) / np.hanning(15).sum()
        noise = rng.normal(size=(600 + 14, 8))
        heading = 2.0 * np.stack([np.convolve(noise[:, b], kernel, mode="valid")
                                  for b in range(8)], axis=1)
    else:
        heading = np.cumsum(rng.normal(scale=0.3, size=(400, 8)), axis=0)
    return _side_by_side(np.cos(heading), np.sin(heading))


def flock_headings(seed: int) -> tuple[np.ndarray, np.ndarray]:
    ds = murmurex_lab.run(FLOCK, seed=seed, steps=STEPS, progress=False, observables=False)
    part = ds.isel(time=slice(FROM, None))
    return part.vx.values, part.vy.values


def p_values(ds: xr.Dataset) -> np.ndarray:
    return np.asarray(murmurex_lab.follow_network(ds, radius=1e3).p_value.values)


def calibration(jobs: int) -> None:
    with ProcessPoolExecutor(jobs) as pool:
        sets = {kind: [independent(kind, seed) for seed in range(30)]
                for kind in ("wobbling", "random walk")}
        flocks = list(pool.map(flock_headings, range(100, 116)))
        sets["engine"] = [_side_by_side(np.stack([f[0][:, b] for f in flocks], axis=1),
                                        np.stack([f[1][:, b] for f in flocks], axis=1))
                          for b in range(0, 60, 9)[:7]]
        found = {kind: np.concatenate(list(pool.map(p_values, dss))) for kind, dss in sets.items()}
    print(f"{'kind':12s} {'pairs':>5s} {'p<=0.01':>8s} {'p<=0.05':>8s} {'median':>7s}")
    for kind, p in found.items():
        print(f"{kind:12s} {len(p):5d} {np.mean(p <= 0.01):8.3f} {np.mean(p <= 0.05):8.3f} "
              f"{np.median(p):7.2f}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seeds", type=int, default=20)
    parser.add_argument("--jobs", type=int, default=6)
    parser.add_argument("--quick", action="store_true", help="the defaults only")
    parser.add_argument("--calibration", action="store_true",
                        help="how often independent birds fall at p <= alpha")
    args = parser.parse_args()
    if args.calibration:
        calibration(args.jobs)
        return
    seeds = list(range(args.seeds))
    names = ["defaults"] if args.quick else list(SETTINGS)
    with ProcessPoolExecutor(args.jobs) as pool:
        results = {name: list(pool.map(precision, [name] * len(seeds), seeds)) for name in names}
    print("seed  k  precision@k (defaults)")
    for seed, (value, k) in zip(seeds, results["defaults"]):
        print(f"{seed:4d} {k:2d}  {'no leader' if k == 0 else f'{value:.2f}'}")
    print()
    print(f"{'setting':12s} {'seeds':>5s} {'mean':>5s} {'>=0.8':>6s} {'all':>5s}")
    for name in names:
        values = np.array([value for value, k in results[name] if k > 0])
        print(f"{name:12s} {len(values):5d} {values.mean():5.2f} "
              f"{(values >= 0.8).mean():6.0%} {(values == 1).mean():5.0%}")


if __name__ == "__main__":
    main()
