"""Sweeps on Dask: the same bits locally, on a separate scheduler and serially; failures; resume."""

from __future__ import annotations

import importlib
import json
import os
import re
import subprocess
import sys
import threading
from pathlib import Path

import numpy as np
import pytest
import xarray as xr

import murmurex_lab
from murmurex_lab import load_sweep, run, sweep
from murmurex_lab.analysis.groups import group_labels
from murmurex_lab.core.observables import OBSERVABLES, diameter, radius_of_gyration
from murmurex_lab.core.parameters import defaults
from murmurex_lab.ensembles.task import SUMMARY_VARIABLES, RunAbandoned, run_summary, runs_abandoned
from murmurex_lab.plot import SWEEP_DPI, SWEEP_SIZE
from murmurex_lab.recording.block import frame_correlation_length

distributed = pytest.importorskip("distributed")

SWEEP_PIXELS = (round(SWEEP_SIZE[0] * SWEEP_DPI), round(SWEEP_SIZE[1] * SWEEP_DPI))
BASE = {"kN_BIRDS": 30}
GRID = {"kPROBABILITY": [0.002, 0.02], "kM": [3, 6]}
SEEDS = [0, 1, 7]
STEPS, BURN_IN, RECORD_EVERY = 50, 10, 10
SMALL = dict(params=BASE, burn_in=BURN_IN, record_every=RECORD_EVERY, progress=False)


# Provenance that differs from one call to the next by nature.
_MOMENT_ATTRS = ("started_utc", "command_line")


def _without_timing(ds: xr.Dataset) -> xr.Dataset:
    ds = ds.drop_vars("wall_time", errors="ignore")
    ds.attrs = {k: v for k, v in ds.attrs.items() if k not in _MOMENT_ATTRS}
    return ds


def _assert_same_runs(actual: xr.Dataset, expected: xr.Dataset) -> None:
    # identical() compares coordinates, values bit for bit (NaN equal to NaN), dtypes and attrs.
    xr.testing.assert_identical(_without_timing(actual), _without_timing(expected))


@pytest.fixture(scope="module")
def serial() -> xr.Dataset:
    """The small sweep, run by run_summary one task after the other in this process."""
    shape = (len(GRID["kPROBABILITY"]), len(GRID["kM"]), len(SEEDS))
    data = {name: np.empty(shape) for name in SUMMARY_VARIABLES}
    for i, probability in enumerate(GRID["kPROBABILITY"]):
        for j, m in enumerate(GRID["kM"]):
            for k, seed in enumerate(SEEDS):
                params = {**defaults(), **BASE, "kPROBABILITY": probability, "kM": m}
                result = run_summary(
                    params, seed, STEPS, burn_in=BURN_IN, record_every=RECORD_EVERY
                )
                assert result["status"] == "ok", result["error"]
                for name in SUMMARY_VARIABLES:
                    data[name][i, j, k] = result[name]
    dims = ("kPROBABILITY", "kM", "seed")
    attrs = murmurex_lab.provenance(BASE, SEEDS)
    attrs = {k: v for k, v in attrs.items() if k not in GRID}
    attrs.update(steps=STEPS, burn_in=BURN_IN, record_every=RECORD_EVERY, failures=0)
    ds = xr.Dataset(
        {name: (dims, values) for name, values in data.items()},
        coords={"kPROBABILITY": GRID["kPROBABILITY"], "kM": GRID["kM"], "seed": SEEDS},
        attrs=attrs,
    )
    ds["status"] = (dims, np.full(shape, "ok"))
    ds["error"] = (dims, np.full(shape, ""))
    ds["leader_turns"] = ds["leader_turns"].astype(np.int64)
    ds["leader_turns"].attrs["note"] = (
        "followers turned leader after burn_in; -1 where the run failed or is missing"
    )
    return ds


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(
        n_workers=2,
        threads_per_worker=1,
        processes=True,
        host="127.0.0.1",
        dashboard_address="127.0.0.1:0",
    ) as cluster, distributed.Client(cluster) as dask_client:
        yield dask_client


class CountingClient:
    """A Dask client that counts the tasks submitted through it."""

    def __init__(self, client) -> None:
        self.client = client
        self.submitted = 0

    @property
    def loop(self):
        return self.client.loop

    def map(self, function, *iterables, **kwargs):
        futures = self.client.map(function, *iterables, **kwargs)
        self.submitted += len(futures)
        return futures


