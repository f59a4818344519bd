"""The fluctuations that correlation functions correlate: what is left of each bird's velocity,
speed or heading once the motion of its whole group is taken away.

The group's motion is the least-squares fit of the quantity q over the group's birds to

- ``modes="translation"``: a constant, q ≈ U (its mean), or
- ``modes="affine"``: a linear field, q ≈ U + M (r − r̄), r̄ the group's centre and M a full
  2 × 2 matrix (one row for a scalar), so that rigid rotation, dilation and shear are taken away
  with the translation.

The quantity q is the velocity v, the speed |v| (a scalar, returned as (δs, 0) so that the pair
sums of δqᵢ·δqⱼ are those of δsᵢ δsⱼ) or the heading v / |v|.
"""

from __future__ import annotations

from typing import Literal

import numpy as np
import numpy.typing as npt

Modes = Literal["translation", "affine"]
Quantity = Literal["velocity", "speed", "orientation"]

MODES: tuple[str, ...] = ("translation", "affine")
QUANTITIES: tuple[str, ...] = ("velocity", "speed", "orientation")

# A group whose fit leaves less than this fraction of its quantity's root-mean-square (some
# hundreds of units in the last place) follows the fit exactly: what remains is the rounding of
# the fit or of |v|, not a fluctuation, and C(r) of it would be noise over noise. (Velocities
# about their mean are left as the native run loops take them.)
ROUNDING = 1e-13


def check_choice(name: str, value: object, choices: tuple[str, ...]) -> str:
    if not isinstance(value, str) or value not in choices:
        raise ValueError(f"{name} must be one of {', '.join(map(repr, choices))}, got {value!r}")
    return value


def quantity_of(velocities: np.ndarray, quantity: str) -> np.ndarray:
    """The (N, 2) velocities, (N, 1) speeds or (N, 2) unit headings (all 0 for a flock at
    rest)."""
    if quantity == "velocity":
        return velocities
    speed = np.hypot(velocities[:, 0], velocities[:, 1])
    if quantity == "speed":
        return speed[:, None]
    still = speed == 0
    if still.all():
        # A flock at rest (as at a run's first record) has no headings, so none fluctuate.
        return np.zeros_like(velocities)
    if still.any():
        raise ValueError(f"orientation needs every bird moving: bird "
                         f"{int(np.flatnonzero(still)[0])} has velocity (0, 0)")
    return velocities / speed[:, None]


def _group_sums(codes: np.ndarray, count: int, values: np.ndarray) -> np.ndarray:
    """Per group, the sums of each column of values (N, k): (count, k)."""
    return np.stack([np.bincount(codes, weights=values[:, j], minlength=count)
                     for j in range(values.shape[1])], axis=1)


def fluctuations(positions: npt.ArrayLike, velocities: npt.ArrayLike,
                 labels: npt.ArrayLike | None = None, *, modes: Modes = "translation",
                 quantity: Quantity = "velocity") -> tuple[np.ndarray, np.ndarray]:
    """δq of every bird about the fitted motion of its group (of the whole flock without
    labels), as an (N, 2) array, and which birds count: those of a group with more birds than
    the fit has free parameters along its spread (2 for a translation; for an affine field 1
    plus the rank of the group's positions about its centre, so 4 for birds not on a line).

    positions, velocities: (N, 2) arrays of one frame; labels: (N,) group labels or None.
    """
    p = np.asarray(positions, dtype=np.float64)
    v = np.asarray(velocities, dtype=np.float64)
    if p.ndim != 2 or p.shape[1] != 2 or v.shape != p.shape:
        raise ValueError(f"positions and velocities must both have shape (N, 2), got {p.shape} "
                         f"and {v.shape}")
    check_choice("modes", modes, MODES)
    check_choice("quantity", quantity, QUANTITIES)
    if quantity == "velocity" and modes == "translation":
        # The fluctuations the run loops' native correlation length takes, to the bit.
        return _about_the_mean(v, None if labels is None else np.asarray(labels))
    if not np.isfinite(v).all():
        raise ValueError("velocities must be finite")
    q = quantity_of(v, quantity)
    codes, count = _codes(None if labels is None else np.asarray(labels), len(p))
    sizes = np.bincount(codes, minlength=count).astype(np.float64)
    mean_q = _group_sums(codes, count, q) / sizes[:, None]
    dq = q - mean_q[codes]
    free = np.ones(count)
    if modes == "affine":
        dq, rank = _without_linear_field(p, dq, codes, count, sizes)
        free += rank
    dq = _without_rounding(dq, q, codes, count)
    out = dq if dq.shape[1] == 2 else np.concatenate([dq, np.zeros_like(dq)], axis=1)
    return out, (sizes > free)[codes]


