"""Resuming an interrupted run: its checkpoint restored, its settings checked against the ones
given, its store verified and trimmed back to the records the checkpoint follows."""

from __future__ import annotations

import itertools
import os
from collections.abc import Mapping
from pathlib import Path
from typing import Any, NamedTuple

import numpy.typing as npt

import murmurex

from ..core.parameters import FIELDS, make_parameters, parameters_to_dict
from ..core.provenance import package_version
from ..storage.checkpoint import load_checkpoint
from ..storage.layout import checkpoint_path
from ..storage.zarr_store import ZarrSink, lock_for_writing, verify_store
from .resources import check_count, check_seed, record_targets

# Provenance of one start of a run, not of what it computes: a resumed run keeps the first start's.
_PER_START = ("started_utc", "command_line")


class Resumed(NamedTuple):
    sim: murmurex.Simulation2d
    attrs: dict[str, Any]
    observables: bool
    step: int
    records: int
    dropped: int
    lock_fd: int


def prepare_resume(
    store: str | os.PathLike[str],
    out: str | os.PathLike[str] | None,
    params: murmurex.Parameters | Mapping[str, object] | None,
    seed: int | None,
    steps: int | None,
    start_conditions: npt.ArrayLike | None,
    record_every: int | None,
    observables: bool | None,
) -> Resumed:
    """Restore the checkpoint of the run in ``store``, check the settings given against the run's,
    verify the records the checkpoint follows, and trim those made after it from the store.
    Nothing in the store changes unless every check passes; the store is then left locked for
    writing (``lock_fd``)."""
    name = os.fspath(store)
    if out is not None and Path(out).resolve() != Path(store).resolve():
        raise ValueError(
            f"out={os.fspath(out)!r} contradicts resume={name!r}; a run resumes in place"
        )
    if start_conditions is not None:
        raise ValueError(
            "start_conditions cannot be given when resuming: the checkpoint holds the state"
        )
    path = checkpoint_path(store)
    if not path.exists():
        raise FileNotFoundError(f"{name} has no checkpoint to resume from ({path} does not exist)")
    sim, step, metadata = load_checkpoint(path)
    run_attrs = metadata.get("run")
    saved_observables, records = metadata.get("observables"), metadata.get("records")
    required = {*FIELDS, "seed", "steps", "record_every", "murmurex_version"}
    if not (
        isinstance(run_attrs, dict)
        and required <= run_attrs.keys()
        and isinstance(records, int)
        and isinstance(saved_observables, bool)
        and step is not None
    ):
        raise ValueError(f"{path} is not the checkpoint of a recorded run")

    given: list[tuple[str, object]] = []
    if isinstance(params, murmurex.Parameters):
        given += parameters_to_dict(params).items()
    elif params is not None:
        # A mapping names the fields to compare; make_parameters checks names and kinds.
        checked = parameters_to_dict(make_parameters(params))
        given += [(str(field), checked[str(field)]) for field in params]
    if seed is not None:
        given.append(("seed", check_seed(seed)))
    if steps is not None:
        given.append(("steps", check_count("steps", steps, 0)))
    if record_every is not None:
        given.append(("record_every", check_count("record_every", record_every, 1)))
    saved = {**run_attrs, "observables": saved_observables}
    if observables is not None:
        given.append(("observables", bool(observables)))
    for setting, value in given:
        if not _same(value, saved[setting]):
            raise ValueError(
                f"cannot resume {name}: {setting} = {value!r} disagrees with the run's "
                f"{saved[setting]!r}"
            )
    version = package_version()
    if run_attrs.get("murmurex_version") != version:
        raise ValueError(
            f"cannot resume {name}: it was run by murmurex {run_attrs.get('murmurex_version')}, "
            f"this is {version}; only the same version continues it bit for bit"
        )
    targets = record_targets(run_attrs["steps"], run_attrs["record_every"])
    around = list(itertools.islice(targets, max(records - 1, 0), records + 1))
    # The checkpoint lies between its last record and the next one.
    if (records and around[0] > step) or (len(around) > (records > 0) and step > around[-1]):
        raise ValueError(f"{path} does not follow the records of {name}")
    if not Path(store).is_dir():
        raise FileNotFoundError(f"cannot resume {name}: the store is missing")
    lock_fd = lock_for_writing(Path(store))
    try:
        held = verify_store(store, records)
        _trim_store(name, records, held, run_attrs)
    except BaseException:
        os.close(lock_fd)
        raise
    return Resumed(sim, dict(run_attrs), bool(saved_observables), step, records, held - records,
                    lock_fd)


def _same(a: object, b: object) -> bool:
    # NaN parameters are legal and equal to themselves here.
    if isinstance(a, float) and isinstance(b, float) and a != a and b != b:
        return True
    return a == b


def _trim_store(store: str, records: int, held: int, run_attrs: Mapping[str, Any]) -> None:
    """Cut the (verified) store back to the ``records`` committed before the checkpoint, once its
    attributes show it is the checkpoint's run; later records are redone by the resumed run."""
    import zarr

    stored_attrs = dict(zarr.open_group(store, mode="r", use_consolidated=False).attrs)
    mismatched = [
        k for k, v in run_attrs.items() if k not in _PER_START and not _same(stored_attrs.get(k), v)
    ]
    if mismatched:
        raise ValueError(
            f"cannot resume {store}: its checkpoint belongs to another run ({mismatched[0]} differs)"
        )
    ZarrSink(store, 1).trim(records, held)