@pytest.mark.parametrize(
    "params",
    [
        {"kN_BIRDS": 30, "kM": 4, "kPROBABILITY": 0.02},
        # Leaders hold for a single frame here: only a step-by-step comparison counts their turns.
        {"kN_BIRDS": 30, "kM": 4, "kPROBABILITY": 0.05, "kPT": -1.0},
        {"kN_BIRDS": 12, "kM": 11, "kPROBABILITY": 0.0, "kBUFFER_CYCLES": 2, "kDELAY": 0.2},
        # Past 100 birds, but with fewer samples than the floor: ξ is still sampled every time.
        {"kN_BIRDS": 150, "kM": 4, "kPROBABILITY": 0.0, "kBOX_SIZE": 60.0},
    ],
)
def test_run_summary_agrees_with_a_run_recorded_at_every_step(params):
    steps, burn_in, record_every = 40, 7, 6
    summary = run_summary(params, 3, steps, burn_in=burn_in, record_every=record_every)
    ds = run(params, seed=3, steps=steps, progress=False)

    sampled = ds.sel(time=np.arange(burn_in + record_every, steps + 1, record_every))
    for name in OBSERVABLES:
        assert summary[f"{name}_mean"] == np.mean(sampled[name].values)
        assert summary[f"{name}_final"] == ds[name].values[-1]
    leader = ds["status"].values[burn_in:] > 0.5
    assert summary["leader_turns"] == np.count_nonzero(leader[1:] & ~leader[:-1])
    # Fewer samples than the floor: ξ at every sample and at the end, as the recorded run has it.
    xi = sampled["correlation_length"].values
    finite = xi[np.isfinite(xi)]
    if len(finite):
        assert summary["correlation_length_mean"] == pytest.approx(np.mean(finite), rel=1e-12)
    xi_final = ds["correlation_length"].values[-1]
    np.testing.assert_allclose(summary["correlation_length_final"], xi_final, rtol=1e-12)
    # ξ per size is the largest group's own.
    last = ds.isel(time=-1)
    positions = np.stack([last["x"].values, last["y"].values], axis=-1)
    velocities = np.stack([last["vx"].values, last["vy"].values], axis=-1)
    mine = group_labels(positions) == 0
    group_xi = frame_correlation_length(positions[mine], velocities[mine])
    np.testing.assert_allclose(summary["largest_group_correlation_length_final"], group_xi,
                               rtol=1e-12)
    np.testing.assert_allclose(summary["xi_over_gyration_radius_final"],
                               group_xi / radius_of_gyration(positions[mine]), rtol=1e-12)
    np.testing.assert_allclose(summary["xi_over_diameter_final"],
                               group_xi / diameter(positions[mine]), rtol=1e-12)
    if params["kPROBABILITY"] > 0:
        assert summary["leader_turns"] > 0


def _child_processes() -> set[int]:
    psutil = pytest.importorskip("psutil")
    # multiprocessing's resource tracker outlives any cluster by design; it is not a worker.
    return {
        p.pid
        for p in psutil.Process().children(recursive=True)
        if "resource_tracker" not in " ".join(p.cmdline())
    }


def test_default_local_cluster_gives_the_serial_bits_and_shuts_down(serial):
    before = _child_processes()

    ds = sweep(GRID, SEEDS, STEPS, **SMALL)

    _assert_same_runs(ds, serial)
    assert (ds["wall_time"] > 0).all()
    assert _child_processes() <= before


def _free_port() -> int:
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _stop(process: subprocess.Popen) -> None:
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


@pytest.fixture
def scheduler_address(tmp_path):
    """A ``dask scheduler`` and one ``dask worker`` as separate processes on the loopback."""
    package_root = Path(murmurex_lab.__file__).resolve().parents[1]
    env = dict(os.environ)
    # The worker must import the very package under test, installed or not.
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(package_root), env.get("PYTHONPATH")]))
    address = f"tcp://127.0.0.1:{_free_port()}"
    dask = [sys.executable, "-m", "dask"]
    processes = []
    logs = tmp_path / "dask.log"
    try:
        with open(logs, "w") as log:
            processes.append(
                subprocess.Popen(
                    [*dask, "scheduler", "--host", "127.0.0.1", "--port", address.rsplit(":", 1)[1],
                     "--no-dashboard", "--dashboard-address", "127.0.0.1:0"],
                    env=env, stdout=log, stderr=subprocess.STDOUT,
                )
            )
            processes.append(
                subprocess.Popen(
                    [*dask, "worker", address, "--host", "127.0.0.1", "--nworkers", "1",
                     "--nthreads", "1", "--no-dashboard", "--dashboard-address", "127.0.0.1:0",
                     "--local-directory", str(tmp_path)],
                    env=env, stdout=log, stderr=subprocess.STDOUT,
                )
            )
        with distributed.Client(address, timeout=60) as probe:
            probe.wait_for_workers(1, timeout=60)
        yield address
        assert processes[0].poll() is None, "the sweep must leave an outside scheduler running"
    finally:
        for process in reversed(processes):
            _stop(process)


