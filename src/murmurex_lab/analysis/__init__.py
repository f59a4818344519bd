"""Analyses of recorded flocks: velocity correlations, who follows whom, leadership events and
group histories. Each works on arrays or on a dataset as ``murmurex_lab.run`` returns it."""

from __future__ import annotations

from .correlation import EXACT_PAIRS_MAX, correlation, correlation_length
from .follow import follow_network
from .group_history import GroupHistory, group_history
from .groups import group_labels
from .leadership import leadership_events

__all__ = [
    "EXACT_PAIRS_MAX",
    "GroupHistory",
    "correlation",
    "correlation_length",
    "follow_network",
    "group_history",
    "group_labels",
    "leadership_events",
]
