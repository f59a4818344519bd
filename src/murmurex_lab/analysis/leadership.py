"""Every turn to leader and back in a recorded run, how it ended, and what it did to the flock.

The recorded countdowns date each event to the step, even when records are sparse: a leader's
countdown falls by Δt a step from kPT, so it gives the step the bird turned leader; a former
leader's refractory countdown falls by Δt a step from kRT, so it gives the step the role ended.
"""

from __future__ import annotations

import functools
import math
from collections.abc import Callable

import numpy as np
import pandas as pd
import xarray as xr

from ..core.observables import persistence_radius
from .groups import group_labels
from .recorded import check_finite, check_labels, check_recorded, parameter

# Exact countdown sequences are replayed up to this many steps; beyond, kPT / Δt rounded up.
_REPLAY_MAX = 1 << 26
_STEPS_MAX = float(2**63)

COLUMNS: tuple[str, ...] = (
    "bird", "start_step", "end_step", "duration", "end_reason", "records", "note",
    "heading_change", "followers_near", "followers_in_group", "group_split",
)


@functools.lru_cache(maxsize=16)
def countdown_steps(total: float, dt: float) -> int:
    """The first m at which total - dt - dt - ... (m times, in double precision, as the engine
    subtracts) is <= 0: a leader that keeps its neighbours leads for m + 1 steps."""
    if total <= 0:
        return 0
    if total / dt > _REPLAY_MAX:
        return math.ceil(total / dt)
    value, done, chunk = total, 0, 1 << 20
    while True:
        seq = np.subtract.accumulate(np.concatenate([[value], np.full(chunk, dt)]))[1:]
        hit = np.flatnonzero(seq <= 0)
        if len(hit):
            return done + int(hit[0]) + 1
        value, done = float(seq[-1]), done + chunk


def _check_countdowns(ds: xr.Dataset, pt: float, rt: float, dt: float, caller: str) -> None:
    """A leader's countdown falls from kPT by kTIMESTEP while above 0, so it lies in
    [-kTIMESTEP, kPT]; a refractory one falls from kRT and stops at 0. Outside, the run was not
    made with these parameters, and the steps read back from it would be wrong."""
    time = np.asarray(ds["time"].values)
    leader = np.asarray(ds["status"].values) > 0.5
    checks = (("leadership_countdown", leader, -dt, max(pt, 0.0), "kPT"),
              ("refractory_countdown", ~leader, 0.0, max(rt, 0.0), "kRT"))
    for name, rows, low, high, total in checks:
        values = np.asarray(ds[name].values, dtype=np.float64)
        bad = rows & ((values < low) | (values > high))
        if bad.any():
            t, b = (int(k) for k in np.argwhere(bad)[0])
            raise ValueError(f"{caller} needs {name} within [{low!r}, {high!r}] (from {total} and "
                             f"kTIMESTEP), got {float(values[t, b])!r} for bird {b} at step "
                             f"{int(time[t])}")


def _elapsed(full: float, left: np.ndarray, dt: float) -> np.ndarray:
    """Steps since a countdown started at ``full`` now reads ``left``."""
    return np.rint((full - left) / dt).astype(np.int64)


def _signed_angle(a: np.ndarray, b: np.ndarray) -> float:
    if not (np.any(a) and np.any(b)):
        return float("nan")
    return float(np.arctan2(a[0] * b[1] - a[1] * b[0], a[0] * b[0] + a[1] * b[1]))