def test_outside_scheduler_and_worker_give_the_serial_bits(scheduler_address, serial):
    _assert_same_runs(sweep(GRID, SEEDS, STEPS, address=scheduler_address, **SMALL), serial)


def test_unsafe_point_fails_with_its_message_and_the_rest_complete(client, tmp_path):
    grid = {"kBUFFER_CYCLES": [1, 5], "kM": [3, 6]}
    counting = CountingClient(client)

    ds = sweep(grid, [0, 1], 30, client=counting, out=tmp_path, **SMALL)

    failed = ds.sel(kBUFFER_CYCLES=5)
    assert (failed["status"] == "failed").all()
    assert all("ValueError" in e and "kBUFFER_CYCLES" in e for e in failed["error"].values.ravel())
    assert failed["polarization_mean"].isnull().all()
    fine = ds.sel(kBUFFER_CYCLES=1)
    assert (fine["status"] == "ok").all() and (fine["error"] == "").all()
    assert np.isfinite(fine[list(SUMMARY_VARIABLES)].to_dataarray()).all()
    assert ds.attrs["failures"] == 4
    # A refused parameter set fails the same way everywhere, so it is kept and not run again.
    again = sweep(grid, [0, 1], 30, client=counting, out=tmp_path, **SMALL)
    assert counting.submitted == 8
    _assert_same_runs(again, ds)


class Interrupted(Exception):
    pass


def test_interrupted_sweep_resumes_with_only_the_missing_runs(
    client, serial, tmp_path, monkeypatch
):
    run_store = importlib.import_module("murmurex_lab.ensembles.run_store")

    saved = []
    original_save = run_store.RunStore.save

    def save_then_stop(self, name, inputs, result):
        original_save(self, name, inputs, result)
        saved.append(name)
        if len(saved) == 5:
            raise Interrupted

    monkeypatch.setattr(run_store.RunStore, "save", save_then_stop)
    with pytest.raises(Interrupted):
        sweep(GRID, SEEDS, STEPS, client=client, out=tmp_path, **SMALL)
    monkeypatch.undo()

    partial = load_sweep(tmp_path)
    assert np.count_nonzero(partial["status"].values == "ok") == 5
    assert np.count_nonzero(partial["status"].values == "missing") == 7
    kept = {name: (tmp_path / name).read_bytes() for name in saved}

    counting = CountingClient(client)
    resumed = sweep(GRID, SEEDS, STEPS, client=counting, out=tmp_path, **SMALL)

    assert counting.submitted == 7
    assert {name: (tmp_path / name).read_bytes() for name in saved} == kept
    _assert_same_runs(resumed, serial)
    _assert_same_runs(load_sweep(tmp_path), serial)
    finished = CountingClient(client)
    _assert_same_runs(sweep(GRID, SEEDS, STEPS, client=finished, out=tmp_path, **SMALL), serial)
    assert finished.submitted == 0


def test_changed_sweep_in_the_same_directory_reuses_matching_runs(client, serial, tmp_path):
    sweep(GRID, SEEDS[:2], STEPS, client=client, out=tmp_path, **SMALL)
    counting = CountingClient(client)

    ds = sweep(GRID, SEEDS, STEPS, client=counting, out=tmp_path, force=True, **SMALL)

    assert counting.submitted == 4
    _assert_same_runs(ds, serial)
    # A different run length is a different run: nothing is reused.
    longer = CountingClient(client)
    sweep(GRID, SEEDS[:1], STEPS + 10, client=longer, out=tmp_path, force=True, **SMALL)
    assert longer.submitted == 4
    assert json.loads((tmp_path / "sweep.json").read_text())["steps"] == STEPS + 10


