"""Tools to run, record, measure and plot flocks on top of the compiled ``murmurex`` module."""

from .about import format_parameters, package_version, provenance

# The installed distribution's own version, so the package and its metadata cannot disagree.
__version__ = package_version()

from .observables import OBSERVABLES, groups, observe  # noqa: E402
from .params import FIELDS, make_parameters, parameters_to_dict  # noqa: E402
from .run import open_run, run  # noqa: E402
from .sweep import load_sweep, sweep  # noqa: E402

__all__ = [
    "FIELDS",
    "OBSERVABLES",
    "format_parameters",
    "groups",
    "load_sweep",
    "make_parameters",
    "observe",
    "open_run",
    "parameters_to_dict",
    "provenance",
    "run",
    "sweep",
]