def _codes(labels: np.ndarray | None, n: int) -> tuple[np.ndarray, int]:
    if labels is None:
        return np.zeros(n, dtype=np.int64), 1
    uniques, inverse = np.unique(labels, return_inverse=True)
    return inverse.reshape(-1).astype(np.int64), len(uniques)


def _without_rounding(dq: np.ndarray, q: np.ndarray, codes: np.ndarray,
                      count: int) -> np.ndarray:
    """dq with the fluctuations of every group that follows its fit exactly set to 0: what
    is left there is the rounding of the fit (or of |v|), not a fluctuation."""
    scale = _group_sums(codes, count, q * q).sum(axis=1)
    left = _group_sums(codes, count, dq * dq).sum(axis=1)
    exact = left <= ROUNDING**2 * scale
    if exact.any():
        dq = dq.copy()
        dq[exact[codes]] = 0.0
    return dq


def _about_the_mean(v: np.ndarray, labels: np.ndarray | None) -> tuple[np.ndarray, np.ndarray]:
    if labels is None:
        return v - v.mean(axis=0), np.full(len(v), len(v) > 1)
    _, inverse, sizes = np.unique(labels, return_inverse=True, return_counts=True)
    inverse = inverse.reshape(-1)
    sums = np.zeros((len(sizes), 2))
    np.add.at(sums, inverse, v)
    return v - (sums / sizes[:, None])[inverse], sizes[inverse] > 1


def _without_linear_field(p: np.ndarray, dq: np.ndarray, codes: np.ndarray, count: int,
                          sizes: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """dq (already about each group's mean) less its least-squares fit M (r − r̄) per group, and
    the rank of each group's spread. The normal equations are solved per group with the
    pseudo-inverse of the 2 × 2 spread, so that birds on a line (or one or two birds) give the
    fit along the line alone."""
    centre = _group_sums(codes, count, p) / sizes[:, None]
    d = p - centre[codes]
    # Spread S = Σ d dᵀ and cross moments B = Σ d dqᵀ, per group.
    outer = np.stack([d[:, 0] * d[:, 0], d[:, 0] * d[:, 1], d[:, 1] * d[:, 1]], axis=1)
    s = _group_sums(codes, count, outer)
    spread = np.stack([s[:, [0, 1]], s[:, [1, 2]]], axis=1)
    k = dq.shape[1]
    cross = np.stack([_group_sums(codes, count, d[:, [i]] * dq) for i in range(2)], axis=1)
    # Eigenvalues of the spread below the rounding of its largest count as zero: those of
    # collinear birds are not exactly 0 in floating point.
    w, basis = np.linalg.eigh(spread)
    keep = w > 1e-12 * np.maximum(w[:, -1:], np.finfo(np.float64).tiny)
    inverse_w = np.where(keep, 1.0 / np.where(keep, w, 1.0), 0.0)
    pinv = np.einsum("gij,gj,gkj->gik", basis, inverse_w, basis)
    field = np.einsum("gij,gjk->gik", pinv, cross)  # (count, 2, k): dq ≈ d · field
    fitted = np.einsum("ni,nik->nk", d, field[codes]) if k else dq
    return dq - fitted, keep.sum(axis=1).astype(np.float64)
