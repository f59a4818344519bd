"""Tools to run, record, measure and plot flocks on top of the compiled ``murmurex`` module."""

__version__ = "0.1.0"

from ._native import build_info  # noqa: E402
from .checkpoint import (  # noqa: E402
    Checkpoint,
    copy_simulation,
    load_checkpoint,
    restore,
    save_checkpoint,
    snapshot,
)
from .observables import OBSERVABLES, observe  # noqa: E402
from .params import FIELDS, make_parameters, parameters_to_dict  # noqa: E402
from .run import checkpoint_path, open_run, run  # noqa: E402
from .sweep import load_sweep, sweep  # noqa: E402

__all__ = [
    "FIELDS",
    "OBSERVABLES",
    "Checkpoint",
    "build_info",
    "checkpoint_path",
    "copy_simulation",
    "load_checkpoint",
    "load_sweep",
    "make_parameters",
    "observe",
    "open_run",
    "parameters_to_dict",
    "restore",
    "run",
    "save_checkpoint",
    "snapshot",
    "sweep",
]
