"""What was run: the versions, the build, the machine, the command, the seed and every parameter.

Runs and sweeps carry the same record, under the same names, in their dataset attributes, and a
run directory holds it as ``run.json``, so a result can always be traced back to what made it.
"""

from __future__ import annotations

import datetime as _dt
import functools
import importlib
import platform
import shlex
import sys
from collections.abc import Mapping, Sequence
from typing import Any

import murmurex

from .parameters import defaults, make_parameters, parameters_to_dict

# The build facts every record carries, read from the compiled companion module when it exists.
BUILD_KEYS: tuple[str, ...] = ("compiler", "flags", "isa")
UNKNOWN = "unknown"


@functools.cache
def package_version() -> str:
    """The installed version of the ``murmurex`` distribution ("0+unknown" from a bare tree).

    Looked up once per process: reading the distribution's metadata takes milliseconds, which
    every sweep task would pay."""
    # Imported here: reading the metadata is a tenth of a second that `murmurex --help` skips.
    import importlib.metadata

    try:
        return importlib.metadata.version("murmurex")
    except importlib.metadata.PackageNotFoundError:
        return "0+unknown"


def version_line() -> str:
    """What ``murmurex --version`` prints."""
    return f"murmurex {package_version()}"


def build_info() -> dict[str, str]:
    """Compiler, compiler flags and the instruction-set path the engine selected at run time."""
    try:
        native = importlib.import_module("murmurex_lab._native")
        info = native.build_info()
    except (ImportError, AttributeError):
        return dict.fromkeys(BUILD_KEYS, UNKNOWN)
    return {key: str(info.get(key, UNKNOWN)) for key in BUILD_KEYS}


def format_parameters(
    params: murmurex.Parameters | Mapping[str, object] | None = None,
) -> str:
    """``Parameters(kN_BIRDS=500, kM=10)``: the fields that differ from the defaults, in
    registration order; ``Parameters()`` when every field has its default."""
    return describe_parameters(make_parameters(params))


def describe_parameters(parameters: murmurex.Parameters) -> str:
    """``format_parameters`` of a record already made."""
    changed = [f"{name}={value!r}" for name, value in changed_parameters(
        parameters_to_dict(parameters)).items()]
    return f"Parameters({', '.join(changed)})"


def changed_parameters(attrs: Mapping[str, Any]) -> dict[str, Any]:
    """The parameter fields in ``attrs`` whose values differ from the defaults, in registration order."""
    return {
        name: attrs[name]
        for name, default in defaults().items()
        if name in attrs and attrs[name] != default
    }


def command_line(argv: Sequence[str] | None = None) -> str:
    """The command that started this process, quoted so that a shell would run it as it was."""
    return shlex.join(sys.argv if argv is None else argv)


def utc_now() -> str:
    return _dt.datetime.now(_dt.timezone.utc).isoformat(timespec="seconds")


def provenance(
    params: murmurex.Parameters | Mapping[str, object] | None = None,
    seed: int | Sequence[int] | None = None,
    *,
    started_utc: str | None = None,
    argv: Sequence[str] | None = None,
) -> dict[str, Any]:
    """The record of what is being run, as plain JSON-ready values.

    Keys: murmurex_version, compiler, flags, isa, python, numpy, platform, command_line,
    started_utc (ISO 8601, now unless given), seed (a list for a sweep), parameters (what
    ``format_parameters`` writes: the fields that differ from the defaults), then every
    parameter field of ``params`` in registration order.
    """
    return provenance_of(make_parameters(params), seed, started_utc=started_utc, argv=argv)


def provenance_of(
    parameters: murmurex.Parameters,
    seed: int | Sequence[int] | None = None,
    *,
    started_utc: str | None = None,
    argv: Sequence[str] | None = None,
) -> dict[str, Any]:
    """``provenance`` of a record already made: the lab converts parameters once, where they
    enter, and passes the record on."""
    import numpy as np

    record: dict[str, Any] = {"murmurex_version": package_version()}
    record.update(build_info())
    record.update(
        python=f"{platform.python_implementation()} {platform.python_version()}",
        numpy=np.__version__,
        platform=platform.platform(),
        command_line=command_line(argv),
        started_utc=started_utc or utc_now(),
    )
    if seed is not None:
        record["seed"] = int(seed) if isinstance(seed, (int, np.integer)) else [int(s) for s in seed]
    record["parameters"] = describe_parameters(parameters)
    record.update(parameters_to_dict(parameters))
    return record
