"""Checkpoint files and resumed runs: a run cut short and resumed records exactly what the
uninterrupted run records, whether it was stopped by an exception, SIGINT or SIGKILL."""

import hashlib
import json
import os
import tracemalloc
import random
import re
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest
import xarray as xr
import zarr

import murmurex
import murmurex_lab
from murmurex_lab import checkpoint_path, cli, load_checkpoint, run, save_checkpoint
from murmurex_lab.recording import block as block_module
from murmurex_lab.recording.interrupts import Interrupted
from murmurex_lab.storage import layout

checkpoint_module = sys.modules["murmurex_lab.storage.checkpoint"]
record_module = sys.modules["murmurex_lab.recording.record"]
resources_module = sys.modules["murmurex_lab.recording.resources"]
zarr_store = sys.modules["murmurex_lab.storage.zarr_store"]

FIELDS = {"kN_BIRDS": 12, "kM": 3, "kPROBABILITY": 0.05, "kPT": 2.0, "kRT": 1.0}
SEED, STEPS, RECORD_EVERY = 3, 47, 3


class Stop(Exception):
    pass


def stop_at(step):
    def callback(at, sim):
        if at == step:
            raise Stop

    return callback


# Provenance of each start of a run: a resumed run keeps its first start's, the reference has its own.
PER_START = ("started_utc", "command_line")


def assert_same_records(store, expected):
    got = xr.open_zarr(store, chunks=None).load()
    np.testing.assert_array_equal(got["time"].values, expected["time"].values)
    assert set(got.data_vars) == set(expected.data_vars)
    for name in expected.data_vars:
        np.testing.assert_array_equal(got[name].values, expected[name].values, err_msg=name)

    def lasting(attrs):
        return {k: v for k, v in attrs.items() if k not in PER_START}

    assert lasting(got.attrs) == lasting(expected.attrs)


@pytest.fixture(scope="module", autouse=True)
def small_blocks():
    """Blocks of two records, so that these small runs pass several block boundaries, where
    checkpoints are taken."""
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(resources_module, "_MAX_BLOCK", 2)
        yield


@pytest.fixture(scope="module")
def reference_store(tmp_path_factory):
    """The uninterrupted run, recorded to a store without checkpoints."""
    store = tmp_path_factory.mktemp("reference") / "run.zarr"
    run(FIELDS, seed=SEED, steps=STEPS, record_every=RECORD_EVERY, out=store, progress=False,
        checkpoint_every=0)
    assert not checkpoint_path(store).exists()
    return store


@pytest.fixture(scope="module")
def reference(reference_store):
    return xr.open_zarr(reference_store, chunks=None).load()


def chunk_files(store):
    """Every chunk and array metadata file of a store, by path: what a run's records are on disk
    (the attributes hold the provenance of each start, which differs between two starts)."""
    return {str(path.relative_to(store)): path.read_bytes() for path in sorted(store.rglob("*"))
            if path.is_file() and path.name not in (".zattrs", ".zmetadata")}


def tree_digest(root):
    """Every name and byte under ``root``."""
    digest = hashlib.sha256()
    for path in sorted(root.rglob("*")):
        digest.update(str(path.relative_to(root)).encode() + b"\0")
        if path.is_file():
            digest.update(path.read_bytes())
    return digest.hexdigest()


def sim_of(fields=FIELDS, seed=SEED):
    return murmurex.Simulation2d(murmurex_lab.make_parameters(fields), murmurex.MT19937(seed))


# --- Checkpoint files -----------------------------------------------------------------------


def test_checkpoint_round_trip_keeps_simulation_step_and_metadata(tmp_path):
    sim = sim_of()
    for _ in range(9):
        sim.update()
    path = save_checkpoint(sim, tmp_path / "flock.ckpt", step=9, metadata={"note": "ok", "x": 1.5})
    restored, step, metadata = load_checkpoint(path)
    assert (step, metadata) == (9, {"note": "ok", "x": 1.5})
    for _ in range(20):
        sim.update()
        restored.update()
    np.testing.assert_array_equal(restored.states, sim.states)
    np.testing.assert_array_equal(restored.timers, sim.timers)
    assert os.listdir(tmp_path) == ["flock.ckpt"]


def test_a_failed_write_leaves_the_previous_checkpoint_and_no_temporary_file(tmp_path, monkeypatch):
    path = tmp_path / "flock.ckpt"
    save_checkpoint(sim_of(), path, step=0)
    before = path.read_bytes()
    moved = sim_of()
    moved.update()

    def failing_fsync(fd):
        raise OSError("disk full")

    monkeypatch.setattr(checkpoint_module.os, "fsync", failing_fsync)
    with pytest.raises(OSError, match="disk full"):
        save_checkpoint(moved, path, step=1)
    monkeypatch.undo()
    assert path.read_bytes() == before
    assert os.listdir(tmp_path) == ["flock.ckpt"]


