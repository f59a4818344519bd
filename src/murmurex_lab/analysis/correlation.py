"""Connected correlation of velocity fluctuations, C(r), and the correlation length ξ.

Fluctuations are taken about the mean velocity of the whole flock or, per group, of each bird's
own group; C(r) averages δvᵢ·δvⱼ over the pairs whose distance falls in each bin, divided by the
mean of |δvᵢ|² so that C → 1 as r → 0. ξ is the first zero crossing of C(r) between two bins
with pairs; ``xi_status`` says why ξ is NaN where it is.
"""

from __future__ import annotations

import os
from typing import Literal

import numpy as np
import numpy.typing as npt
import xarray as xr

from .._native import BIN_WIDTH_FACTOR, EXACT_PAIRS_MAX, MAX_DEFAULT_BINS, XI_STATUSES
from .._native import all_pairs_pay as _native_all_pairs_pay
from .._native import nearest_distances as _native_nearest_distances
from .._native import pair_sums as _native_pair_sums
from .fluctuations import Modes, Quantity, fluctuations
from .groups import group_labels

# The numbers of the default bins live in the native measures, so that their correlation length
# is this one: BIN_WIDTH_FACTOR median nearest-neighbour distances wide (wider where the flock is
# more than MAX_DEFAULT_BINS of them across), from 0 to the diagonal of the flock's bounds, so
# that every pair counts at every N. The pair sums are exact in fixed point, so both methods, any
# thread count and any instruction set give the same bits; up to EXACT_PAIRS_MAX birds "auto"
# sums every pair whatever the bins, above it the KD-tree where it skips most pairs.
__all__ = ["EXACT_PAIRS_MAX", "XI_STATUSES", "correlation", "correlation_length", "default_threads",
           "first_zero", "zero_crossing"]

Method = Literal["auto", "pairs", "tree", "fft"]
# The grid of method="fft": this many cells across the narrowest bin, and at most this many cells
# in the zero-padded grid (enough for the default bins, which are at most 1 024 cells across),
# which takes about this many bytes a cell in all.
FFT_CELLS_PER_BIN = 2
FFT_MAX_CELLS = 2100**2
FFT_BYTES_PER_CELL = 96
# The mean distance of two points drawn uniformly in one square cell, in cell sides: where the
# pairs sharing a cell are placed.
_SAME_CELL_DISTANCE = 0.5214
XI_OK, XI_NO_FLUCTUATIONS, XI_BELOW_RESOLUTION, XI_NO_CROSSING, XI_NO_PAIRS = XI_STATUSES[:5]


def _median_spacing(points: np.ndarray) -> float:
    return float(np.median(_native_nearest_distances(points)))


def _default_edges(points: np.ndarray, bins: int | None) -> np.ndarray:
    width = BIN_WIDTH_FACTOR * _median_spacing(points)
    extent = points.max(axis=0) - points.min(axis=0)
    reach = float(np.hypot(extent[0], extent[1]))
    if not width > 0:
        raise ValueError("correlation needs birds at distinct positions: the median "
                         "nearest-neighbour distance is 0")
    if bins is None:
        width = max(width, reach / MAX_DEFAULT_BINS)
        bins = max(1, int(np.ceil(reach / width)))
    return width * np.arange(bins + 1, dtype=np.float64)


def _check_edges(edges: npt.ArrayLike) -> np.ndarray:
    e = np.asarray(edges, dtype=np.float64)
    if e.ndim != 1 or len(e) < 2 or not np.all(np.isfinite(e)) or e[0] < 0 \
            or not np.all(np.diff(e) > 0):
        raise ValueError("bins must be an int >= 1 or at least two increasing finite edges >= 0")
    return e


# By default a thread is started for every this many pairs at most (several milliseconds of
# them): a small flock on every CPU would wait longer for its threads than for its sums.
_PAIRS_PER_THREAD = 2**20


def default_threads(birds: int) -> int:
    """The threads C(r) of ``birds`` birds is summed on by default: every CPU this process may
    use, one per 2²⁰ pairs at most."""
    worth = birds * (birds - 1) // 2 // _PAIRS_PER_THREAD
    return max(1, min(len(os.sched_getaffinity(0)), worth))


