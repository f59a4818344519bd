"""The flock-size series: how the correlation length ξ grows with the size L of the flock.

Flocks of several sizes N are started at one density (kBOX_SIZE = sqrt(N / density)) and run
in the native engine; after the burn-in, every ``record_every``-th frame in which the flock
holds together (its largest group at least ``cohesion`` of the birds) is measured: ξ of the
whole flock's connected velocity correlation C(r) (``murmurex_lab.correlation``), its radius
of gyration R_g and its diameter (largest distance between two birds). A scale-free flock has
ξ ∝ L: ``size_series`` fits log ξ against log L over the runs (slope and standard error) and
the ratio ξ / L, for L = R_g and L = the diameter.
"""

from __future__ import annotations

import math
from collections.abc import Iterable, Mapping, Sequence
from typing import Any

import numpy as np
import xarray as xr

import murmurex

from ..analysis.correlation import correlation
from ..core.observables import diameter, observe
from ..core.parameters import check_count, check_safe, check_seed, make_parameters
from ..core.provenance import provenance_of
from .task import check_density, check_schedule, density_box_size

# A frame is measured only while its largest group holds at least this fraction of the birds:
# the size of a flock that has split is not the size its correlations span.
COHESION = 0.95
# The sizes L that ξ is fitted against, as the series names them.
LENGTHS: tuple[str, ...] = ("gyration_radius", "diameter")
# Birds per unit area of the default start box: the default 200 birds in a box of side 200.
DEFAULT_DENSITY = 0.005
# As many worker threads as a run's steps take.
MAX_THREADS = 1024
# Beyond this many runs a series is a typo rather than an experiment.
MAX_RUNS = 10_000


def size_series(
    sizes: Sequence[int],
    *,
    density: float = DEFAULT_DENSITY,
    seeds: Iterable[int] = (0, 1, 2),
    steps: int = 3000,
    burn_in: int = 1000,
    record_every: int = 50,
    params: Mapping[str, int | float] | None = None,
    cohesion: float = COHESION,
    threads: int = 1,
) -> xr.Dataset:
    """Run a flock of every size in ``sizes`` for every seed and fit ξ against its size.

    Every run starts at ``density`` birds per unit area (kBOX_SIZE = sqrt(N / density)), with
    the fields of ``params`` (a mapping of field names; None for the defaults) for the rest:
    they may not name kN_BIRDS or kBOX_SIZE, which the series sets. Frames are taken after steps
    ``burn_in + record_every``, ``burn_in + 2 record_every``, ... up to ``steps``; those whose
    largest group holds at least ``cohesion`` (0 < cohesion <= 1) of the birds are measured:
    ξ (the first zero of the whole flock's C(r)), R_g and the diameter. ``threads`` share each
    step (the results are the same for any number).

    Returns a Dataset over dim ``run`` (one per size and seed, sizes in the order given) with
    ``kN_BIRDS``, ``seed``, ``box_size``, ``frames`` (frames taken), ``cohesive_frames``
    (those measured with a finite ξ) and the means over them of ``correlation_length``,
    ``gyration_radius``, ``diameter``, ``xi_over_gyration_radius`` and ``xi_over_diameter``
    (NaN for a run without such a frame); and over dim ``length`` (``LENGTHS``) the fit over
    the runs that have one: ``slope`` and ``slope_error`` (least squares of log ξ on log L,
    one point per run, and its standard error), ``prefactor`` (exp of the intercept),
    ``ratio`` and ``ratio_error`` (mean over runs of the run's mean ξ / L, and its standard
    error over runs), ``fit_runs``. A fit needs runs of at least two sizes (its error, three
    runs); else NaN. The settings are in the attributes.

    Bad input raises ValueError (TypeError for a value of the wrong kind) in one line before
    any run. Memory is that of one flock.
    """
    checked = _check_inputs(sizes, density, seeds, steps, burn_in, record_every, params,
                            cohesion, threads)
    size_list, seed_list, base, density = checked
    columns: dict[str, list[Any]] = {name: [] for name in _RUN_VARIABLES}
    for n in size_list:
        box = density_box_size(n, density)
        fields = make_parameters({**base, "kN_BIRDS": n, "kBOX_SIZE": box})
        for seed in seed_list:
            row = _measure_run(fields, seed, steps, burn_in, record_every, cohesion, threads)
            row.update(kN_BIRDS=n, seed=seed, box_size=box)
            for name in _RUN_VARIABLES:
                columns[name].append(row[name])
    data: dict[str, Any] = {
        name: (("run",), np.asarray(values, dtype=_RUN_VARIABLES[name]))
        for name, values in columns.items()
    }
    fits = {length: fit_size_series(np.asarray(columns["correlation_length"], dtype=float),
                                    np.asarray(columns[length], dtype=float),
                                    np.asarray(columns["kN_BIRDS"]),
                                    np.asarray(columns[f"xi_over_{length}"], dtype=float))
            for length in LENGTHS}
    for key in _FIT_KEYS:
        data[key] = (("length",), np.array([fits[length][key] for length in LENGTHS]))
    data["fit_runs"] = (("length",), np.array([fits[length]["runs"] for length in LENGTHS],
                                              dtype=np.int64))
    attrs = provenance_of(make_parameters({**base, "kN_BIRDS": size_list[0]}), seed_list)
    for name in ("kN_BIRDS", "kBOX_SIZE"):
        attrs.pop(name, None)
    attrs.update(density=density, steps=steps, burn_in=burn_in, record_every=record_every,
                 cohesion=cohesion)
    return xr.Dataset(data, coords={"run": np.arange(len(columns["seed"])),
                                    "length": list(LENGTHS)}, attrs=attrs)


