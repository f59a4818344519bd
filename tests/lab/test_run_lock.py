"""One writer per output directory: a run, a resume, a sweep or a recording holds its directory
for as long as it writes, and a second writer is refused before it touches anything."""

from __future__ import annotations

import contextlib
import fcntl
import importlib
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import textwrap
import threading
from collections.abc import Iterator
from pathlib import Path

import pytest

import murmurex_lab
from murmurex_lab import cli, run
from murmurex_lab.core.fields import FRAME_VARIABLES
from murmurex_lab.core.parameters import make_parameters
from murmurex_lab.recording.resources import record_count
from murmurex_lab.storage.run_lock import DirectoryBusy, lock_directory
from murmurex_lab.storage.zarr_store import lock_for_writing, open_run, verify_store
from murmurex_lab.view.flock import LiveFlock

record_module = importlib.import_module("murmurex_lab.recording.record")
run_command = importlib.import_module("murmurex_lab.cli.run_command")
run_directory = importlib.import_module("murmurex_lab.run_directory")
plot_module = importlib.import_module("murmurex_lab.plot")

SMALL = {"kN_BIRDS": 20, "kM": 4, "kPROBABILITY": 0.01}
STEPS = 6
# The flock of SMALL, as the command is told it.
FLOCK_ARGS = ["--birds", "20", "--set", "kM=4", "--set", "kPROBABILITY=0.01"]
RUN_ARGS = ["run", *FLOCK_ARGS, "--steps", str(STEPS), "--record-every", "1", "--no-progress"]
SWEEP_ARGS = ["sweep", "--grid", "kM=4", "--seeds", "0:1", "--steps", "4", "--record-every", "2",
              "--set", "kN_BIRDS=20", "--no-progress"]
TIMEOUT = 120


def child_env() -> dict[str, str]:
    package_root = str(Path(murmurex_lab.__file__).resolve().parents[1])
    return {**os.environ, "PYTHONPATH": os.pathsep.join(
        filter(None, [package_root, os.environ.get("PYTHONPATH")]))}


def contents(root: Path) -> dict[str, bytes | str]:
    """Every entry under ``root``: a file's bytes, a directory or a link as such."""
    found: dict[str, bytes | str] = {}
    for path in sorted(root.rglob("*")):
        name = str(path.relative_to(root))
        if path.is_symlink():
            found[name] = "-> " + os.readlink(path)
        elif path.is_dir():
            found[name] = "dir"
        else:
            found[name] = path.read_bytes()
    return found


@pytest.fixture(scope="module")
def recorded_dir(tmp_path_factory) -> Path:
    """A run directory with a store and the checkpoint `--resume` continues from."""
    out = tmp_path_factory.mktemp("lock") / "run"
    run(SMALL, seed=1, steps=STEPS, progress=False, out=out / "trajectory.zarr", checkpoint_every=2)
    (out / "observables.csv").write_text("step\n")
    return out


@pytest.fixture
def no_pictures(monkeypatch):
    """Runs without their pictures, which take most of a small run's time and are not the point."""
    monkeypatch.setattr(run_directory, "draw", lambda *args, **kwargs: "drawn")
    monkeypatch.setattr(plot_module, "save_summary", lambda ds, path, *args, **kwargs: None)


@contextlib.contextmanager
def held_by_another(path: Path) -> Iterator[None]:
    """``path`` locked as another process holds it: by a descriptor of its own."""
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        yield
    finally:
        os.close(fd)


@contextlib.contextmanager
def store_written(path: Path) -> Iterator[None]:
    """The store locked as a run of the library holds it while it writes."""
    fd = lock_for_writing(path)
    try:
        yield
    finally:
        os.close(fd)


def busy(command: str, path: Path) -> str:
    return f"murmurex {command}: error: {path} is being written by another run\n"


# (argv after the directory is known, what is held, which directory the message names)
SECOND_WRITERS = {
    "fresh run into an empty directory": (lambda d: [*RUN_ARGS, "--out", str(d)], "empty", "dir"),
    "--force": (lambda d: [*RUN_ARGS, "--out", str(d), "--force"], "dir", "dir"),
    "--force over a store a library run writes": (
        lambda d: [*RUN_ARGS, "--out", str(d), "--force"], "store", "store"),
    "--resume": (lambda d: ["run", "--resume", str(d), "--no-progress"], "dir", "dir"),
    "--resume of a store a library run writes": (
        lambda d: ["run", "--resume", str(d), "--no-progress"], "store", "store"),
    "sweep into the directory": (lambda d: [*SWEEP_ARGS, "--out", str(d)], "empty", "dir"),
}


