"""Who follows whom: delayed correlations of the headings of neighbouring birds.

For a pair (i, j), Cᵢⱼ(τ) = ⟨uᵢ(t) · uⱼ(t + τ)⟩ₜ; the lag τ*ᵢⱼ of its maximum says that j turns
as i did τ* earlier (j follows i) when positive, and i follows j when negative. A bird's place in
the hierarchy is its mean signed τ* over the partners it correlates with well and significantly
(Nagy et al. 2010).

What delay this measures: the lag at which j's heading best matches i's, which is the time j takes
to turn with i, not the reaction delay D·Δt alone. In this model a follower steers its own delayed
velocity towards the mean delayed velocity of its kM neighbours at rate kALI, so for slow turns
the two delays cancel and a bird trails the neighbours it aligns with by about 1/kALI; and a
leader's direct neighbour aligns mostly with other followers, which trail it too. On a flock of 60
with kM = 7, kALI = 2 and D = 5 steps (kALI·D·Δt = 1) the true leaders' followers lag 3.4-4.5 D
steps, and with D = 1, 2 or 5 about 14, 16 and 20 steps: the lag follows the alignment, hardly D.
That is as long as a fixed window of 10 or 20 records, hence the window grown from the data.
"""

from __future__ import annotations

import numbers
from collections.abc import Iterator
from typing import Any

import numpy as np
import xarray as xr
from scipy import fft as sfft
from scipy.spatial import cKDTree

from ..core.observables import persistence_radius
from .recorded import check_recorded, parameter

_CALLER = "follow_network"

# With max_lag=None each pair's lag window starts at this many records and doubles while its peak
# sits on the border.
FIRST_LAG = 10
# A window grows to at most this fraction of the records (W // 16). In a polarised flock Cᵢⱼ(τ)
# is nearly flat and a pair without a clear lag lets its maximum drift with the flock's slow turns
# to ever larger lags; a wider limit reads those drifts as leads.
LAG_FRACTION = 16
# Surrogates per pair for a peak's p-value, their phases drawn from a generator seeded with
# ``seed``, the same for every pair.
SURROGATES = 99
# Lags stay under W // 4 records: the significance test reads the correlation circularly, and a
# longer lag would pair more than a quarter of its records across the window's ends.
WRAP_FRACTION = 4
# The correlation array (pairs × lags × 8 bytes) is refused up front beyond this.
MEMORY_BUDGET = 1 << 30
# Correlations this close to a pair's maximum are ties of it (the transforms round at ~1e-16).
_TIE = 1e-12
# Pairs are transformed in blocks so that a block's complex spectra stay near this many numbers.
_BLOCK_NUMBERS = 1 << 21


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


def _sums(zi: np.ndarray, zj: np.ndarray, n: int) -> np.ndarray:
    # Σₜ uᵢ(t)·uⱼ(t + m) = Re Σₜ conj(zᵢ(t)) zⱼ(t + m) for z = uₓ + i·u_y, all m at once: the
    # index m runs mod n, so n ≥ 2W - 1 gives the lags of the window without wrapping.
    fi = sfft.fft(zi, n, axis=0)
    fj = sfft.fft(zj, n, axis=0)
    return np.real(sfft.ifft(np.conj(fi) * fj, axis=0)).T


def _best(c: np.ndarray, lags: np.ndarray) -> np.ndarray:
    # Among equal maxima the lag nearest 0 wins: no evidence of order is no order.
    top = c >= c.max(axis=1, keepdims=True) - _TIE
    return np.argmax(np.where(top, -np.abs(lags), -np.inf), axis=1)


def _refine(c: np.ndarray, best: np.ndarray, lags: np.ndarray, inside: np.ndarray) -> np.ndarray:
    # A parabola through the peak and its two neighbours places it between records; a peak on
    # its window's border has no neighbour beyond it and stays where it is.
    fine = lags[best].astype(np.float64)
    rows = np.flatnonzero(inside)
    left, mid, right = c[rows, best[rows] - 1], c[rows, best[rows]], c[rows, best[rows] + 1]
    curve = left - 2 * mid + right
    with np.errstate(invalid="ignore", divide="ignore"):
        shift = np.where(curve < 0, 0.5 * (left - right) / curve, 0.0)
    fine[rows] += np.clip(shift, -0.5, 0.5)
    return fine


