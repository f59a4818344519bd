"""One task of a sweep: a (parameter point, seed) run summarised by ``run_summary``, a pure
function of its inputs, so a task gives the same bits in any process of the same installation,
here or on a remote worker."""

from __future__ import annotations

import contextlib
import math
import threading
import time
from collections.abc import Iterator, Mapping
from typing import Any

import numpy as np

import murmurex

from .._native import run_summary as native_run_summary
from ..core.observables import OBSERVABLES, correlation_every
from ..core.parameters import check_safe, convert_value, make_parameters
from ..core.provenance import package_version

# The largest group's own measures at the samples of ξ: once a flock has split, the size that ξ
# is compared with is that of the group whose fluctuations it measures.
LARGEST_GROUP_MEASURES: tuple[str, ...] = ("correlation_length", "gyration_radius", "diameter")

SUMMARY_VARIABLES: tuple[str, ...] = (
    *(f"{name}_mean" for name in OBSERVABLES),
    *(f"{name}_final" for name in OBSERVABLES),
    "correlation_length_mean",
    "correlation_length_final",
    *(f"largest_group_{name}_{when}" for name in LARGEST_GROUP_MEASURES
      for when in ("mean", "final")),
    "xi_over_gyration_radius_mean",
    "xi_over_gyration_radius_final",
    "xi_over_diameter_mean",
    "xi_over_diameter_final",
    "leader_turns",
)


# Set while an interrupted sweep closes its local cluster: the runs on the cluster's threads then
# stop at their next step instead of finishing work that nobody waits for (closing the cluster
# waits for them).
_abandon = threading.Event()
# The same, as the byte the native run loop reads at every step without the interpreter lock.
_abandon_flag = np.zeros(1, dtype=np.uint8)


class RunAbandoned(Exception):
    """A run stopped because the sweep that started it was interrupted; it has no result."""


@contextlib.contextmanager
def runs_abandoned() -> Iterator[None]:
    """While the block runs, every run of this process stops at its next step."""
    _abandon.set()
    _abandon_flag[0] = 1
    try:
        yield
    finally:
        _abandon_flag[0] = 0
        _abandon.clear()


def _check_abandoned() -> None:
    if _abandon.is_set():
        raise RunAbandoned("the sweep that started this run was interrupted")


def _finite_mean(values: np.ndarray) -> float:
    finite = values[np.isfinite(values)]
    return float(np.mean(finite)) if len(finite) else float("nan")


def run_summary(
    params: Mapping[str, int | float],
    seed: int,
    steps: int,
    *,
    burn_in: int = 0,
    record_every: int = 10,
) -> dict[str, Any]:
    """Run one simulation and summarise it; the unit of work of a sweep.

    The observables are sampled after steps ``burn_in + record_every``, ``burn_in +
    2 * record_every``, ... up to ``steps``; ``<name>_mean`` is their mean over those samples and
    ``<name>_final`` their value after the last step. The correlation length ξ is sampled at
    every ``correlation_every(N)``-th sample (every sample up to 100 birds) and after the last
    step, at least ``CORRELATION_MIN_SAMPLES`` times whatever N (see ``correlation_every``):
    ``correlation_length_mean`` is the mean of its finite samples (NaN if none),
    ``correlation_length_final`` its value after the last step; these are the whole flock's. At the
    same frames the largest group (the one numbered 0 by ``group_labels``) is measured on its own
    birds: ``largest_group_correlation_length_*`` (ξ of its own C(r)),
    ``largest_group_gyration_radius_*`` and ``largest_group_diameter_*`` (its largest distance
    between two birds). ``xi_over_gyration_radius_*`` and ``xi_over_diameter_*`` are the largest
    group's ξ over its own radius of gyration and diameter, frame by frame — ξ per flock size,
    the quantity compared across flock sizes, which a split flock's gaps would otherwise swamp
    (the means are over the frames where both are finite). ``leader_turns`` counts every follower that
    turned leader in a step after ``burn_in``, comparing roles before and after each step, so a
    leadership lasting a single frame is counted too.

    A run whose parameters are refused or whose engine raises is returned with ``status``
    "failed" and the exception's message in ``error``; the other keys are then absent.
    """
    check_schedule(steps, burn_in, record_every)
    started = time.perf_counter()
    try:
        summary: dict[str, Any] = _simulate(params, seed, steps, burn_in, record_every)
        summary.update(status="ok", error="")
    except (MemoryError, RunAbandoned):
        # Not a property of the inputs: let Dask report it instead of caching a failure.
        raise
    except Exception as exc:
        summary = {"status": "failed", "error": f"{type(exc).__name__}: {exc}"}
    summary["wall_time"] = time.perf_counter() - started
    summary["version"] = package_version()
    return summary


