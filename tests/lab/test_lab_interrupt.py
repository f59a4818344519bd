"""A recording stopped at any moment, by any signal, opens with whole records equal to a full run's."""

from __future__ import annotations

import importlib
import json
import os
import random
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import numpy as np
import pytest
import xarray as xr

import murmurex_lab
from murmurex_lab import open_run, run
from murmurex_lab.core.fields import FRAME_VARIABLES
from murmurex_lab.recording.interrupts import Interrupted

resources_module = importlib.import_module("murmurex_lab.recording.resources")
zarr_store = importlib.import_module("murmurex_lab.storage.zarr_store")

BIRDS, STEPS = 200, 400
# Blocks of 16 records: a run commits 25 times, so signals land in writes as well as in steps.
BLOCK = 16
FLUSH_BYTES = BLOCK * 8 * BIRDS * len(FRAME_VARIABLES)

# The real command, each run in a process of its own, forked from a server that has done the
# imports once: a fresh interpreter spends most of its life importing. The block size is made
# small and SciPy is loaded up front, so that signals land in the run itself. Syncing to disk
# guards against power cuts, not against a process dying, and is left out to keep 25 commits a
# run cheap.
SERVER = textwrap.dedent(
    f"""
    import importlib, json, os, sys, traceback
    import scipy.spatial
    importlib.import_module("murmurex_lab.recording.resources")._FLUSH_BYTES = {FLUSH_BYTES}
    for name in ("durable", "zarr_store"):
        importlib.import_module(f"murmurex_lab.storage.{{name}}").fsync_path = lambda path, directory=False: None
    from murmurex_lab.cli import main

    for line in sys.stdin:
        request = json.loads(line)
        if "wait" in request:
            _, status = os.waitpid(request["wait"], 0)
            print(os.waitstatus_to_exitcode(status), flush=True)
            continue
        pid = os.fork()
        if pid == 0:
            os.dup2(os.open(request["stderr"], os.O_WRONLY | os.O_CREAT | os.O_TRUNC), 2)
            os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
            try:
                code = main(request["argv"])
            except BaseException:
                traceback.print_exc()
                code = 99
            sys.stderr.flush()
            os._exit(code)
        print(pid, flush=True)
    """
)


def child_env() -> dict[str, str]:
    package_root = str(Path(murmurex_lab.__file__).resolve().parents[1])
    return {**os.environ, "PYTHONPATH": os.pathsep.join(
        filter(None, [package_root, os.environ.get("PYTHONPATH")]))}


