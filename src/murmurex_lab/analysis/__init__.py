"""Analyses of recorded flocks: velocity, speed and heading correlations (per frame, per group
and over frames), who follows whom, leadership events and group histories. Each works on arrays
or on a dataset as ``murmurex_lab.run`` returns it."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

# What a run describes itself with, imported with the package; the follow network (SciPy's k-d
# tree) only on first use, so recording and drawing a run never load it. ``correlation``,
# ``fluctuations``, ``group_history`` and ``group_measures`` share their names with their
# modules and are therefore bound here, where an import of the submodule cannot shadow them
# afterwards.
from .correlation import EXACT_PAIRS_MAX, correlation, correlation_length
from .fluctuations import fluctuations
from .group_history import GroupHistory, group_history
from .group_measures import group_measures
from .groups import group_labels
from .leadership import leadership_events
from .over_frames import correlation_over_frames

if TYPE_CHECKING:
    from .follow import follow_network

__all__ = [
    "EXACT_PAIRS_MAX",
    "GroupHistory",
    "correlation",
    "correlation_length",
    "correlation_over_frames",
    "fluctuations",
    "follow_network",
    "group_history",
    "group_labels",
    "group_measures",
    "leadership_events",
]

_LAZY = {"follow_network": "follow"}


def __getattr__(name: str) -> Any:
    if name not in _LAZY:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    import importlib

    value = getattr(importlib.import_module(f".{_LAZY[name]}", __name__), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(__all__))