@pytest.mark.parametrize("given", ["client", "address"])
def test_sweep_does_not_depend_on_the_default_clients_event_loop(client, serial, given):
    # Another client is the process's default (a notebook's, say) and its event loop is held
    # busy: the sweep must still finish, on the client it was given or made itself.
    address = client.scheduler.address
    held, released = threading.Event(), threading.Event()

    def hold() -> None:
        held.wait(120)
        released.set()

    with distributed.Client(address) as default:
        own = distributed.Client(address, set_as_default=False) if given == "client" else None
        where = {"client": own} if own is not None else {"address": address}
        default.loop.add_callback(hold)
        try:
            ds = sweep(GRID, SEEDS, STEPS, **where, **SMALL)
            assert not released.is_set(), "the sweep waited for the default client's loop"
        finally:
            held.set()
            if own is not None:
                own.close()
    _assert_same_runs(ds, serial)


@pytest.mark.parametrize(
    "grid, seeds, steps, extra, message",
    [
        ({"kBIRDS": [10]}, [0], 50, {}, "unknown parameter 'kBIRDS'"),
        ({"kM": [3, 3]}, [0], 50, {}, "repeat"),
        ({"kM": []}, [0], 50, {}, "empty"),
        ({"kM": [3]}, [], 50, {}, "no seeds"),
        ({"kM": [3]}, [0, 0], 50, {}, "seeds repeat"),
        ({"kM": [3]}, [2**32], 50, {}, "2**32"),
        ({"kM": [3]}, [0], 50, {"burn_in": 45}, "at least burn_in + record_every"),
        ({"kM": [3]}, [0], 50, {"address": "tcp://127.0.0.1:1", "client": object()}, "not both"),
        ({"kBOX_SIZE": [5.0, 9.0]}, [0], 50, {"density": 0.1}, "a kBOX_SIZE axis, not both"),
        ({"kM": [3]}, [0], 50, {"density": 0.0}, "positive finite number, got 0.0"),
        ({"kM": [3]}, [0], 50, {"density": -2}, "positive finite number, got -2"),
        ({"kM": [3]}, [0], 50, {"density": float("inf")}, "positive finite number, got inf"),
        ({"kM": [3]}, [0], 50, {"density": float("nan")}, "positive finite number, got nan"),
    ],
)
def test_bad_sweeps_are_refused_before_any_run(grid, seeds, steps, extra, message):
    with pytest.raises(ValueError, match=message.replace("*", r"\*").replace("+", r"\+")):
        sweep(grid, seeds, steps, progress=False, **extra)


@pytest.mark.parametrize("grid, extra, message", [
    ({"kM": [3, 4.5]}, {}, "kM expects an integer"),
    ({"kM": [3]}, {"density": "0.1"}, "density must be a number, got '0.1'"),
    ({"kM": [3]}, {"density": True}, "density must be a number, got True"),
])
def test_wrongly_typed_sweep_values_are_refused(grid, extra, message):
    with pytest.raises(TypeError, match=message):
        sweep(grid, [0], 50, progress=False, **extra)


def test_a_sweep_at_a_density_starts_each_size_in_its_own_box(client, tmp_path):
    sizes, density = [20, 45], 0.05
    out = tmp_path / "sweep"
    # The box of the parameters is the density's to set.
    settings = {**SMALL, "params": {"kBOX_SIZE": 1.0}}
    ds = sweep({"kN_BIRDS": sizes}, [4], STEPS, client=client, out=out, density=density,
               **settings)
    boxes = [float(np.float32(np.sqrt(n / density))) for n in sizes]
    assert ds.attrs["density"] == density and "kBOX_SIZE" not in ds.attrs
    np.testing.assert_array_equal(ds["box_size"].values, boxes)
    # Each run is the one a sweep over that box would have made.
    for n, box in zip(sizes, boxes):
        alone = run_summary({**defaults(), "kN_BIRDS": n, "kBOX_SIZE": box}, 4, STEPS,
                            burn_in=BURN_IN, record_every=RECORD_EVERY)
        got = ds.sel(kN_BIRDS=n, seed=4)
        for name in ("gyration_radius_mean", "nn_distance_final", "correlation_length_mean"):
            assert float(got[name]) == pytest.approx(alone[name], nan_ok=True, rel=0), name
    assert json.loads((out / "sweep.json").read_text())["density"] == density
    assert "box_size" in (out / "summary.csv").read_text().splitlines()[0].split(",")
    np.testing.assert_array_equal(load_sweep(out)["box_size"].values, boxes)
    # Another density is another sweep.
    with pytest.raises(ValueError, match="different density; pass force"):
        sweep({"kN_BIRDS": sizes}, [4], STEPS, client=client, out=out, density=0.1, **settings)


