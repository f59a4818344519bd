"""Connected correlation of velocity fluctuations, C(r), and the correlation length ξ.

Fluctuations are taken about the mean velocity of the whole flock or, per group, of each bird's
own group; C(r) averages δvᵢ·δvⱼ over the pairs whose distance falls in each bin, divided by the
mean of |δvᵢ|² so that C → 1 as r → 0. ξ is the first zero of C(r).
"""

from __future__ import annotations

from typing import Literal

import numpy as np
import numpy.typing as npt
import xarray as xr

from .._native import BIN_WIDTH_FACTOR, EXACT_PAIRS_MAX, MAX_DEFAULT_BINS, TREE_REACH
from .._native import nearest_distances as _native_nearest_distances
from .._native import pair_sums as _native_pair_sums
from .fluctuations import Modes, Quantity, fluctuations
from .groups import group_labels

# The numbers of the default bins live in the native measures, so that their correlation length
# is this one: up to EXACT_PAIRS_MAX birds the bins, BIN_WIDTH_FACTOR median nearest-neighbour
# distances wide (at most MAX_DEFAULT_BINS of them), reach over the whole flock and every pair is
# summed; above it they reach TREE_REACH bin widths (the cost grows as its square), and a KD-tree
# skips the pairs beyond, in memory O(N).

Method = Literal["auto", "pairs", "tree"]


def _median_spacing(points: np.ndarray) -> float:
    return float(np.median(_native_nearest_distances(points)))


def _default_edges(points: np.ndarray, bins: int | None, tree: bool) -> np.ndarray:
    width = BIN_WIDTH_FACTOR * _median_spacing(points)
    extent = points.max(axis=0) - points.min(axis=0)
    diameter = float(np.hypot(extent[0], extent[1]))
    if not width > 0:
        raise ValueError("correlation needs birds at distinct positions: the median "
                         "nearest-neighbour distance is 0")
    if bins is None:
        reach = min(diameter, TREE_REACH * width) if tree else diameter
        width = max(width, reach / MAX_DEFAULT_BINS)
        bins = max(1, int(np.ceil(reach / width)))
    return width * np.arange(bins + 1, dtype=np.float64)


def _check_edges(edges: npt.ArrayLike) -> np.ndarray:
    e = np.asarray(edges, dtype=np.float64)
    if e.ndim != 1 or len(e) < 2 or not np.all(np.isfinite(e)) or e[0] < 0 \
            or not np.all(np.diff(e) > 0):
        raise ValueError("bins must be an int >= 1 or at least two increasing finite edges >= 0")
    return e


def _fluctuations(p: np.ndarray, v: np.ndarray, labels: np.ndarray | None, modes: Modes,
                  quantity: Quantity) -> tuple[np.ndarray, np.ndarray]:
    """δq of every bird about its group's fitted motion (the flock's without labels), and which
    birds count (see ``fluctuations``)."""
    return fluctuations(p, v, labels, modes=modes, quantity=quantity)


def _pair_sums(p: np.ndarray, dv: np.ndarray, labels: np.ndarray | None, edges: np.ndarray,
               threads: int) -> tuple[np.ndarray, np.ndarray]:
    """Pairs per bin (edges[k] < d <= edges[k + 1], d = hypot > 0) and their sums of δvᵢ·δvⱼ,
    over pairs of one group with labels; a KD-tree skips the pairs beyond the last edge."""
    codes = None if labels is None else np.unique(labels, return_inverse=True)[1].reshape(-1)
    return _native_pair_sums(p, dv, edges, codes, threads)


def first_zero(r: np.ndarray, c: np.ndarray) -> float:
    """The first r where c falls to 0 or below, interpolated linearly from (0, 1); NaN if none."""
    rr = np.concatenate([[0.0], r])
    cc = np.concatenate([[1.0], c])
    ok = np.isfinite(cc)
    rr, cc = rr[ok], cc[ok]
    below = np.flatnonzero(cc <= 0)
    if len(below) == 0:
        return float("nan")
    k = int(below[0])
    return float(rr[k - 1] + (rr[k] - rr[k - 1]) * cc[k - 1] / (cc[k - 1] - cc[k]))


