"""Tools to run, record, measure and plot flocks on top of the compiled ``murmurex`` module."""

__version__ = "0.1.0"

from .observables import OBSERVABLES, observe  # noqa: E402
from .params import FIELDS, make_parameters, parameters_to_dict  # noqa: E402
from .run import open_run, run  # noqa: E402
from .sweep import load_sweep, sweep  # noqa: E402

__all__ = [
    "FIELDS",
    "OBSERVABLES",
    "load_sweep",
    "make_parameters",
    "observe",
    "open_run",
    "parameters_to_dict",
    "run",
    "sweep",
]