def _threads(threads: int | None, birds: int) -> int:
    if threads is None:
        return default_threads(birds)
    if isinstance(threads, bool) or not isinstance(threads, (int, np.integer)) or threads < 1:
        raise ValueError(f"threads must be an int >= 1 or None (every CPU this process may "
                         f"use), got {threads!r}")
    return int(threads)


def _fluctuations(p: np.ndarray, v: np.ndarray, labels: np.ndarray | None, modes: Modes,
                  quantity: Quantity) -> tuple[np.ndarray, np.ndarray]:
    """δq of every bird about its group's fitted motion (the flock's without labels), and which
    birds count (see ``fluctuations``)."""
    return fluctuations(p, v, labels, modes=modes, quantity=quantity)


def _one_velocity_per_group(v: np.ndarray, labels: np.ndarray | None,
                            counted: np.ndarray) -> bool:
    """Whether every counted bird flies exactly the velocity of the others of its group."""
    if labels is None:
        return bool(np.all(v == v[0]))
    _, inverse = np.unique(labels[counted], return_inverse=True)
    inverse = inverse.reshape(-1)
    w = v[counted]
    first = np.full((inverse.max(initial=-1) + 1, 2), np.nan)
    first[inverse] = w  # one bird of each group: if all are alike, any of them will do
    return bool(np.all(w == first[inverse]))


def _pair_sums(p: np.ndarray, dv: np.ndarray, labels: np.ndarray | None, edges: np.ndarray,
               threads: int, method: str) -> tuple[np.ndarray, np.ndarray]:
    """Pairs per bin (edges[k] < d <= edges[k + 1], d = hypot > 0) and their sums of δvᵢ·δvⱼ,
    over pairs of one group with labels, by every pair or by the KD-tree."""
    codes = None if labels is None else np.unique(labels, return_inverse=True)[1].reshape(-1)
    return _native_pair_sums(p, dv, edges, codes, threads, method)


