"""Ensembles: one model over a grid of parameters and many seeds, run on Dask distributed.

``run_ensemble`` fans the tasks (``task.run_summary``) out to a local cluster (one worker thread
per core, started once per process) or to an existing scheduler, keeps them in a run store when
given a directory, and gathers the summaries into an ``xarray.Dataset`` indexed by the grid
fields and ``seed``.
"""

from __future__ import annotations

import contextlib
import importlib
import importlib.util
import itertools
import math
import os
import sys
import threading
import uuid
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from pathlib import Path
from typing import Any

import numpy as np
import xarray as xr

import murmurex

from ..core.memory import check_runs_at_once, flock_bytes
from ..core.observables import OBSERVABLES
from ..core.parameters import FIELDS, convert_value, defaults, make_parameters, parameters_to_dict
from ..core.provenance import provenance_of
from ..storage.durable import write_text_atomically
from ..core.wording import plural
from ..storage.layout import SUMMARY_CSV
from ..storage.run_lock import lock_directory
from .cluster import close as close_local_cluster
from .cluster import local_client, worker_count
from .run_store import RunStore, read_index, read_run_file, run_key
from .task import (
    SUMMARY_VARIABLES,
    check_density,
    check_schedule,
    density_box_size,
    run_summary,
    runs_abandoned,
)

SEED_LIMIT = 2**32
# Each run is one task and one summary held in memory; far beyond this a sweep is a typo.
MAX_RUNS = 1_000_000
NO_COUNT = -1


