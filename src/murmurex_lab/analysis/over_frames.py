"""C(r) and ξ over several frames of a recorded run, on common bins, with standard errors.

Every frame's C(r) is taken on the same bins, so that each bin's values over the frames can be
averaged: the mean and its standard error (sample standard deviation / √n over the frames with
pairs in the bin). ξ is each frame's own (as ``correlation`` gives it), averaged the same way
over the frames where it is finite. The standard errors hold for independent frames: frames
closer in time than the flock's correlation time are not, and make the errors too small; a
``stride`` longer than that time, or a selection of ``frames``, gives nearly independent ones.
"""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np
import numpy.typing as npt
import xarray as xr

from .._native import BIN_WIDTH_FACTOR, MAX_DEFAULT_BINS
from .._native import nearest_distances as _native_nearest_distances
from ..core.observables import diameter
from .correlation import Method, correlation
from .fluctuations import MODES, QUANTITIES, Modes, Quantity, check_choice
from .group_measures import xi_status
from .recorded import check_labels, check_recorded

CALLER = "correlation_over_frames"
NOTE = ("standard errors over frames taken as independent: frames closer in time than the "
        "flock's correlation time make them too small (choose a longer stride)")


def _frame(ds: xr.Dataset, k: int) -> tuple[np.ndarray, np.ndarray]:
    row = ds.isel(time=k)
    out = []
    for a, b in (("x", "y"), ("vx", "vy")):
        pair = np.stack([np.asarray(row[a].values, dtype=np.float64),
                         np.asarray(row[b].values, dtype=np.float64)], axis=1)
        bad = ~np.isfinite(pair)
        if bad.any():
            bird, axis = (int(i) for i in np.argwhere(bad)[0])
            raise ValueError(f"{CALLER} needs finite {(a, b)[axis]}, got "
                             f"{float(pair[bird, axis])!r} for bird {bird} at step "
                             f"{int(ds['time'].values[k])}")
        out.append(pair)
    return out[0], out[1]


def _select(count: int, frames: slice | Sequence[int] | None, stride: int) -> np.ndarray:
    if isinstance(stride, bool) or not isinstance(stride, (int, np.integer)) or stride < 1:
        raise ValueError(f"stride must be an int >= 1, got {stride!r}")
    if frames is None:
        chosen = np.arange(count)
    elif isinstance(frames, slice):
        chosen = np.arange(count)[frames]
    else:
        chosen = np.asarray(frames)
        if chosen.ndim != 1 or not (np.issubdtype(chosen.dtype, np.integer) or chosen.size == 0):
            raise TypeError(f"frames must be a slice or record indices, got {frames!r}")
        if chosen.size and (chosen.min() < -count or chosen.max() >= count):
            raise ValueError(f"frames must be record indices within the run's {count} records")
        chosen = np.unique(chosen % count) if count else chosen
    chosen = chosen[::stride]
    if len(chosen) == 0:
        raise ValueError(f"{CALLER} needs at least one frame, got none")
    return chosen


def _common_edges(ds: xr.Dataset, chosen: np.ndarray, bins: int | None) -> np.ndarray:
    """Bins ``BIN_WIDTH_FACTOR`` times the median over the frames of each frame's median
    nearest-neighbour distance wide, reaching the largest diameter of the frames, so that every
    pair of every frame counts, as in a single frame's default bins."""
    spacing, widest = [], 0.0
    for k in chosen:
        p, _ = _frame(ds, int(k))
        spacing.append(float(np.median(_native_nearest_distances(p))))
        widest = max(widest, diameter(p))
    width = BIN_WIDTH_FACTOR * float(np.median(spacing))
    if not width > 0:
        raise ValueError(f"{CALLER} needs birds at distinct positions: the median "
                         f"nearest-neighbour distance over the frames is 0")
    if bins is None:
        width = max(width, widest / MAX_DEFAULT_BINS)
        bins = max(1, int(np.ceil(widest / width)))
    return width * np.arange(bins + 1, dtype=np.float64)


