"""Build, copy, convert and parse ``murmurex.Parameters`` records by field name."""

from __future__ import annotations

import math
import numbers
from collections.abc import Mapping

import murmurex

# Every exposed field is a property of the class, in the order the module registers them.
FIELDS: tuple[str, ...] = tuple(
    name for name, attr in vars(murmurex.Parameters).items() if isinstance(attr, property)
)

_DEFAULTS = murmurex.Parameters()
# The kind of each field follows from the type its default reads back as.
FIELD_TYPES: dict[str, type] = {name: type(getattr(_DEFAULTS, name)) for name in FIELDS}

_INT32_MIN, _INT32_MAX = -(2**31), 2**31 - 1
# Record times are stored as int64.
MAX_STEPS = 2**63 - 1


def defaults() -> dict[str, int | float]:
    """The default value of every field, in registration order."""
    return parameters_to_dict(murmurex.Parameters())


def docstring(name: str) -> str:
    """The docstring the module gives field ``name``."""
    _check_name(name)
    return (getattr(murmurex.Parameters, name).__doc__ or "").strip()


def _check_name(name: str) -> None:
    if name not in FIELD_TYPES:
        raise ValueError(f"unknown parameter {name!r}; valid names: {', '.join(FIELDS)}")


def convert_value(name: str, value: object) -> int | float:
    """Check ``value`` against the kind of field ``name`` and return it as a plain int or float.

    Integer fields take integers only (a float such as 7.0 is refused, as the module does);
    float fields take integers or floats. Booleans are refused for both: a flag is never a
    sensible count or coefficient.
    """
    _check_name(name)
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} expects {_kind(name)}, got {type(value).__name__} {value!r}")
    if FIELD_TYPES[name] is int:
        if not isinstance(value, numbers.Integral):
            raise TypeError(f"{name} expects an integer, got {value!r}")
        as_int = int(value)
        if not _INT32_MIN <= as_int <= _INT32_MAX:
            raise ValueError(f"{name} must fit in a 32-bit signed integer, got {as_int}")
        return as_int
    return float(value)


def _kind(name: str) -> str:
    return "an integer" if FIELD_TYPES[name] is int else "a number"


def make_parameters(
    params: murmurex.Parameters | Mapping[str, object] | None = None,
) -> murmurex.Parameters:
    """A new ``Parameters`` record: defaults, a copy of ``params``, or defaults overridden by a mapping.

    Mapping keys must be field names; an unknown name raises ValueError listing the valid ones,
    a value of the wrong kind raises TypeError naming the field.
    """
    record = murmurex.Parameters()
    if params is None:
        return record
    if isinstance(params, murmurex.Parameters):
        for name in FIELDS:
            setattr(record, name, getattr(params, name))
        return record
    if not isinstance(params, Mapping):
        raise TypeError(
            f"params must be a murmurex.Parameters, a mapping of field names or None, "
            f"got {type(params).__name__}"
        )
    for name, value in params.items():
        setattr(record, name, convert_value(str(name), value))
    return record


def check_neighbour_count(params: murmurex.Parameters) -> None:
    """Refuse a ``kM`` outside 1 … ``kN_BIRDS`` - 1 up front: the engine only notices at the first step."""
    n, m = params.kN_BIRDS, params.kM
    if not 1 <= m <= n - 1:
        raise ValueError(f"kM must be between 1 and {n - 1} (kN_BIRDS - 1), got {m}")


def frame_capacity(params: murmurex.Parameters) -> int:
    """Frames of history the engine allocates per bird: trunc(``kDELAY`` / ``kTIMESTEP``) + 1,
    for a record that passes ``check_safe``."""
    return int(params.kDELAY / params.kTIMESTEP) + 1