def _widen(c: np.ndarray, lags: np.ndarray, windows: list[int]) -> tuple[np.ndarray, np.ndarray]:
    # Each row's peak within ±windows[0], the window doubling while the peak sits on its border;
    # the last window takes its peak wherever it is. Returns the peak's column and its window.
    limit = int(lags[-1])
    found = np.full(len(c), -1)
    win = np.zeros(len(c), dtype=np.int64)
    for lag in windows:
        open_ = found < 0
        if not open_.any():
            break
        inner = slice(limit - lag, limit + lag + 1)
        b = _best(c[open_][:, inner], lags[inner]) + (limit - lag)
        done = (np.abs(lags[b]) < lag) | (lag == windows[-1])
        rows = np.flatnonzero(open_)
        found[rows[done]] = b[done]
        win[rows[done]] = lag
    return found, win


def _circular_peak(cross: np.ndarray, lags: np.ndarray, windows: list[int]) -> np.ndarray:
    # The peak of (1/W) Σₜ uᵢ(t)·uⱼ((t + τ) mod W) from the cross spectrum conj(Zᵢ)·Zⱼ (P, W),
    # sought by the same widening as the pair's own.
    w = cross.shape[1]
    circular = np.real(sfft.ifft(cross, axis=1)[:, lags % w]) / w
    found, _ = _widen(circular, lags, windows)
    return circular[np.arange(len(circular)), found]


def _phases(seed: int, surrogates: int, w: int) -> Iterator[np.ndarray]:
    # e^{iφ(f)} over the W frequencies, φ(0) = 0, φ(-f) = -φ(f) and φ = 0 at W/2: multiplying a
    # heading's spectrum by it keeps uₓ and u_y real, their spectra and cross spectrum, and the
    # mean heading, and draws the timing of every frequency anew. The same draws for every pair.
    rng = np.random.default_rng(seed)
    half = (w - 1) // 2
    phi = np.zeros(w)
    for _ in range(surrogates):
        phi[1: half + 1] = rng.uniform(0.0, 2 * np.pi, size=half)
        phi[w - half:] = -phi[half:0:-1]
        yield np.exp(1j * phi)


def _whole(value: object, name: str, low: int) -> int:
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an int, got {type(value).__name__}")
    if value < low:
        raise ValueError(f"{name} must be an int >= {low}, got {value!r}")
    return int(value)


def _real(value: object, name: str) -> float:
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a number, got {type(value).__name__}")
    return float(value)