def _raw_events(time: np.ndarray, status: np.ndarray, lead: np.ndarray, refr: np.ndarray,
                pt: float, rt: float, dt: float) -> list[dict[str, object]]:
    natural = countdown_steps(pt, dt) + 1
    leader = status > 0.5
    start = np.where(leader, time[:, None] - _elapsed(pt, lead, dt), -1)
    events: list[dict[str, object]] = []
    n_rec, n = status.shape
    for b in range(n):
        rows = np.flatnonzero(leader[:, b])
        # Consecutive leader records with one start step are one event.
        cuts = np.flatnonzero((np.diff(rows) != 1) | (np.diff(start[rows, b]) != 0)) + 1
        for run in np.split(rows, cuts) if len(rows) else []:
            first, last = int(run[0]), int(run[-1])
            s = int(start[first, b])
            event: dict[str, object] = {"bird": b, "start_step": s, "first": first,
                                        "last": last, "records": len(run)}
            nxt = last + 1
            if nxt == n_rec:
                event.update(end_step=None, end_reason="running", note="still leading at the "
                             "last record")
            elif not leader[nxt, b] and refr[nxt, b] > 0:
                e = int(time[nxt] - _elapsed(rt, refr[nxt, b], dt))
                event.update(end_step=e, end_reason="countdown" if e - s >= natural else "distance",
                             note="")
            else:
                # The refractory wait was over by the next record: the end is only bracketed,
                # by the wait and, if it leads again, by that event's start.
                wait = countdown_steps(rt, dt)
                latest = int(start[nxt, b]) - wait - 1 if leader[nxt, b] else int(time[nxt]) - wait
                reason = "distance" if latest - s < natural else "unknown"
                event.update(end_step=None, end_reason=reason,
                             note=f"ended between steps {int(time[last]) + 1} and {latest}")
            events.append(event)
        # A refractory countdown that rose between two follower records: a whole event passed
        # between them.
        k = np.diff(time)
        expected = np.maximum(refr[:-1, b] - k * dt, 0.0)
        hidden = np.flatnonzero(~leader[:-1, b] & ~leader[1:, b]
                                & (refr[1:, b] > expected + 0.5 * dt))
        for r in hidden:
            e = int(time[r + 1] - _elapsed(rt, refr[r + 1, b], dt))
            events.append({"bird": b, "start_step": None, "first": int(r), "last": int(r),
                           "records": 0, "end_step": e,
                           # Even from the earliest start it led for less than kPT.
                           "end_reason": "distance" if e - int(time[r]) - 1 < natural
                           else "unknown",
                           "note": f"shorter than the record interval: began between steps "
                                   f"{int(time[r]) + 1} and {e - 1}"})
    return events


def leadership_events(ds: xr.Dataset, radius: float | None = None,
                      labels: np.ndarray | None = None) -> pd.DataFrame:
    """A table of every leadership event of a recorded run, one row per turn to leader and back.

    ds: a recorded run (``murmurex_lab.run``) with x, y, vx, vy, status, leadership_countdown,
        refractory_countdown and the kPT, kRT, kTIMESTEP (and kPD) attributes.
    radius: the distance within which a bird counts as following the leader (default √kPD).
    labels: the group label of every bird at every record, (time, bird), if already computed
        (``group_labels``); otherwise the groups of ``murmurex_lab.groups`` are computed for the
        records the events need.

    Columns, in steps of the run:

    - ``bird``; ``start_step``: the step at which it turned leader (its first step as leader);
      ``end_step``: the first step it was a follower again; ``duration`` = end - start.
    - ``end_reason``: "countdown" (it led for the whole kPT), "distance" (it stopped earlier,
      so its nearest neighbour was farther than √kPD), "running" (still leading at the last
      record) or "unknown".
    - ``records``: how many records show the bird leading in this event; 0 for an event that
      began and ended between two records, found only by its refractory countdown.
    - ``note``: empty when start and end are known to the step; otherwise what is known: an end
      between records after the refractory wait was over, or an event shorter than the record
      interval (start unknown). An event both shorter than the interval and followed by a
      refractory wait shorter than it leaves no trace and is missed.
    - Effect, from the record at or before the start (r₀) to the record at or after the end (r₁):
      ``heading_change``, the signed angle (radians, counter-clockwise positive) from the mean
      velocity of the bird's group at r₀ to the mean velocity of the same birds at r₁;
      ``followers_near``, the other birds within ``radius`` of it at every record from r₀ to r₁;
      ``followers_in_group``, the other birds of its group at r₀ that are in its group at r₁;
      ``group_split``, whether the birds of its group at r₀ were in more than one group at any
      record from r₀ to r₁.
    """
    needed = ("x", "y", "vx", "vy", "status", "leadership_countdown", "refractory_countdown")
    caller = "leadership_events"
    check_recorded(ds, needed, caller)
    check_finite(ds, needed, caller)
    dt = parameter(ds, "kTIMESTEP", caller, positive=True)
    pt, rt = (parameter(ds, name, caller) for name in ("kPT", "kRT"))
    for name, total in (("kPT", pt), ("kRT", rt)):
        # The countdowns are replayed step by step and dated in int64 steps: one longer than
        # an int64 step count would never end, or overflow.
        if total / dt >= _STEPS_MAX:
            raise ValueError(f"{caller} needs {name} / kTIMESTEP below 2**63 steps, got "
                             f"{total!r} / {dt!r} = {total / dt:.3g}")
    if radius is None:
        # Any real kPD is one the engine runs with (at or below 0, or NaN, none passes).
        raw = ds.attrs.get("kPD", 400.0)
        try:
            radius = persistence_radius(raw)
        except (TypeError, ValueError):
            raise ValueError(f"{caller} needs kPD as a number, got {raw!r}") from None
    elif isinstance(radius, bool) or not isinstance(radius, (int, float, np.integer, np.floating)):
        raise TypeError(f"radius must be a distance, got {type(radius).__name__}")
    elif not radius >= 0:
        raise ValueError(f"radius must be a distance >= 0, got {radius!r}")
    _check_countdowns(ds, pt, rt, dt, caller)
    time = np.asarray(ds["time"].values, dtype=np.int64)
    status = np.asarray(ds["status"].values)
    positions = np.stack([ds["x"].values, ds["y"].values], axis=-1)
    velocities = np.stack([ds["vx"].values, ds["vy"].values], axis=-1)
    if labels is not None:
        labels = check_labels(labels, status.shape)
    cache: dict[int, np.ndarray] = {}

    def labels_at(r: int) -> np.ndarray:
        if labels is not None:
            return np.asarray(labels[r])
        if r not in cache:
            cache[r] = group_labels(positions[r])
        return cache[r]

    raw = _raw_events(time, status, np.asarray(ds["leadership_countdown"].values),
                      np.asarray(ds["refractory_countdown"].values), pt, rt, dt)
    # Events that start in one group at one record share its mean velocities and split test.
    shared: dict[tuple[int, int, int], tuple[np.ndarray, bool]] = {}
    rows = [_with_effects(ev, time, positions, velocities, labels_at, float(radius), shared)
            for ev in raw]
    table = pd.DataFrame(rows, columns=list(COLUMNS))
    for name in ("start_step", "end_step", "duration", "followers_near", "followers_in_group"):
        table[name] = table[name].astype("Int64")
    table["group_split"] = table["group_split"].astype("boolean")
    table["records"] = table["records"].astype(np.int64)
    table["bird"] = table["bird"].astype(np.int64)
    return table.sort_values(["bird", "end_step", "start_step"], na_position="last",
                             kind="stable").reset_index(drop=True) if len(table) else table


