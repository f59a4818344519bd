"""Collective-motion measures of a flock, vectorised over birds and, optionally, over frames.

Every function takes per-bird arrays whose last axes are (bird, component) — shape (N, 2) for
one frame or (T, N, 2) for T frames — and returns a float or an array of shape (T,).
"""

from __future__ import annotations

import math
from typing import Any

import numpy as np
import numpy.typing as npt

from .._native import GROUP_DISTANCE_FACTOR
from .._native import group_labels as _native_group_labels
from .._native import nearest_distances as _native_nearest_distances
from .._native import observe as _native_observe

OBSERVABLES: tuple[str, ...] = (
    "polarization",
    "milling",
    "leader_fraction",
    "nn_distance",
    "gyration_radius",
    "group_count",
    "largest_group_fraction",
)

# Recorded beside OBSERVABLES, but computed (in the recording layer, from the analysis of velocity
# correlations) only every ``correlation_every(N, records)``-th record: it costs hundreds of steps.
SAMPLED_OBSERVABLES: tuple[str, ...] = ("correlation_length",)
RECORDED_OBSERVABLES: tuple[str, ...] = OBSERVABLES + SAMPLED_OBSERVABLES

# The correlation length is computed every ceil(N / this)-th record: every record up to this many
# birds, so that its cost per record stays about that of 100 birds' C(r) (a few ms).
CORRELATION_BIRDS_PER_RECORD = 100
# ... but never fewer than this many times in a run (every record of a run with fewer): a mean
# over a handful of frames, or none, is no measure of a large flock.
CORRELATION_MIN_SAMPLES = 20