@pytest.mark.parametrize("case", SECOND_WRITERS.values(), ids=SECOND_WRITERS.keys())
def test_a_second_writer_is_refused_before_touching_the_directory(recorded_dir, tmp_path, capsys,
                                                                  case):
    argv, held, named = case
    out = tmp_path / "run"
    if held == "empty":
        out.mkdir()
    else:
        shutil.copytree(recorded_dir, out)
    before = contents(out)
    store = out / "trajectory.zarr"
    holder = store_written(store) if held == "store" else held_by_another(out)
    with holder:
        assert cli.main(argv(out)) == 1
    assert capsys.readouterr().err == busy(argv(out)[0], store if named == "store" else out)
    assert out.is_dir() and contents(out) == before


def test_force_while_a_run_writes_leaves_that_run_whole(tmp_path, capsys):
    # The first run is the real command in a process of its own, paused after its second commit
    # with its records, its checkpoint and the directory's lock held (its pictures left out).
    out = tmp_path / "run"
    steps, block = 12, 4
    script = textwrap.dedent(
        f"""
        import importlib, signal, sys
        signal.signal(signal.SIGINT, signal.default_int_handler)
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        resources = importlib.import_module("murmurex_lab.recording.resources")
        resources._FLUSH_BYTES = {block * 8 * 20 * len(FRAME_VARIABLES)}
        zarr_store = importlib.import_module("murmurex_lab.storage.zarr_store")
        # Syncing guards against power cuts, not against a second writer: left out, for speed.
        for module in (zarr_store, importlib.import_module("murmurex_lab.storage.durable")):
            module.fsync_path = lambda path, directory=False: None
        commit = zarr_store.ZarrSink._commit
        commits = []
        def pausing_commit(self):
            commit(self)
            commits.append(1)
            if len(commits) == 2:
                print("paused", flush=True)
                sys.stdin.readline()
        zarr_store.ZarrSink._commit = pausing_commit
        importlib.import_module("murmurex_lab.cli.run_command")._draw = lambda *args, **kwargs: "drawn"
        from murmurex_lab.cli import main
        sys.exit(main({["run", *FLOCK_ARGS, "--steps", str(steps), "--record-every", "1", "--seed",
                       "2", "--checkpoint-every", str(block), "--no-progress", "--out", str(out)]!r}))
        """
    )
    errors = tmp_path / "first.err"
    with open(errors, "wb") as stderr:
        first = subprocess.Popen([sys.executable, "-c", script], env=child_env(), stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=stderr)
    assert first.stdin is not None and first.stdout is not None
    try:
        ready, _, _ = select.select([first.stdout], [], [], TIMEOUT)
        assert ready and first.stdout.readline(100) == b"paused\n", errors.read_text()
        paused = contents(out)
        for argv in ([*RUN_ARGS, "--out", str(out), "--force"], ["run", "--resume", str(out)]):
            assert cli.main(argv) == 1
            assert capsys.readouterr().err == busy("run", out)
        assert contents(out) == paused
        first.stdin.close()
        assert first.wait(TIMEOUT) == 0, errors.read_text()
    finally:
        if first.poll() is None:
            first.kill()
            first.wait(TIMEOUT)
        for pipe in (first.stdin, first.stdout):
            if not pipe.closed:
                pipe.close()
    assert verify_store(out / "trajectory.zarr") == record_count(steps, 1)
    reference = run(SMALL, seed=2, steps=steps, progress=False)
    with open_run(out / "trajectory.zarr") as ds:
        for name in FRAME_VARIABLES:
            assert (ds[name].values == reference[name].values).all(), name


@pytest.mark.parametrize("link", ["to a store", "to nothing"])
def test_force_over_a_linked_store_removes_the_link_only(recorded_dir, tmp_path, capsys, no_pictures,
                                                         link):
    out, elsewhere = tmp_path / "run", tmp_path / "elsewhere.zarr"
    out.mkdir()
    if link == "to a store":
        shutil.copytree(recorded_dir / "trajectory.zarr", elsewhere)
    before = contents(elsewhere) if elsewhere.exists() else None
    (out / "trajectory.zarr").symlink_to(elsewhere)
    assert cli.main([*RUN_ARGS, "--out", str(out), "--force"]) == 0
    assert capsys.readouterr().err == ""
    assert not (out / "trajectory.zarr").is_symlink()
    assert verify_store(out / "trajectory.zarr") == record_count(STEPS, 1)
    assert (contents(elsewhere) if elsewhere.exists() else None) == before


