"""A run directory's files: each written whole or not at all, and checked before it is reused."""

from __future__ import annotations

import errno
import json
import os
import shutil
from pathlib import Path

import numpy as np
import pytest
import xarray as xr

import murmurex_lab
from murmurex_lab import cli, plot, run_directory
from murmurex_lab.analysis import follow_network, group_history, leadership_events
from murmurex_lab.core.parameters import defaults
from murmurex_lab.ensembles.ensemble import write_summary_table
from murmurex_lab.ensembles.task import SUMMARY_VARIABLES
from murmurex_lab.ensembles.run_store import RunStore
from murmurex_lab.recording import tables
from murmurex_lab.recording.block import MEASURABLE_LIMIT, NonFiniteState
from murmurex_lab.storage import durable
from murmurex_lab.storage.zarr_store import open_run

RUN_ARGS = ["run", "--birds", "12", "--set", "kM=3", "--set", "kPROBABILITY=0.05", "--steps", "30",
            "--record-every", "2", "--seed", "3", "--no-progress"]
TABLES = ("observables.csv", "leadership.csv", "correlation.csv")


@pytest.fixture(scope="module")
def finished_run(tmp_path_factory) -> Path:
    out = tmp_path_factory.mktemp("outputs") / "run"
    assert cli.main([*RUN_ARGS, "--out", str(out)]) == 0
    return out


@pytest.fixture
def run_dir(finished_run, tmp_path) -> Path:
    """A copy of the finished run, for a test to damage."""
    return Path(shutil.copytree(finished_run, tmp_path / "run"))


class FullDisk:
    """A binary handle on a disk with ``room`` bytes left: the write that needs more writes what
    fits and fails as a full disk does."""

    def __init__(self, handle, room: int) -> None:
        self.handle, self.room = handle, room

    def write(self, data) -> int:
        data = bytes(data)
        if len(data) > self.room:
            self.handle.write(data[: self.room])
            self.room = 0
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
        self.room -= len(data)
        return self.handle.write(data)

    def __getattr__(self, name):
        return getattr(self.handle, name)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.handle.close()


@pytest.fixture
def tables_only(monkeypatch):
    """``plot`` without its pictures, for tests of the tables alone: drawing takes seconds."""
    monkeypatch.setattr(run_directory, "draw", lambda *args, **kwargs: "drew nothing")


@pytest.fixture
def full_disk(monkeypatch):
    """Fill the disk for the durable writes from now on, ``room`` bytes before the end; None
    makes room again."""
    real = os.fdopen

    def opened(fd, mode="r", *args, **kwargs):
        handle = real(fd, mode, *args, **kwargs)
        return FullDisk(handle, opened.room) if "w" in mode else handle

    def fill(room: int | None) -> None:
        opened.room = room
        monkeypatch.setattr(durable.os, "fdopen", real if room is None else opened)

    return fill


def _sweep_dataset() -> xr.Dataset:
    """The summaries of a sweep of four kM values and three seeds, as ``sweep`` returns them."""
    dims, shape = ("kM", "seed"), (4, 3)
    values = np.linspace(0.0, 1.0, 12).reshape(shape)
    data = {name: (dims, values) for name in SUMMARY_VARIABLES}
    data["status"] = (dims, np.full(shape, "ok"))
    return xr.Dataset(data, coords={"kM": [1, 2, 3, 4], "seed": [0, 1, 2]},
                      attrs={**defaults(), "steps": 100, "burn_in": 0, "record_every": 10})


# Every kind of file a run or a sweep writes, each by the function that writes it.
WRITERS = {
    "observables.csv": lambda ds, path: tables.write_observables_csv(ds, path),
    "leadership.csv": lambda ds, path: tables.write_leadership_csv(ds, path),
    "correlation.csv": lambda ds, path: tables.write_correlation_csv(ds, path),
    "run.json": lambda ds, path: tables.write_run_json(ds, path, complete=True),
    "summary.png": lambda ds, path: plot.save_summary(ds, path),
    "groups.png": lambda ds, path: plot.save_group_history(group_history(ds), path, ds.attrs),
    "flock.gif": lambda ds, path: plot.save_animation(ds, path),
    "summary.csv": lambda ds, path: write_summary_table(_sweep_dataset(), path.parent),
    "sweep/summary.png": lambda ds, path: plot.save_sweep_figure(_sweep_dataset(), path.parent),
    "runs/0123456789abcdef0123456789abcdef.json": lambda ds, path: RunStore(path.parent.parent).save(
        "runs/" + path.name, {"seed": 1}, {"status": "ok", "error": "", "note": "x" * 200}),
}


