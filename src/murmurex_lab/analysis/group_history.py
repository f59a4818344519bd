"""Groups that keep their identity from record to record, and the splits and merges between."""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
import pandas as pd
import xarray as xr

from .groups import group_labels
from .recorded import check_finite, check_labels, check_recorded

EVENT_KINDS: tuple[str, ...] = ("split", "merge", "regroup", "birth", "loss")
EVENT_COLUMNS: tuple[str, ...] = (
    "step", "previous_step", "kind", "before", "before_sizes", "before_leaders", "after",
    "after_sizes", "after_leaders",
)


@dataclass(frozen=True)
class GroupHistory:
    """``labels`` (time, bird): each bird's group identity, -1 for a bird in a group smaller than
    the tracked size; ``sizes`` (time, group): each identity's size, 0 while it does not exist;
    ``events``: one row per split, merge, regroup, birth or loss (see ``group_history``)."""

    labels: xr.DataArray
    sizes: xr.DataArray
    events: pd.DataFrame


def _components(count: int, a: np.ndarray, b: np.ndarray) -> np.ndarray:
    """The connected component of each of ``count`` nodes linked by the edges ``a[k]``-``b[k]``,
    numbered in the order of each component's lowest node."""
    # The graphs are the few groups of two records that do not simply carry over: a union-find
    # over them costs less than loading a sparse-graph library. Each root is its component's
    # lowest node.
    parent = list(range(count))

    def root(i: int) -> int:
        while parent[i] != i:
            parent[i] = parent[parent[i]]
            i = parent[i]
        return i

    for i, j in zip(a.tolist(), b.tolist()):
        ri, rj = root(i), root(j)
        if ri != rj:
            parent[max(ri, rj)] = min(ri, rj)
    _, labels = np.unique([root(i) for i in range(count)], return_inverse=True)
    return labels


def _leaders(ids: list[int], labels: np.ndarray, leader: np.ndarray) -> tuple[tuple[int, ...], ...]:
    return tuple(tuple(int(b) for b in np.flatnonzero((labels == g) & leader)) for g in ids)


def group_history(ds: xr.Dataset, threshold: float | None = None, *, min_size: int = 1,
                  labels: np.ndarray | None = None) -> GroupHistory:
    """Follow the groups of a recorded run through time.

    ds: a recorded run with x, y and status over (time, bird).
    threshold: the linking distance of the groups (default: that of ``murmurex_lab.groups``,
        a multiple of each record's median nearest-neighbour distance).
    min_size: groups of fewer birds are not tracked: their birds are labelled -1. With the
        default 1 every bird is in a tracked group.
    labels: the per-record group labels (``group_labels``), if already computed.

    Identities are carried from one record to the next by shared members. Linking each group of a
    record to the groups of the next that share birds with it, every connected cluster of
    groups is one of:

    - one group before, one after: the same identity, no event (its size may change);
    - one before, several after: a **split**; the part with most of the old birds keeps the
      identity (ties: the larger part), the others get new identities;
    - several before, one after: a **merge**; it keeps the identity of the group that brought
      most birds;
    - several before, several after: a **regroup** (birds changed groups both ways between two
      records); the identity passes as for a merge, to the after-group holding most of the
      before-group's birds;
    - none before (its birds were in untracked groups): a **birth**; none after: a **loss**.
      Both need ``min_size`` > 1: with every bird tracked, a bird that strays alone is a split.

    ``events`` columns: ``step`` (the record where the new groups are first seen),
    ``previous_step``, ``kind``, ``before``/``after`` (tuples of identities), ``before_sizes``/
    ``after_sizes`` and ``before_leaders``/``after_leaders`` (per group, the leaders in it).
    """
    if isinstance(min_size, bool) or not isinstance(min_size, (int, np.integer)) or min_size < 1:
        raise ValueError(f"min_size must be an int >= 1, got {min_size!r}")
    caller = "group_history"
    check_recorded(ds, ("x", "y", "status"), caller)
    if ds.sizes["time"] == 0:
        raise ValueError(f"{caller} needs at least one record, got none")
    time = np.asarray(ds["time"].values, dtype=np.int64)
    leader = np.asarray(ds["status"].values) > 0.5
    if labels is None:
        check_finite(ds, ("x", "y"), caller)
        labels = group_labels(np.stack([ds["x"].values, ds["y"].values], axis=-1), threshold)
    raw = check_labels(labels, leader.shape)
    n_rec, n = raw.shape
    ident = np.full((n_rec, n), -1, dtype=np.int64)
    events: list[dict[str, object]] = []
    next_id = 0
    previous: np.ndarray | None = None
    for r in range(n_rec):
        lab = raw[r]
        sizes = np.bincount(lab)
        tracked = sizes[lab] >= min_size
        current = np.where(tracked, lab, -1)
        if previous is None:
            groups = np.unique(current[tracked])
            mapping = dict(zip(groups.tolist(), range(next_id, next_id + len(groups))))
            next_id += len(groups)
        else:
            mapping, next_id = _carry(previous, current, next_id, events, time, r, leader)
        lookup = np.full(len(sizes), -1, dtype=np.int64)
        if mapping:
            lookup[list(mapping)] = list(mapping.values())
        ident[r] = np.where(tracked, lookup[np.maximum(current, 0)], -1)
        previous = ident[r]
    sizes_table = np.zeros((n_rec, next_id), dtype=np.int64)
    for r in range(n_rec):
        tracked = ident[r] >= 0
        sizes_table[r] = np.bincount(ident[r, tracked], minlength=next_id)
    coords = {"time": time, "bird": ds["bird"].values}
    return GroupHistory(
        labels=xr.DataArray(ident, dims=("time", "bird"), coords=coords, name="group"),
        sizes=xr.DataArray(sizes_table, dims=("time", "group"),
                           coords={"time": time, "group": np.arange(next_id)}, name="size"),
        events=pd.DataFrame(events, columns=list(EVENT_COLUMNS)),
    )


