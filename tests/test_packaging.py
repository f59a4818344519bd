"""Packaging: the interpreter the suite runs on, the light install and the `murmurex` entry point."""

import importlib.metadata
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from murmurex_lab import _entry

REPO = Path(__file__).resolve().parent.parent
FIND_PYTHON = REPO / "tools" / "find_python.sh"
LAB_LINE = "murmurex: this command needs the lab extra: pip install 'murmurex[lab]'\n"
DASK_LINE = "murmurex: `murmurex sweep` needs the dask extra: pip install 'murmurex[dask]'\n"


def test_suite_runs_on_the_interpreter_the_build_chose():
    # The Makefile exports the version it chose (3.13 unless none runs here, which it reports);
    # run by hand, the suite must be on 3.13.
    expected = os.environ.get("MURMUREX_EXPECTED_PYTHON", "3.13")
    assert sys.implementation.name == "cpython"
    assert f"{sys.version_info.major}.{sys.version_info.minor}" == expected


# find_python.sh in a sandbox: a PATH with a pyenv-style shim that fails, and a pyenv root whose
# installed versions are wrappers around real interpreters.


def _executable(path: Path, body: str) -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("#!/bin/sh\n" + body + "\n")
    path.chmod(0o755)
    return path


@pytest.fixture
def sandbox(tmp_path):
    if any(Path(p).exists() for p in ("/usr/bin/python3.13", "/usr/local/bin/python3.13")):
        pytest.skip("a system-wide python3.13 would win over the sandbox's candidates")
    shims = tmp_path / "shims"
    _executable(shims / "python3.13", 'echo "pyenv: python3.13: command not found" >&2; exit 127')
    _executable(shims / "python3", 'if [ "$1" = --version ]; then echo "Python 3.11.9"; exit 0; fi; exit 1')
    root = tmp_path / "pyenv"
    root.mkdir()
    env = {"PATH": f"{shims}:/usr/bin:/bin", "PYENV_ROOT": str(root), "HOME": str(tmp_path)}

    def find() -> subprocess.CompletedProcess:
        return subprocess.run(["bash", str(FIND_PYTHON)], env=env, capture_output=True, text=True, timeout=60)

    find.shims = shims
    find.root = root
    return find


@pytest.mark.skipif(sys.version_info[:2] != (3, 13), reason="needs a real CPython 3.13 to wrap")
def test_find_python_skips_a_failing_shim_for_the_newest_installed_313(sandbox):
    for version in ("3.13.0", "3.13.10", "3.13.9"):
        _executable(sandbox.root / "versions" / version / "bin" / "python3.13", f'exec {sys.executable} "$@"')
    _executable(sandbox.root / "versions" / "3.12.4" / "bin" / "python3.13", "exit 1")
    result = sandbox()
    assert result.returncode == 0
    assert result.stdout == f"{sandbox.root}/versions/3.13.10/bin/python3.13\n"
    assert result.stderr == ""


def test_find_python_falls_back_to_python3_in_one_line(sandbox):
    # An installed "3.13" that does not run is no better than the shim.
    _executable(sandbox.root / "versions" / "3.13.2" / "bin" / "python3.13", "exit 1")
    result = sandbox()
    assert result.returncode == 0
    assert result.stdout == f"{sandbox.shims}/python3\n"
    assert result.stderr == "find_python: no CPython 3.13 runs on this machine; falling back to Python 3.11.9\n"


# The light install: NumPy is the only core dependency, and the lab package imports without
# its extra, deferring each tool until it is used.


def test_numpy_is_the_only_core_dependency():
    requirements = importlib.metadata.requires("murmurex") or []
    core = [req for req in requirements if "extra ==" not in req]
    assert [req.split(">")[0].split("=")[0].strip() for req in core] == ["numpy"]


def test_console_script_goes_through_the_extra_check():
    (script,) = importlib.metadata.entry_points(group="console_scripts", name="murmurex")
    assert script.value == "murmurex_lab._entry:main"


