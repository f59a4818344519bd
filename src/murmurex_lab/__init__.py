"""Tools to run, record, measure and plot flocks on top of the compiled ``murmurex`` module.

The public names are imported on first use: ``import murmurex_lab`` needs neither the lab extra
(xarray, Zarr, Matplotlib, ...) nor the dask extra until a tool that uses them is reached.
"""

from __future__ import annotations

import importlib
from typing import TYPE_CHECKING, Any

# Public name -> the submodule that defines it. No submodule shares a public name, so loading
# one never hides a function of the package.
_EXPORTS = {
    "Checkpoint": "storage.checkpoint",
    "DamagedStore": "storage.zarr_store",
    "FIELDS": "core.parameters",
    "GroupHistory": "analysis",
    "OBSERVABLES": "core.observables",
    "build_info": "_native",
    "checkpoint_path": "storage.layout",
    "copy_simulation": "storage.checkpoint",
    "correlation": "analysis",
    "correlation_length": "analysis",
    "correlation_over_frames": "analysis",
    "fluctuations": "analysis",
    "follow_network": "analysis",
    "format_parameters": "core.provenance",
    "group_history": "analysis",
    "group_labels": "analysis",
    "group_measures": "analysis",
    "groups": "core.observables",
    "leadership_events": "analysis",
    "load_checkpoint": "storage.checkpoint",
    "load_sweep": "ensembles.ensemble",
    "make_parameters": "core.parameters",
    "observe": "core.observables",
    "open_run": "storage.zarr_store",
    "parameters_to_dict": "core.parameters",
    "provenance": "core.provenance",
    "restore": "storage.checkpoint",
    "run": "recording.record",
    "save_checkpoint": "storage.checkpoint",
    "size_series": "ensembles.size_series",
    "snapshot": "storage.checkpoint",
    "sweep": "sweeps",
    "verify_store": "storage.zarr_store",
}

__all__ = sorted(_EXPORTS)

if TYPE_CHECKING:
    __version__: str
    from ._native import build_info
    from .analysis import (
        GroupHistory,
        correlation,
        correlation_length,
        correlation_over_frames,
        fluctuations,
        follow_network,
        group_history,
        group_labels,
        group_measures,
        leadership_events,
    )
    from .core.observables import OBSERVABLES, groups, observe
    from .core.parameters import FIELDS, make_parameters, parameters_to_dict
    from .core.provenance import format_parameters, provenance
    from .ensembles.ensemble import load_sweep
    from .ensembles.size_series import size_series
    from .recording.record import run
    from .storage.checkpoint import (
        Checkpoint,
        copy_simulation,
        load_checkpoint,
        restore,
        save_checkpoint,
        snapshot,
    )
    from .storage.layout import checkpoint_path
    from .storage.zarr_store import DamagedStore, open_run, verify_store
    from .sweeps import sweep

def __getattr__(name: str) -> Any:
    if name == "__version__":
        # Read from the distribution's metadata on first use ("0+unknown" from a bare tree).
        from .core.provenance import package_version

        version = globals()["__version__"] = package_version()
        return version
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
    return sorted(set(globals()) | set(_EXPORTS) | {"__version__"})

