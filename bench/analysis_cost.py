"""Cost of each analysis at N = 10³, 10⁴, 10⁵ birds on synthetic data, printed as one table.

    python bench/analysis_cost.py [--sizes 1000,10000,100000] [--records 50]

Birds sit uniformly at unit density with a smooth velocity field (correlation length about 5);
the recorded runs have ``--records`` records, headings wandering slowly, 1 % of the birds
leading for 20 records, and the flock cut in two halfway. Times are wall-clock seconds of one
call (best of --repeat), on whatever else the machine is doing.
"""

from __future__ import annotations

import argparse
import time
from collections.abc import Callable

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


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="1000,10000,100000")
    parser.add_argument("--records", type=int, default=50)
    parser.add_argument("--repeat", type=int, default=1)
    args = parser.parse_args()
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
