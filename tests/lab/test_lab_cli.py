"""The ``murmurex`` command end to end: files, pictures, exact trajectories and one-line errors."""

import csv
import importlib
import json
import os
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
import xarray as xr
from PIL import Image

import murmurex
import murmurex_lab
from murmurex_lab import cli
from murmurex_lab.analysis import correlation, leadership_events
from murmurex_lab.core.observables import RECORDED_OBSERVABLES
from murmurex_lab.core.parameters import FIELDS, make_parameters
from murmurex_lab.plot import ANIMATION_DPI, ANIMATION_SIZE, SUMMARY_DPI, SUMMARY_SIZE
from murmurex_lab.storage.zarr_store import open_run

BIRDS, STEPS, SEED, RECORD_EVERY = 24, 100, 5, 10
RUN_ARGS = ["run", "--birds", str(BIRDS), "--steps", str(STEPS), "--seed", str(SEED),
            "--set", "kM=5", "--set", "kPROBABILITY=0.01", "--record-every", str(RECORD_EVERY),
            "--no-progress"]


def pixels(size, dpi):
    return (round(size[0] * dpi), round(size[1] * dpi))


def final_state_stepped_directly():
    sim = murmurex.Simulation2d(
        make_parameters({"kN_BIRDS": BIRDS, "kM": 5, "kPROBABILITY": 0.01}), murmurex.MT19937(SEED)
    )
    for _ in range(STEPS):
        sim.update()
    return sim.states.copy(), sim.timers.copy()


@pytest.fixture(scope="module")
def run_dir(tmp_path_factory):
    out = tmp_path_factory.mktemp("cli") / "run"
    assert cli.main([*RUN_ARGS, "--out", str(out), "--gif"]) == 0
    return out


def test_run_writes_every_file(run_dir):
    assert sorted(p.name for p in run_dir.iterdir()) == [
        "correlation.csv", "flock.gif", "groups.png", "leadership.csv", "observables.csv", "run.json",
        "summary.png", "trajectory.zarr", "trajectory.zarr.checkpoint"]


def test_a_run_on_three_threads_records_the_same_store_and_says_so(run_dir, tmp_path, capsys):
    out = tmp_path / "threads"
    assert cli.main([*RUN_ARGS, "--threads", "3", "--out", str(out)]) == 0
    events = len(pd.read_csv(run_dir / "leadership.csv"))
    # The lines of any run; only the wall time on the first differs.
    assert capsys.readouterr().out.splitlines()[1:] == [
        f"wrote {out}/trajectory.zarr (11 records, every 10 steps)",
        f"wrote {out}/observables.csv",
        f"wrote {out}/leadership.csv ({events} leadership events)",
        f"wrote {out}/correlation.csv (C(r) of the last record)",
        f"wrote {out}/run.json",
        f"wrote {out}/groups.png",
        f"wrote {out}/summary.png",
    ]
    one, three = (xr.open_zarr(d / "trajectory.zarr", chunks=None).load() for d in (run_dir, out))
    assert set(one.variables) == set(three.variables)
    for name in one.variables:
        assert one[name].values.tobytes() == three[name].values.tobytes(), name
    described = [json.loads((d / "run.json").read_text()) for d in (run_dir, out)]
    assert [record["threads"] for record in described] == [1, 3]


def test_last_stored_frame_equals_a_direct_simulation_bit_for_bit(run_dir):
    ds = xr.open_zarr(run_dir / "trajectory.zarr")
    np.testing.assert_array_equal(ds["time"].values, np.arange(0, STEPS + 1, RECORD_EVERY))
    last = ds.isel(time=-1)
    states, timers = final_state_stepped_directly()
    for column, name in enumerate(("x", "y", "vx", "vy", "status")):
        np.testing.assert_array_equal(last[name].values, states[:, column], err_msg=name)
    np.testing.assert_array_equal(last["leadership_countdown"].values, timers[:, 0])
    np.testing.assert_array_equal(last["refractory_countdown"].values, timers[:, 1])
    assert ds.attrs["kN_BIRDS"] == BIRDS and ds.attrs["kM"] == 5 and ds.attrs["seed"] == SEED


def test_observables_csv_matches_the_store_exactly(run_dir):
    ds = xr.open_zarr(run_dir / "trajectory.zarr")
    with open(run_dir / "observables.csv", newline="") as handle:
        rows = list(csv.reader(handle))
    assert rows[0] == ["step", *RECORDED_OBSERVABLES]
    table = np.array(rows[1:], dtype=float)
    np.testing.assert_array_equal(table[:, 0], ds["time"].values)
    # 24 birds: the correlation length is in every record.
    assert np.isfinite(table[1:, -1]).all()
    for column, name in enumerate(RECORDED_OBSERVABLES, start=1):
        np.testing.assert_array_equal(table[:, column], ds[name].values, err_msg=name)


