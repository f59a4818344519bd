"""Who follows whom: delayed correlations of the headings of neighbouring birds.

For a pair (i, j), Cᵢⱼ(τ) = ⟨uᵢ(t) · uⱼ(t + τ)⟩ₜ; the lag τ*ᵢⱼ of its maximum says that j turns
as i did τ* earlier (j follows i) when positive, and i follows j when negative.

What delay this measures: the lag at which j's heading best matches i's, which is the time j takes
to turn with i, not the reaction delay D·Δt alone. In this model a follower steers its own delayed
velocity towards the mean delayed velocity of its kM neighbours at rate kALI, so for slow turns
the two delays cancel and a bird trails the neighbours it aligns with by about 1/kALI; and a
leader's direct neighbour aligns mostly with other followers, which trail it too. On a flock of 60
with kM = 7, kALI = 2 and D = 5 steps (kALI·D·Δt = 1) the true leaders' followers lag 3.0-3.8 D
steps, and with D = 1, 2 or 5 about 13, 15 and 17 steps: the lag follows the alignment, hardly D.
"""

from __future__ import annotations

from typing import Any

import numpy as np
import xarray as xr
from scipy.spatial import cKDTree

from ..core.observables import persistence_radius

# Pairs are processed in blocks so that a block's headings over the window stay near this many
# floats.
_BLOCK_FLOATS = 1 << 22


def record_spacing(time: np.ndarray) -> tuple[int, int]:
    """The steps between records and how many leading records are evenly spaced by it.

    A run records every ``record_every``-th step and its last step, so only the last record may
    break the spacing; it is left out rather than mixed in at a shorter lag."""
    if len(time) < 2:
        return 1, len(time)
    gaps = np.diff(time)
    spacing = int(gaps[0])
    uneven = np.flatnonzero(gaps != spacing)
    if len(uneven) == 0:
        return spacing, len(time)
    if uneven[0] == len(gaps) - 1:
        return spacing, len(time) - 1
    raise ValueError(f"records are not evenly spaced in steps (gap {gaps[uneven[0]]} after "
                     f"{spacing}); select an evenly spaced part with ds.isel(time=...)")


def unit_headings(vx: np.ndarray, vy: np.ndarray) -> np.ndarray:
    """(..., 2) unit velocities; a resting bird's heading is 0, so it correlates with nothing."""
    speed = np.hypot(vx, vy)
    u = np.zeros(vx.shape + (2,))
    np.divide(np.stack([vx, vy], axis=-1), speed[..., None], out=u, where=speed[..., None] > 0)
    return u


def delayed_correlation(ui: np.ndarray, uj: np.ndarray, max_lag: int) -> np.ndarray:
    """C(τ) for τ = -max_lag ... max_lag of headings ui, uj of shape (W, P, 2): (P, 2·max_lag + 1).

    Each lag averages over the W - |τ| times at which both headings are in the window."""
    w = len(ui)
    out = np.empty((ui.shape[1], 2 * max_lag + 1))
    for k, tau in enumerate(range(-max_lag, max_lag + 1)):
        a = ui[max(0, -tau): w - max(0, tau)]
        b = uj[max(0, tau): w - max(0, -tau)]
        out[:, k] = np.einsum("tpc,tpc->p", a, b) / len(a)
    return out