def correlation_every(n_birds: int, records: int | None = None) -> int:
    """K: the correlation length is recorded every K-th of ``records`` records (and at the last
    one), NaN else: ceil(N / CORRELATION_BIRDS_PER_RECORD), lowered so that at least
    CORRELATION_MIN_SAMPLES records carry it (every record of a run with fewer). Without
    ``records``, the spacing by flock size alone, that of runs recorded before the floor."""
    by_size = max(1, -(-int(n_birds) // CORRELATION_BIRDS_PER_RECORD))
    if records is None:
        return by_size
    return max(1, min(by_size, int(records) // CORRELATION_MIN_SAMPLES))

def persistence_radius(kpd: float) -> float:
    """√kPD: how near its nearest neighbour a leader stays one. kPD is compared with a squared
    distance, and any real is allowed: at or below 0 (or NaN) no distance passes, the radius is 0."""
    kpd = float(kpd)
    return math.sqrt(kpd) if kpd > 0 else 0.0


# GROUP_DISTANCE_FACTOR (4, held by the native measures): birds closer than this multiple of the
# median nearest-neighbour distance belong to one group, so a cohesive flock reads as one group
# and a gap of a few typical spacings splits it.

ArrayLike = npt.ArrayLike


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


def convex_hull(points: ArrayLike) -> np.ndarray:
    """The corners of the convex hull of an (N, 2) array, anticlockwise, without collinear
    points: one row for coincident points, two for collinear ones, none for no points."""
    p = np.asarray(points, dtype=np.float64)
    if p.ndim != 2 or p.shape[1] != 2:
        raise ValueError(f"points must have shape (N, 2), got {p.shape}")
    if len(p) == 0:
        return np.empty((0, 2))
    # Birds inside the quadrilateral of the four extreme points cannot be corners: dropping
    # them first leaves the loop below a few dozen points for any flock but a ring.
    ext = p[[p[:, 0].argmin(), (p[:, 0] + p[:, 1]).argmin(), p[:, 1].argmin(),
             (p[:, 0] - p[:, 1]).argmax(), p[:, 0].argmax(), (p[:, 0] + p[:, 1]).argmax(),
             p[:, 1].argmax(), (p[:, 1] - p[:, 0]).argmax()]]
    ext = ext[np.r_[True, np.any(ext[1:] != ext[:-1], axis=1)]]
    if len(ext) >= 3:
        inside = np.ones(len(p), dtype=bool)
        for a, b in zip(ext, np.roll(ext, -1, axis=0)):
            inside &= (b[0] - a[0]) * (p[:, 1] - a[1]) - (b[1] - a[1]) * (p[:, 0] - a[0]) > 0
        p = p[~inside]
    p = np.unique(p, axis=0)
    if len(p) < 3:
        return p
    pts = p.tolist()

    def chain(seq: list[list[float]]) -> list[list[float]]:
        out: list[list[float]] = []
        for q in seq:
            while len(out) >= 2 and (out[-1][0] - out[-2][0]) * (q[1] - out[-2][1]) \
                    - (out[-1][1] - out[-2][1]) * (q[0] - out[-2][0]) <= 0:
                out.pop()
            out.append(q)
        return out

    lower, upper = chain(pts), chain(pts[::-1])
    return np.array(lower[:-1] + upper[:-1], dtype=np.float64)


def diameter(positions: ArrayLike) -> float:
    """The largest distance between two birds of one frame, (N, 2) (0 for fewer than two).

    Found over the corners of the convex hull by rotating calipers, O(N log N) in time and O(N)
    in memory; each distance is ``np.hypot``'s, so the result is that of the brute-force maximum.
    """
    h = convex_hull(positions)
    m = len(h)
    if m < 2:
        return 0.0
    if m == 2:
        return float(np.hypot(*(h[1] - h[0])))
    pts = h.tolist()

    def area(a: list[float], b: list[float], c: list[float]) -> float:
        return abs((b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]))

    # For each edge, the corner farthest from it; its neighbours are checked as well, so that a
    # tie rounded the wrong way cannot hide the farthest pair.
    candidates = []
    j = 1
    for i in range(m):
        a, b = pts[i], pts[(i + 1) % m]
        while area(a, b, pts[(j + 1) % m]) > area(a, b, pts[j]):
            j = (j + 1) % m
        for k in (j - 1, j, j + 1):
            candidates.append((i, k % m))
            candidates.append(((i + 1) % m, k % m))
    pairs = np.array(candidates)
    d = h[pairs[:, 0]] - h[pairs[:, 1]]
    return float(np.hypot(d[:, 0], d[:, 1]).max())


def nearest_distances(points: np.ndarray) -> np.ndarray:
    """Distance from each point of an (N, 2) array to its nearest other point (exact; inf for a
    lone point)."""
    return _native_nearest_distances(points)


def _frames(positions: ArrayLike) -> tuple[np.ndarray, tuple[int, ...]]:
    r = np.asarray(positions, dtype=np.float64)
    return r.reshape((-1,) + r.shape[-2:]), r.shape[:-2]


def _mean_nearest(nearest: np.ndarray | None) -> float:
    return float("nan") if nearest is None else float(nearest.mean())


def mean_nearest_neighbour_distance(positions: ArrayLike) -> Any:
    """Mean over birds of the distance to the nearest other bird (NaN for fewer than two birds)."""
    frames, shape = _frames(positions)
    means = np.array([_mean_nearest(_nearest_or_none(frame)) for frame in frames])
    return _scalar_or_array(means.reshape(shape))


def _nearest_or_none(points: np.ndarray) -> np.ndarray | None:
    return nearest_distances(points) if len(points) >= 2 else None


def _frame_group_sizes(points: np.ndarray, threshold: float | None, factor: float) -> np.ndarray:
    """Birds per group of one frame, largest first."""
    return np.bincount(_native_group_labels(points, threshold, factor))


def _frame_groups(points: np.ndarray, threshold: float | None, factor: float) -> tuple[int, float]:
    n = len(points)
    if n == 0:
        return 0, float("nan")
    sizes = _frame_group_sizes(points, threshold, factor)
    return len(sizes), float(sizes[0]) / n


def group_sizes(positions: ArrayLike, threshold: float | None = None, *,
                factor: float = GROUP_DISTANCE_FACTOR) -> np.ndarray:
    """The number of birds in each group of one frame (N, 2), largest first: the groups that
    ``groups`` counts, with the same arguments, so its count is the length of this array."""
    if threshold is not None and not threshold >= 0:
        raise ValueError(f"threshold must be a distance >= 0, got {threshold!r}")
    if not factor > 0:
        raise ValueError(f"factor must be positive, got {factor!r}")
    points = np.asarray(positions, dtype=np.float64)
    if points.ndim != 2 or points.shape[1] != 2:
        raise ValueError(f"positions must have shape (N, 2), got {points.shape}")
    return _frame_group_sizes(points, threshold, factor).astype(np.int64)


def groups(positions: ArrayLike, threshold: float | None = None, *,
           factor: float = GROUP_DISTANCE_FACTOR) -> tuple[Any, Any]:
    """The number of groups and the fraction of birds in the largest one.

    A group is a connected component of the graph that links every two birds at most
    ``threshold`` apart. Without a threshold, each frame uses ``factor`` times its own median
    nearest-neighbour distance, so the measure does not depend on the flock's overall scale.
    For one frame (N, 2) returns ``(int, float)``; for a stack (T, N, 2) two arrays of shape (T,).
    """
    if threshold is not None and not threshold >= 0:
        raise ValueError(f"threshold must be a distance >= 0, got {threshold!r}")
    if not factor > 0:
        raise ValueError(f"factor must be positive, got {factor!r}")
    frames, shape = _frames(positions)
    counts = np.empty(len(frames), dtype=np.int64)
    largest = np.empty(len(frames))
    for t, frame in enumerate(frames):
        counts[t], largest[t] = _frame_groups(frame, threshold, factor)
    if not shape:
        return int(counts[0]), float(largest[0])
    return counts.reshape(shape), largest.reshape(shape)


def observe_arrays(positions: ArrayLike, velocities: ArrayLike, status: ArrayLike) -> dict[str, Any]:
    """All observables, keyed as in ``OBSERVABLES``, for one frame or a stack of frames."""
    frames, shape = _frames(positions)
    v = np.asarray(velocities, dtype=np.float64)
    s = np.asarray(status, dtype=np.float64)
    if v.shape != shape + frames.shape[1:] or s.shape != v.shape[:-1]:
        raise ValueError(f"positions, velocities and status must have shapes (..., N, 2), "
                         f"(..., N, 2) and (..., N), got {shape + frames.shape[1:]}, {v.shape} "
                         f"and {s.shape}")
    v = v.reshape(frames.shape)
    s = s.reshape(frames.shape[:-1])
    # One native pass per frame: one tree serves the nearest distances and the groups.
    values = np.array([_native_observe(frames[t], v[t], s[t]) for t in range(len(frames))])
    values = values.reshape(shape + (len(OBSERVABLES),))
    return {name: _scalar_or_array(values[..., k]) for k, name in enumerate(OBSERVABLES)}


def observe(sim: Any) -> dict[str, float]:
    """All observables of the current frame of a ``murmurex.Simulation2d``."""
    return observe_arrays(sim.positions, sim.velocities, sim.status)