def test_directory_holding_something_else_is_refused(tmp_path):
    (tmp_path / "notes.txt").write_text("mine")
    with pytest.raises(ValueError, match="does not hold a sweep"):
        sweep({"kM": [3]}, [0], 50, out=tmp_path, progress=False)
    assert [p.name for p in tmp_path.iterdir()] == ["notes.txt"]


def _sweep_args(out: Path) -> list[str]:
    return [
        "sweep", "--set", "kN_BIRDS=30", "--grid", "kPROBABILITY=0.002,0.02", "--grid", "kM=3,6",
        "--seeds", "0,1,7", "--steps", "50", "--burn-in", "10", "--record-every", "10",
        "--out", str(out),
    ]  # fmt: skip


def test_cli_sweep_writes_the_runs_a_table_and_a_picture(client, serial, tmp_path, capsys):
    from PIL import Image

    from murmurex_lab.cli import main

    out = tmp_path / "sweep"
    assert main([*_sweep_args(out), "--address", client.scheduler.address]) == 0

    captured = capsys.readouterr()
    assert "12/12" in captured.err  # the progress bar over finished runs
    assert "12 runs, 0 failed" in captured.out
    _assert_same_runs(load_sweep(out), serial)
    assert len((out / "summary.csv").read_text().splitlines()) == 1 + 12
    with Image.open(out / "summary.png") as image:
        assert image.format == "PNG" and image.size == SWEEP_PIXELS

    (out / "summary.png").unlink()
    assert main(["plot", str(out)]) == 0
    with Image.open(out / "summary.png") as image:
        assert image.size == SWEEP_PIXELS


@pytest.mark.parametrize(
    "change, message",
    [
        (["--grid", "kBIRDS=1,2"], "unknown parameter 'kBIRDS'"),
        (["--grid", "kM=3,x"], "kM expects an integer, got 'x'"),
        (["--grid", "kM"], "expected --grid FIELD=V1,V2,..., got 'kM'"),
        (["--set", "kREP=strong"], "kREP expects a number, got 'strong'"),
        (["--seeds", "a:b"], "--seeds expects A:B or a comma-separated list"),
        (["--seeds", "5:5"], "no seeds given"),
        (["--steps", "ten"], "--steps expects an integer, got 'ten'"),
        (["--steps", "15"], "steps (15) must be at least burn_in + record_every (20)"),
        (["--density", "dense"], "--density expects a number, got 'dense'"),
        (["--density", "-1"], "density must be a positive finite number, got -1.0"),
        (["--density", "0.1", "--grid", "kBOX_SIZE=5,9"], "a kBOX_SIZE axis, not both"),
    ],
)
def test_cli_bad_values_give_one_line_and_status_2(change, message, tmp_path, capsys):
    from murmurex_lab.cli import main

    out = tmp_path / "sweep"
    assert main([*_sweep_args(out), *change]) == 2

    err = capsys.readouterr().err
    assert err.startswith("murmurex sweep: error: ") and err.count("\n") == 1
    assert message in err
    assert not out.exists()