@pytest.mark.parametrize("name", list(WRITERS))
def test_a_full_disk_leaves_the_file_before_it_whole(finished_run, tmp_path, full_disk, name):
    ds = open_run(finished_run / "trajectory.zarr")
    path = tmp_path / name
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(b"the file before")
    full_disk(100)

    with pytest.raises(OSError) as info:
        WRITERS[name](ds, path)

    assert info.value.errno == errno.ENOSPC
    assert path.read_bytes() == b"the file before"
    assert sorted(p.name for p in path.parent.iterdir()) == [path.name]


def test_plot_on_a_full_disk_fails_in_one_line_and_writes_the_table_whole_once_there_is_room(
        run_dir, tables_only, full_disk, capsys):
    before = {name: (run_dir / name).read_bytes() for name in (*TABLES, "run.json")}
    (run_dir / "observables.csv").unlink()
    full_disk(len(before["observables.csv"]) // 2)

    assert cli.main(["plot", str(run_dir), "--no-progress"]) == 1
    err = capsys.readouterr().err
    assert err.startswith("murmurex plot: error: ") and err.count("\n") == 1
    assert "No space left on device" in err
    assert not (run_dir / "observables.csv").exists()
    assert [p.name for p in run_dir.iterdir() if p.name.startswith(".")] == []

    full_disk(None)
    assert cli.main(["plot", str(run_dir), "--no-progress"]) == 0
    assert {name: (run_dir / name).read_bytes() for name in before} == before


def _cut(path: Path) -> None:
    data = path.read_bytes()
    path.write_bytes(data[: len(data) // 2])


def _change_a_digit(path: Path) -> None:
    # One digit of a value, as a flipped bit would change it: the file still parses.
    data = bytearray(path.read_bytes())
    at = data.rindex(b"7") if b"7" in data[len(data) // 2:] else data.rindex(b"1")
    data[at] = ord("8") if data[at] == ord("7") else ord("2")
    path.write_bytes(bytes(data))


def _fewer_records(run_dir: Path) -> None:
    # What an interrupted run described, while the store went on (a resumed run killed later).
    ds = open_run(run_dir / "trajectory.zarr").isel(time=slice(0, 3))
    tables.write_observables_csv(ds, run_dir / "observables.csv")
    tables.write_run_json(ds, run_dir / "run.json", complete=False)


@pytest.mark.parametrize(("name", "damage"), [
    *((name, how) for name in TABLES for how in (_cut, _change_a_digit)),
    ("run.json", _cut), ("run.json", _change_a_digit), ("run.json", lambda path: path.unlink()),
    ("observables.csv", lambda path: _fewer_records(path.parent)),
], ids=lambda value: value if isinstance(value, str) else getattr(value, "__name__", "how"))
def test_plot_rewrites_a_table_that_is_not_the_one_written(run_dir, tables_only, capsys, name,
                                                          damage):
    before = {table: (run_dir / table).read_bytes() for table in TABLES}
    damage(run_dir / name)

    assert cli.main(["plot", str(run_dir), "--no-progress"]) == 0

    assert {table: (run_dir / table).read_bytes() for table in TABLES} == before
    record, problem = tables.read_run_json(run_dir / "run.json",
                                           open_run(run_dir / "trajectory.zarr"))
    assert problem is None and record["complete"] is True
    assert tables.verified_tables(run_dir, record) == list(TABLES)
    err = capsys.readouterr().err
    if os.path.basename(name) in TABLES and damage is not _fewer_records:
        assert f"rewriting {run_dir / name}: " in err


def test_plot_reuses_the_tables_it_can_vouch_for(run_dir, tables_only, capsys):
    stamps = {name: (run_dir / name).stat().st_mtime_ns for name in (*TABLES, "run.json")}
    assert cli.main(["plot", str(run_dir), "--no-progress"]) == 0
    assert {name: (run_dir / name).stat().st_mtime_ns for name in stamps} == stamps
    assert capsys.readouterr().err == ""


def test_run_json_lists_the_size_and_checksum_of_every_table(finished_run):
    record = json.loads((finished_run / "run.json").read_text())
    assert set(record["outputs"]) == set(TABLES)
    for name, listed in record["outputs"].items():
        assert listed == durable.file_digest(finished_run / name)


@pytest.mark.parametrize("name", ["flock.gif", pytest.param("flock.mp4", marks=pytest.mark.skipif(
    shutil.which("ffmpeg") is None, reason="MP4 needs ffmpeg"))])
def test_an_animation_cut_short_leaves_the_one_before(finished_run, tmp_path, monkeypatch, name):
    ds = open_run(finished_run / "trajectory.zarr")
    path = tmp_path / name
    path.write_bytes(b"the animation before")
    real = plot.AnimationFrame.draw
    calls = []

    def draw(self, *args, **kwargs):
        calls.append(1)
        if len(calls) == 3:
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
        return real(self, *args, **kwargs)

    monkeypatch.setattr(plot.AnimationFrame, "draw", draw)
    with pytest.raises(OSError):
        plot.save_animation(ds, path)
    assert path.read_bytes() == b"the animation before"
    assert [p.name for p in tmp_path.iterdir()] == [name]

    monkeypatch.undo()
    assert plot.save_animation(ds, path) == ds.sizes["time"]
    assert path.stat().st_size > 1000
    assert [p.name for p in tmp_path.iterdir()] == [name]


def test_plot_of_a_run_without_records_says_so_in_one_line(tmp_path, capsys):
    out = tmp_path / "run"
    out.mkdir()
    start = np.full((6, 4), np.nan)
    with pytest.raises(NonFiniteState):
        murmurex_lab.run({"kN_BIRDS": 6, "kM": 3}, steps=5, start_conditions=start,
                         progress=False, out=out / "trajectory.zarr")

    assert cli.main(["plot", str(out), "--no-progress"]) == 2

    err = capsys.readouterr().err
    assert err == f"murmurex plot: error: {out / 'trajectory.zarr'} holds no record yet: " \
                  "there is nothing to draw\n"


EXPLODING = ["--birds", "12", "--set", "kM=3", "--set", "kATT=1e8", "--set", "kREP=0",
             "--steps", "100", "--no-progress"]


def test_an_exploding_flock_stops_in_one_line_and_keeps_its_tables(tmp_path, capsys):
    out = tmp_path / "run"

    assert cli.main(["run", *EXPLODING, "--out", str(out)]) == 1

    err = capsys.readouterr().err
    assert err.count("\n") == 1 and err.startswith("murmurex run: error: the state overflowed at step ")
    step = int(err.split("at step ")[1].split()[0])
    ds = open_run(out / "trajectory.zarr")
    assert 0 < ds["time"].values[-1] < step
    assert np.all(np.abs(ds[["x", "y", "vx", "vy"]].to_dataarray().values) <= MEASURABLE_LIMIT)
    record, problem = tables.read_run_json(out / "run.json", ds)
    assert problem is None and record["complete"] is False
    assert tables.verified_tables(out, record) == list(TABLES)
    assert cli.main(["plot", str(out), "--no-progress"]) == 0


@pytest.mark.parametrize("kpd", [-1.0, 0.0, -np.inf, np.nan])
def test_any_persistence_distance_gives_leadership_events(make_recorded, kpd):
    # Bird 0 leads for a frame while bird 1 flies beside it.
    ds = make_recorded(x=[[0.0, 1.0]] * 3, y=[[0.0, 0.0]] * 3, vx=[[1.0, 1.0]] * 3,
                       status=[[0, 0], [1, 0], [0, 0]], refr=[[0, 0], [0, 0], [1, 0]], kPD=kpd)
    events = leadership_events(ds)
    assert list(events["bird"]) == [0]
    assert list(events["followers_near"]) == [0]
    with pytest.raises(ValueError, match="needs kPD > 0"):
        follow_network(ds, max_lag=1)


def test_a_run_whose_leaders_last_one_frame_is_drawn(tmp_path):
    out = tmp_path / "run"
    assert cli.main([*RUN_ARGS, "--set", "kPD=-1", "--out", str(out)]) == 0
    assert {"leadership.csv", "summary.png", "groups.png"} <= {p.name for p in out.iterdir()}
