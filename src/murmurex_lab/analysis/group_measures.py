"""Size, extent and correlation length of each group of one frame, each group on its own."""

from __future__ import annotations

import numpy as np
import numpy.typing as npt
import xarray as xr

from ..core.observables import diameter
from .correlation import Method, correlation
from .fluctuations import MODES, QUANTITIES, Modes, Quantity, check_choice
from .groups import group_labels

# Below this many birds a group's C(r) has too few pairs in its bins to place a zero crossing
# with any confidence: such a group gets no ξ.
GROUP_MIN_BIRDS = 10


def xi_status(c: xr.Dataset) -> str:
    """Why ``correlation``'s ξ is what it is: "ok", or why it is NaN (``XI_STATUSES``)."""
    return str(c["xi_status"].values)


def group_measures(positions: npt.ArrayLike, velocities: npt.ArrayLike,
                   groups: bool | npt.ArrayLike = True, *, min_birds: int = GROUP_MIN_BIRDS,
                   modes: Modes = "translation", quantity: Quantity = "velocity",
                   method: Method = "auto", threads: int | None = None) -> xr.Dataset:
    """Per group of one frame: its size, extent and correlation length.

    positions, velocities: (N, 2) arrays of one frame.
    groups: True (default): the groups of ``group_labels`` (default threshold); or an (N,) array
        of one label per bird.
    min_birds: groups of fewer birds get ξ = NaN with status "fewer than min_birds birds"
        (default ``GROUP_MIN_BIRDS``).
    modes, quantity, method, threads: as for ``correlation``, which each group's C(r) is, over
        the group's birds alone with its own default bins.

    Returns a Dataset over dim ``group`` (coord: the group's label), sorted from the largest
    group down, ties by label, with ``birds``, ``gyration_radius`` (root-mean-square distance
    from the group's centre), ``diameter`` (its largest distance between two birds), ``xi`` and
    ``xi_status`` (why ξ is NaN, as ``correlation`` says, or "ok").
    """
    p = np.asarray(positions, dtype=np.float64)
    v = np.asarray(velocities, dtype=np.float64)
    if p.ndim != 2 or p.shape[1] != 2 or v.shape != p.shape:
        raise ValueError(f"positions and velocities must both have shape (N, 2), got {p.shape} "
                         f"and {v.shape}")
    if not np.isfinite(p).all():
        raise ValueError("positions must be finite")
    if not np.isfinite(v).all():
        raise ValueError("velocities must be finite")
    if isinstance(min_birds, bool) or not isinstance(min_birds, (int, np.integer)) \
            or min_birds < 2:
        raise ValueError(f"min_birds must be an int >= 2, got {min_birds!r}")
    check_choice("modes", modes, MODES)
    check_choice("quantity", quantity, QUANTITIES)
    check_choice("method", method, ("auto", "pairs", "tree"))
    if isinstance(groups, (bool, np.bool_)):
        if not groups:
            raise ValueError("groups must be True or one label per bird: the measures are per "
                             "group")
        labels = group_labels(p) if len(p) else np.zeros(0, dtype=np.int64)
    else:
        labels = np.asarray(groups)
        if labels.shape != (len(p),):
            raise ValueError(f"groups must be True or one label per bird, shape ({len(p)},), "
                             f"got {labels.shape}")
    names, codes, sizes = np.unique(labels, return_inverse=True, return_counts=True)
    codes = codes.reshape(-1)
    order = np.lexsort((np.arange(len(names)), -sizes))
    count = len(names)
    centre = np.stack([np.bincount(codes, weights=p[:, j], minlength=count) for j in range(2)],
                      axis=1) / np.maximum(sizes, 1)[:, None]
    offset = p - centre[codes]
    gyration = np.sqrt(np.bincount(codes, weights=(offset**2).sum(axis=1), minlength=count)
                       / np.maximum(sizes, 1))
    widest = np.zeros(count)
    xi = np.full(count, np.nan)
    status = np.full(count, f"fewer than {min_birds} birds", dtype=object)
    # Birds sorted by group, so that each group is one slice: memory O(N) whatever the count.
    by_group = np.argsort(codes, kind="stable")
    bounds = np.concatenate([[0], np.cumsum(sizes)])
    for g in np.flatnonzero(sizes >= 2):
        members = by_group[bounds[g]:bounds[g + 1]]
        widest[g] = diameter(p[members])
        if sizes[g] < min_birds:
            continue
        try:
            c = correlation(p[members], v[members], method=method, threads=threads, modes=modes,
                            quantity=quantity)
        except ValueError as exc:
            # Birds of one group at one place (or standing still for headings): no C(r).
            status[g] = str(exc)
            continue
        xi[g] = float(c["xi"])
        status[g] = xi_status(c)
    return xr.Dataset(
        {"birds": ("group", sizes[order].astype(np.int64)),
         "gyration_radius": ("group", gyration[order]),
         "diameter": ("group", widest[order]),
         "xi": ("group", xi[order]),
         "xi_status": ("group", status[order].astype(str))},
        coords={"group": names[order]},
        attrs={"min_birds": int(min_birds), "modes": modes, "quantity": quantity},
    )