def check_safe(params: murmurex.Parameters) -> None:
    """Raise ValueError, with the field, its allowed range and the value, for a record a
    simulation cannot run with.

    The fields are checked in the order they depend on each other, so the message names the
    field that is wrong and not one whose range it spoils: ``kN_BIRDS``, then ``kTIMESTEP``
    and ``kDELAY``, then ``kBUFFER_CYCLES`` (bounded by both), then ``kM`` (bounded by
    ``kN_BIRDS``). Nothing is allocated: a history of 2**31 frames is checked, not built.
    """
    n = params.kN_BIRDS
    if n < 2:
        # kM >= 1 neighbour needs a second bird.
        raise ValueError(f"kN_BIRDS must be between 2 and {_INT32_MAX}, got {n}")
    timestep, delay = params.kTIMESTEP, params.kDELAY
    if not (math.isfinite(timestep) and timestep > 0):
        raise ValueError(f"kTIMESTEP must be a finite number greater than 0, got {timestep!r}")
    if not math.isfinite(delay):
        raise ValueError(f"kDELAY must be a finite number, got {delay!r}")
    quotient = delay / timestep
    # At least one delayed frame (the quotient reaches 1 exactly when kDELAY >= kTIMESTEP),
    # and a history of trunc(quotient) + 1 frames, a 32-bit count. The engine checks the same.
    if not quotient >= 1.0:
        raise ValueError(
            f"kDELAY must be at least kTIMESTEP ({timestep!r}) so that the delay spans a whole "
            f"step, got {delay!r}"
        )
    if not quotient < _INT32_MAX:
        raise ValueError(
            f"kDELAY / kTIMESTEP must be below {_INT32_MAX}, got {quotient!r} "
            f"(kDELAY = {delay!r}, kTIMESTEP = {timestep!r})"
        )
    cycles = int(quotient)
    if not 1 <= params.kBUFFER_CYCLES <= cycles:
        raise ValueError(
            f"kBUFFER_CYCLES must be between 1 and {cycles} (trunc(kDELAY / kTIMESTEP)), "
            f"got {params.kBUFFER_CYCLES}"
        )
    check_neighbour_count(params)


def parameters_to_dict(params: murmurex.Parameters) -> dict[str, int | float]:
    """Every exposed field of ``params`` as a plain dict, in registration order."""
    return {name: getattr(params, name) for name in FIELDS}


def parse_value(name: str, text: str) -> int | float:
    """Parse ``text`` as a value of field ``name`` (an int for integer fields, a float otherwise)."""
    _check_name(name)
    text = text.strip()
    try:
        value: int | float = int(text) if FIELD_TYPES[name] is int else float(text)
    except ValueError:
        raise ValueError(f"{name} expects {_kind(name)}, got {text!r}") from None
    if isinstance(value, float) and math.isnan(value):
        raise ValueError(f"{name} must be a number, got {text!r}")
    return convert_value(name, value)


def parse_assignment(text: str) -> tuple[str, int | float]:
    """Split ``"FIELD=VALUE"`` and parse the value by the field's kind, e.g. ``"kM=7"`` -> ``("kM", 7)``."""
    name, sep, raw = text.partition("=")
    name = name.strip()
    if not sep or not name:
        raise ValueError(f"expected FIELD=VALUE, got {text!r}")
    return name, parse_value(name, raw)


def check_count(name: str, value: object, minimum: int, maximum: int = MAX_STEPS) -> int:
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an integer, got {value!r}")
    if value < minimum:
        raise ValueError(f"{name} must be at least {minimum}, got {value}")
    if value > maximum:
        raise ValueError(f"{name} must be at most {maximum}, got {value}")
    return int(value)


def check_seed(seed: object) -> int:
    if isinstance(seed, bool) or not isinstance(seed, numbers.Integral):
        raise TypeError(f"seed must be an integer, got {seed!r}")
    if not 0 <= seed <= 2**32 - 1:
        raise ValueError(f"seed must be between 0 and 4294967295, got {seed}")
    return int(seed)


# What a recorded run's attributes hold besides the parameter fields.
RUN_SETTINGS = ("seed", "steps", "record_every")


def check_run_settings(attrs: Mapping[str, object]) -> None:
    """Raise ValueError (TypeError for a value of the wrong kind), in one line, unless ``attrs``
    hold what a recorded run's attributes hold: every parameter field, safe together, and a
    seed, a step count and a record interval. Values read back from a store or a checkpoint
    are trusted only once they pass."""
    for name in (*FIELDS, *RUN_SETTINGS):
        if name not in attrs:
            raise ValueError(f"{name} is missing")
    check_safe(make_parameters({name: attrs[name] for name in FIELDS}))
    check_seed(attrs["seed"])
    check_count("steps", attrs["steps"], 0)
    check_count("record_every", attrs["record_every"], 1)