class CommandServer:
    def __init__(self) -> None:
        self.process = subprocess.Popen([sys.executable, "-c", SERVER], env=child_env(),
                                        text=True, stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def _ask(self, request: dict[str, object]) -> int:
        assert self.process.stdin is not None and self.process.stdout is not None
        self.process.stdin.write(json.dumps(request) + "\n")
        self.process.stdin.flush()
        return int(self.process.stdout.readline())

    def start(self, out: Path) -> int:
        """Start ``murmurex run`` writing to ``out``; its pid."""
        argv = ["run", "--birds", str(BIRDS), "--steps", str(STEPS), "--record-every", "1",
                "--seed", "3", "--no-progress", "--out", str(out)]
        return self._ask({"argv": argv, "stderr": str(out.parent / f"{out.name}.err")})

    def wait(self, pid: int) -> int:
        """The exit status of the run ``pid``: negative for the signal that killed it."""
        return self._ask({"wait": pid})

    def close(self) -> None:
        assert self.process.stdin is not None and self.process.stdout is not None
        self.process.stdin.close()
        self.process.wait(timeout=60)
        self.process.stdout.close()


@pytest.fixture(scope="module")
def server():
    commands = CommandServer()
    yield commands
    commands.close()


# Provenance that differs between two runs of the same flock: when and how each was started.
RUN_SPECIFIC = ("started_utc", "command_line")


def same_run(a: xr.Dataset, b: xr.Dataset) -> None:
    """Identical records and attributes, but for the provenance of each start."""
    xr.testing.assert_identical(a.drop_attrs(deep=False), b.drop_attrs(deep=False))
    assert without_start(a.attrs) == without_start(b.attrs)


def without_start(attrs: dict) -> dict:
    return {k: v for k, v in attrs.items() if k not in RUN_SPECIFIC}


def assert_prefix_of(store: Path, reference: xr.Dataset) -> int:
    """The store opens both ways, and its records are the first records of the reference, bit
    for bit; returns how many there are."""
    kept = open_run(store)
    with xr.open_zarr(store) as plain:
        assert dict(plain.sizes) == dict(kept.sizes)
    n = kept.sizes["time"]
    assert set(kept.data_vars) == set(reference.data_vars)
    assert without_start(kept.attrs) == without_start(reference.attrs)
    np.testing.assert_array_equal(kept["time"].values, np.arange(n))
    for name in kept.data_vars:
        values = kept[name].values
        assert values.shape[0] == n, name
        assert values.tobytes() == reference[name].values[:n].tobytes(), name
    return n


@pytest.fixture(scope="module")
def reference(tmp_path_factory) -> tuple[xr.Dataset, float]:
    """The uninterrupted run, recorded here as the command records it, and how long it took."""
    store = tmp_path_factory.mktemp("reference") / "trajectory.zarr"
    params = {"kN_BIRDS": BIRDS}
    began = time.monotonic()
    ds = run(params, seed=3, steps=STEPS, record_every=1, progress=False, out=store).load()
    return ds, time.monotonic() - began


TRIALS = ["int", "int-int", "term", "kill"] * 6


def test_a_signal_at_a_random_moment_leaves_whole_records_of_the_full_run(
    reference, server, tmp_path
):
    ds, duration = reference
    rng = random.Random(20261216)
    partial = 0
    for batch in range(0, len(TRIALS), 4):
        trials = []
        for i, kind in enumerate(TRIALS[batch:batch + 4], start=batch):
            out = tmp_path / f"trial{i}"
            trials.append((kind, out, server.start(out)))
        # Each run gets its signal a random time after its store appears.
        due: dict[int, float | None] = {}
        deadline = time.monotonic() + 120
        while len(due) < len(trials) or any(t is not None for t in due.values()):
            now = time.monotonic()
            assert now < deadline, "a run never made its store"
            for j, (kind, out, pid) in enumerate(trials):
                if j not in due:
                    if (out / "trajectory.zarr").exists():
                        due[j] = now + rng.uniform(0.0, duration)
                elif due[j] is not None and now >= due[j]:
                    due[j] = None
                    send(kind, pid, rng)
            time.sleep(0.001)
        for kind, out, pid in trials:
            status = server.wait(pid)
            err = (out.parent / f"{out.name}.err").read_text()
            store = out / "trajectory.zarr"
            n = assert_prefix_of(store, ds)
            partial += 0 < n < STEPS + 1
            if status == 0:  # the run ended before the signal came
                assert n == STEPS + 1, (kind, err)
            elif kind == "kill":
                assert status == -signal.SIGKILL
            else:
                signum = signal.SIGTERM if kind == "term" else signal.SIGINT
                assert status == 128 + signum, (kind, err)
                record = "record" if n == 1 else "records"
                assert err == (f"murmurex run: interrupted; {n} {record} kept in {store}; "
                               f"continue with: murmurex run --resume {out}\n"), kind
    assert partial > 0, "no signal landed inside a run"


def send(kind: str, pid: int, rng: random.Random) -> None:
    if kind == "kill":
        os.kill(pid, signal.SIGKILL)
        return
    os.kill(pid, signal.SIGTERM if kind == "term" else signal.SIGINT)
    if kind == "int-int":
        time.sleep(rng.uniform(0.0, 0.03))
        os.kill(pid, signal.SIGINT)


@pytest.fixture
def small_blocks(monkeypatch):
    monkeypatch.setattr(resources_module, "_FLUSH_BYTES", 4 * 8 * 20 * len(FRAME_VARIABLES))


SMALL = {"kN_BIRDS": 20, "kM": 4, "kPROBABILITY": 0.01}


@pytest.mark.parametrize("signals", [[signal.SIGINT], [signal.SIGINT, signal.SIGINT],
                                     [signal.SIGTERM], [signal.SIGTERM, signal.SIGINT]])
def test_signals_during_a_write_wait_for_its_commit(tmp_path, monkeypatch, small_blocks, signals):
    commit = zarr_store.ZarrSink._commit
    calls = []

    def signalled_commit(self):
        calls.append(self)
        if len(calls) == 2:  # the second block, steps 4 to 7
            for signum in signals:
                os.kill(os.getpid(), signum)
        commit(self)

    monkeypatch.setattr(zarr_store.ZarrSink, "_commit", signalled_commit)
    store = tmp_path / "r.zarr"
    with pytest.raises(Interrupted) as info:
        run(SMALL, seed=1, steps=30, progress=False, out=store)
    # Sent from the writer's thread, the signals may both be pending when the run looks, and the
    # interpreter then runs their handlers in the order of their numbers.
    assert info.value.signum in signals
    # The block being written (on the writer's thread, while the run stepped on) is whole in the
    # store, and so are the records taken before the signals stopped the stepping.
    assert len(calls) >= 2
    reference = run(SMALL, seed=1, steps=30, progress=False)
    kept = open_run(store).sizes["time"]
    assert 8 <= kept < 31
    same_run(open_run(store).load(), reference.isel(time=slice(0, kept)))
    # The program's own handlers are back.
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    assert signal.getsignal(signal.SIGTERM) is signal.SIG_DFL


def test_sigterm_between_records_keeps_every_record_so_far(tmp_path, small_blocks):
    def terminate(step, sim):
        if step == 6:
            os.kill(os.getpid(), signal.SIGTERM)

    store = tmp_path / "r.zarr"
    with pytest.raises(Interrupted):
        run(SMALL, seed=1, steps=30, progress=False, out=store, callback=terminate)
    reference = run(SMALL, seed=1, steps=30, progress=False)
    same_run(open_run(store).load(), reference.isel(time=slice(0, 7)))


def test_a_process_killed_after_writing_chunks_but_before_the_commit(tmp_path):
    # The process dies between a block's array writes and its commit: the arrays' own metadata
    # already counts the block, the consolidated metadata that readers go by does not.
    store = tmp_path / "r.zarr"
    script = textwrap.dedent(
        f"""
        import importlib, os
        r = importlib.import_module("murmurex_lab.storage.zarr_store")
        importlib.import_module("murmurex_lab.recording.resources")._FLUSH_BYTES = {4 * 8 * 20 * len(FRAME_VARIABLES)}
        commit = r.ZarrSink._commit
        calls = []
        def dying_commit(self):
            calls.append(1)
            if len(calls) == 3:
                os._exit(9)
            commit(self)
        r.ZarrSink._commit = dying_commit
        importlib.import_module("murmurex_lab").run({SMALL!r}, seed=1, steps=30, progress=False, out={str(store)!r})
        """
    )
    done = subprocess.run([sys.executable, "-c", script], env=child_env(), timeout=120,
                          capture_output=True, text=True, check=False)
    assert done.returncode == 9, done.stderr
    assert json.loads((store / "x" / ".zarray").read_text())["shape"] == [12, 20]
    reference = run(SMALL, seed=1, steps=30, progress=False)
    same_run(open_run(store).load(), reference.isel(time=slice(0, 8)))
    with xr.open_zarr(store) as plain:
        assert plain.sizes["time"] == 8


class _SignalOnImport:
    """A meta-path finder that delivers SIGINT when `name` starts importing, as a Ctrl-C would."""

    def __init__(self, name: str) -> None:
        self.name = name

    def find_spec(self, fullname, path=None, target=None):
        if fullname == self.name:
            signal.raise_signal(signal.SIGINT)
        return None


def test_a_signal_during_the_plotting_import_is_held_until_the_module_is_whole(monkeypatch):
    # Cut short, Matplotlib's import leaves a half-initialised package behind, and describing
    # the interrupted run (which draws on the same module) then fails with a traceback.
    from murmurex_lab import run_directory
    from murmurex_lab.recording.interrupts import interrupt_guard

    monkeypatch.delitem(sys.modules, "murmurex_lab.plot", raising=False)
    monkeypatch.delattr(murmurex_lab, "plot", raising=False)
    monkeypatch.setattr(sys, "meta_path", [_SignalOnImport("murmurex_lab.plot"), *sys.meta_path])
    with interrupt_guard(), pytest.raises(Interrupted):
        run_directory.plotting()
    assert callable(sys.modules["murmurex_lab.plot"].save_summary)