def test_concurrent_atomic_writes_of_one_file_never_collide(tmp_path):
    from murmurex_lab.storage.durable import write_atomically

    target = tmp_path / "run.json"
    errors: list[BaseException] = []

    def write(worker: int) -> None:
        try:
            for i in range(300):
                write_atomically(target, lambda out: out.write(json.dumps({"worker": worker, "i": i}).encode()))
        except BaseException as exc:  # noqa: BLE001 - every failure is the finding
            errors.append(exc)

    threads = [threading.Thread(target=write, args=(w,)) for w in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    assert json.loads(target.read_text())["i"] == 299
    assert [p.name for p in tmp_path.iterdir()] == ["run.json"]


def _damage(path: Path, how: str) -> None:
    record = json.loads(path.read_text())
    if how == "directory":
        path.unlink()
        (path / "inner").mkdir(parents=True)
        return
    damaged = {
        "not JSON": "{\"inputs\": ",
        "a list": "[]",
        "no result": json.dumps({"inputs": record["inputs"]}),
        "result without summaries": json.dumps(
            {"inputs": record["inputs"], "result": {"status": "ok", "error": ""}}
        ),
        "another run's inputs": json.dumps({**record, "inputs": {**record["inputs"], "seed": 99}}),
        # A flipped bit: still a run file of this run, with one summary changed.
        "a changed value": json.dumps({**record, "result": {
            **record["result"], "polarization_mean": record["result"]["polarization_mean"] + 0.1}}),
    }[how]
    path.write_text(damaged)


DAMAGE = ["not JSON", "a list", "no result", "result without summaries", "another run's inputs",
          "directory", "a changed value"]


def test_damaged_run_files_are_run_again_and_named_once(client, serial, tmp_path, capsys):
    sweep(GRID, SEEDS, STEPS, client=client, out=tmp_path, **SMALL)
    names = sorted(p for p in (tmp_path / "runs").iterdir())
    damaged = dict(zip(names, DAMAGE))
    for path, how in damaged.items():
        _damage(path, how)
    capsys.readouterr()
    counting = CountingClient(client)

    ds = sweep(GRID, SEEDS, STEPS, client=counting, out=tmp_path, **SMALL)

    assert counting.submitted == len(DAMAGE)
    _assert_same_runs(ds, serial)
    _assert_same_runs(load_sweep(tmp_path), serial)
    err = capsys.readouterr().err.splitlines()
    assert all(line.startswith("sweep: replacing ") for line in err)
    named = sorted(line.removeprefix("sweep: replacing ").split(": ")[0] for line in err)
    assert named == sorted(map(str, damaged))
    assert all(path.is_file() for path in damaged)


def test_damaged_run_files_read_missing_when_a_sweep_is_loaded(client, tmp_path, capsys):
    sweep(GRID, SEEDS, STEPS, client=client, out=tmp_path, **SMALL)
    names = sorted(p for p in (tmp_path / "runs").iterdir())
    for path, how in zip(names, DAMAGE):
        _damage(path, how)
    capsys.readouterr()

    ds = load_sweep(tmp_path)

    assert np.count_nonzero(ds["status"].values == "missing") == len(DAMAGE)
    assert np.count_nonzero(ds["status"].values == "ok") == 12 - len(DAMAGE)
    err = capsys.readouterr().err.splitlines()
    assert sorted(line.removeprefix("sweep: ").split(" reads missing: ")[0] for line in err) == \
        sorted(map(str, names[:len(DAMAGE)]))


def test_a_directory_of_another_sweep_is_refused_unless_forced(client, serial, tmp_path):
    sweep(GRID, SEEDS[:2], STEPS, client=client, out=tmp_path, **SMALL)
    index = (tmp_path / "sweep.json").read_bytes()

    with pytest.raises(ValueError, match=r"different seeds, steps; pass force=True") as info:
        sweep(GRID, SEEDS, STEPS + 10, client=client, out=tmp_path, **SMALL)
    assert "\n" not in str(info.value)
    assert (tmp_path / "sweep.json").read_bytes() == index
    with pytest.raises(ValueError, match=r"different params"):
        sweep(GRID, SEEDS[:2], STEPS, client=client, out=tmp_path,
              **{**SMALL, "params": {"kN_BIRDS": 31}})

    counting = CountingClient(client)
    ds = sweep(GRID, SEEDS, STEPS, client=counting, out=tmp_path, force=True, **SMALL)
    assert counting.submitted == 4
    _assert_same_runs(ds, serial)


BAD_INDEXES = {
    "not JSON": "{",
    "not an object": "[1, 2]",
    "no seeds": {"seeds": None},
    "grid not a map": {"grid": [1, 2]},
    "steps a string": {"steps": "50"},
    "runs not a list": {"runs": {}},
    "run outside runs/": {"runs": [[[0, 0, 0], "../../outside.json"]]},
    "run position out of range": {"runs": [[[5, 0, 0], "runs/" + "0" * 32 + ".json"]]},
}


@pytest.mark.parametrize("damage", BAD_INDEXES.values(), ids=BAD_INDEXES.keys())
def test_a_damaged_index_gives_one_line(client, tmp_path, capsys, damage):
    from murmurex_lab.cli import main

    out = tmp_path / "sweep"
    sweep(GRID, SEEDS, STEPS, client=client, out=out, **SMALL)
    index_path = out / "sweep.json"
    if isinstance(damage, dict):
        index = json.loads(index_path.read_text())
        index_path.write_text(json.dumps({**index, "format": "murmurex-sweep/1", **damage}))
    else:
        index_path.write_text(damage)
    (out / "summary.png").write_text("stale")
    capsys.readouterr()

    for argv in (["plot", str(out)], _sweep_args(out)):
        status = main([*argv, "--address", client.scheduler.address] if argv[0] == "sweep" else argv)
        err = capsys.readouterr().err
        if isinstance(damage, dict) or argv[0] == "sweep":
            assert status == 2, argv
            assert err.count("\n") == 1 and str(index_path) in err, argv
        else:
            # Not recognisable as a sweep at all: plot looks for a saved run instead.
            assert status == 2 and err.count("\n") == 1
    assert (out / "summary.png").read_text() == "stale"


def test_cli_sweep_with_failed_runs_writes_everything_then_exits_1(client, tmp_path, capsys):
    from murmurex_lab.cli import main

    out = tmp_path / "sweep"
    argv = ["sweep", "--set", "kN_BIRDS=30", "--grid", "kBUFFER_CYCLES=1,5", "--seeds", "0,1",
            "--steps", "30", "--record-every", "10", "--out", str(out),
            "--address", client.scheduler.address]
    assert main(argv) == 1

    captured = capsys.readouterr()
    # Once, beside the progress bar's running count of failures.
    assert len(re.findall(r"\b2 (?:of 4 runs )?failed", captured.out + captured.err)) == 1
    assert "4 runs, 2 failed; first error: run kBUFFER_CYCLES=5, seed=0: ValueError: kBUFFER_CYCLES" in captured.out
    assert len((out / "summary.csv").read_text().splitlines()) == 1 + 4
    assert (out / "summary.png").stat().st_size > 0
    assert load_sweep(out).attrs["failures"] == 2


def test_cli_sweep_into_another_sweep_needs_force(client, tmp_path, capsys):
    from murmurex_lab.cli import main

    out = tmp_path / "sweep"
    address = ["--address", client.scheduler.address, "--no-progress"]
    assert main([*_sweep_args(out), *address]) == 0
    capsys.readouterr()

    changed = [*_sweep_args(out), *address, "--steps", "60", "--seeds", "0:2"]
    assert main(changed) == 2
    err = capsys.readouterr().err
    assert err == (f"murmurex sweep: error: {out} holds a sweep with different seeds, steps; "
                   "pass --force to replace it\n")
    assert main([*changed, "--force"]) == 0
    assert json.loads((out / "sweep.json").read_text())["steps"] == 60


@pytest.mark.parametrize(
    "seeds, message",
    [
        ("0:99999999999", "seeds must lie in 0 .. 4294967295"),
        ("0:4294967296", "4294967296 seeds is more than the 1000000 runs a sweep takes"),
    ],
)
def test_cli_absurd_seed_ranges_are_refused_before_listing(tmp_path, capsys, seeds, message):
    from murmurex_lab.cli import main

    out = tmp_path / "sweep"
    assert main([*_sweep_args(out), "--seeds", seeds]) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and message in err
    assert not out.exists()


def test_seed_and_grid_counts_are_checked_before_anything_is_built():
    with pytest.raises(ValueError, match="more than the 1000000 runs"):
        sweep({"kM": [3, 4]}, range(600_000), 50, progress=False)
    with pytest.raises(ValueError, match="a grid of 1001000 points is more than the 1000000"):
        sweep({"kM": list(range(1, 1002)), "kPT": list(range(1000))}, [0], 50, progress=False)
    with pytest.raises(ValueError, match="4294967296 seeds is more than the 1000000 runs"):
        sweep({"kM": [3]}, range(2**32), 50, progress=False)
    with pytest.raises(ValueError, match=r"seeds must lie in 0 .. 2\*\*32 - 1, got 0 .. 99999999998"):
        sweep({"kM": [3]}, range(99999999998, -1, -1), 50, progress=False)
    with pytest.raises(ValueError, match="more than the 1000000 runs"):
        sweep({"kM": [3]}, iter(range(2**32)), 50, progress=False)


@pytest.mark.parametrize(
    "change, message",
    [
        (["--grid", "kN_BIRDS=1000000", "--seeds", "0:6"],
         "kN_BIRDS=1000000 needs about 338 MB of memory per run; 4 runs at once (one per worker "
         "thread of the local cluster) need 1.35 GB, more than the 1 GB available"),
        (["--grid", "kN_BIRDS=30,4000000", "--seeds", "0"],
         "kN_BIRDS=4000000 needs about 1.35 GB of memory per run; 2 runs at once"),
        (["--grid", "kN_BIRDS=30", "--seeds", "0", "--steps", "100000000000", "--record-every", "1"],
         "a run of 100000000000 samples needs about 5.6 TB of memory per run,"),
    ],
)
def test_cli_sweep_too_large_for_memory_is_refused_before_any_run(change, message, tmp_path, capfd,
                                                                   monkeypatch):
    from murmurex_lab.cli import main

    monkeypatch.setattr(importlib.import_module("murmurex_lab.core.memory"), "available_memory",
                        lambda: 10**9, raising=False)
    monkeypatch.setattr(importlib.import_module("murmurex_lab.ensembles.ensemble"), "worker_count", lambda: 4,
                        raising=False)
    out = tmp_path / "sweep"
    argv = ["sweep", "--steps", "1", "--record-every", "1", "--no-progress", "--out", str(out)]
    assert main([*argv, *change]) == 2
    err = capfd.readouterr().err
    assert err.startswith("murmurex sweep: error: ") and err.count("\n") == 1, err
    assert message in err
    assert not out.exists()


def test_a_run_failing_on_the_local_cluster_is_one_line_naming_it(tmp_path, capfd, monkeypatch):
    from murmurex_lab.cli import main

    def out_of_memory(*args):
        raise MemoryError("cannot allocate 9 GB")

    # The local cluster's workers are threads of this process: they see the patch.
    monkeypatch.setattr(importlib.import_module("murmurex_lab.ensembles.task"), "_simulate", out_of_memory)
    out = tmp_path / "sweep"
    argv = ["sweep", "--set", "kN_BIRDS=30", "--grid", "kM=3,4", "--seeds", "5", "--steps", "10",
            "--no-progress", "--out", str(out)]
    assert main(argv) == 1
    captured = capfd.readouterr()
    assert "2 runs, 2 failed; first error: run kM=3, seed=5: MemoryError: cannot allocate 9 GB\n" in captured.out
    assert "Traceback" not in captured.err and "Compute Failed" not in captured.err, captured.err


def test_sigterm_stops_a_sweep_as_ctrl_c_does_keeping_the_finished_runs(tmp_path):
    import signal
    import time

    from murmurex_lab.ensembles.run_store import read_run_file

    package_root = str(Path(murmurex_lab.__file__).resolve().parents[1])
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(filter(None, [package_root, os.environ.get("PYTHONPATH")]))}
    out = tmp_path / "sweep"
    # Small runs that finish at once, and large ones still running when the signal comes.
    argv = [sys.executable, "-m", "murmurex_lab", "sweep", "--grid", "kN_BIRDS=10,3000", "--seeds", "0:3",
            "--steps", "300", "--no-progress", "--out", str(out)]

    def default_signals() -> None:
        # A shell's background job may start with them ignored; the command relies on the defaults.
        for signum in (signal.SIGINT, signal.SIGTERM):
            signal.signal(signum, signal.SIG_DFL)

    process = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               preexec_fn=default_signals)
    try:
        deadline = time.monotonic() + 60
        finished: list[Path] = []
        while not finished and time.monotonic() < deadline and process.poll() is None:
            time.sleep(0.05)
            finished = sorted((out / "runs").glob("*.json"))
        assert finished, "no run finished"
        process.send_signal(signal.SIGTERM)
        stdout, stderr = process.communicate(timeout=120)
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()
    assert process.returncode == 128 + signal.SIGTERM, stderr
    assert stderr.rstrip().splitlines()[-1] == (
        f"murmurex sweep: interrupted; finished runs are kept in {out}, and the same command finishes the sweep")
    assert "Traceback" not in stderr and stdout == ""
    for path in finished:
        record, problem = read_run_file(path)
        assert problem is None and record["result"]["status"] == "ok"
    status = load_sweep(out)["status"].values
    assert (status == "ok").sum() >= len(finished) and (status == "missing").any()


@pytest.mark.parametrize("burn_in", [0, 10**6])
def test_runs_of_an_interrupted_sweep_stop_at_their_next_step(burn_in):
    # Closing the local cluster of an interrupted sweep waits for the runs on its threads: they
    # must stop soon, in burn-in as in sampling, rather than finish runs nobody waits for.
    outcome: list[BaseException | dict] = []

    def work():
        try:
            outcome.append(run_summary({"kN_BIRDS": 200}, 1, burn_in + 10**6, burn_in=burn_in))
        except BaseException as exc:
            outcome.append(exc)

    worker = threading.Thread(target=work)
    worker.start()
    with runs_abandoned():
        worker.join(timeout=60)
    assert not worker.is_alive()
    assert isinstance(outcome[0], RunAbandoned)
    # Only runs under way are stopped: the next sweep's runs go on.
    assert run_summary({"kN_BIRDS": 20}, 1, 20)["status"] == "ok"