def _simulate(
    params: Mapping[str, int | float], seed: int, steps: int, burn_in: int, record_every: int
) -> dict[str, Any]:
    record = make_parameters(params)
    check_safe(record)
    sim = murmurex.Simulation2d(record, murmurex.MT19937(seed))
    # One row per observable keeps each row contiguous, so its mean is the one np.mean gives.
    samples = np.empty((len(OBSERVABLES), (steps - burn_in) // record_every))
    every = correlation_every(record.kN_BIRDS, samples.shape[1])
    xis = np.empty(samples.shape[1] // every)
    group = np.empty((len(LARGEST_GROUP_MEASURES), len(xis)))
    final = np.empty(len(OBSERVABLES) + 1 + len(LARGEST_GROUP_MEASURES))
    _check_abandoned()
    # The whole run steps and measures in C++ with the interpreter lock released, so runs on
    # the worker threads of a local cluster overlap; it stops at the next step once abandoned.
    turns = native_run_summary(sim, steps, burn_in, record_every, every, samples, xis, group,
                                final, stop=_abandon_flag)
    if turns is None:
        raise RunAbandoned("the sweep that started this run was interrupted")
    means = samples.mean(axis=1)
    summary: dict[str, Any] = {}
    for row, name in enumerate(OBSERVABLES):
        summary[f"{name}_mean"] = float(means[row])
        summary[f"{name}_final"] = float(final[row])
    summary["correlation_length_mean"] = _finite_mean(xis)
    summary["correlation_length_final"] = float(final[len(OBSERVABLES)])
    group_final = final[len(OBSERVABLES) + 1:]
    for row, name in enumerate(LARGEST_GROUP_MEASURES):
        summary[f"largest_group_{name}_mean"] = _finite_mean(group[row])
        summary[f"largest_group_{name}_final"] = float(group_final[row])
    with np.errstate(divide="ignore", invalid="ignore"):
        for row, name in ((1, "gyration_radius"), (2, "diameter")):
            summary[f"xi_over_{name}_mean"] = _finite_mean(group[0] / group[row])
            summary[f"xi_over_{name}_final"] = float(group_final[0] / group_final[row])
    summary["leader_turns"] = int(turns)
    return summary


def check_density(density: Any, axes: Mapping[str, Any]) -> float:
    """``density`` (birds per unit area of the start box) as a float, refused in one line when it
    is not a positive finite number or when the grid also sets the box (``kBOX_SIZE``)."""
    if isinstance(density, bool) or not isinstance(density, (int, float, np.integer, np.floating)):
        raise TypeError(f"density must be a number, got {density!r}")
    if not (math.isfinite(density) and density > 0):
        raise ValueError(f"density must be a positive finite number, got {density!r}")
    if "kBOX_SIZE" in axes:
        raise ValueError("density sets kBOX_SIZE from kN_BIRDS: give density or a kBOX_SIZE "
                         "axis, not both")
    return float(density)


def density_box_size(n_birds: int, density: float) -> float:
    """kBOX_SIZE of a flock of ``n_birds`` started at ``density``: sqrt(N / density), as the
    field stores it (float32)."""
    return convert_value("kBOX_SIZE", float(np.float32(math.sqrt(n_birds / density))))


def check_schedule(steps: int, burn_in: int, record_every: int) -> None:
    for name, value in (("steps", steps), ("burn_in", burn_in), ("record_every", record_every)):
        if isinstance(value, bool) or not isinstance(value, int):
            raise TypeError(f"{name} must be an integer, got {value!r}")
    if burn_in < 0 or record_every < 1:
        raise ValueError(
            f"need burn_in >= 0 and record_every >= 1, got {burn_in} and {record_every}"
        )
    if steps < burn_in + record_every:
        raise ValueError(
            f"steps ({steps}) must be at least burn_in + record_every ({burn_in + record_every}) "
            "so that every run has a sample"
        )
