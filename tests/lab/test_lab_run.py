"""Recorded runs: frames equal to a directly stepped simulation, in memory and in Zarr."""

import importlib
import json
import os
import signal
import threading

import numpy as np
import pytest
import xarray as xr

import murmurex
import murmurex_lab
from murmurex_lab import run
from murmurex_lab.core.fields import FRAME_VARIABLES
from murmurex_lab.analysis import correlation_length
from murmurex_lab.core.observables import (
    CORRELATION_MIN_SAMPLES,
    OBSERVABLES,
    RECORDED_OBSERVABLES,
    correlation_every,
    observe_arrays,
)
from murmurex_lab.core.parameters import FIELDS, make_parameters
from murmurex_lab.recording import block as block_module
from murmurex_lab.recording.block import MEASURABLE_LIMIT, NonFiniteState, frame_correlation_length
from murmurex_lab.recording.interrupts import Interrupted
from murmurex_lab.storage.checkpoint import load_checkpoint
from murmurex_lab.storage.layout import checkpoint_path
from murmurex_lab.recording.tables import observables_over_time

resources_module = importlib.import_module("murmurex_lab.recording.resources")
record_module = importlib.import_module("murmurex_lab.recording.record")

SMALL = {"kN_BIRDS": 20, "kM": 4, "kPROBABILITY": 0.01}
SEED = 11


def direct_frames(fields, seed, steps, start_conditions=None):
    """Every state of a simulation stepped by hand, as {step: (states, timers)} copies."""
    sim = murmurex.Simulation2d(make_parameters(fields), murmurex.MT19937(seed), start_conditions)
    frames = {0: (sim.states.copy(), sim.timers.copy())}
    for step in range(1, steps + 1):
        sim.update()
        frames[step] = (sim.states.copy(), sim.timers.copy())
    return frames


def assert_frames_equal(ds, frames):
    for t in ds["time"].values:
        states, timers = frames[int(t)]
        record = ds.sel(time=t)
        for column, name in enumerate(FRAME_VARIABLES[:5]):
            np.testing.assert_array_equal(record[name].values, states[:, column], err_msg=name)
        np.testing.assert_array_equal(record["leadership_countdown"].values, timers[:, 0])
        np.testing.assert_array_equal(record["refractory_countdown"].values, timers[:, 1])


def test_records_equal_a_directly_stepped_simulation():
    ds = run(SMALL, seed=SEED, steps=23, record_every=5, progress=False)
    # The last step is recorded even off the record grid.
    np.testing.assert_array_equal(ds["time"].values, [0, 5, 10, 15, 20, 23])
    assert dict(ds.sizes) == {"time": 6, "bird": 20}
    assert_frames_equal(ds, direct_frames(SMALL, SEED, 23))
    assert set(ds.data_vars) == set(FRAME_VARIABLES) | set(RECORDED_OBSERVABLES)
    assert ds.sizes["time"] == len(ds["polarization"])


def test_observables_are_those_of_each_recorded_frame():
    ds = run(SMALL, seed=SEED, steps=30, record_every=10, progress=False)
    positions = np.stack([ds["x"].values, ds["y"].values], axis=-1)
    velocities = np.stack([ds["vx"].values, ds["vy"].values], axis=-1)
    expected = observe_arrays(positions, velocities, ds["status"].values)
    for name in OBSERVABLES:
        # The run reads strided views of the engine frame, so sums may differ in the last bit.
        np.testing.assert_allclose(ds[name].values, expected[name], rtol=1e-14, err_msg=name)


def test_observables_left_out_of_a_recording_are_computed_from_its_frames():
    recorded = run(SMALL, seed=SEED, steps=30, record_every=10, progress=False)
    bare = run(SMALL, seed=SEED, steps=30, record_every=10, observables=False, progress=False)
    assert not any(name in bare for name in OBSERVABLES)
    computed = observables_over_time(bare)
    assert tuple(computed) == RECORDED_OBSERVABLES
    for name in OBSERVABLES:
        np.testing.assert_allclose(computed[name], recorded[name].values, rtol=1e-14, err_msg=name)