def follow_network(ds: xr.Dataset, max_lag: int | None = None, window: int | None = None,
                   radius: float | None = None, *, start: int = 0,
                   min_correlation: float = 0.5, surrogates: int = SURROGATES,
                   alpha: float = 0.05, seed: int = 0,
                   memory_budget: int = MEMORY_BUDGET) -> xr.Dataset:
    """The directional correlation delays of neighbouring birds, the network and the hierarchy
    they imply.

    ds: a recorded run (``murmurex_lab.run``): variables vx, vy, x, y over dims (time, bird); its
        ``record_every`` and ``kTIMESTEP`` attributes convert lags to steps and model time.
    max_lag: the lag window each pair's peak is first sought in, in records each way (default:
        10, and the window chosen from the data). A peak on the window's border is no maximum:
        the pair's window doubles until its peak is inside, up to W // 16 records (or max_lag if
        larger); a pair still on the border is ``unresolved``, neither an edge nor in the
        hierarchy.
    window: how many records W the correlations average over, from record ``start`` (default: all
        records from ``start``). Only an evenly spaced run of records is used: a run's final
        record, taken off the ``record_every`` grid, is left out.
    radius: the pairs compared are those at most ``radius`` apart at the window's middle record
        (default √kPD, the distance within which a leader keeps its role).
    min_correlation: a pair counts (in the hierarchy, and as an edge when τ* ≠ 0) when its peak
        Cᵢⱼ(τ*) is at least this (0.5, as for pigeons), its peak is resolved and significant.
    surrogates, alpha, seed: a peak is significant when its p-value is at most ``alpha``; the
        p-value compares the pair's peak with those of ``surrogates`` copies of it in which the
        phase of every frequency of j's headings (uₓ and u_y alike) is drawn anew by
        ``numpy.random.default_rng(seed)``: each copy keeps j's mean heading and spectrum, so its
        slow turns are as slow, but not their timing. The peaks compared are those of the
        circular correlation, sought by the same widening. Under independence of stationary
        headings the p-value is uniform; headings whose turns come in bursts or that settle over
        the window are not stationary and make it optimistic (see the model notes). The test
        reads the window's first ``test_records`` records (attrs), the most whose transform is
        fast: W, or a few fewer when W has a large prime factor.
    memory_budget: the bytes the correlations (pairs × lags × 8) may take; the pairs within
        ``radius`` are counted first and a larger need is refused before any work.

    Returns a Dataset with, over ``pair``: ``i``, ``j``, ``correlation`` (pair, lag) = Cᵢⱼ(τ)
    (NaN beyond the pair's window), ``peak`` = Cᵢⱼ(τ*), ``lag_star`` = τ* in steps (positive: j
    follows i), ``delay_fine`` = τ* in steps refined by a parabola through the peak, signed as
    ``lag_star``, ``lag_window`` (the ±steps its peak was sought in), ``unresolved``,
    ``p_value``, ``edge``, ``leader`` and ``follower`` (-1 when not an edge); over ``bird``:
    ``followers`` (edges out of the bird), ``follows`` (edges into it), ``mean_delay`` (mean
    |τ*| to its followers, steps), ``partners`` (pairs that count), ``score`` (the mean signed τ*
    over them, positive when the bird is ahead, steps: the hierarchy of Nagy et al.; NaN without
    partners), ``lead_share`` ((followers - follows) / partners) and ``rank`` (1 for the largest
    lead_share, ties broken by the larger total lead, score × partners; birds without partners
    last). The share ranks because a few pairs whose peak drifted to a long lag outweigh the rest
    in a mean of lags, but count once among a bird's partners. The coord ``lag`` is in steps;
    attrs give ``record_every``, ``timestep``, the window's steps, ``max_lag`` (the widest window
    a pair needed, records; ``lag_limit`` when a pair is unresolved) and the settings.
    """
    check_recorded(ds, ("x", "y", "vx", "vy"), _CALLER)
    if radius is None:
        # Any real kPD is a run's (at or below 0, or NaN, no distance keeps a leader), but only
        # a positive one gives a radius.
        kpd = ds.attrs.get("kPD", 400.0)
        try:
            radius = persistence_radius(float(kpd))
        except (TypeError, ValueError):
            raise ValueError(f"{_CALLER} needs kPD as a number, got {kpd!r}") from None
        if not radius > 0:
            raise ValueError(f"the default radius √kPD needs kPD > 0, and the run's is {kpd!r}; "
                             "pass radius")
    radius = _real(radius, "radius")
    if not radius > 0:
        raise ValueError(f"radius must be a distance > 0, got {radius!r}")
    start = _whole(start, "start", 0)
    time = np.asarray(ds["time"].values)
    if not start < len(time):
        raise ValueError(f"start must be a record index in [0, {len(time)}), got {start!r}")
    spacing, usable = record_spacing(time[start:])
    w = usable if window is None else _whole(window, "window", 0)
    if not 2 <= w <= usable:
        raise ValueError(f"window must hold 2 to {usable} evenly spaced records, got {window!r}")
    # The significance test transforms each surrogate once: it reads the first w_test records,
    # the most whose transform is fast (a few fewer than a prime W, which would be slow).
    w_test = sfft.prev_fast_len(w) if w > 1 else w
    limit = w // LAG_FRACTION
    if max_lag is None:
        if limit < 1:
            raise ValueError(f"the window ({w} records) is too short to choose max_lag from: "
                             f"it needs at least {LAG_FRACTION} records")
        first = min(FIRST_LAG, limit)
    else:
        first = _whole(max_lag, "max_lag", 1)
        limit = max(limit, first)
        if limit >= w_test // WRAP_FRACTION:
            raise ValueError(f"max_lag ({first}) must be shorter than a quarter of the window "
                             f"({w_test} records as the significance test reads it circularly)")
    surrogates = _whole(surrogates, "surrogates", 1)
    alpha = _real(alpha, "alpha")
    if not 1.0 / (surrogates + 1) <= alpha <= 1.0:
        raise ValueError(f"alpha must lie in [1/(surrogates + 1), 1] = "
                         f"[{1.0 / (surrogates + 1):.3g}, 1] (no p-value is smaller), got {alpha!r}")
    min_correlation = _real(min_correlation, "min_correlation")
    if np.isnan(min_correlation):
        raise ValueError("min_correlation must be a number, got nan")
    seed = _whole(seed, "seed", 0)
    memory_budget = _whole(memory_budget, "memory_budget", 1)
    timestep = parameter(ds, "kTIMESTEP", _CALLER, positive=True, default=float("nan"))

    part = ds.isel(time=slice(start, start + w))
    n = part.sizes["bird"]
    mid = w // 2
    points = np.stack([part["x"].values[mid], part["y"].values[mid]], axis=1).astype(np.float64)
    if not np.all(np.isfinite(points)):
        raise ValueError(f"{_CALLER} needs finite positions x, y at the window's middle record "
                         f"(step {int(part['time'].values[mid])})")
    vx, vy = part["vx"].values.astype(np.float64), part["vy"].values.astype(np.float64)
    if not (np.all(np.isfinite(vx)) and np.all(np.isfinite(vy))):
        raise ValueError(f"{_CALLER} needs finite velocities vx, vy over the window")
    tree = cKDTree(points)
    # Counted without listing them, so that a radius taking in the whole flock is refused cheaply.
    count = (int(tree.count_neighbors(tree, radius)) - n) // 2
    lags_all = np.arange(-limit, limit + 1)
    need = count * (len(lags_all) + 8) * 8
    if need > memory_budget:
        raise ValueError(f"{count} pairs within radius {radius:g} over lags up to ±{limit} records "
                         f"need {need / 2**20:.0f} MiB, more than memory_budget "
                         f"({memory_budget / 2**20:.0f} MiB); pass a smaller radius or window")
    pairs = tree.query_pairs(radius, output_type="ndarray") if count else \
        np.empty((0, 2), dtype=np.int64)
    pairs = pairs[np.lexsort((pairs[:, 1], pairs[:, 0]))] if len(pairs) else \
        np.empty((0, 2), dtype=np.int64)
    i, j = pairs[:, 0].astype(np.int64), pairs[:, 1].astype(np.int64)
    u = unit_headings(vx, vy)
    z = u[..., 0] + 1j * u[..., 1]

    windows = [first]
    while windows[-1] < limit:
        windows.append(min(2 * windows[-1], limit))
    n_lin = sfft.next_fast_len(2 * w - 1)
    overlap = (w - np.abs(lags_all)).astype(np.float64)
    p = len(pairs)
    corr = np.full((p, len(lags_all)), np.nan)
    best = np.zeros(p, dtype=np.int64)
    reach = np.zeros(p, dtype=np.int64)
    p_value = np.ones(p)
    block = max(1, _BLOCK_NUMBERS // n_lin)
    for s in range(0, p, block):
        bi, bj = i[s: s + block], j[s: s + block]
        c = _sums(z[:, bi], z[:, bj], n_lin)[:, lags_all % n_lin] / overlap
        found, win = _widen(c, lags_all, windows)
        # The p-value compares the pair's peak of the circular correlation, sought as its own
        # is, with those of copies of j whose headings keep their spectrum but not their timing.
        cross = np.ascontiguousarray((np.conj(sfft.fft(z[:w_test, bi], axis=0))
                                      * sfft.fft(z[:w_test, bj], axis=0)).T)
        own = _circular_peak(cross, lags_all, windows)
        beaten = np.zeros(len(bi), dtype=np.int64)
        for phase in _phases(seed, surrogates, w_test):
            beaten += _circular_peak(cross * phase, lags_all, windows) >= own - _TIE
        # Each pair's correlations beyond the window its peak was sought in stay NaN.
        keep = np.abs(lags_all)[None, :] <= win[:, None]
        corr[s: s + block] = np.where(keep, c, np.nan)
        best[s: s + block], reach[s: s + block] = found, win
        p_value[s: s + block] = (1 + beaten) / (1 + surrogates)

    lag_records = lags_all[best]
    unresolved = np.abs(lag_records) >= reach
    fine = _refine(corr, best, lags_all, ~unresolved) if p else np.empty(0)
    peak = corr[np.arange(p), best] if p else np.empty(0)
    counts = ~unresolved & (p_value <= alpha) & (peak >= min_correlation)
    edge = counts & (lag_records != 0)
    used = int(reach[~unresolved].max()) if (~unresolved).any() else first
    if unresolved.any():
        used = max(used, int(reach.max()))
    inner = slice(limit - used, limit + used + 1)
    corr, lags = corr[:, inner], lags_all[inner]

    lag_star = lag_records * spacing
    leader = np.where(edge, np.where(lag_star > 0, i, j), -1)
    follower = np.where(edge, np.where(lag_star > 0, j, i), -1)
    delay = np.abs(lag_star)
    followers = np.bincount(leader[edge], minlength=n)
    follows = np.bincount(follower[edge], minlength=n)
    delay_sum = np.bincount(leader[edge], delay[edge], minlength=n)
    ahead = np.bincount(i[counts], lag_star[counts], minlength=n) - np.bincount(
        j[counts], lag_star[counts], minlength=n)
    partners = np.bincount(i[counts], minlength=n) + np.bincount(j[counts], minlength=n)
    with np.errstate(invalid="ignore", divide="ignore"):
        mean_delay = np.where(followers > 0, delay_sum / np.maximum(followers, 1), np.nan)
        score = np.where(partners > 0, ahead / np.maximum(partners, 1), np.nan)
        share = np.where(partners > 0, (followers - follows) / np.maximum(partners, 1), np.nan)
    order = np.lexsort((-ahead, -np.nan_to_num(share, nan=-np.inf), partners == 0))
    rank = np.empty(n, dtype=np.int64)
    rank[order] = np.arange(1, n + 1)
    attrs: dict[str, Any] = {
        "record_every": spacing,
        "timestep": timestep,
        "first_step": int(part["time"].values[0]),
        "last_step": int(part["time"].values[-1]),
        "radius": radius,
        "min_correlation": min_correlation,
        "max_lag": used,
        "first_lag": first,
        "lag_limit": limit,
        "surrogates": surrogates,
        "test_records": w_test,
        "alpha": alpha,
        "seed": seed,
    }
    birds = part["bird"].values if "bird" in part.coords else np.arange(n)
    return xr.Dataset(
        {
            "i": ("pair", i),
            "j": ("pair", j),
            "correlation": (("pair", "lag"), corr),
            "peak": ("pair", peak),
            "lag_star": ("pair", lag_star.astype(np.int64)),
            "delay_fine": ("pair", fine * spacing),
            "lag_window": ("pair", (reach * spacing).astype(np.int64)),
            "unresolved": ("pair", unresolved),
            "p_value": ("pair", p_value),
            "edge": ("pair", edge),
            "leader": ("pair", leader.astype(np.int64)),
            "follower": ("pair", follower.astype(np.int64)),
            "followers": ("bird", followers.astype(np.int64)),
            "follows": ("bird", follows.astype(np.int64)),
            "mean_delay": ("bird", mean_delay),
            "partners": ("bird", partners.astype(np.int64)),
            "score": ("bird", score),
            "lead_share": ("bird", share),
            "rank": ("bird", rank),
        },
        coords={"lag": ("lag", lags * spacing), "bird": birds},
        attrs=attrs,
    )