def test_leadership_and_correlation_tables_are_those_of_the_store(run_dir):
    ds = open_run(run_dir / "trajectory.zarr")
    written = pd.read_csv(run_dir / "leadership.csv")
    expected = leadership_events(ds)
    assert list(written.columns) == list(expected.columns)
    assert len(written) == len(expected) > 0
    exact = ["bird", "start_step", "end_step", "duration", "records"]
    np.testing.assert_array_equal(written[exact].to_numpy(float), expected[exact].to_numpy(float))
    assert list(written["end_reason"]) == list(expected["end_reason"])
    c = pd.read_csv(run_dir / "correlation.csv")
    last = ds.isel(time=-1)
    expected_c = correlation(np.stack([last["x"].values, last["y"].values], axis=-1),
                             np.stack([last["vx"].values, last["vy"].values], axis=-1))
    np.testing.assert_array_equal(c["C"], expected_c["C"].values)
    np.testing.assert_array_equal(c["r"], expected_c["r"].values)
    record = json.loads((run_dir / "run.json").read_text())
    assert record["observables"] == list(RECORDED_OBSERVABLES)
    assert record["correlation_every"] == 1


def test_plot_writes_the_leadership_table_when_missing(run_dir, capsys):
    before = (run_dir / "leadership.csv").read_bytes()
    (run_dir / "leadership.csv").unlink()
    assert cli.main(["plot", str(run_dir)]) == 0
    assert (run_dir / "leadership.csv").read_bytes() == before
    assert "leadership.csv" in capsys.readouterr().out


def test_pictures_are_valid_images_of_the_expected_size(run_dir):
    with Image.open(run_dir / "summary.png") as summary:
        summary.verify()
    with Image.open(run_dir / "summary.png") as summary:
        assert summary.format == "PNG"
        assert summary.size == pixels(SUMMARY_SIZE, SUMMARY_DPI)
        # A picture, not a blank canvas: both role colours and plenty of others are drawn.
        assert len(summary.convert("RGB").getcolors(1 << 16)) > 50
    with Image.open(run_dir / "flock.gif") as gif:
        assert gif.format == "GIF"
        assert gif.size == pixels(ANIMATION_SIZE, ANIMATION_DPI)
        assert gif.n_frames == STEPS // RECORD_EVERY + 1


@pytest.mark.parametrize(("options", "gif_redrawn"), [([], False), (["--gif"], True)])
def test_plot_redraws_the_summary_and_the_animation_only_when_asked(run_dir, capsys, options,
                                                                   gif_redrawn):
    (run_dir / "summary.png").unlink()
    # An old stamp, so that a redraw shows whatever the file system's time resolution.
    os.utime(run_dir / "flock.gif", ns=(0, 0))
    assert cli.main(["plot", str(run_dir), "--no-progress", *options]) == 0
    with Image.open(run_dir / "summary.png") as summary:
        assert summary.size == pixels(SUMMARY_SIZE, SUMMARY_DPI)
    assert ((run_dir / "flock.gif").stat().st_mtime_ns != 0) == gif_redrawn
    out = capsys.readouterr().out
    assert str(run_dir / "summary.png") in out
    assert (str(run_dir / "flock.gif") in out) == gif_redrawn


def test_force_replaces_only_the_run_outputs(tmp_path):
    out = tmp_path / "run"
    (out / "trajectory.zarr").mkdir(parents=True)
    (out / "summary.png").write_text("stale")
    (out / "notes.txt").write_text("mine")
    args = ["run", "--birds", "10", "--set", "kM=3", "--steps", "4", "--seed", "9", "--no-progress",
            "--out", str(out)]
    assert cli.main(args) == 2
    assert (out / "summary.png").read_text() == "stale"
    assert cli.main([*args, "--force"]) == 0
    assert (out / "notes.txt").read_text() == "mine"
    assert xr.open_zarr(out / "trajectory.zarr").attrs["seed"] == 9
    with Image.open(out / "summary.png") as summary:
        assert summary.format == "PNG"


