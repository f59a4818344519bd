"""Tools to run, record, measure and plot flocks on top of the compiled ``murmurex`` module.

The public names are imported on first use: ``import murmurex_lab`` needs neither the lab extra
(xarray, Zarr, Matplotlib, ...) nor the dask extra until a tool that uses them is reached.
"""

from __future__ import annotations

import importlib
import importlib.metadata
import sys
import types
from typing import TYPE_CHECKING, Any

try:
    __version__ = importlib.metadata.version("murmurex")
except importlib.metadata.PackageNotFoundError:  # a source tree on sys.path, never installed
    __version__ = "0+unknown"

# Public name -> the submodule that defines it.
_EXPORTS = {
    "Checkpoint": "checkpoint",
    "DamagedStore": "run",
    "FIELDS": "params",
    "GroupHistory": "analysis",
    "OBSERVABLES": "observables",
    "build_info": "_native",
    "checkpoint_path": "run",
    "copy_simulation": "checkpoint",
    "correlation": "analysis",
    "correlation_length": "analysis",
    "follow_network": "analysis",
    "format_parameters": "about",
    "group_history": "analysis",
    "group_labels": "analysis",
    "groups": "observables",
    "leadership_events": "analysis",
    "load_checkpoint": "checkpoint",
    "load_sweep": "sweep",
    "make_parameters": "params",
    "observe": "observables",
    "open_run": "run",
    "parameters_to_dict": "params",
    "provenance": "about",
    "restore": "checkpoint",
    "run": "run",
    "save_checkpoint": "checkpoint",
    "snapshot": "checkpoint",
    "sweep": "sweep",
    "verify_store": "run",
}

__all__ = sorted(_EXPORTS)

if TYPE_CHECKING:
    from ._native import build_info
    from .about import format_parameters, provenance
    from .analysis import (
        GroupHistory,
        correlation,
        correlation_length,
        follow_network,
        group_history,
        group_labels,
        leadership_events,
    )
    from .checkpoint import (
        Checkpoint,
        copy_simulation,
        load_checkpoint,
        restore,
        save_checkpoint,
        snapshot,
    )
    from .observables import OBSERVABLES, groups, observe
    from .params import FIELDS, make_parameters, parameters_to_dict
    from .run import DamagedStore, checkpoint_path, open_run, run, verify_store
    from .sweep import load_sweep, sweep


def __getattr__(name: str) -> Any:
    submodule = _EXPORTS.get(name)
    if submodule is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    try:
        module = importlib.import_module(f".{submodule}", __name__)
    except ModuleNotFoundError as exc:
        from ._entry import EXTRA_MODULES, extra_hint

        top = (exc.name or "").partition(".")[0]
        extra = next((extra for extra, names in EXTRA_MODULES.items() if top in names), None)
        if extra is None:
            raise
        raise ModuleNotFoundError(
            f"murmurex_lab.{name} needs the {extra} extra ({top} is missing): {extra_hint(extra)}",
            name=exc.name,
        ) from exc
    value = getattr(module, name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(_EXPORTS))


class _Package(types.ModuleType):
    # `run` and `sweep` name both a submodule and the function it defines. The import system sets a
    # submodule on its package when it is first loaded (by `from .run import ...` anywhere), which
    # would hide the function: keep the function, as an eager `from .run import run` did.
    def __setattr__(self, name: str, value: Any) -> None:
        if (
            isinstance(value, types.ModuleType)
            and _EXPORTS.get(name) == name
            and value.__name__ == f"{__name__}.{name}"
        ):
            value = getattr(value, name)
        super().__setattr__(name, value)


sys.modules[__name__].__class__ = _Package