def _fft_sums(p: np.ndarray, dv: np.ndarray, edges: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The pair counts and sums of δvᵢ·δvⱼ per bin estimated on a grid: birds in cells of side
    h, pairs at the distance of their cells' offset (same-cell pairs at 0.52 h), the sums over
    offsets by FFT autocorrelation of the zero-padded count and fluctuation grids. The distance
    of a pair is off by at most h√2, h half the narrowest bin."""
    h = float(np.min(np.diff(edges))) / FFT_CELLS_PER_BIN
    low = p.min(axis=0)
    cells = np.floor((p - low) / h).astype(np.int64)
    shape = cells.max(axis=0) + 1
    padded = (int(2 * shape[0]), int(2 * shape[1]))
    size = padded[0] * padded[1]
    if size > FFT_MAX_CELLS:
        raise ValueError(f"method='fft' would need a grid of {size:,} cells "
                         f"({size * FFT_BYTES_PER_CELL / 2**20:,.0f} MB) for these bins; give wider bins, "
                         f"or use method='pairs'")
    flat = cells[:, 0] * padded[1] + cells[:, 1]
    grids = [np.bincount(flat, weights, size).reshape(padded)
             for weights in (None, dv[:, 0], dv[:, 1])]
    spectra = [np.fft.rfft2(g) for g in grids]
    counts = np.fft.irfft2(np.abs(spectra[0]) ** 2, padded)
    sums = np.fft.irfft2(np.abs(spectra[1]) ** 2 + np.abs(spectra[2]) ** 2, padded)
    # Each unordered pair twice, once at each offset's sign; and every bird with itself at 0.
    counts[0, 0] -= len(p)
    sums[0, 0] -= float((dv**2).sum())
    offsets = [np.fft.fftfreq(n, 1.0 / n) for n in padded]
    distance = h * np.hypot(offsets[0][:, None], offsets[1][None, :])
    distance[0, 0] = _SAME_CELL_DISTANCE * h
    k = np.searchsorted(edges, distance.ravel(), side="left") - 1
    inside = (k >= 0) & (k < len(edges) - 1)
    n_bins = len(edges) - 1
    pairs = np.bincount(k[inside], counts.ravel()[inside], n_bins) / 2
    return np.rint(pairs).astype(np.int64), np.bincount(k[inside], sums.ravel()[inside], n_bins) / 2


def zero_crossing(r: np.ndarray, c: np.ndarray) -> tuple[float, str]:
    """ξ and its status: the first zero crossing of c over the bins with finite c, between the
    first two consecutive such bins with c > 0 then c <= 0, linearly interpolated in r. NaN if
    c is <= 0 already in the first of them (below the first bin's resolution), never crosses,
    or no bin holds a pair."""
    ok = np.isfinite(c)
    rr, cc = np.asarray(r, dtype=np.float64)[ok], np.asarray(c, dtype=np.float64)[ok]
    if len(cc) == 0:
        return float("nan"), XI_NO_PAIRS
    if cc[0] <= 0:
        return float("nan"), XI_BELOW_RESOLUTION
    below = np.flatnonzero(cc <= 0)
    if len(below) == 0:
        return float("nan"), XI_NO_CROSSING
    k = int(below[0])
    return float(rr[k - 1] + (rr[k] - rr[k - 1]) * cc[k - 1] / (cc[k - 1] - cc[k])), XI_OK


def first_zero(r: np.ndarray, c: np.ndarray) -> float:
    """ξ of ``zero_crossing`` alone."""
    return zero_crossing(r, c)[0]


def correlation(positions: npt.ArrayLike, velocities: npt.ArrayLike,
                bins: int | npt.ArrayLike | None = None, groups: bool | npt.ArrayLike = False,
                *, method: Method = "auto", threads: int | None = None,
                modes: Modes = "translation", quantity: Quantity = "velocity") -> xr.Dataset:
    """The connected velocity correlation function C(r) of one frame and its correlation length.

    positions, velocities: (N, 2) arrays of one frame, finite.
    bins: the distance bins. None: bins one median nearest-neighbour distance wide (wider where
        the flock is more than ``MAX_DEFAULT_BINS`` of them across), from 0 to the diagonal of
        the flock's bounds, so every pair counts at every N; an int n: n bins that wide; an
        array: the bin edges (increasing, >= 0). Bin k holds the pairs with
        edges[k] < d <= edges[k + 1].
    groups: False: fluctuations about the flock's mean velocity, over all pairs. True: about the
        mean of each bird's group (the groups of ``murmurex_lab.groups``, default threshold),
        over pairs within one group; or an (N,) array of group labels to use instead.
    method: how the same sums are found: "pairs" walks every pair (O(N²) time), "tree" a
        KD-tree that skips the node pairs beyond the last edge; "auto" (default) the cheaper:
        every pair up to ``EXACT_PAIRS_MAX`` birds or where the last edge reaches half the
        flock's diagonal, the tree else. Memory O(N) either way, and the same bits: each pair's
        δvᵢ·δvⱼ is summed exactly in fixed point of 2⁻⁴⁸ max |δv|² (see docs/model.md).
        "fft" estimates the sums instead on a grid of half the narrowest bin (time
        O(N + G log G) for G cells, refused up front above ``FFT_MAX_CELLS``): pair distances
        are off by up to that cell's diagonal; without groups only.
    threads: threads summing the pairs (default None: every CPU this process may use, one per
        2²⁰ pairs at most); the result has the same bits for any number.
    modes: what motion of the group is taken away: "translation" (default) its mean; "affine"
        the least-squares linear field U + M (r − r̄), also taking away rotation, dilation and
        shear (``fluctuations``).
    quantity: what is correlated: "velocity" (default), "speed" (δs of |v|, a scalar) or
        "orientation" (δu of the unit headings v / |v|). Each C is normalised so that C → 1 as
        r → 0.

    Returns a Dataset over dim ``bin`` with coords ``r`` (the bin's area-weighted mean distance,
    at which C is placed), ``r_lower``, ``r_upper``, variables ``C`` (NaN in a bin without pairs)
    and ``pairs`` (unordered pairs per bin), the scalar ``xi`` (the first zero crossing of C
    between consecutive bins with pairs, linearly interpolated; nothing is assumed at r = 0)
    and the scalar string ``xi_status``: "ok" where ξ is finite, else why it is NaN, one of
    ``XI_STATUSES``: "no velocity fluctuations" (every δv is 0), "below the first bin's
    resolution" (C <= 0 already in the first bin with pairs, as for independent velocities),
    "no zero crossing within the flock" (C > 0 in every bin with pairs) or "no pairs within
    the bins".
    """
    p = np.asarray(positions, dtype=np.float64)
    v = np.asarray(velocities, dtype=np.float64)
    if p.ndim != 2 or p.shape[1] != 2 or v.shape != p.shape:
        raise ValueError(f"positions and velocities must both have shape (N, 2), got {p.shape} "
                         f"and {v.shape}")
    if len(p) < 2:
        raise ValueError(f"correlation needs at least 2 birds, got {len(p)}")
    if method not in ("auto", "pairs", "tree", "fft"):
        raise ValueError(f"method must be 'auto', 'pairs', 'tree' or 'fft', got {method!r}")
    team = _threads(threads, len(p))
    if not np.isfinite(p).all():
        raise ValueError("positions must be finite")
    if not np.isfinite(v).all():
        raise ValueError("velocities must be finite")
    if bins is None or isinstance(bins, (int, np.integer)):
        if bins is not None and (isinstance(bins, bool) or bins < 1):
            raise ValueError(f"bins must be an int >= 1 or the bin edges, got {bins!r}")
        edges = _default_edges(p, None if bins is None else int(bins))
    else:
        edges = _check_edges(bins)
    if isinstance(groups, (bool, np.bool_)):
        labels = group_labels(p) if groups else None
    else:
        labels = np.asarray(groups)
        if labels.shape != (len(p),):
            raise ValueError(f"groups must be a bool or one label per bird, shape ({len(p)},), "
                             f"got {labels.shape}")
    if method == "fft" and labels is not None:
        raise ValueError("method='fft' measures the whole flock: groups need 'pairs' or 'tree'")
    dv, counted = _fluctuations(p, v, labels, modes, quantity)
    # Birds of one velocity per group leave only the rounding of their mean in δv: none.
    variance = float((dv[counted] ** 2).sum(axis=1).mean()) \
        if counted.any() and not _one_velocity_per_group(v, labels, counted) else 0.0
    used = method if method != "auto" else \
        ("pairs" if _native_all_pairs_pay(p, edges) else "tree")
    counts, sums = _fft_sums(p, dv, edges) if used == "fft" else \
        _pair_sums(p, dv, labels, edges, team, used)
    with np.errstate(invalid="ignore", divide="ignore"):
        c = np.where(counts > 0, sums / np.maximum(counts, 1), np.nan) / variance \
            if variance > 0 else np.full(len(counts), np.nan)
    lower, upper = edges[:-1], edges[1:]
    r = 2.0 / 3.0 * (upper**3 - lower**3) / (upper**2 - lower**2)
    xi, status = zero_crossing(r, c) if variance > 0 else (float("nan"), XI_NO_FLUCTUATIONS)
    n_groups = 1 if labels is None else len(np.unique(labels))
    return xr.Dataset(
        {"C": ("bin", c), "pairs": ("bin", counts), "xi": ((), xi), "xi_status": ((), status)},
        coords={"r": ("bin", r), "r_lower": ("bin", lower), "r_upper": ("bin", upper)},
        attrs={"method": used, "groups": n_groups, "variance": variance, "modes": modes,
               "quantity": quantity},
    )


def correlation_length(positions: npt.ArrayLike, velocities: npt.ArrayLike,
                       bins: int | npt.ArrayLike | None = None,
                       groups: bool | npt.ArrayLike = False, *, method: Method = "auto",
                       threads: int | None = None, modes: Modes = "translation",
                       quantity: Quantity = "velocity") -> float:
    """ξ alone: the first zero crossing of ``correlation(positions, velocities, bins, groups)``
    (NaN where its ``xi_status`` is not "ok")."""
    return float(correlation(positions, velocities, bins, groups, method=method,
                             threads=threads, modes=modes, quantity=quantity)["xi"])