@pytest.mark.parametrize(("n_birds", "record_every", "steps", "every", "sampled"), [
    # Up to 100 birds every record; the last record always.
    (20, 5, 23, 1, [0, 5, 10, 15, 20, 23]),
    # 250 birds but only 8 records, fewer than the floor of 20: every record.
    (250, 2, 13, 1, [0, 2, 4, 6, 8, 10, 12, 13]),
    # 250 birds, 50 records: every 3rd would give 17, the floor lowers K to 2.
    (250, 1, 49, 2, [*range(0, 49, 2), 49]),
    # 250 birds, 100 records: every 3rd (ceil(N / 100)) already gives 34.
    (250, 1, 99, 3, [*range(0, 100, 3), 99]),
])
def test_correlation_length_is_recorded_every_kth_record_and_at_the_last(
        n_birds, record_every, steps, every, sampled):
    fields = {**SMALL, "kN_BIRDS": n_birds}
    ds = run(fields, seed=SEED, steps=steps, record_every=record_every, progress=False)
    xi = ds["correlation_length"].values
    assert ds.attrs["correlation_every"] == every
    assert len(sampled) >= min(ds.sizes["time"], CORRELATION_MIN_SAMPLES)
    expected = np.full(ds.sizes["time"], np.nan)
    for i, t in enumerate(ds["time"].values):
        if t in sampled:
            frame = ds.sel(time=t)
            expected[i] = correlation_length(
                np.stack([frame["x"].values, frame["y"].values], axis=-1),
                np.stack([frame["vx"].values, frame["vy"].values], axis=-1))
    # The random start and the records soon after have no correlation to cross zero (C <= 0
    # already in the first bin: NaN); the last record has.
    assert np.isfinite(expected[-1])
    # The run reads strided views of the engine frame: sums may differ in the last bit.
    np.testing.assert_allclose(xi, expected, rtol=1e-14)
    # A run recorded without observables gets the same values from its frames.
    bare = run(fields, seed=SEED, steps=steps, record_every=record_every, observables=False,
               progress=False)
    np.testing.assert_allclose(observables_over_time(bare)["correlation_length"], xi, rtol=1e-14)


@pytest.mark.parametrize(("kept", "every"), [
    # A run recorded before runs named their K sampled by flock size alone.
    (None, 3),
    (1, 1),
    # A damaged attribute is not trusted: the rule of runs that named none.
    (True, 3),
    (0, 3),
])
def test_a_run_reads_back_with_its_own_correlation_spacing(tmp_path, kept, every):
    from murmurex_lab.recording.tables import write_run_json

    fields = {**SMALL, "kN_BIRDS": 250}
    bare = run(fields, seed=SEED, steps=13, record_every=2, observables=False, progress=False)
    bare.attrs.pop("correlation_every")
    if kept is not None:
        bare.attrs["correlation_every"] = kept
    xi = observables_over_time(bare)["correlation_length"]
    for i, t in enumerate(bare["time"].values):
        frame = bare.isel(time=i)
        expected = (frame_correlation_length(
            np.stack([frame["x"].values, frame["y"].values], axis=-1),
            np.stack([frame["vx"].values, frame["vy"].values], axis=-1))
            if t % (every * 2) == 0 or t == 13 else np.nan)
        assert xi[i] == pytest.approx(expected, nan_ok=True), t
    write_run_json(bare, tmp_path / "run.json", complete=True, outputs=())
    assert json.loads((tmp_path / "run.json").read_text())["correlation_every"] == every


