"""Collective-motion measures of a flock, vectorised over birds and, optionally, over frames.

Every function takes per-bird arrays whose last axes are (bird, component) — shape (N, 2) for
one frame or (T, N, 2) for T frames — and returns a float or an array of shape (T,).
"""

from __future__ import annotations

import importlib.util
from typing import Any

import numpy as np
import numpy.typing as npt

OBSERVABLES: tuple[str, ...] = (
    "polarization",
    "milling",
    "leader_fraction",
    "nn_distance",
    "gyration_radius",
)

ArrayLike = npt.ArrayLike
# Without SciPy, nearest neighbours are found by brute force in blocks of this many birds, so the
# pairwise distance matrix never grows past block × N.
_PAIRWISE_BLOCK = 1024


def _scalar_or_array(values: np.ndarray) -> Any:
    return float(values) if values.ndim == 0 else values


def _unit(vectors: np.ndarray) -> np.ndarray:
    """Unit vectors along the last axis; a zero vector stays zero instead of becoming NaN."""
    norm = np.hypot(vectors[..., 0], vectors[..., 1])[..., None]
    out = np.zeros_like(vectors)
    np.divide(vectors, norm, out=out, where=norm > 0)
    return out


def polarization(velocities: ArrayLike) -> Any:
    """Length of the mean unit velocity: 1 for a perfectly aligned flock, near 0 for a disordered one."""
    v = np.asarray(velocities, dtype=np.float64)
    mean = _unit(v).mean(axis=-2)
    return _scalar_or_array(np.hypot(mean[..., 0], mean[..., 1]))


def milling(positions: ArrayLike, velocities: ArrayLike) -> Any:
    """Absolute mean of (unit offset from the centre of mass) × (unit velocity).

    1 for birds circling the centre of mass in one sense, near 0 for a translating flock.
    """
    r = np.asarray(positions, dtype=np.float64)
    r = _unit(r - r.mean(axis=-2, keepdims=True))
    v = _unit(np.asarray(velocities, dtype=np.float64))
    cross = r[..., 0] * v[..., 1] - r[..., 1] * v[..., 0]
    return _scalar_or_array(np.abs(cross.mean(axis=-1)))


def leader_fraction(status: ArrayLike) -> Any:
    """Fraction of birds whose status marks them as leaders (above 0.5)."""
    s = np.asarray(status, dtype=np.float64)
    return _scalar_or_array((s > 0.5).mean(axis=-1))


def radius_of_gyration(positions: ArrayLike) -> Any:
    """Root-mean-square distance of the birds from their centre of mass."""
    r = np.asarray(positions, dtype=np.float64)
    r = r - r.mean(axis=-2, keepdims=True)
    return _scalar_or_array(np.sqrt((r * r).sum(axis=-1).mean(axis=-1)))


def _nearest_distances_kdtree(points: np.ndarray) -> np.ndarray:
    from scipy.spatial import cKDTree

    distances, _ = cKDTree(points).query(points, k=2)
    return np.asarray(distances[:, 1], dtype=np.float64)


def _nearest_distances_pairwise(points: np.ndarray) -> np.ndarray:
    n = len(points)
    nearest = np.empty(n)
    for start in range(0, n, _PAIRWISE_BLOCK):
        block = points[start : start + _PAIRWISE_BLOCK]
        d2 = ((block[:, None, :] - points[None, :, :]) ** 2).sum(axis=-1)
        d2[np.arange(len(block)), np.arange(start, start + len(block))] = np.inf
        nearest[start : start + len(block)] = np.sqrt(d2.min(axis=1))
    return nearest


def _nearest_distances(points: np.ndarray) -> np.ndarray:
    """Distance from each point to its nearest other point: a KD-tree when SciPy is installed,
    exact blocked pairwise distances otherwise (SciPy stays optional)."""
    if _HAVE_SCIPY:
        return _nearest_distances_kdtree(points)
    return _nearest_distances_pairwise(points)


# Looked up, not imported: SciPy costs import time that only nearest-neighbour queries need.
_HAVE_SCIPY = importlib.util.find_spec("scipy") is not None


def mean_nearest_neighbour_distance(positions: ArrayLike) -> Any:
    """Mean over birds of the distance to the nearest other bird (NaN for fewer than two birds)."""
    r = np.asarray(positions, dtype=np.float64)
    frames = r.reshape((-1,) + r.shape[-2:])
    if frames.shape[1] < 2:
        means = np.full(len(frames), np.nan)
    else:
        means = np.array([_nearest_distances(frame).mean() for frame in frames])
    return _scalar_or_array(means.reshape(r.shape[:-2]))


def observe_arrays(positions: ArrayLike, velocities: ArrayLike, status: ArrayLike) -> dict[str, Any]:
    """All observables, keyed as in ``OBSERVABLES``, for one frame or a stack of frames."""
    return {
        "polarization": polarization(velocities),
        "milling": milling(positions, velocities),
        "leader_fraction": leader_fraction(status),
        "nn_distance": mean_nearest_neighbour_distance(positions),
        "gyration_radius": radius_of_gyration(positions),
    }


def observe(sim: Any) -> dict[str, float]:
    """All observables of the current frame of a ``murmurex.Simulation2d``."""
    return observe_arrays(sim.positions, sim.velocities, sim.status)