def test_a_recording_of_the_view_holds_its_directory(tmp_path, capsys, no_pictures):
    flock = LiveFlock(make_parameters(SMALL), seed=1, record_root=tmp_path, running=False)
    flock.start()
    try:
        taken = tmp_path / "taken"
        taken.mkdir()
        with held_by_another(taken), pytest.raises(DirectoryBusy, match="being written by another run"):
            flock.submit("record", "taken").result(TIMEOUT)
        assert contents(taken) == {}

        assert flock.submit("record", "live").result(TIMEOUT) == f"recording to {tmp_path / 'live'}"
        flock.submit("step").result(TIMEOUT)
        assert cli.main([*RUN_ARGS, "--out", str(tmp_path / "live"), "--force"]) == 1
        assert capsys.readouterr().err == busy("run", tmp_path / "live")
        assert "wrote 2 records" in flock.submit("stop_record").result(TIMEOUT)
    finally:
        flock.close()
    assert verify_store(tmp_path / "live" / "trajectory.zarr") == 2
    with lock_directory(tmp_path / "live"):  # released once the recording is written out
        pass


def test_a_library_run_into_a_store_another_run_just_made_leaves_it_alone(tmp_path, monkeypatch):
    store = tmp_path / "r.zarr"
    # What the other run's checkpoint save has in progress beside its store.
    live = tmp_path / ".r.zarr.checkpoint.other.partial"
    checked = record_module.check_resources
    started: list[bool] = []

    def other_run_starts_meanwhile(*args, **kwargs):
        checked(*args, **kwargs)
        if not started:  # the other run checks its resources here too
            started.append(True)
            run(SMALL, seed=3, steps=STEPS, progress=False, out=store)
            live.write_bytes(b"being written")

    monkeypatch.setattr(record_module, "check_resources", other_run_starts_meanwhile)
    message = f"{store} already exists; a run never overwrites a store"
    with pytest.raises(FileExistsError, match=f"^{re.escape(message)}$"):
        run(SMALL, seed=1, steps=STEPS, progress=False, out=store)
    assert live.read_bytes() == b"being written"
    assert verify_store(store) == record_count(STEPS, 1)


def test_a_directory_lock_has_one_holder(tmp_path):
    out = tmp_path / "d"
    with lock_directory(out, create=True) as first:
        assert first.created and out.is_dir()
        # Another thread of the same process is refused as another process is.
        refused: list[BaseException] = []

        def other() -> None:
            try:
                lock_directory(out).release()
            except DirectoryBusy as exc:
                refused.append(exc)

        thread = threading.Thread(target=other)
        thread.start()
        thread.join(TIMEOUT)
        assert [str(exc) for exc in refused] == [f"{out} is being written by another run"]
    with lock_directory(out, create=True) as second:  # released with its holder
        assert not second.created
    (tmp_path / "file").write_text("")
    with pytest.raises(ValueError, match="file exists and is not a directory"):
        lock_directory(tmp_path / "file", create=True)


def test_a_killed_holder_leaves_no_lock(tmp_path):
    script = textwrap.dedent(
        f"""
        import signal, sys
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        from murmurex_lab.storage.run_lock import lock_directory
        lock = lock_directory({str(tmp_path)!r})
        print("held", flush=True)
        sys.stdin.readline()
        """
    )
    holder = subprocess.Popen([sys.executable, "-c", script], env=child_env(), stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE)
    assert holder.stdout is not None and holder.stdin is not None
    try:
        ready, _, _ = select.select([holder.stdout], [], [], TIMEOUT)
        assert ready and holder.stdout.readline(100) == b"held\n"
        with pytest.raises(DirectoryBusy):
            lock_directory(tmp_path)
        holder.send_signal(signal.SIGKILL)
        assert holder.wait(TIMEOUT) == -signal.SIGKILL
    finally:
        if holder.poll() is None:
            holder.kill()
            holder.wait(TIMEOUT)
        holder.stdout.close()
        holder.stdin.close()
    lock_directory(tmp_path).release()