def _carry(previous: np.ndarray, current: np.ndarray, next_id: int,
           events: list[dict[str, object]], time: np.ndarray, r: int,
           leader: np.ndarray) -> tuple[dict[int, int], int]:
    """Map this record's raw group labels to identities, given the last record's identities."""
    both = (previous >= 0) & (current >= 0)
    # Shared birds of (old identity, new raw label), one row per linked pair.
    links, shared = np.unique(np.stack([previous[both], current[both]], axis=1), axis=0,
                              return_counts=True)
    old_ids = np.unique(previous[previous >= 0])
    new_raw = np.unique(current[current >= 0])
    old_degree = dict(zip(*np.unique(links[:, 0], return_counts=True)))
    new_degree = dict(zip(*np.unique(links[:, 1], return_counts=True)))
    mapping: dict[int, int] = {}
    # One-to-one links, by far the most common, keep their identity without further ado.
    simple = np.array([old_degree[o] == 1 and new_degree[m] == 1 for o, m in links], dtype=bool)
    for o, m in links[simple] if len(links) else []:
        mapping[int(m)] = int(o)
    rest = links[~simple] if len(links) else links
    nodes_old = np.unique(np.concatenate([rest[:, 0], np.setdiff1d(old_ids, links[:, 0])]))
    nodes_new = np.unique(np.concatenate([rest[:, 1], np.setdiff1d(new_raw, links[:, 1])]))
    if len(nodes_old) + len(nodes_new) == 0:
        return mapping, next_id
    n_old = len(nodes_old)
    oi = np.searchsorted(nodes_old, rest[:, 0])
    ni = n_old + np.searchsorted(nodes_new, rest[:, 1])
    total = n_old + len(nodes_new)
    cluster = _components(total, oi, ni)
    overlap = {(int(o), int(m)): int(c) for (o, m), c in zip(links, shared)}
    new_size = dict(zip(*np.unique(current[current >= 0], return_counts=True)))
    for c in np.unique(cluster):
        members = np.flatnonzero(cluster == c)
        olds = [int(nodes_old[k]) for k in members if k < n_old]
        news = [int(nodes_new[k - n_old]) for k in members if k >= n_old]
        assigned: dict[int, int] = {}
        if olds and news:
            # Each old identity goes to the new group holding most of its birds, ties to the
            # larger; a new group offered several takes the one that brought most birds.
            offers: dict[int, list[tuple[int, int]]] = {}
            for o in olds:
                m = max(news, key=lambda m: (overlap.get((o, m), 0), new_size[m], -m))
                offers.setdefault(m, []).append((overlap.get((o, m), 0), -o))
            for m, offered in offers.items():
                assigned[m] = -max(offered)[1]
        for m in news:
            if m not in assigned:
                assigned[m] = next_id
                next_id += 1
            mapping[m] = assigned[m]
        if not olds:
            kind = "birth"
        elif not news:
            kind = "loss"
        elif len(olds) == 1:
            kind = "split"
        elif len(news) == 1:
            kind = "merge"
        else:
            kind = "regroup"
        before = sorted(olds)
        after = sorted(assigned[m] for m in news)
        raw_of = {assigned[m]: m for m in news}
        events.append({
            "step": int(time[r]),
            "previous_step": int(time[r - 1]),
            "kind": kind,
            "before": tuple(before),
            "before_sizes": tuple(int((previous == g).sum()) for g in before),
            "before_leaders": _leaders(before, previous, leader[r - 1]),
            "after": tuple(after),
            "after_sizes": tuple(int(new_size[raw_of[g]]) for g in after),
            "after_leaders": tuple(
                tuple(int(b) for b in np.flatnonzero((current == raw_of[g]) & leader[r]))
                for g in after),
        })
    return mapping, next_id