def test_metadata_must_be_json(tmp_path):
    with pytest.raises(TypeError, match="JSON"):
        save_checkpoint(sim_of(), tmp_path / "c", metadata={"sim": object()})
    assert os.listdir(tmp_path) == []


def damaged(data, how):
    data = bytearray(data)
    if how == "metadata_bit":
        data[20] ^= 0x01
    elif how == "snapshot_bit":
        data[-100] ^= 0x40
    elif how == "magic":
        data[0:8] = b"NOTACKPT"
    elif how == "format":
        data[8] = 9
    elif how == "huge_metadata_length":
        data[12:16] = (2**32 - 1).to_bytes(4, "little")
    elif how == "cut_in_metadata":
        data = data[:30]
    elif how == "cut_in_snapshot":
        data = data[:-10]
    elif how == "tiny":
        data = data[:5]
    return bytes(data)


@pytest.mark.parametrize(
    "how",
    ["metadata_bit", "snapshot_bit", "magic", "format", "huge_metadata_length",
     "cut_in_metadata", "cut_in_snapshot", "tiny"],
)
def test_damaged_checkpoint_files_raise_value_error_naming_the_file(tmp_path, how):
    path = tmp_path / "flock.ckpt"
    save_checkpoint(sim_of(), path, step=4)
    path.write_bytes(damaged(path.read_bytes(), how))
    with pytest.raises(ValueError, match="flock.ckpt") as caught:
        load_checkpoint(path)
    assert "\n" not in str(caught.value)


def test_an_empty_file_is_not_a_checkpoint(tmp_path):
    (tmp_path / "empty").write_bytes(b"")
    with pytest.raises(ValueError, match="not a murmurex checkpoint"):
        load_checkpoint(tmp_path / "empty")


# --- Runs that checkpoint and resume --------------------------------------------------------


@pytest.mark.parametrize(
    ("stop", "every"),
    [(0, 12), (21, 12), (26, 9), (46, 15), (30, None)],
)
def test_interrupted_and_resumed_run_records_exactly_the_uninterrupted_run(
    tmp_path, reference, stop, every
):
    store = tmp_path / "run.zarr"
    with pytest.raises(Stop):
        run(FIELDS, seed=SEED, steps=STEPS, record_every=RECORD_EVERY, out=store, progress=False,
            checkpoint_every=every, callback=stop_at(stop - stop % RECORD_EVERY))
    saved = load_checkpoint(checkpoint_path(store))
    assert saved.step <= stop
    # The checkpoint follows whole blocks of records and the resumed run redoes none of them.
    records = saved.metadata["records"]
    assert records % 2 == 0
    seen = []
    ds = run(resume=store, progress=False, callback=lambda step, sim: seen.append(step))
    assert seen == list(reference["time"].values[records:])
    assert seen[0] >= saved.step
    assert_same_records(store, reference)
    assert ds.sizes["time"] == reference.sizes["time"]
    assert load_checkpoint(checkpoint_path(store)).step == STEPS


def test_default_checkpoints_are_the_start_every_30_seconds_and_the_end(tmp_path, monkeypatch):
    clock = iter(range(0, 10**6, 7))  # each look at the clock advances it by 7 s
    monkeypatch.setattr(record_module, "_clock", lambda: next(clock))
    store = tmp_path / "run.zarr"
    taken = []
    original = record_module._Checkpointer.save_snapshot

    def spy(self, payload, step, records):
        taken.append(step)
        original(self, payload, step, records)

    monkeypatch.setattr(record_module._Checkpointer, "save_snapshot", spy)
    run(FIELDS, seed=SEED, steps=30, record_every=RECORD_EVERY, out=store, progress=False)
    assert taken[0] == 0 and taken[-1] == 30
    assert 2 < len(taken) < 11  # some records pass without one: 30 s take several looks


def test_a_run_without_a_store_takes_no_checkpoints(tmp_path):
    with pytest.raises(ValueError, match="checkpoint_every needs out"):
        run(FIELDS, steps=5, checkpoint_every=2, progress=False)
    run(FIELDS, steps=5, progress=False)  # the default simply writes none


def test_resume_discards_a_half_written_append(tmp_path, reference):
    store = tmp_path / "run.zarr"
    with pytest.raises(Stop):
        run(FIELDS, seed=SEED, steps=STEPS, record_every=RECORD_EVERY, out=store, progress=False,
            checkpoint_every=12, callback=stop_at(30))
    # An append killed part way: one array grown, its chunks and the consolidated view not.
    array = zarr.open_array(store / "x", mode="r+")
    array.resize((array.shape[0] + 5, array.shape[1]))
    run(resume=store, progress=False)
    assert_same_records(store, reference)