def _mean_and_error(values: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Along axis 0, ignoring NaN: mean, standard error of the mean (NaN below 2) and count."""
    finite = np.isfinite(values)
    n = finite.sum(axis=0)
    filled = np.where(finite, values, 0.0)
    with np.errstate(invalid="ignore", divide="ignore"):
        mean = np.where(n > 0, filled.sum(axis=0) / np.maximum(n, 1), np.nan)
        square = np.where(finite, (values - mean) ** 2, 0.0).sum(axis=0)
        error = np.where(n > 1, np.sqrt(square / np.maximum(n - 1, 1) / np.maximum(n, 1)),
                         np.nan)
    return mean, error, n.astype(np.int64)


def correlation_over_frames(ds: xr.Dataset, bins: int | npt.ArrayLike | None = None,
                            groups: bool | npt.ArrayLike = False, *,
                            frames: slice | Sequence[int] | None = None, stride: int = 1,
                            modes: Modes = "translation", quantity: Quantity = "velocity",
                            method: Method = "auto", threads: int | None = None) -> xr.Dataset:
    """C(r) and ξ of several frames of a recorded run, with their means and standard errors.

    ds: a recorded run with x, y, vx, vy over (time, bird).
    bins: None: common bins ``BIN_WIDTH_FACTOR`` times the median over the frames of each
        frame's median nearest-neighbour distance wide (wider where the widest frame is more
        than ``MAX_DEFAULT_BINS`` of them across), from 0 to the largest diameter of the frames;
        an int n: n such bins; an array: the edges.
    groups: as for ``correlation``: False, True (each frame's own groups) or (time, bird) labels.
    frames: which records, as a slice or record indices (default all); ``stride`` then keeps
        every stride-th of them.
    modes, quantity, method, threads: as for ``correlation``.

    Returns a Dataset over dims ``bin`` (coords ``r``, ``r_lower``, ``r_upper``) and ``time``
    (the steps of the frames used) with ``C`` and ``C_error`` (mean and standard error per bin
    over the frames with pairs there, ``C_frames`` of them), ``pairs`` (summed over the frames),
    ``xi_frame`` and ``xi_status`` (each frame's ξ and why it is NaN), and scalars ``xi``,
    ``xi_error`` (mean and standard error over the ``xi_frames`` frames with a finite ξ) and
    ``frames``. Frames close in time are correlated: see ``attrs["note"]``.
    """
    check_recorded(ds, ("x", "y", "vx", "vy"), CALLER)
    check_choice("modes", modes, MODES)
    check_choice("quantity", quantity, QUANTITIES)
    check_choice("method", method, ("auto", "pairs", "tree", "fft"))
    count, n = ds.sizes["time"], ds.sizes["bird"]
    chosen = _select(count, frames, stride)
    labels = None
    if not isinstance(groups, (bool, np.bool_)):
        labels = check_labels(groups, (count, n))
    if bins is None or isinstance(bins, (int, np.integer)):
        if bins is not None and bins < 1:
            raise ValueError(f"bins must be an int >= 1 or the bin edges, got {bins!r}")
        edges: npt.ArrayLike = _common_edges(ds, chosen, None if bins is None else int(bins))
    else:
        edges = bins
    c_rows, pair_rows, xi, status = [], [], [], []
    reference: xr.Dataset | None = None
    for k in chosen:
        p, v = _frame(ds, int(k))
        frame_groups: bool | np.ndarray = bool(groups) if labels is None else labels[k]
        c = correlation(p, v, edges, frame_groups, method=method, threads=threads, modes=modes,
                        quantity=quantity)
        reference = c if reference is None else reference
        c_rows.append(c["C"].values)
        pair_rows.append(c["pairs"].values)
        xi.append(float(c["xi"]))
        status.append(xi_status(c))
    assert reference is not None
    c_mean, c_error, c_frames = _mean_and_error(np.array(c_rows))
    xi_mean, xi_error, xi_frames = _mean_and_error(np.array(xi)[:, None])
    steps = np.asarray(ds["time"].values)[chosen]
    return xr.Dataset(
        {"C": ("bin", c_mean), "C_error": ("bin", c_error), "C_frames": ("bin", c_frames),
         "pairs": ("bin", np.sum(pair_rows, axis=0)),
         "xi_frame": ("time", np.array(xi)), "xi_status": ("time", np.array(status, dtype=str)),
         "xi": ((), float(xi_mean[0])), "xi_error": ((), float(xi_error[0])),
         "xi_frames": ((), int(xi_frames[0])), "frames": ((), len(chosen))},
        coords={"r": reference["r"], "r_lower": reference["r_lower"],
                "r_upper": reference["r_upper"], "time": steps},
        attrs={"note": NOTE, "stride": int(stride), "modes": modes, "quantity": quantity,
               "method": reference.attrs.get("method", method)},
    )
