"""Ensembles: one model over a grid of parameters and many seeds, run on Dask distributed.

One task is one (parameter point, seed) run, summarised by ``run_summary``: a pure function of
its inputs, so a task gives the same bits in any process of the same installation, here or on a
remote worker. ``sweep`` fans the
tasks out to a local cluster (one worker thread per core, started once per process) or to an existing
scheduler, and gathers the summaries into an ``xarray.Dataset`` indexed by the grid fields and
``seed``.

With ``out``, the directory holds ``sweep.json`` (the definition of the sweep and the index of
its run files) and ``runs/<key>.json``, one file per finished run, named by a hash of the run's
inputs and the package version. Runs are written as they finish, so an interrupted sweep keeps
every finished run and the same sweep started again computes only the missing ones.
"""

from __future__ import annotations

import contextlib
import hashlib
import itertools
import json
import os
import sys
import time
import uuid
from collections.abc import Iterable, Iterator, Mapping, Sequence
from pathlib import Path
from typing import Any

import numpy as np
import xarray as xr

import murmurex

from . import __version__
from .about import provenance
from .local_cluster import close as close_local_cluster
from .local_cluster import local_client
from .observables import OBSERVABLES, observe
from .params import FIELDS, convert_value, defaults, make_parameters, parameters_to_dict

INDEX_NAME = "sweep.json"
RUNS_DIR = "runs"
INDEX_FORMAT = "murmurex-sweep/1"

SUMMARY_VARIABLES: tuple[str, ...] = (
    *(f"{name}_mean" for name in OBSERVABLES),
    *(f"{name}_final" for name in OBSERVABLES),
    "leader_turns",
)

_SEED_LIMIT = 2**32
NO_COUNT = -1


def run_summary(
    params: Mapping[str, int | float],
    seed: int,
    steps: int,
    *,
    burn_in: int = 0,
    record_every: int = 10,
) -> dict[str, Any]:
    """Run one simulation and summarise it; the unit of work of a sweep.

    The observables are sampled after steps ``burn_in + record_every``, ``burn_in +
    2 * record_every``, ... up to ``steps``; ``<name>_mean`` is their mean over those samples and
    ``<name>_final`` their value after the last step. ``leader_turns`` counts every follower that
    turned leader in a step after ``burn_in``, comparing roles before and after each step, so a
    leadership lasting a single frame is counted too.

    A run whose parameters are refused or whose engine raises is returned with ``status``
    "failed" and the exception's message in ``error``; the other keys are then absent.
    """
    _check_schedule(steps, burn_in, record_every)
    started = time.perf_counter()
    try:
        summary: dict[str, Any] = _simulate(params, seed, steps, burn_in, record_every)
        summary.update(status="ok", error="")
    except MemoryError:
        # Not a property of the inputs: let Dask report it instead of caching a failure.
        raise
    except Exception as exc:
        summary = {"status": "failed", "error": f"{type(exc).__name__}: {exc}"}
    summary["wall_time"] = time.perf_counter() - started
    summary["version"] = __version__
    return summary


def _advance(sim: murmurex.Simulation2d) -> Any:
    """``advance(n)``: n steps, with the same bits as n calls of ``update()``."""
    # An engine with advance() steps with the interpreter lock released, so runs on the
    # worker threads of a local cluster overlap; update() holds the lock for every step.
    native = getattr(sim, "advance", None)
    if native is not None:
        return native

    def advance(n: int) -> None:
        for _ in range(n):
            sim.update()

    return advance


