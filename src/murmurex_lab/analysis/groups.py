"""Group membership of every bird: the connected components that ``observables.groups`` counts."""

from __future__ import annotations

import numpy as np
import numpy.typing as npt

from .._native import group_labels as _native_group_labels
from ..core.observables import GROUP_DISTANCE_FACTOR


def relabel_by_size(labels: np.ndarray) -> np.ndarray:
    """The same partition with groups numbered 0, 1, ... from the largest down (ties: the group
    of the lowest bird first), so that label 0 is always the largest group."""
    _, first, inverse, sizes = np.unique(labels, return_index=True, return_inverse=True,
                                         return_counts=True)
    order = np.lexsort((first, -sizes))
    rank = np.empty_like(order)
    rank[order] = np.arange(len(order))
    return rank[inverse].astype(np.int64)


def group_labels(positions: npt.ArrayLike, threshold: float | None = None, *,
                 factor: float = GROUP_DISTANCE_FACTOR) -> np.ndarray:
    """The group of every bird: labels 0, 1, ... of the connected components of the graph linking
    birds at most ``threshold`` apart, numbered from the largest group down.

    The groups are those of ``murmurex_lab.groups`` with the same arguments: without a threshold,
    each frame uses ``factor`` times its own median nearest-neighbour distance. Positions (N, 2)
    give labels (N,); a stack (T, N, 2) gives (T, N).
    """
    if threshold is not None and not threshold >= 0:
        raise ValueError(f"threshold must be a distance >= 0, got {threshold!r}")
    if not factor > 0:
        raise ValueError(f"factor must be positive, got {factor!r}")
    r = np.asarray(positions, dtype=np.float64)
    if r.ndim < 2 or r.shape[-1] != 2:
        raise ValueError(f"positions must have shape (N, 2) or (T, N, 2), got {r.shape}")
    frames = r.reshape((-1,) + r.shape[-2:])
    # The native labels are numbered as relabel_by_size numbers them.
    labels = np.stack([_native_group_labels(frame, threshold, factor) for frame in frames])
    return labels.reshape(r.shape[:-1])
