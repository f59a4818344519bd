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
import math
import numbers
import os
import re
import shutil
import sys
import tempfile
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
from .params import (
    FIELDS,
    check_safe,
    convert_value,
    defaults,
    make_parameters,
    parameters_to_dict,
)

INDEX_NAME = "sweep.json"
RUNS_DIR = "runs"
INDEX_FORMAT = "murmurex-sweep/1"

SUMMARY_VARIABLES: tuple[str, ...] = (
    *(f"{name}_mean" for name in OBSERVABLES),
    *(f"{name}_final" for name in OBSERVABLES),
    "leader_turns",
)

SEED_LIMIT = 2**32
# Each run is one task and one summary held in memory; far beyond this a sweep is a typo.
MAX_RUNS = 1_000_000
_RUN_FILE = re.compile(rf"{RUNS_DIR}/[0-9a-f]{{32}}\.json")
_SETTINGS = ("grid", "seeds", "params", "steps", "burn_in", "record_every", "version")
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
    check_safe(record)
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
    force: bool = False,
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
    computed again; a run file that cannot be read back is computed again and replaced, and
    named on stderr. A directory that holds a sweep with other settings is refused with a
    ValueError naming them, unless ``force``: then the new sweep takes it over, reusing the
    run files that match. A run that fails has ``status`` "failed" and its message in ``error``, NaN
    summaries, and counts in the ``failures`` attribute; the other runs are unaffected. A task
    whose worker dies is rerun by Dask elsewhere; one that keeps killing workers is reported as
    failed but not written to ``out``, so the next attempt tries it again. At most
    ``MAX_RUNS`` runs (grid points times seeds) are accepted.
    """
    if client is not None and address is not None:
        raise ValueError("give a Dask client or a scheduler address, not both")
    base = _base_parameters(params)
    axes = _check_grid(grid)
    points_count = math.prod(len(values) for values in axes.values())
    if points_count > MAX_RUNS:
        raise ValueError(f"a grid of {points_count} points is more than the {MAX_RUNS} runs a sweep takes")
    seed_list = _check_seeds(seeds, MAX_RUNS // points_count)
    _check_schedule(steps, burn_in, record_every)
    setup = {"steps": steps, "burn_in": burn_in, "record_every": record_every}
    record = provenance(base, seed_list)

    points = list(itertools.product(*(range(len(values)) for values in axes.values())))
    tasks = [
        ((*point, s), _run_inputs(base, axes, point, seed, setup))
        for point in points
        for s, seed in enumerate(seed_list)
    ]

    results: dict[tuple[int, ...], dict[str, Any]] = {}
    files: dict[tuple[int, ...], str] = {}
    store = _RunStore(Path(out)) if out is not None else None
    if store is not None:
        store.prepare({"grid": axes, "seeds": seed_list, "params": base, **setup}, force)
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
    return dataset


def _run_inputs(
    base: Mapping[str, int | float],
    axes: Mapping[str, Sequence[int | float]],
    point: Sequence[int],
    seed: int,
    setup: Mapping[str, int],
) -> dict[str, Any]:
    """The inputs of the run at grid ``point`` with ``seed``: what its file name hashes."""
    run_params = dict(base)
    run_params.update({name: axes[name][i] for name, i in zip(axes, point)})
    return {"params": run_params, "seed": seed, **setup}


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


def _check_seeds(seeds: Iterable[int], limit: int = MAX_RUNS) -> list[int]:
    # Counted before anything is built: a range of 10**11 seeds is refused, not listed.
    if isinstance(seeds, range) and len(seeds):
        low, high = sorted((seeds[0], seeds[-1]))
        if not (0 <= low and high < SEED_LIMIT):
            raise ValueError(f"seeds must lie in 0 .. 2**32 - 1, got {low} .. {high}")
        if len(seeds) > limit:
            raise ValueError(_too_many(len(seeds), limit))
    seed_list = []
    for seed in seeds:
        seed = _plain(seed)
        if isinstance(seed, bool) or not isinstance(seed, int):
            raise TypeError(f"seeds must be integers, got {seed!r}")
        if not 0 <= seed < SEED_LIMIT:
            raise ValueError(f"seeds must lie in 0 .. 2**32 - 1, got {seed}")
        seed_list.append(seed)
        if len(seed_list) > limit:
            raise ValueError(_too_many(f"more than {limit}", limit))
    if not seed_list:
        raise ValueError("no seeds given")
    if len(set(seed_list)) != len(seed_list):
        raise ValueError("seeds repeat")
    return seed_list


def _too_many(count: object, limit: int) -> str:
    points = MAX_RUNS // limit
    where = f" for {points} grid points" if points > 1 else ""
    return f"{count} seeds{where} is more than the {MAX_RUNS} runs a sweep takes"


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


def _is_number(value: Any) -> bool:
    return isinstance(value, numbers.Real) and not isinstance(value, bool)


def _is_count(value: Any) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


def _result_problem(result: Any) -> str | None:
    """Why ``result`` is not a summary ``run_summary`` could have made, or None."""
    if not isinstance(result, dict):
        return "its result is not an object"
    status = result.get("status")
    if status not in ("ok", "failed"):
        return f"its status is {status!r}"
    if not isinstance(result.get("error"), str):
        return "its error message is missing"
    if "wall_time" in result and not _is_number(result["wall_time"]):
        return "its wall_time is not a number"
    if status == "ok":
        missing = [name for name in SUMMARY_VARIABLES if not _is_number(result.get(name))]
        if missing:
            return f"it lacks {', '.join(missing)}"
    return None


def _index_problem(index: Any) -> str | None:
    """Why ``index`` is not the index of a sweep, or None."""
    if not isinstance(index, dict):
        return "it is not an object"
    if index.get("format") != INDEX_FORMAT:
        return f"its format is {index.get('format')!r}, not {INDEX_FORMAT!r}"
    missing = [key for key in (*_SETTINGS, "runs") if key not in index]
    if missing:
        return f"it lacks {', '.join(missing)}"
    grid, seeds, params = index["grid"], index["seeds"], index["params"]
    if not isinstance(grid, dict) or not all(
        name in FIELDS and isinstance(values, list) and values and all(map(_is_number, values))
        for name, values in grid.items()
    ):
        return "its grid is not a map of field names to lists of numbers"
    if not isinstance(seeds, list) or not seeds or not all(map(_is_count, seeds)):
        return "its seeds are not a list of integers"
    if not isinstance(params, dict) or not all(
        name in FIELDS and _is_number(value) for name, value in params.items()
    ):
        return "its params are not a map of field names to numbers"
    if not all(_is_count(index[key]) for key in ("steps", "burn_in", "record_every")):
        return "its steps, burn_in or record_every is not an integer"
    if not isinstance(index["version"], str):
        return "its version is not a string"
    shape = [*(len(values) for values in grid.values()), len(seeds)]
    runs = index["runs"]
    if not isinstance(runs, list):
        return "its runs are not a list"
    for entry in runs:
        # A run file is only ever read under runs/, by its hash name.
        if not (
            isinstance(entry, list)
            and len(entry) == 2
            and isinstance(entry[0], list)
            and len(entry[0]) == len(shape)
            and all(_is_count(i) and 0 <= i < n for i, n in zip(entry[0], shape))
            and isinstance(entry[1], str)
            and _RUN_FILE.fullmatch(entry[1])
        ):
            return f"its run entry {json.dumps(entry)[:80]} is not [position, runs/<key>.json]"
    return None


def _read_index(root: Path) -> dict[str, Any]:
    path = root / INDEX_NAME
    try:
        index = json.loads(path.read_text())
    except OSError as exc:
        raise ValueError(f"cannot read {path}: {exc.strerror or exc}") from None
    except ValueError:
        raise ValueError(f"{path} is not a sweep index: it is not valid JSON") from None
    problem = _index_problem(index)
    if problem is not None:
        raise ValueError(f"{path} is not a sweep index: {problem}")
    return dict(index)


class SettingsMismatch(ValueError):
    """The directory of a sweep holds a sweep with other settings."""

    def __init__(self, root: Path, differing: list[str]) -> None:
        self.root = root
        self.differing = differing
        super().__init__(
            f"{root} holds a sweep with different {', '.join(differing)}; "
            "pass force=True to replace it"
        )


class _RunStore:
    """A sweep directory: the index of the latest sweep and one JSON file per finished run."""

    def __init__(self, root: Path) -> None:
        self.root = root

    def prepare(self, settings: Mapping[str, Any], force: bool) -> None:
        """Refuse a directory that holds something else, or, unless ``force``, another sweep."""
        if self.root.exists():
            if not self.root.is_dir():
                raise ValueError(f"{self.root} exists and is not a directory")
            index_path = self.root / INDEX_NAME
            if index_path.exists() or index_path.is_symlink():
                if not force:
                    index = _read_index(self.root)
                    # Compared as they are stored: JSON turns tuples into lists and so on.
                    wanted = json.loads(json.dumps({**settings, "version": __version__}))
                    differing = [key for key in _SETTINGS if index[key] != wanted[key]]
                    if differing:
                        raise SettingsMismatch(self.root, differing)
            elif any(self.root.iterdir()):
                raise ValueError(f"{self.root} exists and does not hold a sweep")
        (self.root / RUNS_DIR).mkdir(parents=True, exist_ok=True)

    @staticmethod
    def file_name(inputs: Mapping[str, Any]) -> str:
        return f"{RUNS_DIR}/{_run_key(inputs)}.json"

    def load(self, name: str, inputs: Mapping[str, Any]) -> dict[str, Any] | None:
        """The saved result of a run, or None to compute it (again).

        A file that is there but cannot be used is named on stderr: it will be replaced."""
        path = self.root / name
        if not os.path.lexists(path):
            return None
        record, problem = _read_run_file(path)
        if problem is None and record["inputs"] != json.loads(json.dumps(inputs)):
            problem = "it holds another run"
        if problem is not None:
            print(f"sweep: replacing {path}: {problem}", file=sys.stderr)
            return None
        result: dict[str, Any] = record["result"]
        return result

    def save(self, name: str, inputs: Mapping[str, Any], result: Mapping[str, Any]) -> None:
        path = self.root / name
        # A directory where the run file belongs was reported when the sweep started.
        if path.is_dir() and not path.is_symlink():
            shutil.rmtree(path)
        _write_atomically(path, {"inputs": inputs, "result": result})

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


def _read_run_file(path: Path) -> tuple[dict[str, Any], str | None]:
    try:
        record = json.loads(path.read_text())
    except IsADirectoryError:
        return {}, "it is a directory"
    except OSError as exc:
        return {}, f"it cannot be read ({exc.strerror or exc})"
    except ValueError:
        return {}, "it is not valid JSON"
    if not isinstance(record, dict) or "inputs" not in record or "result" not in record:
        return {}, "it lacks its inputs or result"
    return record, _result_problem(record["result"])


def _write_atomically(path: Path, content: Any) -> None:
    # A crash mid-write leaves the old file or none, never a truncated one; the temporary file
    # is unique, so concurrent writers never share one.
    fd, partial = tempfile.mkstemp(prefix=f".{path.name}.", suffix=".partial", dir=path.parent)
    try:
        with os.fdopen(fd, "w") as handle:
            handle.write(json.dumps(content, indent=1, allow_nan=True))
            handle.flush()
            os.fsync(handle.fileno())
        # mkstemp makes the file private; a run file is as readable as any other output.
        os.chmod(partial, 0o644)
        os.replace(partial, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(partial)
        raise


def is_sweep_dir(directory: str | os.PathLike[str]) -> bool:
    """Whether ``directory`` holds a sweep written by ``sweep(..., out=directory)``; its index
    may still be damaged, which ``load_sweep`` reports."""
    try:
        index = json.loads((Path(directory) / INDEX_NAME).read_text())
    except (OSError, ValueError):
        return False
    return isinstance(index, dict) and index.get("format") == INDEX_FORMAT


def load_sweep(directory: str | os.PathLike[str]) -> xr.Dataset:
    """The dataset of the last sweep written to ``directory``; unfinished runs, and runs whose
    files cannot be read back, read "missing". A damaged index raises ValueError naming it."""
    root = Path(directory)
    index = _read_index(root)
    setup = {name: index[name] for name in ("steps", "burn_in", "record_every")}
    results = {}
    for position, name in index["runs"]:
        run_file, problem = _read_run_file(root / name)
        seed = index["seeds"][position[-1]]
        inputs = _run_inputs(index["params"], index["grid"], position[:-1], seed, setup)
        if problem is None and run_file["inputs"] == inputs:
            results[tuple(position)] = run_file["result"]
    record = index.get("provenance") or {"murmurex_version": index["version"]}
    return _assemble(index["grid"], index["seeds"], results, index["params"], setup, record)