def _simulate(
    params: Mapping[str, int | float], seed: int, steps: int, burn_in: int, record_every: int
) -> dict[str, Any]:
    record = make_parameters(params)
    sim = murmurex.Simulation2d(record, murmurex.MT19937(seed))
    # One row per observable keeps each row contiguous, so its mean is the one np.mean gives.
    samples = np.empty((len(OBSERVABLES), (steps - burn_in) // record_every))
    turns = 0
    advance = _advance(sim)
    advance(burn_in)
    for step in range(burn_in + 1, steps + 1):
        was_leader = sim.status > 0.5
        advance(1)
        turns += int(np.count_nonzero((sim.status > 0.5) & ~was_leader))
        if (step - burn_in) % record_every == 0:
            values = observe(sim)
            samples[:, (step - burn_in) // record_every - 1] = [values[n] for n in OBSERVABLES]
    final = observe(sim)
    means = samples.mean(axis=1)
    summary: dict[str, Any] = {}
    for row, name in enumerate(OBSERVABLES):
        summary[f"{name}_mean"] = float(means[row])
        summary[f"{name}_final"] = float(final[name])
    summary["leader_turns"] = turns
    return summary


def sweep(
    grid: Mapping[str, Sequence[int | float]],
    seeds: Iterable[int],
    steps: int,
    *,
    params: murmurex.Parameters | Mapping[str, int | float] | None = None,
    burn_in: int = 0,
    record_every: int = 10,
    client: Any = None,
    address: str | None = None,
    out: str | os.PathLike[str] | None = None,
    progress: bool = True,
) -> xr.Dataset:
    """Run every (grid point, seed) pair and return the summaries as an ``xarray.Dataset``.

    ``grid`` maps field names to lists of values; the runs cover their Cartesian product, each
    with the fields of ``params`` (a ``Parameters``, a mapping of field names, or None for the
    defaults) for everything the grid leaves out. ``seeds`` are 32-bit seeds. Each run is
    summarised as ``run_summary`` describes: observables sampled every ``record_every`` steps
    after ``burn_in``.

    The Dask ``client`` is used when given and left open. Otherwise ``address`` names the
    scheduler to connect to (closed on return), or, without it, the process's local cluster is
    used: one worker thread per core, started by the first sweep and kept for the next ones, so
    a script needs no ``if __name__ == "__main__":`` guard.

    With ``out``, the directory also receives ``summary.csv`` (one row per run) and
    ``summary.png`` (every observable against the grid).

    With ``out``, finished runs are written as they complete and runs already there are not
    computed again. A run that fails has ``status`` "failed" and its message in ``error``, NaN
    summaries, and counts in the ``failures`` attribute; the other runs are unaffected. A task
    whose worker dies is rerun by Dask elsewhere; one that keeps killing workers is reported as
    failed but not written to ``out``, so the next attempt tries it again.
    """
    if client is not None and address is not None:
        raise ValueError("give a Dask client or a scheduler address, not both")
    base = _base_parameters(params)
    axes = _check_grid(grid)
    seed_list = _check_seeds(seeds)
    _check_schedule(steps, burn_in, record_every)
    setup = {"steps": steps, "burn_in": burn_in, "record_every": record_every}
    record = provenance(base, seed_list)

    points = list(itertools.product(*(range(len(values)) for values in axes.values())))
    tasks: list[tuple[tuple[int, ...], dict[str, Any]]] = []
    for point in points:
        run_params = dict(base)
        run_params.update({name: axes[name][i] for name, i in zip(axes, point)})
        for s, seed in enumerate(seed_list):
            tasks.append(((*point, s), {"params": run_params, "seed": seed, **setup}))

    results: dict[tuple[int, ...], dict[str, Any]] = {}
    files: dict[tuple[int, ...], str] = {}
    store = _RunStore(Path(out)) if out is not None else None
    if store is not None:
        store.prepare()
        for index, inputs in tasks:
            files[index] = store.file_name(inputs)
            found = store.load(files[index], inputs)
            if found is not None:
                results[index] = found
        store.write_index(axes, seed_list, base, setup, files, record)

    pending = [(index, inputs) for index, inputs in tasks if index not in results]
    if pending:
        _compute(pending, results, store, files, client, address, progress, len(tasks))

    dataset = _assemble(axes, seed_list, results, base, setup, record)
    if store is not None:
        from .plot import save_sweep_summary

        save_sweep_summary(dataset, store.root)
    failures = dataset.attrs["failures"]
    if progress and failures:
        print(f"{failures} of {len(tasks)} runs failed", file=sys.stderr)
    return dataset


def _compute(
    pending: list[tuple[tuple[int, ...], dict[str, Any]]],
    results: dict[tuple[int, ...], dict[str, Any]],
    store: _RunStore | None,
    files: dict[tuple[int, ...], str],
    client: Any,
    address: str | None,
    progress: bool,
    total: int,
) -> None:
    from distributed import Client, as_completed
    from tqdm.auto import tqdm

    owned: list[Any] = []
    local = client is None and address is None
    try:
        if client is None:
            if address is not None:
                client = Client(address)
                owned.insert(0, client)
            else:
                client = local_client(progress)

        setup = pending[0][1]
        # A fresh token per sweep: cancelled tasks of an interrupted attempt may still be known
        # to the scheduler under their keys, and reusing those keys would cancel the new ones.
        token = uuid.uuid4().hex[:12]
        keys = [f"murmurex-run-{_run_key(inputs)}-{token}" for _, inputs in pending]
        # One batch submission; the tasks differ only in their parameters and seed.
        futures = client.map(
            run_summary,
            [inputs["params"] for _, inputs in pending],
            [inputs["seed"] for _, inputs in pending],
            steps=setup["steps"],
            burn_in=setup["burn_in"],
            record_every=setup["record_every"],
            key=keys,
        )
        waiting = dict(zip(keys, futures))
        where = {key: index for key, (index, _) in zip(keys, pending)}
        inputs_of = dict(pending)
        failed = 0
        # Tracked on the loop of the client that owns the futures: left to itself, as_completed
        # uses the process's default client, and watching one client's futures from another
        # client's event loop can miss a wake-up and wait forever.
        finished = as_completed(futures, loop=client.loop, with_results=True, raise_errors=False)
        del futures
        with tqdm(
            total=total, initial=total - len(pending), unit="run", disable=not progress
        ) as bar, _cancelled_on_error(waiting):
            # In batches: with many short runs, one wake-up per finished run is the bottleneck.
            for batch in finished.batches():
                for future, outcome in batch:
                    index = where[future.key]
                    if future.status == "finished":
                        result = outcome
                        if store is not None:
                            store.save(files[index], inputs_of[index], result)
                    else:
                        # Lost to the cluster (a worker died too often, say): reported, not
                        # saved, so the next attempt at the same sweep runs it again.
                        exc = outcome[1] if isinstance(outcome, tuple) else outcome
                        result = {"status": "failed", "error": f"{type(exc).__name__}: {exc}"}
                    results[index] = result
                    failed += result["status"] != "ok"
                    # Dropping the last reference frees the result on the cluster.
                    del waiting[future.key]
                bar.update(len(batch))
                if failed:
                    bar.set_postfix(failed=failed)
    except BaseException:
        # Interrupted: the local cluster's threads would go on with runs nobody waits for, and
        # at interpreter exit it is too late to close it cleanly; the next sweep starts anew.
        if local:
            close_local_cluster()
        raise
    finally:
        for resource in owned:
            resource.close()


def _base_parameters(
    params: murmurex.Parameters | Mapping[str, int | float] | None,
) -> dict[str, int | float]:
    # Checked field by field only: a base that no grid point keeps need not be a safe set itself.
    if params is None:
        return defaults()
    if isinstance(params, murmurex.Parameters):
        return parameters_to_dict(params)
    if not isinstance(params, Mapping):
        raise TypeError(
            f"params must be a murmurex.Parameters, a mapping of field names or None, "
            f"got {type(params).__name__}"
        )
    base = defaults()
    base.update({name: convert_value(name, _plain(value)) for name, value in params.items()})
    return base


@contextlib.contextmanager
def _cancelled_on_error(waiting: dict[str, Any]) -> Iterator[None]:
    # An interrupted sweep leaves no work behind on a cluster it does not own.
    try:
        yield
    except BaseException:
        for future in waiting.values():
            future.cancel()
        raise


def _check_grid(grid: Mapping[str, Sequence[int | float]]) -> dict[str, list[int | float]]:
    if not isinstance(grid, Mapping):
        raise TypeError(f"grid must map field names to lists of values, got {type(grid).__name__}")
    axes: dict[str, list[int | float]] = {}
    for name, values in grid.items():
        if name not in FIELDS:
            raise ValueError(f"unknown parameter {name!r}; valid names: {', '.join(FIELDS)}")
        if isinstance(values, (str, bytes)) or not isinstance(values, Iterable):
            raise TypeError(f"grid values of {name} must be a list, got {values!r}")
        converted = [convert_value(name, _plain(v)) for v in values]
        if not converted:
            raise ValueError(f"grid values of {name} are empty")
        if len(set(converted)) != len(converted):
            raise ValueError(f"grid values of {name} repeat: {converted}")
        axes[name] = converted
    return axes


def _plain(value: Any) -> Any:
    # NumPy scalars (from np.linspace, say) become plain numbers, which JSON and hashing need.
    return value.item() if isinstance(value, np.generic) else value


def _check_seeds(seeds: Iterable[int]) -> list[int]:
    seed_list = []
    for seed in seeds:
        seed = _plain(seed)
        if isinstance(seed, bool) or not isinstance(seed, int):
            raise TypeError(f"seeds must be integers, got {seed!r}")
        if not 0 <= seed < _SEED_LIMIT:
            raise ValueError(f"seeds must lie in 0 .. 2**32 - 1, got {seed}")
        seed_list.append(seed)
    if not seed_list:
        raise ValueError("no seeds given")
    if len(set(seed_list)) != len(seed_list):
        raise ValueError("seeds repeat")
    return seed_list


def _check_schedule(steps: int, burn_in: int, record_every: int) -> None:
    for name, value in (("steps", steps), ("burn_in", burn_in), ("record_every", record_every)):
        if isinstance(value, bool) or not isinstance(value, int):
            raise TypeError(f"{name} must be an integer, got {value!r}")
    if burn_in < 0 or record_every < 1:
        raise ValueError(
            f"need burn_in >= 0 and record_every >= 1, got {burn_in} and {record_every}"
        )
    if steps < burn_in + record_every:
        raise ValueError(
            f"steps ({steps}) must be at least burn_in + record_every ({burn_in + record_every}) "
            "so that every run has a sample"
        )


def _run_key(inputs: Mapping[str, Any]) -> str:
    # The version is part of a run's identity: another release may not give the same bits.
    text = json.dumps({**inputs, "version": __version__}, sort_keys=True)
    return hashlib.sha256(text.encode()).hexdigest()[:32]


def _assemble(
    axes: Mapping[str, list[int | float]],
    seeds: list[int],
    results: Mapping[tuple[int, ...], Mapping[str, Any]],
    base: Mapping[str, int | float],
    setup: Mapping[str, int],
    record: Mapping[str, Any] | None = None,
) -> xr.Dataset:
    dims = (*axes, "seed")
    shape = (*(len(values) for values in axes.values()), len(seeds))
    numbers = {name: np.full(shape, np.nan) for name in (*SUMMARY_VARIABLES, "wall_time")}
    # A count stays an integer; runs without a result read -1.
    numbers["leader_turns"] = np.full(shape, NO_COUNT, dtype=np.int64)
    status = np.full(shape, "missing", dtype=object)
    error = np.full(shape, "", dtype=object)
    for index, result in results.items():
        status[index] = result["status"]
        error[index] = result["error"]
        numbers["wall_time"][index] = result.get("wall_time", np.nan)
        if result["status"] == "ok":
            for name in SUMMARY_VARIABLES:
                numbers[name][index] = result[name]

    coords = {name: np.asarray(values) for name, values in axes.items()}
    coords["seed"] = np.asarray(seeds, dtype=np.int64)
    data: dict[str, Any] = {name: (dims, values) for name, values in numbers.items()}
    data["status"] = (dims, status.astype(str))
    data["error"] = (dims, error.astype(str))
    # The same provenance names as a run's; the grid fields are coordinates, not attributes.
    attrs: dict[str, Any] = dict(record) if record is not None else provenance(base, seeds)
    attrs.update(base)
    for name in axes:
        attrs.pop(name, None)
    attrs.update(setup)
    attrs["failures"] = int(np.count_nonzero(status == "failed"))
    dataset = xr.Dataset(data, coords=coords, attrs=attrs)
    dataset["leader_turns"].attrs["note"] = (
        f"followers turned leader after burn_in; {NO_COUNT} where the run failed or is missing"
    )
    dataset["wall_time"].attrs["units"] = "s"
    return dataset


class _RunStore:
    """A sweep directory: the index of the latest sweep and one JSON file per finished run."""

    def __init__(self, root: Path) -> None:
        self.root = root

    def prepare(self) -> None:
        if self.root.exists():
            if not self.root.is_dir():
                raise ValueError(f"{self.root} exists and is not a directory")
            if any(self.root.iterdir()) and not (self.root / INDEX_NAME).is_file():
                raise ValueError(f"{self.root} exists and does not hold a sweep")
        (self.root / RUNS_DIR).mkdir(parents=True, exist_ok=True)

    @staticmethod
    def file_name(inputs: Mapping[str, Any]) -> str:
        return f"{RUNS_DIR}/{_run_key(inputs)}.json"

    def load(self, name: str, inputs: Mapping[str, Any]) -> dict[str, Any] | None:
        try:
            record = json.loads((self.root / name).read_text())
        except (OSError, ValueError):
            return None
        if not isinstance(record, dict) or record.get("inputs") != inputs:
            return None
        return record.get("result")

    def save(self, name: str, inputs: Mapping[str, Any], result: Mapping[str, Any]) -> None:
        _write_atomically(self.root / name, {"inputs": inputs, "result": result})

    def write_index(
        self,
        axes: Mapping[str, list[int | float]],
        seeds: list[int],
        base: Mapping[str, int | float],
        setup: Mapping[str, int],
        files: Mapping[tuple[int, ...], str],
        record: Mapping[str, Any] | None = None,
    ) -> None:
        index = {
            "format": INDEX_FORMAT,
            "version": __version__,
            "grid": axes,
            "seeds": seeds,
            "params": base,
            **setup,
            "runs": [[list(i), name] for i, name in files.items()],
        }
        if record is not None:
            index["provenance"] = {k: v for k, v in record.items() if k not in FIELDS}
        _write_atomically(self.root / INDEX_NAME, index)


def _write_atomically(path: Path, content: Any) -> None:
    # A crash mid-write leaves the old file or none, never a truncated one.
    partial = path.with_name(path.name + ".partial")
    partial.write_text(json.dumps(content, indent=1, allow_nan=True))
    os.replace(partial, path)


def is_sweep_dir(directory: str | os.PathLike[str]) -> bool:
    """Whether ``directory`` holds a sweep written by ``sweep(..., out=directory)``."""
    try:
        index = json.loads((Path(directory) / INDEX_NAME).read_text())
    except (OSError, ValueError):
        return False
    return isinstance(index, dict) and index.get("format") == INDEX_FORMAT


def load_sweep(directory: str | os.PathLike[str]) -> xr.Dataset:
    """The dataset of the last sweep written to ``directory``; unfinished runs read "missing"."""
    root = Path(directory)
    index = json.loads((root / INDEX_NAME).read_text())
    if index.get("format") != INDEX_FORMAT:
        raise ValueError(f"{root} does not hold a sweep")
    setup = {name: index[name] for name in ("steps", "burn_in", "record_every")}
    results = {}
    for position, name in index["runs"]:
        try:
            result = json.loads((root / name).read_text())["result"]
        except (OSError, ValueError, KeyError, TypeError):
            continue
        results[tuple(position)] = result
    record = index.get("provenance") or {"murmurex_version": index["version"]}
    return _assemble(index["grid"], index["seeds"], results, index["params"], setup, record)