def correlation(positions: npt.ArrayLike, velocities: npt.ArrayLike,
                bins: int | npt.ArrayLike | None = None, groups: bool | npt.ArrayLike = False,
                *, method: Method = "auto", threads: int = 1, modes: Modes = "translation",
                quantity: Quantity = "velocity") -> xr.Dataset:
    """The connected velocity correlation function C(r) of one frame and its correlation length.

    positions, velocities: (N, 2) arrays of one frame.
    bins: the distance bins. None: bins one median nearest-neighbour distance wide, from 0 to
        the flock's diameter on the direct path, or to ``TREE_REACH`` bin widths on the tree path;
        an int n: n such bins; an array: the bin edges (increasing, >= 0). Bin k holds the pairs
        with edges[k] < d <= edges[k + 1].
    groups: False: fluctuations about the flock's mean velocity, over all pairs. True: about the
        mean of each bird's group (the groups of ``murmurex_lab.groups``, default threshold),
        over pairs within one group; or an (N,) array of group labels to use instead.
    method: which default bins: "pairs" reach over the flock's diameter (every pair counts,
        O(N²) time); "tree" reach ``TREE_REACH`` bin widths (time grows with the pairs within
        reach). Either way the pairs are summed natively, and a KD-tree skips those beyond the
        last edge, in memory O(N); with the same bins both give the same result. C(r) beyond
        the last edge is not computed, and ξ is NaN if C has not crossed zero by then. "auto"
        (default) is "pairs" up to ``EXACT_PAIRS_MAX`` birds and "tree" above.
    threads: threads summing the pairs; the result has the same bits for any number.
    modes: what motion of the group is taken away: "translation" (default) its mean; "affine"
        the least-squares linear field U + M (r − r̄), also taking away rotation, dilation and
        shear (``fluctuations``).
    quantity: what is correlated: "velocity" (default), "speed" (δs of |v|, a scalar) or
        "orientation" (δu of the unit headings v / |v|). Each C is normalised so that C → 1 as
        r → 0.

    Returns a Dataset over dim ``bin`` with coords ``r`` (the bin's area-weighted mean distance,
    at which C is placed), ``r_lower``, ``r_upper``, variables ``C`` (NaN in a bin without pairs)
    and ``pairs`` (unordered pairs per bin), and the scalar ``xi``: the first zero of C, linearly
    interpolated between bins, starting from C(0) = 1. For independent velocities C ≈ 0 in every
    bin and ξ comes out at about two thirds of the first bin's outer edge, that is near the
    nearest-neighbour distance with the default bins.
    """
    p = np.asarray(positions, dtype=np.float64)
    v = np.asarray(velocities, dtype=np.float64)
    if p.ndim != 2 or p.shape[1] != 2 or v.shape != p.shape:
        raise ValueError(f"positions and velocities must both have shape (N, 2), got {p.shape} "
                         f"and {v.shape}")
    if len(p) < 2:
        raise ValueError(f"correlation needs at least 2 birds, got {len(p)}")
    if method not in ("auto", "pairs", "tree"):
        raise ValueError(f"method must be 'auto', 'pairs' or 'tree', got {method!r}")
    if isinstance(threads, bool) or not isinstance(threads, (int, np.integer)) or threads < 1:
        raise ValueError(f"threads must be an int >= 1, got {threads!r}")
    if not np.isfinite(p).all():
        raise ValueError("positions must be finite")
    tree = method == "tree" or (method == "auto" and len(p) > EXACT_PAIRS_MAX)
    if bins is None or isinstance(bins, (int, np.integer)):
        if bins is not None and bins < 1:
            raise ValueError(f"bins must be an int >= 1 or the bin edges, got {bins!r}")
        edges = _default_edges(p, None if bins is None else int(bins), tree)
    else:
        edges = _check_edges(bins)
    if isinstance(groups, (bool, np.bool_)):
        labels = group_labels(p) if groups else None
    else:
        labels = np.asarray(groups)
        if labels.shape != (len(p),):
            raise ValueError(f"groups must be a bool or one label per bird, shape ({len(p)},), "
                             f"got {labels.shape}")
    dv, counted = _fluctuations(p, v, labels, modes, quantity)
    variance = float((dv[counted] ** 2).sum(axis=1).mean()) if counted.any() else 0.0
    counts, sums = _pair_sums(p, dv, labels, edges, int(threads))
    with np.errstate(invalid="ignore", divide="ignore"):
        c = np.where(counts > 0, sums / np.maximum(counts, 1), np.nan) / variance \
            if variance > 0 else np.full(len(counts), np.nan)
    lower, upper = edges[:-1], edges[1:]
    r = 2.0 / 3.0 * (upper**3 - lower**3) / (upper**2 - lower**2)
    n_groups = 1 if labels is None else len(np.unique(labels))
    return xr.Dataset(
        {"C": ("bin", c), "pairs": ("bin", counts), "xi": ((), first_zero(r, c))},
        coords={"r": ("bin", r), "r_lower": ("bin", lower), "r_upper": ("bin", upper)},
        attrs={"method": "tree" if tree else "pairs", "groups": n_groups,
               "variance": variance},
    )


def correlation_length(positions: npt.ArrayLike, velocities: npt.ArrayLike,
                       bins: int | npt.ArrayLike | None = None,
                       groups: bool | npt.ArrayLike = False, *, method: Method = "auto",
                       threads: int = 1, modes: Modes = "translation",
                       quantity: Quantity = "velocity") -> float:
    """ξ alone: the first zero of ``correlation(positions, velocities, bins, groups)``."""
    return float(correlation(positions, velocities, bins, groups, method=method,
                             threads=threads, modes=modes, quantity=quantity)["xi"])