def test_resume_never_writes_a_chunk_of_the_records_it_keeps(tmp_path, reference):
    store = tmp_path / "run.zarr"
    with pytest.raises(Stop):
        run(FIELDS, seed=SEED, steps=STEPS, record_every=RECORD_EVERY, out=store, progress=False,
            checkpoint_every=12, callback=stop_at(30))
    records = load_checkpoint(checkpoint_path(store)).metadata["records"]
    kept = {path: path.stat().st_mtime_ns for path in store.glob("*/[0-9]*")
            if int(path.name.split(".")[0]) < records // 2}
    assert kept
    time.sleep(0.01)
    run(resume=store, progress=False)
    assert {path: path.stat().st_mtime_ns for path in kept} == kept
    assert_same_records(store, reference)


def test_resuming_a_finished_run_changes_nothing(tmp_path, reference):
    store = tmp_path / "run.zarr"
    run(FIELDS, seed=SEED, steps=STEPS, record_every=RECORD_EVERY, out=store, progress=False)
    run(resume=store, progress=False)
    assert_same_records(store, reference)


@pytest.fixture(scope="module")
def interrupted_once(tmp_path_factory):
    store = tmp_path_factory.mktemp("interrupted") / "run.zarr"
    with pytest.raises(Stop):
        run(FIELDS, seed=SEED, steps=STEPS, record_every=RECORD_EVERY, out=store, progress=False,
            checkpoint_every=12, callback=stop_at(27))
    return store


@pytest.fixture
def interrupted(tmp_path, interrupted_once):
    """A fresh copy of one interrupted run: its store and its checkpoint."""
    store = tmp_path / "run.zarr"
    shutil.copytree(interrupted_once, store)
    shutil.copy2(checkpoint_path(interrupted_once), checkpoint_path(store))
    return store


@pytest.mark.parametrize(
    ("settings", "message"),
    [
        ({"seed": SEED + 1}, "seed = 4 disagrees with the run's 3"),
        ({"steps": STEPS + 1}, "steps = 48 disagrees"),
        ({"record_every": 2}, "record_every = 2 disagrees"),
        ({"observables": False}, "observables = False disagrees"),
        ({"params": {"kM": 4}}, "kM = 4 disagrees with the run's 3"),
        ({"params": murmurex.Parameters()}, "kN_BIRDS = 200 disagrees"),
        ({"start_conditions": np.zeros((12, 4))}, "start_conditions cannot be given"),
        ({"out": "elsewhere.zarr"}, "contradicts"),
    ],
    ids=lambda value: next(iter(value)) if isinstance(value, dict) else None,
)
def test_resume_refuses_settings_that_disagree_and_touches_nothing(interrupted, settings, message):
    before = sorted(p.name for p in interrupted.rglob("*"))
    with pytest.raises(ValueError, match=message):
        run(resume=interrupted, progress=False, **settings)
    assert sorted(p.name for p in interrupted.rglob("*")) == before


def test_resume_accepts_settings_that_agree(interrupted, reference):
    run(dict(FIELDS), seed=SEED, steps=STEPS, record_every=RECORD_EVERY, observables=True,
        resume=interrupted, out=interrupted, progress=False)
    assert_same_records(interrupted, reference)


def test_resume_refuses_a_checkpoint_of_another_version(interrupted):
    sim, step, metadata = load_checkpoint(checkpoint_path(interrupted))
    metadata["run"]["murmurex_version"] = "0.0.1"
    save_checkpoint(sim, checkpoint_path(interrupted), step=step, metadata=metadata)
    with pytest.raises(ValueError, match="murmurex 0.0.1"):
        run(resume=interrupted, progress=False)


def test_resume_without_a_checkpoint_says_so(tmp_path):
    with pytest.raises(FileNotFoundError, match="no checkpoint to resume from"):
        run(resume=tmp_path / "run.zarr", progress=False)


# --- The command line -----------------------------------------------------------------------

CLI_FIELDS = ["--birds", "12", "--set", "kM=3", "--set", "kPROBABILITY=0.05", "--set", "kPT=2",
              "--set", "kRT=1"]


@pytest.fixture(scope="module")
def finished_cli_run(tmp_path_factory):
    out = tmp_path_factory.mktemp("cli") / "run"
    assert cli.main(["run", *CLI_FIELDS, "--seed", "3", "--steps", "20", "--out", str(out),
                     "--no-progress"]) == 0
    return out


@pytest.mark.parametrize(
    ("make", "extra", "message"),
    [
        (False, [], "holds no checkpoint to resume from"),
        (True, ["--seed", "9"], "seed = 9 disagrees with the run's 3"),
        (True, ["--birds", "13"], "kN_BIRDS = 13 disagrees"),
        (True, ["--force"], "cannot be combined with --force"),
    ],
)
def test_cli_resume_errors_are_one_line_with_status_2(
    tmp_path, capsys, finished_cli_run, make, extra, message
):
    out = finished_cli_run if make else tmp_path
    capsys.readouterr()
    assert cli.main(["run", "--resume", str(out), "--no-progress", *extra]) == 2
    err = capsys.readouterr().err
    assert message in err
    assert len(err.splitlines()) == 1


def child_env():
    package_root = str(Path(murmurex_lab.__file__).resolve().parents[1])
    return {**os.environ, "PYTHONPATH": os.pathsep.join(
        filter(None, [package_root, os.environ.get("PYTHONPATH")]))}


def default_sigint():
    # The child relies on SIGINT's default, which a shell's background job would not give it.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def cli_command(*args):
    return [sys.executable, "-m", "murmurex_lab", "run", "--no-progress", *args]


KILL_STEPS, KILL_RECORD_EVERY, KILL_CHECKPOINT_EVERY = 400, 4, 40
KILL_ARGS = [*CLI_FIELDS, "--seed", "3", "--steps", str(KILL_STEPS), "--record-every",
             str(KILL_RECORD_EVERY), "--checkpoint-every", str(KILL_CHECKPOINT_EVERY)]


def test_cli_runs_killed_at_random_moments_resume_to_the_uninterrupted_store(tmp_path):
    # The uninterrupted run, in process: the command records exactly what run() records. Its
    # duration sets the window in which the signals strike, whatever the machine's speed.
    started = time.monotonic()
    whole = tmp_path / "whole.zarr"
    run({**FIELDS, "kPT": 2.0, "kRT": 1.0}, seed=3, steps=KILL_STEPS,
        record_every=KILL_RECORD_EVERY, out=whole, progress=False,
        checkpoint_every=KILL_CHECKPOINT_EVERY)
    window = 0.8 * (time.monotonic() - started)
    expected = xr.open_zarr(whole, chunks=None).load()

    env = child_env()
    chooser = random.Random(20261216)
    interrupted = {signal.SIGKILL: 0, signal.SIGINT: 0}
    # Each kind strikes until it has stopped two runs mid-way; a run that finished first halves
    # the window, so a loaded machine cannot leave the test without interrupted runs.
    for trial in range(12):
        how = min(interrupted, key=lambda kind: (interrupted[kind], kind != signal.SIGKILL))
        if interrupted[how] >= 2:
            break
        out = tmp_path / f"trial{trial}"
        child = subprocess.Popen(cli_command(*KILL_ARGS, "--out", str(out)), env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                 preexec_fn=default_sigint)
        # Wait for the start checkpoint (imports take a while), then strike at random.
        deadline = time.monotonic() + 120
        while not (out / "trajectory.zarr.checkpoint").exists() and child.poll() is None:
            assert time.monotonic() < deadline, "the run never wrote its first checkpoint"
            time.sleep(0.01)
        time.sleep(chooser.uniform(0.0, window))
        if child.poll() is None:
            child.send_signal(how)
        stdout, stderr = child.communicate(timeout=120)
        if child.returncode == 0 or f"wrote {out / 'summary.png'}" in stdout:
            # It finished before the signal; resuming would prove nothing new.
            window /= 2
            continue
        interrupted[how] += 1
        assert child.returncode == (-signal.SIGKILL if how == signal.SIGKILL else 130), stderr
        if how == signal.SIGINT:
            assert f"murmurex run --resume {out}" in stderr
        resumed = subprocess.run(cli_command("--resume", str(out)), env=env,
                                 capture_output=True, text=True, timeout=120, check=False)
        assert resumed.returncode == 0, resumed.stderr
        where = re.match(r"resuming at step (\d+): (\d+) records? kept, (\d+) dropped\n",
                         resumed.stdout)
        assert where, resumed.stdout
        if how == signal.SIGINT:
            # Ctrl-C checkpoints where the run stopped: the resumed run drops nothing.
            kept = re.search(r"interrupted; (\d+) records? kept", stderr)
            assert kept and where[2] == kept[1] and where[3] == "0", (stderr, resumed.stdout)
        assert_same_records(out / "trajectory.zarr", expected)
        assert (out / "summary.png").exists()
        assert not list(out.glob(".trajectory.zarr.checkpoint.*"))
    assert min(interrupted.values()) >= 2, interrupted


# --- Damaged stores are refused ---------------------------------------------------------------


@pytest.fixture
def interrupted_dir(tmp_path, interrupted_once):
    """A run directory as the command leaves it, holding a copy of one interrupted run."""
    out = tmp_path / "run"
    out.mkdir()
    shutil.copytree(interrupted_once, out / layout.TRAJECTORY)
    shutil.copy2(checkpoint_path(interrupted_once), out / layout.CHECKPOINT)
    return out


def flip_a_byte(path):
    data = bytearray(path.read_bytes())
    data[len(data) // 2] ^= 0x01
    path.write_bytes(bytes(data))


def garbage(path):
    path.write_bytes(random.Random(5).randbytes(path.stat().st_size))


def edit_json(path, change, reseal=False):
    """Change the JSON in ``path``; with ``reseal``, recompute the attributes' checksums of the
    consolidated metadata, as someone who knows the format would."""
    document = json.loads(path.read_text())
    change(document)
    if reseal:
        zarr_store._seal(document)
    path.write_text(json.dumps(document))


def edit_metadata(store, change, reseal=False):
    edit_json(store / ".zmetadata", lambda doc: change(doc["metadata"]), reseal)


def swap(first, second):
    data = first.read_bytes()
    first.write_bytes(second.read_bytes())
    second.write_bytes(data)


def set_attribute(name, value, *, where=("file", "commit"), reseal=False):
    def harm(store):
        if "file" in where:
            edit_json(store / ".zattrs", lambda attrs: attrs.update({name: value}))
        if "commit" in where:
            edit_metadata(store, lambda listed: listed[".zattrs"].update({name: value}), reseal)

    return harm


def set_time_metadata(field, value):
    return lambda s: edit_metadata(s, lambda listed: listed["time/.zarray"].update({field: value}))


DAMAGES = {
    "x-metadata": (lambda s: (s / "x" / ".zarray").unlink(), "array x has lost its metadata x/.zarray"),
    "x-folder": (lambda s: shutil.rmtree(s / "x"), "array x has lost its metadata x/.zarray"),
    "status-chunk": (lambda s: (s / "status" / "1.0").unlink(), "chunk status/1.0 is missing"),
    "time-chunk": (lambda s: (s / "time" / "0").unlink(), "chunk time/0 is missing"),
    "x-byte": (lambda s: flip_a_byte(s / "x" / "2.0"), "chunk x/2.0 fails its checksum"),
    "garbage": (lambda s: garbage(s / "vy" / "1.0"), "chunk vy/1.0 fails its checksum"),
    # Chunks moved: each passes its own checksum, not the one committed for its place.
    "swapped-chunks": (lambda s: swap(s / "x" / "0.0", s / "x" / "1.0"),
                       "chunk x/0.0 does not hold the records the store committed there"),
    "swapped-times": (lambda s: swap(s / "time" / "0", s / "time" / "1"),
                      "chunk time/0 does not hold the records the store committed there"),
    # The run's attributes: as read by Zarr (the file), as committed, and resealed.
    "timestep-file": (set_attribute("kTIMESTEP", 0.0, where=("file",)),
                      "its attributes .zattrs disagree with .zmetadata"),
    "timestep-both": (set_attribute("kTIMESTEP", 0.3), "its attributes .zattrs fail their checksum"),
    "timestep-resealed": (set_attribute("kTIMESTEP", 0.0, reseal=True),
                          "its run attributes are not a run's: kTIMESTEP must be a finite number "
                          "greater than 0, got 0.0"),
    "birds-resealed": (set_attribute("kN_BIRDS", 13, reseal=True),
                       "its attributes say kN_BIRDS = 13, its arrays hold 12 birds"),
    "x-attributes-dropped": (lambda s: edit_metadata(s, lambda listed: listed.pop("x/.zattrs")),
                             "array x: its attributes x/.zattrs are missing from .zmetadata"),
    "x-attributes-file": (lambda s: edit_json(s / "x" / ".zattrs",
                                              lambda attrs: attrs.update(units="days")),
                          "its attributes x/.zattrs disagree with .zmetadata"),
    # Malformed consolidated metadata.
    "time-zarray-empty": (lambda s: edit_metadata(s, lambda listed: listed.update({"time/.zarray": {}})),
                          "array time: time/.zarray in .zmetadata has no shape of whole numbers"),
    "time-chunks-zero": (set_time_metadata("chunks", [0]), "array time: time/.zarray in .zmetadata "
                         "has no chunk size above 0 for each of its 1 dimensions"),
    "time-no-dtype": (lambda s: edit_metadata(s, lambda listed: listed["time/.zarray"].pop("dtype")),
                      "array time: time/.zarray in .zmetadata has no number dtype"),
    "time-shape-text": (set_time_metadata("shape", ["9"]),
                        "array time: time/.zarray in .zmetadata has no shape of whole numbers"),
    "time-no-dimensions": (lambda s: edit_metadata(s, lambda listed: listed["time/.zattrs"].update(
        _ARRAY_DIMENSIONS=[])), "array time: its _ARRAY_DIMENSIONS do not name its 1 dimensions"),
    "checksums-malformed": (lambda s: edit_json(s / ".zmetadata", lambda doc: doc.update(
        {zarr_store.CHECKSUMS: []})), "its checksums in .zmetadata are malformed"),
}


@pytest.mark.parametrize("damage", DAMAGES)
def test_a_damaged_store_is_refused_in_one_line_and_left_as_it_was(interrupted_dir, capsys, damage):
    store = interrupted_dir / layout.TRAJECTORY
    harm, message = DAMAGES[damage]
    harm(store)
    before = tree_digest(interrupted_dir)
    capsys.readouterr()
    assert cli.main(["run", "--resume", str(interrupted_dir), "--no-progress"]) == 2
    captured = capsys.readouterr()
    assert captured.err == f"murmurex run: error: {store} is damaged: {message}\n"
    assert captured.out == ""
    assert tree_digest(interrupted_dir) == before
    with pytest.raises(murmurex_lab.DamagedStore, match=re.escape(message)):
        murmurex_lab.open_run(store)
    assert tree_digest(interrupted_dir) == before


def test_a_chunk_read_without_verifying_still_fails_its_checksum(interrupted):
    flip_a_byte(interrupted / "x" / "0.0")
    ds = murmurex_lab.open_run(interrupted, verify=False)
    np.testing.assert_array_equal(ds["time"].values[:2], [0, 3])
    with pytest.raises(RuntimeError, match="checksum"):
        ds["x"].values


def without_checksums(monkeypatch):
    """Stores as runs wrote them before chunks carried checksums: the default compressor alone,
    and no chunk that holds only fill values."""
    from numcodecs import Blosc

    monkeypatch.setattr(zarr_store, "_chunk_codecs", lambda: {
        "compressors": [Blosc(cname="lz4", clevel=5, shuffle=Blosc.SHUFFLE)]})


def drop_fill_chunks(store):
    """Removes the chunk files that hold fill values only, as runs before checksums left none."""
    import zarr

    group = zarr.open_group(str(store), mode="r", use_consolidated=False)
    for name, array in group.arrays():
        rows = array.chunks[0]
        for index in range(-(-array.shape[0] // rows)):
            values = array[index * rows:(index + 1) * rows]
            fill = 0 if array.fill_value is None else array.fill_value
            if np.all((values == fill) | (values != values)):
                (store / name / ".".join([str(index)] + ["0"] * (array.ndim - 1))).unlink()


def test_a_store_without_checksums_opens_and_resumes_and_its_garbage_is_refused(
    tmp_path, monkeypatch, reference
):
    store = tmp_path / "run.zarr"
    with monkeypatch.context() as patch:
        without_checksums(patch)
        with pytest.raises(Stop):
            run(FIELDS, seed=SEED, steps=STEPS, record_every=RECORD_EVERY, out=store,
                progress=False, checkpoint_every=12, callback=stop_at(30))
    drop_fill_chunks(store)
    assert "crc32c" not in (store / "x" / ".zarray").read_text()
    # No leader in the first records: Zarr never wrote their status chunk.
    assert not (store / "status" / "0.0").exists()
    murmurex_lab.open_run(store)
    spare = tmp_path / "spare.zarr"
    shutil.copytree(store, spare)
    shutil.copy2(checkpoint_path(store), checkpoint_path(spare))
    run(resume=store, progress=False)
    assert_same_records(store, reference)

    garbage(spare / "y" / "1.0")
    before = tree_digest(tmp_path)
    with pytest.raises(murmurex_lab.DamagedStore, match=re.escape("chunk y/1.0 does not decode")):
        run(resume=spare, progress=False)
    assert tree_digest(tmp_path) == before


def test_temporary_files_of_a_killed_write_are_removed_on_open_and_on_resume(interrupted, recwarn):
    left = [interrupted / ".zmetadata.k3j2_x9", interrupted / "x" / f"2.{'a' * 32}.partial",
            interrupted / "time" / f".zarray.{'b' * 32}.partial"]
    for path in left:
        path.write_text("{")
    murmurex_lab.open_run(interrupted).load()
    assert not any(path.exists() for path in left)
    for path in left:
        path.write_text("{")
    run(resume=interrupted, progress=False)
    assert not any(path.exists() for path in left)
    assert not recwarn.list


# --- Interrupted runs resume where they stopped -----------------------------------------------


class SignalAtStep:
    """Sends ``signum`` to this process as the simulation reaches ``step``: between two steps of
    the native loop that takes the records, or from the callback of the record made there."""

    def __init__(self, signum, step, where):
        self.signum, self.step, self.where = signum, step, where

    def record_block(self, real):
        """``real`` with the signal arriving as the simulation reaches ``step``: the loop takes the
        records before it, steps on to it and then finds the signal, as it does between steps;
        it reports where it stands in ``progress``, and the handler's exception is raised."""
        outer = self

        def signalling(sim, targets, xi_due, time, frames, observables, progress, threads=1,
                       stop=None, xi_threads=1):
            if outer.where != "step" or not progress[1] < outer.step <= targets[-1]:
                return real(sim, targets, xi_due, time, frames, observables, progress, threads,
                            stop, xi_threads)
            head = int(np.searchsorted(targets, outer.step))
            rows = int(progress[0])
            end = real(sim, targets[:head], xi_due[:head], time, frames, observables, progress,
                       threads, stop, xi_threads)
            if int(progress[0]) - rows < head:
                return end  # the block filled up first
            sim.advance(outer.step - int(progress[1]), threads=threads)
            progress[1] = outer.step
            os.kill(os.getpid(), outer.signum)
            raise AssertionError("the signal's handler did not raise")

        return signalling

    def callback(self, step, sim):
        if self.where == "record" and step == self.step:
            os.kill(os.getpid(), self.signum)


@pytest.mark.parametrize(
    ("signum", "step", "where"),
    [
        (signal.SIGINT, 20, "step"),  # between two records, inside a block
        (signal.SIGTERM, 23, "step"),  # between two records, after a whole block
        (signal.SIGINT, 21, "record"),  # at a record, which is kept
        (signal.SIGTERM, 46, "step"),  # one step before the end
    ],
)
def test_a_signalled_run_resumes_where_it_stopped_and_equals_the_uninterrupted_run(
    tmp_path, monkeypatch, capsys, reference, reference_store, signum, step, where
):
    sender = SignalAtStep(signum, step, where)
    store = tmp_path / "run.zarr"
    with monkeypatch.context() as patch:
        patch.setattr(block_module, "record_block", sender.record_block(block_module.record_block))
        with pytest.raises(Interrupted):
            run(FIELDS, seed=SEED, steps=STEPS, record_every=RECORD_EVERY, out=store,
                progress=False, checkpoint_every=12, callback=sender.callback)
    kept = murmurex_lab.open_run(store).sizes["time"]
    assert kept == step // RECORD_EVERY + 1
    capsys.readouterr()
    seen = []
    run(resume=store, progress=False, callback=lambda at, sim: seen.append(at))
    assert capsys.readouterr().out == f"resuming at step {step}: {kept} records kept, 0 dropped\n"
    assert seen == list(reference["time"].values[kept:])
    assert_same_records(store, reference)
    assert chunk_files(store) == chunk_files(reference_store)


def test_cli_resume_says_where_it_continues_and_what_it_drops(tmp_path, capsys):
    out = tmp_path / "run"
    out.mkdir()
    store = out / layout.TRAJECTORY
    # Stopped by an error, the run keeps the records of its last block, made after its checkpoint.
    with pytest.raises(Stop):
        run(FIELDS, seed=SEED, steps=STEPS, record_every=RECORD_EVERY, out=store, progress=False,
            checkpoint_every=12, callback=stop_at(30))
    held = murmurex_lab.open_run(store).sizes["time"]
    saved = load_checkpoint(checkpoint_path(store))
    kept = saved.metadata["records"]
    assert held > kept
    capsys.readouterr()
    assert cli.main(["run", "--resume", str(out), "--no-progress"]) == 0
    first = capsys.readouterr().out.splitlines()[0]
    assert first == f"resuming at step {saved.step}: {kept} records kept, {held - kept} dropped"


@pytest.mark.parametrize("checksums", [True, False], ids=["checksummed", "earlier-version"])
def test_a_claimed_shape_costs_no_memory_beyond_the_chunks_that_exist(
    tmp_path, monkeypatch, checksums
):
    store = tmp_path / "run.zarr"
    with monkeypatch.context() as patch:
        if not checksums:
            without_checksums(patch)
        run(FIELDS, seed=SEED, steps=6, record_every=RECORD_EVERY, out=store, progress=False,
            checkpoint_every=0)
    # Enough chunks that a list of their keys would show; few enough to stay harmless if one is made.
    claimed = 2 * 10**6
    for array in [p.parent.name for p in store.glob("*/.zattrs")
                  if json.loads(p.read_text())["_ARRAY_DIMENSIONS"][0] == "time"]:
        edit_json(store / array / ".zarray", lambda meta: meta["shape"].__setitem__(0, claimed))
        edit_metadata(store, lambda listed, a=array: listed[f"{a}/.zarray"]["shape"].__setitem__(
            0, claimed))
    tracemalloc.start()
    try:
        with pytest.raises(murmurex_lab.DamagedStore) as caught:
            murmurex_lab.verify_store(store)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    expected = "holds checksums of 2 chunks, its shape has 1000000" if checksums else "is missing"
    assert expected in str(caught.value)
    assert peak < 2**20


def reseal_checkpoint(store, step=None, sim=None, **changes):
    """Rewrite the store's checkpoint with its metadata changed (``run.X`` changes the run's
    settings): a file whose checksum is right and whose numbers are not."""
    saved_sim, saved_step, metadata = load_checkpoint(checkpoint_path(store))
    for key, value in changes.items():
        if key.startswith("run_"):
            metadata["run"][key[4:]] = value
        else:
            metadata[key] = value
    step = saved_step if step is None else step(saved_step)
    save_checkpoint(saved_sim if sim is None else sim, checkpoint_path(store), step=step,
                    metadata=metadata)


@pytest.mark.parametrize(
    ("changes", "message"),
    [
        ({"run_steps": 10**15, "records": 10**13, "step": lambda s: 10**13},
         "is at step 10000000000000, not between"),
        ({"run_steps": 10**15, "records": 10**13, "step": lambda s: 3 * 10**13 - 3},
         "holds 10 records, not the 10000000000000 its checkpoint follows"),
        ({"records": -1}, "holds step 27 and records -1, not whole numbers"),
        ({"records": True}, "not whole numbers"),
        ({"records": 10**6}, "follows 1000000 records; its run makes 17"),
        ({"run_steps": -5}, "holds settings no run has: steps must be at least 0, got -5"),
        ({"run_record_every": 0}, "record_every must be at least 1, got 0"),
        ({"run_record_every": -1}, "record_every must be at least 1, got -1"),
        ({"run_kTIMESTEP": 0.0}, "kTIMESTEP must be a finite number greater than 0"),
        ({"observables": "yes"}, "says observables = 'yes', neither true nor false"),
        ({"observables": False}, "says observables = false, which the arrays of"),
        ({"step": lambda s: s + 1}, "is at step 28, where its simulation's delay ring cannot stand"),
        ({"step": lambda s: s - 3}, "is at step 24, not between the steps 27 and 30"),
    ],
    ids=lambda value: ",".join(value) if isinstance(value, dict) else None,
)
def test_resealed_checkpoint_numbers_are_refused_before_the_store_changes(
    interrupted_dir, capsys, changes, message
):
    store = interrupted_dir / layout.TRAJECTORY
    changes = dict(changes)
    reseal_checkpoint(store, changes.pop("step", None), **changes)
    before = tree_digest(interrupted_dir)
    capsys.readouterr()
    assert cli.main(["run", "--resume", str(interrupted_dir), "--no-progress"]) == 2
    err = capsys.readouterr().err
    assert message in err, err
    assert len(err.splitlines()) == 1
    assert tree_digest(interrupted_dir) == before


def test_a_checkpoint_whose_state_is_not_its_last_record_is_refused(interrupted):
    saved = load_checkpoint(checkpoint_path(interrupted))
    # Two steps on (the ring of two slots stands where it stood) and labelled as before.
    for _ in range(2):
        saved.simulation.update()
    reseal_checkpoint(interrupted, sim=saved.simulation)
    before = tree_digest(interrupted)
    with pytest.raises(ValueError, match=f"is not the state recorded at step {saved.step}"):
        run(resume=interrupted, progress=False)
    assert tree_digest(interrupted) == before


def test_a_signal_while_a_resume_checks_the_store_stops_it_before_any_change(
    tmp_path, monkeypatch
):
    resume_module = sys.modules["murmurex_lab.recording.resume"]
    interrupted = tmp_path / "run.zarr"
    with pytest.raises(Stop):
        run(FIELDS, seed=SEED, steps=STEPS, record_every=RECORD_EVERY, out=interrupted,
            progress=False, checkpoint_every=12, callback=stop_at(30))
    # Records after the checkpoint, which the resume would trim.
    held = murmurex_lab.open_run(interrupted, verify=False).sizes["time"]
    assert held > load_checkpoint(checkpoint_path(interrupted)).metadata["records"]
    verify = resume_module.verify_store

    def signalled(*args, **kwargs):
        os.kill(os.getpid(), signal.SIGINT)
        return verify(*args, **kwargs)

    monkeypatch.setattr(resume_module, "verify_store", signalled)
    before = tree_digest(interrupted)
    with pytest.raises(Interrupted):
        run(resume=interrupted, progress=False)
    assert tree_digest(interrupted) == before


NASTY_NAMES = ["hash#x", "q?x", "col::x", "file:x", "new\nline"]


@pytest.mark.parametrize("name", NASTY_NAMES, ids=["hash", "query", "chain", "protocol", "newline"])
def test_store_paths_are_paths_never_urls(tmp_path, monkeypatch, name):
    monkeypatch.chdir(tmp_path)
    store = Path(name) / "run.zarr"
    with pytest.raises(Stop):
        run(FIELDS, seed=SEED, steps=12, record_every=RECORD_EVERY, out=store, progress=False,
            checkpoint_every=3, callback=stop_at(9))
    assert sorted(os.listdir(tmp_path)) == [name]
    run(resume=store, progress=False)
    ds = murmurex_lab.open_run(store)
    assert ds["time"].values.tolist() == [0, 3, 6, 9, 12]
    assert sorted(os.listdir(tmp_path)) == [name]


def test_the_command_records_to_a_directory_named_like_a_url(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    assert cli.main(["run", *CLI_FIELDS, "--steps", "6", "--out", "col::x", "--no-progress"]) == 0
    assert os.listdir(tmp_path) == ["col::x"]
    assert murmurex_lab.open_run(tmp_path / "col::x" / layout.TRAJECTORY).sizes["time"] == 7
    assert cli.main(["run", "--resume", "col::x", "--no-progress"]) == 0, capsys.readouterr().err