def _peaks(c: np.ndarray, lags: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    # Among equal maxima the lag nearest 0 wins: no evidence of order is no order.
    order = np.argsort(np.abs(lags), kind="stable")
    best = order[np.argmax(c[:, order], axis=1)]
    # A parabola through the peak and its two neighbours places it between records.
    inside = (best > 0) & (best < len(lags) - 1)
    fine = lags[best].astype(np.float64)
    rows = np.flatnonzero(inside)
    left, mid, right = c[rows, best[rows] - 1], c[rows, best[rows]], c[rows, best[rows] + 1]
    curve = left - 2 * mid + right
    with np.errstate(invalid="ignore", divide="ignore"):
        shift = np.where(curve < 0, 0.5 * (left - right) / curve, 0.0)
    fine[rows] += np.clip(shift, -0.5, 0.5)
    return best, fine


def follow_network(ds: xr.Dataset, max_lag: int = 10, window: int | None = None,
                   radius: float | None = None, *, start: int = 0,
                   min_correlation: float = 0.0) -> xr.Dataset:
    """The directional correlation delays of neighbouring birds and the network they imply.

    ds: a recorded run (``murmurex_lab.run``): dims (time, bird), variables vx, vy, x, y; its
        ``record_every`` and ``kTIMESTEP`` attributes convert lags to steps and model time.
    max_lag: the largest lag tried, in records (each way).
    window: how many records the correlations average over, from record ``start`` (default: all
        records from ``start``). Only an evenly spaced run of records is used: a run's final
        record, taken off the ``record_every`` grid, is left out.
    radius: the pairs compared are those at most ``radius`` apart at the window's middle record
        (default √kPD, the distance within which a leader keeps its role).
    min_correlation: a pair is an edge of the network when the peak of Cᵢⱼ is at least this, its
        lag is not 0 and lies inside ±max_lag (a peak on the border is no maximum).

    Returns a Dataset with, over ``pair``: ``i``, ``j``, ``correlation`` (pair, lag) = Cᵢⱼ(τ),
    ``peak`` = Cᵢⱼ(τ*), ``lag_star`` = τ* in steps (positive: j follows i), ``delay_fine``
    = |τ*| in steps refined by a parabola through the peak, ``edge``, ``leader`` and
    ``follower`` (-1 when not an edge); over ``bird``: ``followers`` (edges out of the bird),
    ``follows`` (edges into it), ``mean_delay`` (mean |τ*| to its followers, steps), ``score``
    (the mean over its pairs of τ* signed positive when the bird is ahead, steps) and ``rank``
    (1 for the bird with most followers net of those it follows, ties broken by score). The
    coord ``lag`` is in steps; attrs give ``record_every``, ``timestep`` and the window's steps.
    """
    if not isinstance(max_lag, (int, np.integer)) or max_lag < 1:
        raise ValueError(f"max_lag must be an int >= 1 (records), got {max_lag!r}")
    missing = [name for name in ("x", "y", "vx", "vy") if name not in ds]
    if missing:
        raise ValueError(f"follow_network needs a recorded run with x, y, vx, vy; missing "
                         f"{', '.join(missing)}")
    time = np.asarray(ds["time"].values)
    if not 0 <= start < len(time):
        raise ValueError(f"start must be a record index in [0, {len(time)}), got {start!r}")
    spacing, usable = record_spacing(time[start:])
    w = usable if window is None else int(window)
    if not 2 <= w <= usable:
        raise ValueError(f"window must hold 2 to {usable} evenly spaced records, got {window!r}")
    if max_lag >= w:
        raise ValueError(f"max_lag ({max_lag}) must be shorter than the window ({w} records)")
    if radius is None:
        kpd = ds.attrs.get("kPD", 400.0)
        radius = persistence_radius(kpd)
        if not radius > 0:
            raise ValueError(f"the default radius √kPD needs kPD > 0, and the run's is {kpd!r}; "
                             "pass radius")
    if not radius > 0:
        raise ValueError(f"radius must be a distance > 0, got {radius!r}")
    part = ds.isel(time=slice(start, start + w))
    mid = w // 2
    points = np.stack([part["x"].values[mid], part["y"].values[mid]], axis=1)
    pairs = cKDTree(points).query_pairs(radius, output_type="ndarray")
    pairs = pairs[np.lexsort((pairs[:, 1], pairs[:, 0]))] if len(pairs) else \
        np.empty((0, 2), dtype=np.int64)
    u = unit_headings(part["vx"].values, part["vy"].values)
    lags = np.arange(-max_lag, max_lag + 1)
    corr = np.empty((len(pairs), len(lags)))
    block = max(1, _BLOCK_FLOATS // (2 * w))
    for s in range(0, len(pairs), block):
        i, j = pairs[s: s + block, 0], pairs[s: s + block, 1]
        corr[s: s + block] = delayed_correlation(u[:, i], u[:, j], max_lag)
    best, fine = _peaks(corr, lags)
    lag_star = lags[best]
    peak = corr[np.arange(len(pairs)), best]
    edge = (lag_star != 0) & (np.abs(lag_star) < max_lag) & (peak >= min_correlation)
    i, j = pairs[:, 0], pairs[:, 1]
    leader = np.where(edge, np.where(lag_star > 0, i, j), -1)
    follower = np.where(edge, np.where(lag_star > 0, j, i), -1)
    n = part.sizes["bird"]
    delay = np.abs(lag_star) * spacing
    followers = np.bincount(leader[edge], minlength=n)
    follows = np.bincount(follower[edge], minlength=n)
    delay_sum = np.bincount(leader[edge], delay[edge], minlength=n)
    with np.errstate(invalid="ignore", divide="ignore"):
        mean_delay = np.where(followers > 0, delay_sum / np.maximum(followers, 1), np.nan)
        lead = np.bincount(i, lag_star * spacing, minlength=n) - np.bincount(
            j, lag_star * spacing, minlength=n)
        partners = np.bincount(i, minlength=n) + np.bincount(j, minlength=n)
        score = np.where(partners > 0, lead / np.maximum(partners, 1), np.nan)
    order = np.lexsort((-np.nan_to_num(score, nan=-np.inf), -(followers - follows)))
    rank = np.empty(n, dtype=np.int64)
    rank[order] = np.arange(1, n + 1)
    attrs: dict[str, Any] = {
        "record_every": spacing,
        "timestep": float(ds.attrs.get("kTIMESTEP", float("nan"))),
        "first_step": int(part["time"].values[0]),
        "last_step": int(part["time"].values[-1]),
        "radius": float(radius),
        "min_correlation": float(min_correlation),
    }
    return xr.Dataset(
        {
            "i": ("pair", i.astype(np.int64)),
            "j": ("pair", j.astype(np.int64)),
            "correlation": (("pair", "lag"), corr),
            "peak": ("pair", peak),
            "lag_star": ("pair", (lag_star * spacing).astype(np.int64)),
            "delay_fine": ("pair", np.abs(fine) * spacing),
            "edge": ("pair", edge),
            "leader": ("pair", leader.astype(np.int64)),
            "follower": ("pair", follower.astype(np.int64)),
            "followers": ("bird", followers.astype(np.int64)),
            "follows": ("bird", follows.astype(np.int64)),
            "mean_delay": ("bird", mean_delay),
            "score": ("bird", score),
            "rank": ("bird", rank),
        },
        coords={"lag": ("lag", lags * spacing), "bird": part["bird"].values},
        attrs=attrs,
    )