def run_ensemble(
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
    on_written: Callable[[xr.Dataset], object] | None = None,
    density: float | None = None,
) -> xr.Dataset:
    """``murmurex_lab.sweep`` without its figure: run every (grid point, seed) pair, keep the runs
    and the table ``summary.csv`` in ``out``, and return the summaries as an ``xarray.Dataset``.
    ``on_written(dataset)`` is called once the table is written, with ``out`` still locked."""
    if client is not None and address is not None:
        raise ValueError("give a Dask client or a scheduler address, not both")
    base = _base_parameters(params)
    axes = _check_grid(grid)
    points_count = math.prod(len(values) for values in axes.values())
    if points_count > MAX_RUNS:
        raise ValueError(f"a grid of {points_count} points is more than the {MAX_RUNS} runs a sweep takes")
    seed_list = _check_seeds(seeds, MAX_RUNS // points_count)
    check_schedule(steps, burn_in, record_every)
    if client is None and address is None:
        _check_local_memory(base, axes, len(seed_list), (steps - burn_in) // record_every)
    setup: dict[str, Any] = {"steps": steps, "burn_in": burn_in, "record_every": record_every}
    if density is not None:
        setup["density"] = check_density(density, axes)
    record = provenance_of(make_parameters(base), seed_list)

    points = list(itertools.product(*(range(len(values)) for values in axes.values())))
    tasks = [
        ((*point, s), _run_inputs(base, axes, point, seed, setup))
        for point in points
        for s, seed in enumerate(seed_list)
    ]

    results: dict[tuple[int, ...], dict[str, Any]] = {}
    files: dict[tuple[int, ...], str] = {}
    with contextlib.ExitStack() as held:
        store = None
        if out is not None:
            # Held from before the directory is read until the table is written: a second sweep,
            # or a run, into the same directory is refused rather than interleaved.
            held.enter_context(lock_directory(out, create=True))
            store = RunStore(Path(out))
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
            write_summary_table(dataset, store.root)
            if on_written is not None:
                on_written(dataset)
    return dataset


def _run_inputs(
    base: Mapping[str, int | float],
    axes: Mapping[str, Sequence[int | float]],
    point: Sequence[int],
    seed: int,
    setup: Mapping[str, Any],
) -> dict[str, Any]:
    """The inputs of the run at grid ``point`` with ``seed``: what its file name hashes."""
    run_params = dict(base)
    run_params.update({name: axes[name][i] for name, i in zip(axes, point)})
    if setup.get("density") is not None:
        run_params["kBOX_SIZE"] = density_box_size(run_params["kN_BIRDS"], setup["density"])
    return {"params": run_params, "seed": seed, **setup}


def _compute(
    pending: list[tuple[tuple[int, ...], dict[str, Any]]],
    results: dict[tuple[int, ...], dict[str, Any]],
    store: RunStore | None,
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
        _warm_imports()
        # A fresh token per sweep: cancelled tasks of an interrupted attempt may still be known
        # to the scheduler under their keys, and reusing those keys would cancel the new ones.
        token = uuid.uuid4().hex[:12]
        keys = [f"murmurex-run-{run_key(inputs)}-{token}" for _, inputs in pending]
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
            with runs_abandoned():
                close_local_cluster()
        raise
    finally:
        for resource in owned:
            resource.close()


def _import_quietly(name: str) -> None:
    with contextlib.suppress(Exception):
        importlib.import_module(name)


def _warm_imports() -> None:
    """Import, on a thread of its own while the runs run (they need no interpreter lock), what
    assembling their results needs: xarray takes dask's arrays into account once dask is loaded,
    and that first import costs about a second."""
    if "dask.array" not in sys.modules and importlib.util.find_spec("dask") is not None:
        threading.Thread(target=_import_quietly, args=("dask.array",), daemon=True,
                         name="murmurex-imports").start()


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


def _check_local_memory(
    base: Mapping[str, int | float], axes: Mapping[str, list[int | float]], seeds: int, samples: int
) -> None:
    """Refuse a sweep whose runs, one per worker thread of the local cluster, cannot all be held
    in this machine's memory at once: started, they would fail one by one, or swap it to a halt."""
    # A run's memory follows from the flock's size and history alone.
    sizing = ("kN_BIRDS", "kDELAY", "kTIMESTEP")
    values = [axes.get(name, [base[name]]) for name in sizing]
    others = math.prod(len(v) for name, v in axes.items() if name not in sizing) * seeds
    sample_bytes = 8 * len(OBSERVABLES) * samples
    needs: list[tuple[int, str]] = []
    for n, delay, timestep in itertools.product(*values):
        quotient = delay / timestep if timestep > 0 else math.inf
        if not (2 <= n < 2**31 and 0 <= quotient < 2**31):
            continue  # refused by the run itself, with its own message
        size = flock_bytes(int(n), int(quotient) + 1)
        what = f"kN_BIRDS={n}" if size >= sample_bytes else f"a run of {plural(samples, 'sample')}"
        needs += [(size + sample_bytes, what)] * min(others, worker_count())
    check_runs_at_once(
        needs, worker_count(), "one per worker thread of the local cluster",
        "make the runs smaller or fewer, or run them on a Dask scheduler whose workers have the memory",
    )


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
    attrs: dict[str, Any] = dict(record) if record is not None else provenance_of(make_parameters(base), seeds)
    attrs.update(base)
    for name in axes:
        attrs.pop(name, None)
    attrs.update(setup)
    density = setup.get("density")
    if density is not None:
        # The start box of each grid point, which the density sets.
        attrs.pop("kBOX_SIZE", None)
        if "kN_BIRDS" in axes:
            data["box_size"] = (("kN_BIRDS",), np.array(
                [density_box_size(n, density) for n in axes["kN_BIRDS"]]))
        else:
            attrs["kBOX_SIZE"] = density_box_size(int(base["kN_BIRDS"]), density)
    attrs["failures"] = int(np.count_nonzero(status == "failed"))
    dataset = xr.Dataset(data, coords=coords, attrs=attrs)
    dataset["leader_turns"].attrs["note"] = (
        f"followers turned leader after burn_in; {NO_COUNT} where the run failed or is missing"
    )
    dataset["wall_time"].attrs["units"] = "s"
    return dataset


def load_sweep(directory: str | os.PathLike[str]) -> xr.Dataset:
    """The dataset of the last sweep written to ``directory``; unfinished runs, and runs whose
    files cannot be read back (each named on stderr), read "missing". A damaged index raises
    ValueError naming it."""
    root = Path(directory)
    index = read_index(root)
    setup = {name: index[name] for name in ("steps", "burn_in", "record_every")}
    if index.get("density") is not None:
        setup["density"] = index["density"]
    results = {}
    for position, name in index["runs"]:
        run_file, problem = read_run_file(root / name)
        seed = index["seeds"][position[-1]]
        inputs = _run_inputs(index["params"], index["grid"], position[:-1], seed, setup)
        if problem is None and run_file["inputs"] != inputs:
            problem = "it holds another run"
        if problem is None:
            results[tuple(position)] = run_file["result"]
        elif os.path.lexists(root / name):
            print(f"sweep: {root / name} reads missing: {problem}; the same sweep run again redoes it",
                  file=sys.stderr)
    record = index.get("provenance") or {"murmurex_version": index["version"]}
    return _assemble(index["grid"], index["seeds"], results, index["params"], setup, record)


def write_summary_table(dataset: xr.Dataset, directory: str | os.PathLike[str]) -> Path:
    """Write ``summary.csv``, one row per run, into ``directory``."""
    table = dataset.to_dataframe()
    return write_text_atomically(Path(directory) / SUMMARY_CSV, table.to_csv)