_RUN_VARIABLES: dict[str, type] = {
    "kN_BIRDS": np.int64,
    "seed": np.int64,
    "box_size": np.float64,
    "frames": np.int64,
    "cohesive_frames": np.int64,
    "correlation_length": np.float64,
    "gyration_radius": np.float64,
    "diameter": np.float64,
    "xi_over_gyration_radius": np.float64,
    "xi_over_diameter": np.float64,
}
_FIT_KEYS = ("slope", "slope_error", "prefactor", "ratio", "ratio_error")


def _measure_run(fields: murmurex.Parameters, seed: int, steps: int, burn_in: int,
                 record_every: int, cohesion: float, threads: int) -> dict[str, Any]:
    """One run's frames after the burn-in, stepped natively; the means over its cohesive frames."""
    sim = murmurex.Simulation2d(fields, murmurex.MT19937(seed))
    sim.advance(burn_in, threads=threads)
    frames = (steps - burn_in) // record_every
    # One row per frame: largest group fraction, ξ, R_g, diameter (the last three only where
    # the frame is cohesive: C(r) and the hull are the costly part).
    taken = np.full((frames, 4), np.nan)
    for k in range(frames):
        sim.advance(record_every, threads=threads)
        measures = observe(sim)
        taken[k, 0] = measures["largest_group_fraction"]
        if not taken[k, 0] >= cohesion:
            continue
        states = sim.states
        positions, velocities = states[:, 0:2], states[:, 2:4]
        taken[k, 1:] = (_xi(positions, velocities, threads), measures["gyration_radius"],
                        diameter(positions))
    return {"frames": frames, **cohesive_means(taken, cohesion)}


def cohesive_means(frames: np.ndarray, cohesion: float) -> dict[str, Any]:
    """The means of one run over its measured frames: ``frames`` has one row per frame,
    (largest group fraction, ξ, R_g, diameter); a frame counts when the fraction is at least
    ``cohesion`` and its ξ, R_g and diameter are finite and positive. ``xi_over_*`` are the means
    of the frames' ratios, not ratios of the means. NaN (and 0 frames) when none counts."""
    frames = np.asarray(frames, dtype=float)
    measured = frames[:, 1:]
    with np.errstate(invalid="ignore"):
        use = ((frames[:, 0] >= cohesion) & np.isfinite(measured).all(axis=1)
               & (measured > 0).all(axis=1))
    good = measured[use]
    row: dict[str, Any] = {"cohesive_frames": int(len(good))}
    means = good.mean(axis=0) if len(good) else np.full(3, np.nan)
    row.update(correlation_length=float(means[0]), gyration_radius=float(means[1]),
               diameter=float(means[2]))
    for column, length in ((1, "gyration_radius"), (2, "diameter")):
        row[f"xi_over_{length}"] = (float(np.mean(good[:, 0] / good[:, column])) if len(good)
                                    else math.nan)
    return row