def test_attributes_hold_every_parameter_the_seed_and_the_version():
    ds = run({**SMALL, "kBOX_SIZE": 0.1}, seed=SEED, steps=2, progress=False)
    expected = make_parameters({**SMALL, "kBOX_SIZE": 0.1})
    for name in FIELDS:
        assert ds.attrs[name] == getattr(expected, name), name
    assert ds.attrs["seed"] == SEED
    assert ds.attrs["murmurex_version"] == murmurex_lab.__version__


def test_start_conditions_are_the_first_record():
    start = np.arange(4 * 20, dtype=float).reshape(20, 4) * [1.0, 2.0, 0.1, -0.1]
    ds = run(SMALL, seed=SEED, steps=6, record_every=3, start_conditions=start, progress=False)
    for column, name in enumerate(("x", "y", "vx", "vy")):
        np.testing.assert_array_equal(ds[name].isel(time=0).values, start[:, column])
    assert_frames_equal(ds, direct_frames(SMALL, SEED, 6, start))


def test_zarr_recording_equals_the_in_memory_dataset(tmp_path, monkeypatch):
    # Blocks of 4 records make the run append several times, with a partial last chunk.
    monkeypatch.setattr(resources_module, "_FLUSH_BYTES", 4 * 8 * 20 * len(FRAME_VARIABLES))
    in_memory = run(SMALL, seed=SEED, steps=45, record_every=3, progress=False)
    stored = run(SMALL, seed=SEED, steps=45, record_every=3, progress=False, out=tmp_path / "r.zarr")
    # Two runs start at different moments; everything else must be identical.
    in_memory.attrs["started_utc"] = stored.attrs["started_utc"]
    xr.testing.assert_identical(stored.load(), in_memory)
    reopened = xr.open_zarr(tmp_path / "r.zarr")
    assert reopened["x"].encoding["chunks"] == (4, 20)
    xr.testing.assert_identical(reopened.load(), in_memory)


class Interrupt(Exception):
    pass


@pytest.mark.parametrize("stop_at", [10, 14], ids=["mid-block", "block-boundary"])
def test_interrupted_recording_keeps_every_step_so_far(tmp_path, monkeypatch, stop_at):
    # Blocks of 8 records: steps 0 to 14 fill the first one.
    monkeypatch.setattr(resources_module, "_FLUSH_BYTES", 8 * 8 * 20 * len(FRAME_VARIABLES))
    store = tmp_path / "r.zarr"

    def stop(step, sim):
        if step == stop_at:
            raise Interrupt

    with pytest.raises(Interrupt):
        run(SMALL, seed=SEED, steps=40, record_every=2, progress=False, out=store, callback=stop)
    kept = xr.open_zarr(store)
    np.testing.assert_array_equal(kept["time"].values, np.arange(0, stop_at + 1, 2))
    assert_frames_equal(kept, direct_frames(SMALL, SEED, stop_at))
    assert kept.attrs["seed"] == SEED


def test_callback_sees_each_record_with_the_live_simulation():
    seen = []
    run(SMALL, seed=SEED, steps=7, record_every=3, progress=False,
        callback=lambda step, sim: seen.append((step, sim.states[0, 0])))
    frames = direct_frames(SMALL, SEED, 7)
    assert seen == [(step, frames[step][0][0, 0]) for step in (0, 3, 6, 7)]


@pytest.mark.parametrize(
    ("kwargs", "error", "message"),
    [
        ({"params": {"kSPEED": 1.0}}, ValueError, "unknown parameter"),
        ({"params": {"kN_BIRDS": 5, "kM": 5}}, ValueError, "kM must be between 1 and 4"),
        ({"params": {"kTIMESTEP": -0.1}}, ValueError, "kTIMESTEP"),
        ({"params": {"kM": 2.5}}, TypeError, "kM"),
        ({"steps": -1}, ValueError, "steps"),
        ({"record_every": 0}, ValueError, "record_every"),
        ({"seed": 2**32}, ValueError, "seed"),
        ({"seed": 1.0}, TypeError, "seed"),
        ({"threads": 0}, ValueError, r"threads must be between 1 and 1024, got 0$"),
        ({"threads": 1025}, ValueError, r"threads must be between 1 and 1024, got 1025$"),
        ({"threads": 2.0}, TypeError, "threads must be an integer, got 2.0"),
        ({"threads": True}, TypeError, "threads must be an integer"),
    ],
)
def test_bad_arguments_are_refused_before_anything_is_written(tmp_path, kwargs, error, message):
    store = tmp_path / "r.zarr"
    with pytest.raises(error, match=message):
        run(**{"steps": 5, "progress": False, "out": store, **kwargs})
    assert not store.exists()