def test_info_prints_every_default_with_its_meaning(capsys):
    from murmurex_lab.core.fields import FIELD_INFO

    assert cli.main(["info"]) == 0
    lines = capsys.readouterr().out.splitlines()
    for name in FIELDS:
        [at] = [i for i, line in enumerate(lines) if line.split()[:1] == [name]]
        assert repr(getattr(murmurex.Parameters(), name)) in lines[at].split()
        assert lines[at + 1].strip() == FIELD_INFO[name].meaning


@pytest.mark.parametrize(
    ("argv", "message"),
    [
        (["run", "--set", "kFOO=1"], "unknown parameter 'kFOO'"),
        (["run", "--set", "kM=2.5"], "kM expects an integer"),
        (["run", "--set", "kDELAY"], "expected FIELD=VALUE"),
        (["run", "--birds", "10", "--set", "kM=10"], "kM must be between 1 and 9"),
        (["run", "--set", "kTIMESTEP=0"], "kTIMESTEP"),
        (["run", "--set", "kBUFFER_CYCLES=3"], "kBUFFER_CYCLES"),
        (["run", "--birds", "0"], "--birds"),
        (["run", "--steps", "many"], "--steps"),
        (["run", "--seed", "-1"], "--seed"),
        (["run", "--record-every", "0"], "--record-every"),
        (["run", "--threads", "0"], "argument --threads: must be at least 1, got 0"),
        (["run", "--threads", "1025"], "argument --threads: must be at most 1024, got 1025"),
        (["run", "--threads", "two"], "argument --threads: expected an integer, got 'two'"),
        (["run", "--resume", "somewhere", "--threads", "-2"], "argument --threads: must be at least 1"),
        (["run", "--birds", "10", "--set", "kN_BIRDS=12"], "contradicts"),
        (["fly"], "invalid choice"),
        ([], "required"),
    ],
)
def test_bad_values_exit_2_with_one_line(tmp_path, capsys, argv, message):
    out = tmp_path / "out"
    extra = ["--out", str(out)] if argv[:1] == ["run"] else []
    assert cli.main([*argv, *extra]) == 2
    captured = capsys.readouterr()
    assert captured.out == ""
    assert len(captured.err.splitlines()) == 1
    assert message in captured.err
    assert not out.exists()


resources_module = importlib.import_module("murmurex_lab.recording.resources")


@pytest.mark.parametrize(
    ("argv", "message"),
    [
        (["--set", "kN_BIRDS=-5"], "kN_BIRDS must be between 2 and 2147483647, got -5"),
        (["--birds", "1"], "kN_BIRDS must be between 2 and 2147483647, got 1"),
        (["--set", "kTIMESTEP=inf"], "kTIMESTEP must be a finite number greater than 0, got inf"),
        (["--set", "kDELAY=0"], "kDELAY must be at least kTIMESTEP (0.1) so that the delay"),
        (["--set", "kDELAY=1e-300"], "kDELAY must be at least kTIMESTEP (0.1) so that the delay"),
        (["--set", "kN_BIRDS=1000000000"],
         "kN_BIRDS=1000000000 needs about 394 GB of memory (238 bytes per bird in the engine"),
        (["--steps", "99999999999999999999"],
         "argument --steps: must be at most 9223372036854775807, got 99999999999999999999"),
        (["--steps", "1000000000000", "--record-every", "1"],
         "the recording needs up to 11.3 PB (1000000000001 records of 11.3 kB), more than the "),
    ],
)
def test_inputs_that_cannot_run_exit_2_with_one_line_naming_them(
    tmp_path, capsys, monkeypatch, argv, message
):
    monkeypatch.setattr(resources_module, "_available_memory", lambda: 16 * 10**9)
    out = tmp_path / "out"
    assert cli.main(["run", *argv, "--no-progress", "--out", str(out)]) == 2
    captured = capsys.readouterr()
    assert captured.out == ""
    assert captured.err.count("\n") == 1
    assert captured.err.startswith(f"murmurex run: error: {message}")
    assert not out.exists()


def test_memory_running_out_anyway_gives_one_line_and_no_directory(tmp_path, capsys, monkeypatch):
    def no_memory(*args):
        raise MemoryError("std::bad_alloc")

    monkeypatch.setattr(resources_module.murmurex, "Simulation2d", no_memory)
    out = tmp_path / "out"
    assert cli.main(["run", "--birds", "50", "--no-progress", "--out", str(out)]) == 2
    err = capsys.readouterr().err
    assert err == "murmurex run: error: out of memory (std::bad_alloc); try fewer birds or records\n"
    assert not out.exists()