def _xi(positions: np.ndarray, velocities: np.ndarray, threads: int) -> float:
    """ξ of the whole flock; NaN where C(r) has none (most birds at one point, say)."""
    try:
        return float(correlation(positions, velocities, threads=threads)["xi"])
    except ValueError:
        return math.nan


def fit_size_series(xi: np.ndarray, length: np.ndarray, sizes: np.ndarray,
                    ratio: np.ndarray) -> dict[str, float]:
    """The fit of one size L over the runs (one point each) with finite, positive ξ and L:
    least squares of log ξ on log L (``slope``, its standard error, ``prefactor`` = exp of the
    intercept), and the mean over runs of ``ratio`` (each run's mean ξ / L) with its standard
    error. NaN for what the runs cannot give: a slope needs two sizes, an error one more run."""
    use = np.isfinite(xi) & np.isfinite(length) & (xi > 0) & (length > 0) & np.isfinite(ratio)
    x, y, r = np.log(length[use]), np.log(xi[use]), ratio[use]
    runs = int(np.count_nonzero(use))
    fit = {"slope": math.nan, "slope_error": math.nan, "prefactor": math.nan,
           "ratio": float(np.mean(r)) if runs else math.nan,
           "ratio_error": float(np.std(r, ddof=1) / math.sqrt(runs)) if runs >= 2 else math.nan,
           "runs": runs}
    if len(np.unique(sizes[use])) < 2:
        return fit
    dx = x - x.mean()
    sxx = float(np.dot(dx, dx))
    if not sxx > 0:
        return fit
    slope = float(np.dot(dx, y - y.mean()) / sxx)
    intercept = float(y.mean() - slope * x.mean())
    fit.update(slope=slope, prefactor=math.exp(intercept))
    if runs >= 3:
        residuals = y - (intercept + slope * x)
        fit["slope_error"] = math.sqrt(float(np.dot(residuals, residuals)) / (runs - 2) / sxx)
    return fit


def _check_inputs(sizes: Any, density: Any, seeds: Any, steps: Any, burn_in: Any,
                  record_every: Any, params: Any, cohesion: Any, threads: Any) -> tuple[
                      list[int], list[int], dict[str, int | float], float]:
    if isinstance(sizes, (str, bytes)) or not isinstance(sizes, Iterable):
        raise TypeError(f"sizes must be a list of flock sizes, got {sizes!r}")
    size_list = [check_count("sizes", n, 2) for n in sizes]
    if not size_list:
        raise ValueError("sizes is empty: give the flock sizes to compare")
    if len(set(size_list)) != len(size_list):
        raise ValueError(f"sizes repeat: {size_list}")
    if isinstance(seeds, (str, bytes)) or not isinstance(seeds, Iterable):
        raise TypeError(f"seeds must be a list of integers, got {seeds!r}")
    seed_list = [check_seed(seed) for seed in seeds]
    if not seed_list:
        raise ValueError("no seeds given")
    if len(set(seed_list)) != len(seed_list):
        raise ValueError(f"seeds repeat: {seed_list}")
    if len(size_list) * len(seed_list) > MAX_RUNS:
        raise ValueError(f"{len(size_list)} sizes times {len(seed_list)} seeds is more than the "
                         f"{MAX_RUNS} runs a series takes")
    density = check_density(density, {})
    check_schedule(steps, burn_in, record_every)
    if isinstance(cohesion, bool) or not isinstance(cohesion, (int, float, np.integer, np.floating)):
        raise TypeError(f"cohesion must be a number, got {cohesion!r}")
    if not 0 < cohesion <= 1:
        raise ValueError(f"cohesion must lie in (0, 1], got {cohesion!r}")
    check_count("threads", threads, 1, MAX_THREADS)
    if params is None:
        base: dict[str, int | float] = {}
    elif isinstance(params, Mapping):
        base = dict(params)
    else:
        raise TypeError(f"params must be a mapping of field names or None, got "
                        f"{type(params).__name__}")
    for name in ("kN_BIRDS", "kBOX_SIZE"):
        if name in base:
            raise ValueError(f"params may not set {name}: the series sets it from sizes and density")
    # Every size is checked before the first run.
    for n in size_list:
        check_safe(make_parameters({**base, "kN_BIRDS": n, "kBOX_SIZE": density_box_size(n, density)}))
    return size_list, seed_list, base, density