def test_an_existing_store_is_never_overwritten(tmp_path):
    store = tmp_path / "r.zarr"
    store.mkdir()
    (store / "keep").write_text("x")
    with pytest.raises(FileExistsError):
        run(SMALL, steps=3, progress=False, out=store)
    assert (store / "keep").read_text() == "x"


@pytest.mark.parametrize("steps, every", [(0, 1), (23, 5), (25, 5), (7, 10), (1, 1)])
def test_record_count_is_the_length_of_the_recorded_steps(steps, every):
    ds = run(SMALL, seed=SEED, steps=steps, record_every=every, progress=False, observables=False)
    assert resources_module.record_count(steps, every) == ds.sizes["time"]


def test_a_recording_too_large_for_memory_or_disk_is_refused_before_any_allocation(
    tmp_path, monkeypatch
):
    monkeypatch.setattr(resources_module, "_available_memory", lambda: 10**9)
    with pytest.raises(ValueError, match=r"needs about .* of memory"):
        run(SMALL, steps=10**12, record_every=1, progress=False)
    store = tmp_path / "r.zarr"
    with pytest.raises(ValueError, match=r"the recording needs up to .*, more than the .* free in"):
        run(SMALL, steps=10**15, record_every=1, progress=False, out=store)
    assert not store.exists()
    with pytest.raises(ValueError, match="steps must be at most 9223372036854775807"):
        run(SMALL, steps=2**63, progress=False)


@pytest.mark.parametrize("out", [None, "r.zarr"], ids=["in-memory", "stored"])
def test_a_non_finite_state_stops_the_run_at_its_first_record(tmp_path, out):
    fields = {**SMALL, "kREP": float("inf")}
    store = None if out is None else tmp_path / out
    with pytest.raises(NonFiniteState, match="not finite at step 3 ") as info:
        run(fields, seed=SEED, steps=30, record_every=3, progress=False, out=store)
    assert info.value.step == 3
    if store is not None:
        kept = xr.open_zarr(store)
        np.testing.assert_array_equal(kept["time"].values, [0])
        assert_frames_equal(kept, direct_frames(fields, SEED, 0))


def test_a_flock_blowing_up_stops_before_its_measures_overflow(tmp_path):
    # Attraction without repulsion flings the birds apart faster and faster.
    fields = {**SMALL, "kATT": 1e8, "kREP": 0.0, "kPROBABILITY": 0.0}
    store = tmp_path / "r.zarr"
    with pytest.raises(NonFiniteState, match="overflowed at step ") as info:
        run(fields, seed=SEED, steps=200, record_every=2, progress=False, out=store)
    kept = xr.open_zarr(store)
    assert 0 < kept["time"].values[-1] < info.value.step
    motion = np.stack([kept[name].values for name in ("x", "y", "vx", "vy")])
    assert np.abs(motion).max() <= MEASURABLE_LIMIT
    assert np.isfinite(kept["correlation_length"].values[1:]).any()


def test_a_store_in_folders_that_do_not_exist_yet_gets_them(tmp_path):
    store = tmp_path / "runs" / "long" / "trajectory.zarr"
    ds = run(SMALL, seed=SEED, steps=4, progress=False, out=store)
    assert ds.sizes["time"] == 5
    assert sorted(p.name for p in (tmp_path / "runs" / "long").iterdir()) == [
        "trajectory.zarr", "trajectory.zarr.checkpoint"]


