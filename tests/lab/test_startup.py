"""A command loads what it uses: `--help` and `info` none of the lab's heavy libraries, a run
none of those of the sweep and the live view; a Ctrl-C while they load ends it in one line."""

import importlib
import os
import signal
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import murmurex_lab
from murmurex_lab import _entry

HEAVY = ("dask", "distributed", "matplotlib", "pandas", "scipy", "starlette", "uvicorn",
         "xarray", "zarr")
METADATA = "importlib.metadata"  # the installed version, read only to be said
RUN = ["run", "--birds", "8", "--set", "kM=3", "--steps", "3", "--no-progress", "--force"]

# Runs the command, then names the watched modules it imported on its last line.
CHILD = textwrap.dedent(f"""
    import signal, sys
    signal.signal(signal.SIGINT, signal.default_int_handler)
    from murmurex_lab.cli import main
    status = main(sys.argv[1:])
    print("loaded:", *sorted(name for name in {(*HEAVY, METADATA)!r} if name in sys.modules))
    sys.exit(status)
""")


def child_env() -> dict[str, str]:
    package_root = str(Path(murmurex_lab.__file__).resolve().parents[1])
    return {**os.environ, "PYTHONPATH": os.pathsep.join(
        filter(None, [package_root, os.environ.get("PYTHONPATH")]))}


def default_sigint() -> None:
    # The child relies on SIGINT's default, which a shell's background job would not give it.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


@pytest.mark.parametrize(("argv", "absent"), [
    (["--help"], (*HEAVY, METADATA)),
    (["run", "--help"], (*HEAVY, METADATA)),
    (["--version"], HEAVY),
    (["info"], HEAVY),
    # A run records (xarray, Zarr) and draws (Matplotlib), and needs nothing of the others.
    ([*RUN, "--out", "DIR"], ("dask", "distributed", "starlette", "uvicorn")),
], ids=["help", "run help", "version", "info", "run"])
def test_a_command_imports_only_the_libraries_it_uses(tmp_path, argv, absent):
    argv = [str(tmp_path / "run") if word == "DIR" else word for word in argv]
    done = subprocess.run([sys.executable, "-c", CHILD, *argv], env=child_env(),
                          capture_output=True, text=True, timeout=60, preexec_fn=default_sigint)
    assert done.returncode == 0, done.stderr[-2000:]
    last = done.stdout[-1000:].splitlines()[-1]
    assert last.startswith("loaded:")
    assert set(last.split()[1:]).isdisjoint(absent), last


class _SignalOnImport:
    """A meta-path finder that delivers SIGINT when `name` starts importing, as a Ctrl-C would."""

    def __init__(self, name: str) -> None:
        self.name = name

    def find_spec(self, fullname, path=None, target=None):
        if fullname == self.name:
            signal.raise_signal(signal.SIGINT)
        return None


@pytest.mark.parametrize(("module", "message"), [
    ("murmurex_lab.cli", "murmurex: interrupted"),
    ("murmurex_lab.recording.record", "murmurex run: interrupted"),
], ids=["the command", "the run's libraries"])
def test_a_signal_while_the_command_loads_ends_it_in_one_line(tmp_path, monkeypatch, capsys,
                                                             module, message):
    # The module and those under it are imported anew, so that the signal arrives in the import.
    for name in [name for name in sys.modules if name == module or name.startswith(module + ".")]:
        monkeypatch.delitem(sys.modules, name)
    parent, _, child = module.rpartition(".")
    monkeypatch.delattr(importlib.import_module(parent), child, raising=False)
    monkeypatch.setattr(sys, "meta_path", [_SignalOnImport(module), *sys.meta_path])
    out = tmp_path / "run"
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        assert _entry.main([*RUN, "--out", str(out)]) == 130
    finally:
        signal.signal(signal.SIGINT, previous)
    assert capsys.readouterr().err.splitlines() == [message]
    # Nothing was written, and the directory the command made is gone again.
    assert not out.exists()