def _python(code: str) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120
    )


def test_lab_package_imports_without_the_lab_extra():
    blocked = [*_entry.EXTRA_MODULES["lab"], *_entry.EXTRA_MODULES["dask"]]
    result = _python(
        f"""
        import sys
        for name in {blocked!r}:
            sys.modules[name] = None        # import fails, find_spec answers None
        import importlib.metadata
        import murmurex_lab

        assert murmurex_lab.__version__ == importlib.metadata.version("murmurex")
        assert set(murmurex_lab.__all__) <= set(dir(murmurex_lab))
        # The parameter tools need the compiled module alone.
        assert murmurex_lab.make_parameters({{"kN_BIRDS": 30}}).kN_BIRDS == 30
        try:
            murmurex_lab.run
        except ModuleNotFoundError as exc:
            print(exc)
        else:
            raise AssertionError("murmurex_lab.run resolved without xarray")
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("murmurex_lab.run needs the lab extra (")
    assert result.stdout.rstrip().endswith("pip install 'murmurex[lab]'")


@pytest.mark.parametrize(
    "first",
    ["from murmurex_lab.recording.record import run", "import murmurex_lab.sweeps", "from murmurex_lab import cli"],
)
def test_public_names_resolve_to_the_functions_whatever_is_imported_first(first):
    # Loading a submodule sets it on the package: none may share a public name, or it would hide
    # the function (`murmurex_lab.run` the module).
    result = _python(
        f"""
        import importlib, pkgutil, types
        import murmurex_lab
        {first}
        for module in pkgutil.walk_packages(murmurex_lab.__path__, "murmurex_lab."):
            parent, _, name = module.name.rpartition(".")
            assert parent != "murmurex_lab" or name not in murmurex_lab.__all__, module.name
            if module.name.startswith(("murmurex_lab.view.", "murmurex_lab._")):
                continue
            importlib.import_module(module.name)
        for name in murmurex_lab.__all__:
            value = getattr(murmurex_lab, name)
            assert not isinstance(value, types.ModuleType), name
        assert murmurex_lab.run is murmurex_lab.recording.record.run
        assert murmurex_lab.sweep is murmurex_lab.sweeps.sweep
        from murmurex_lab import run, sweep
        assert callable(run) and callable(sweep)
        """
    )
    assert result.returncode == 0, result.stderr


@pytest.mark.parametrize(
    ("blocked", "argv", "status", "stderr", "stdout"),
    [
        ("zarr", ["run", "--steps", "10"], 2, LAB_LINE, ""),
        ("matplotlib", ["info"], 2, LAB_LINE, ""),
        ("xarray", [], 2, LAB_LINE, ""),
        ("distributed", ["sweep", "--grid", "kM=4,7"], 2, DASK_LINE, ""),
        ("dask", ["sweep"], 2, DASK_LINE, ""),
        # Sweeps need the dask extra; nothing else does.
        ("distributed", ["info"], 0, "", "kN_BIRDS"),
        # The version is known without any extra.
        ("xarray", ["--version"], 0, "", f"murmurex {importlib.metadata.version('murmurex')}\n"),
    ],
)
def test_entry_names_the_missing_extra(monkeypatch, capsys, blocked, argv, status, stderr, stdout):
    monkeypatch.setitem(sys.modules, blocked, None)
    assert _entry.main(argv) == status
    captured = capsys.readouterr()
    assert captured.err == stderr
    if status == 0:
        assert stdout in captured.out
    else:
        assert captured.out == ""


def test_python_m_murmurex_lab_names_the_missing_extra_too():
    result = _python(
        """
        import runpy, sys
        sys.modules["tqdm"] = None
        sys.argv = ["murmurex", "info"]
        runpy.run_module("murmurex_lab", run_name="__main__")
        """
    )
    assert (result.returncode, result.stdout, result.stderr) == (2, "", LAB_LINE)