@pytest.mark.parametrize("threads", [1, 3])
def test_the_records_of_a_block_are_taken_in_one_native_call(monkeypatch, threads):
    calls = []
    real = block_module.record_block

    def counted(sim, targets, *args, **kwargs):
        calls.append((list(targets), args[-1] if len(args) == 6 else kwargs.get("threads", 1)))
        return real(sim, targets, *args, **kwargs)

    monkeypatch.setattr(block_module, "record_block", counted)
    ds = run(SMALL, seed=SEED, steps=23, record_every=5, progress=False, threads=threads)
    assert calls == [([0, 5, 10, 15, 20, 23], threads)]
    assert_frames_equal(ds, direct_frames(SMALL, SEED, 23))


def test_a_shown_progress_bar_moves_within_a_record_interval(monkeypatch):
    # Each step takes 10 ms by the run's clock: slices of 0.2 s are 20 steps.
    now = [0.0]
    calls = []

    class Timed(murmurex.Simulation2d):
        def advance(self, steps, threads=1):
            calls.append(steps)
            super().advance(steps, threads=threads)
            now[0] += 0.01 * steps

    monkeypatch.setattr(murmurex, "Simulation2d", Timed)
    monkeypatch.setattr(record_module, "_clock", lambda: now[0])
    ds = run(SMALL, seed=SEED, steps=50, record_every=50, progress=True)
    # The first slice is one step, timed to size the ones after it; the last one, which reaches
    # the record, is stepped by the native loop that takes the record.
    assert calls == [1, 20, 20]
    assert_frames_equal(ds, direct_frames(SMALL, SEED, 50))


def test_a_store_is_the_same_bit_for_bit_for_any_thread_count(tmp_path):
    fields = {"kN_BIRDS": 300, "kPROBABILITY": 0.02, "kPT": 2.0, "kRT": 1.0}
    stores = {}
    for threads in (1, 3):
        stores[threads] = tmp_path / f"t{threads}.zarr"
        run(fields, seed=SEED, steps=12, record_every=4, progress=False, out=stores[threads],
            threads=threads)
    one, three = (xr.open_zarr(stores[t], chunks=None).load() for t in (1, 3))
    assert set(one.variables) == set(three.variables)
    for name in one.variables:
        assert one[name].dtype == three[name].dtype, name
        assert one[name].values.tobytes() == three[name].values.tobytes(), name
    started = ("started_utc", "command_line")
    assert {k: v for k, v in one.attrs.items() if k not in started} == \
        {k: v for k, v in three.attrs.items() if k not in started}


@pytest.mark.timeout(60)
@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM])
def test_a_signal_inside_a_long_interval_checkpoints_the_step_it_stopped_at(tmp_path, signum):
    fields = {"kN_BIRDS": 300, "kPROBABILITY": 0.02, "kPT": 2.0, "kRT": 1.0}
    steps = 20000  # seconds of stepping to the second record; the signal comes after 50 ms
    timer = threading.Timer(0.05, os.kill, (os.getpid(), signum))

    def arm(step, sim):
        if step == 0:
            timer.start()

    store = tmp_path / "r.zarr"
    try:
        with pytest.raises(Interrupted):
            run(fields, seed=SEED, steps=steps, record_every=steps, progress=False, out=store,
                callback=arm)
    finally:
        timer.cancel()
        timer.join()
    sim, step, _ = load_checkpoint(checkpoint_path(store))
    assert 0 < step < steps
    fresh = murmurex.Simulation2d(make_parameters(fields), murmurex.MT19937(SEED))
    fresh.advance(step)
    for a, b in ((sim.states, fresh.states), (sim.timers, fresh.timers)):
        assert a.tobytes() == b.tobytes()
    assert murmurex_lab.open_run(store)["time"].values.tolist() == [0]