def test_a_state_turning_non_finite_stops_at_that_record_and_keeps_the_earlier_ones(
    tmp_path, capsys
):
    out = tmp_path / "out"
    argv = ["run", "--birds", "20", "--set", "kM=3", "--set", "kREP=1e400", "--steps", "40",
            "--record-every", "5", "--no-progress", "--out", str(out)]
    assert cli.main(argv) == 1
    err = capsys.readouterr().err
    store = out / "trajectory.zarr"
    assert err.startswith("murmurex run: error: the state is not finite at step 5 (")
    assert err.endswith(f"; the run stopped there, 1 record kept in {store}\n")
    kept = xr.open_zarr(store)
    np.testing.assert_array_equal(kept["time"].values, [0])
    assert np.isfinite(kept["x"].values).all()


def test_plot_of_a_directory_without_a_run_exits_2(tmp_path, capsys):
    assert cli.main(["plot", str(tmp_path)]) == 2
    assert len(capsys.readouterr().err.splitlines()) == 1


def test_module_entry_point_runs_as_a_subprocess(tmp_path):
    # Make the package this test imported importable in the child, source tree or installed.
    package_root = str(Path(murmurex_lab.__file__).resolve().parents[1])
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(
        filter(None, [package_root, os.environ.get("PYTHONPATH")]))}
    out = tmp_path / "run"
    done = subprocess.run(
        [sys.executable, "-m", "murmurex_lab", "run", "--birds", "12", "--set", "kM=3",
         "--steps", "20", "--out", str(out)],
        env=env, capture_output=True, text=True, timeout=120, check=False,
    )
    assert done.returncode == 0, done.stderr
    assert f"wrote {out / 'summary.png'}" in done.stdout
    assert "step/s" in done.stderr  # the progress bar
    assert xr.open_zarr(out / "trajectory.zarr").sizes["time"] == 21


@pytest.mark.parametrize("delay", [0.0, 0.002, 0.02, 0.1])
def test_a_signal_after_the_run_finished_neither_fails_it_nor_prints_a_traceback(tmp_path, delay):
    package_root = str(Path(murmurex_lab.__file__).resolve().parents[1])
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(
        filter(None, [package_root, os.environ.get("PYTHONPATH")]))}
    out = tmp_path / "run"
    child = subprocess.Popen(
        [sys.executable, "-m", "murmurex_lab", "run", "--no-progress", "--birds", "12",
         "--set", "kM=3", "--steps", "20", "--out", str(out)],
        env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    for line in child.stdout:
        if line.startswith(f"wrote {out / 'summary.png'}"):
            time.sleep(delay)
            child.send_signal(signal.SIGINT)
            break
    _, stderr = child.communicate(timeout=120)
    assert child.returncode == 0
    assert "Traceback" not in stderr and "KeyboardInterrupt" not in stderr


# The child interrupts itself the moment its last line is written, the earliest a user who has
# read that line could press Ctrl-C: no timing is involved, so the window is hit every time.
TRIPWIRE = textwrap.dedent("""
    import os, signal, sys
    signal.signal(signal.SIGINT, signal.default_int_handler)
    last = sys.argv.pop(1)

    class Tripwire:
        def __init__(self, inner):
            self.inner = inner

        def write(self, text):
            written = self.inner.write(text)
            if text.startswith("wrote ") and last in text:
                self.inner.flush()
                os.kill(os.getpid(), signal.SIGINT)
            return written

        def __getattr__(self, name):
            return getattr(self.inner, name)

    sys.stdout = Tripwire(sys.stdout)
    from murmurex_lab._entry import main
    sys.exit(main())
""")


@pytest.mark.parametrize(
    ("command", "last"),
    [(["run"], "summary.png"), (["run", "--gif"], "flock.gif"), (["plot"], "summary.png")],
)
def test_a_signal_right_after_the_last_line_finds_the_command_finished(tmp_path, command, last):
    package_root = str(Path(murmurex_lab.__file__).resolve().parents[1])
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(
        filter(None, [package_root, os.environ.get("PYTHONPATH")]))}
    out = tmp_path / "run"
    run_args = ["--no-progress", "--birds", "12", "--set", "kM=3", "--steps", "20", "--out", str(out)]
    if command == ["plot"]:
        assert cli.main(["run", *run_args]) == 0
        argv = ["plot", str(out)]
    else:
        argv = [*command, *run_args]
    done = subprocess.run([sys.executable, "-c", TRIPWIRE, last, *argv], env=env,
                          capture_output=True, text=True, timeout=120, check=False)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout.rstrip().endswith(f"wrote {out / last}" + (" (21 frames)" if last == "flock.gif" else ""))