def _with_effects(ev: dict[str, object], time: np.ndarray, positions: np.ndarray,
                  velocities: np.ndarray, labels_at: Callable[[int], np.ndarray],
                  radius: float, shared: dict[tuple[int, int, int], tuple[np.ndarray, bool]],
                  ) -> dict[str, object]:
    b = int(ev["bird"])  # type: ignore[call-overload]
    first, last = int(ev["first"]), int(ev["last"])  # type: ignore[call-overload]
    start, end = ev["start_step"], ev["end_step"]
    r0 = first if ev["records"] == 0 else \
        int(np.searchsorted(time, start, side="right")) - 1  # type: ignore[call-overload]
    r0 = max(r0, 0)
    if end is not None:
        r1 = int(np.searchsorted(time, end, side="left"))  # type: ignore[call-overload]
    else:
        r1 = min(last + 1, len(time) - 1)
    r1 = min(r1, len(time) - 1)
    g0 = int(labels_at(r0)[b])
    members = np.flatnonzero(labels_at(r0) == g0)

    def group_at(r: int) -> tuple[np.ndarray, bool]:
        key = (r0, g0, r)
        if key not in shared:
            lab = labels_at(r)[members]
            shared[key] = (velocities[r, members].mean(axis=0), bool(lab.min() != lab.max()))
        return shared[key]

    before, after = group_at(r0)[0], group_at(r1)[0]
    split = any(group_at(r)[1] for r in range(r0, r1 + 1))
    # Only birds within reach at r0 can have stayed within reach throughout.
    close = positions[r0] - positions[r0, b]
    candidates = np.flatnonzero(np.hypot(close[:, 0], close[:, 1]) <= radius)
    offsets = positions[r0: r1 + 1, candidates] - positions[r0: r1 + 1, b][:, None, :]
    near = (np.hypot(offsets[..., 0], offsets[..., 1]) <= radius).all(axis=0)
    end_labels = labels_at(r1)
    return {
        "bird": b,
        "start_step": start,
        "end_step": end,
        "duration": None if start is None or end is None else int(end) - int(start),  # type: ignore[call-overload]
        "end_reason": ev["end_reason"],
        "records": ev["records"],
        "note": ev["note"],
        "heading_change": _signed_angle(before, after),
        "followers_near": int(near.sum()) - 1,
        "followers_in_group": int((end_labels[members] == end_labels[b]).sum()) - 1,
        "group_split": split,
    }
