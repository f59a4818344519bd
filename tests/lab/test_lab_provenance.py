"""Knowing what was run: versions, build, command, parameters, in runs, sweeps and run.json."""

import importlib
import json
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import xarray as xr

import murmurex
import murmurex_lab
from murmurex_lab import cli
from murmurex_lab.core import provenance as provenance_module
from murmurex_lab.core.fields import FIELD_INFO
from murmurex_lab.core.parameters import FIELDS, make_parameters
from murmurex_lab.core.provenance import format_parameters, provenance

RECORD_KEYS = ("murmurex_version", "compiler", "flags", "isa", "python", "numpy", "platform",
               "command_line", "started_utc", "seed")


@pytest.mark.parametrize(
    ("params", "expected"),
    [
        (None, "Parameters()"),
        ({}, "Parameters()"),
        # Registration order, whatever order the caller used.
        ({"kM": 10, "kN_BIRDS": 500}, "Parameters(kN_BIRDS=500, kM=10)"),
        ({"kPROBABILITY": 0.001, "kM": 7}, "Parameters(kPROBABILITY=0.001)"),
        ({"kBOX_SIZE": 0.1}, "Parameters(kBOX_SIZE=0.10000000149011612)"),
    ],
)
def test_format_parameters_lists_the_fields_that_differ_from_the_defaults(params, expected):
    assert format_parameters(params) == expected
    assert format_parameters(make_parameters(params)) == expected


def test_provenance_holds_versions_build_command_and_every_parameter():
    record = provenance({"kM": 5}, 42, argv=["murmurex", "run", "--out", "a b"])
    assert tuple(record)[: len(RECORD_KEYS)] == RECORD_KEYS
    assert record["murmurex_version"] == murmurex_lab.__version__
    assert record["numpy"] == np.__version__
    assert record["python"].endswith(".".join(map(str, sys.version_info[:3])))
    assert record["command_line"] == "murmurex run --out 'a b'"
    assert record["seed"] == 42 and record["kM"] == 5
    assert record["parameters"] == "Parameters(kM=5)"
    assert set(FIELDS) <= set(record)
    # JSON-ready, as a store's attributes and run.json need.
    assert json.loads(json.dumps(record)) == record


def test_build_facts_come_from_the_native_companion_or_read_unknown(monkeypatch):
    class Native:
        @staticmethod
        def build_info():
            return {"compiler": "GCC 12", "flags": "-O3", "isa": "avx2"}

    monkeypatch.setitem(sys.modules, "murmurex_lab._native", Native)
    assert provenance_module.build_info() == {"compiler": "GCC 12", "flags": "-O3", "isa": "avx2"}
    monkeypatch.setitem(sys.modules, "murmurex_lab._native", None)  # import fails
    assert provenance_module.build_info() == dict.fromkeys(("compiler", "flags", "isa"), "unknown")


def test_version_is_the_distribution_metadata():
    from importlib.metadata import version

    assert murmurex_lab.__version__ == version("murmurex")


def test_version_option_prints_one_line(capsys):
    assert cli.main(["--version"]) == 0
    assert capsys.readouterr().out == f"murmurex {murmurex_lab.__version__}\n"


def test_runs_and_sweeps_carry_the_same_provenance_names(tmp_path):
    ds = murmurex_lab.run({"kN_BIRDS": 12, "kM": 3}, seed=4, steps=3, progress=False)
    swept = murmurex_lab.sweep({"kM": [2, 3]}, [0, 1], 2, params={"kN_BIRDS": 12},
                               record_every=1, progress=False)
    for key in RECORD_KEYS:
        assert key in ds.attrs and key in swept.attrs, key
    assert ds.attrs["seed"] == 4 and swept.attrs["seed"] == [0, 1]
    assert ds.attrs["kM"] == 3 and "kM" not in swept.attrs  # a grid field is a coordinate


def test_info_gives_meaning_unit_default_and_range_of_every_field(capsys):
    assert set(FIELD_INFO) == set(FIELDS)
    assert cli.main(["info"]) == 0
    text = capsys.readouterr().out
    lines = text.splitlines()
    for name in FIELDS:
        [at] = [i for i, line in enumerate(lines) if line.split()[:1] == [name]]
        assert f"default {getattr(murmurex.Parameters(), name)!r}" in lines[at]
        info = FIELD_INFO[name]
        assert lines[at + 1].strip() == info.meaning
        assert lines[at + 2].strip() == f"unit: {info.unit}; allowed: {info.allowed}"
    assert "step × kTIMESTEP" in text
    assert "kBUFFER_CYCLES, must lie in 1 … trunc(kDELAY/kTIMESTEP)" in text
    assert "never reads kROUNDS" in text


ARGS = ["run", "--birds", "16", "--set", "kM=3", "--steps", "30", "--record-every", "5",
        "--seed", "2", "--no-progress"]


def test_run_writes_run_json_with_provenance_and_what_was_recorded(tmp_path):
    out = tmp_path / "run"
    assert cli.main([*ARGS, "--out", str(out)]) == 0
    record = json.loads((out / "run.json").read_text())
    attrs = xr.open_zarr(out / "trajectory.zarr").attrs
    for key in (*RECORD_KEYS, *FIELDS, "steps", "record_every"):
        assert record[key] == attrs[key], key
    assert record["records"] == 7 and record["last_recorded_step"] == 30
    assert record["complete"] is True


def test_interrupted_run_still_gets_its_table_and_run_json(tmp_path, monkeypatch, capsys):
    command_module = importlib.import_module("murmurex_lab.cli.run_command")
    resources_module = importlib.import_module("murmurex_lab.recording.resources")
    real_run = command_module.run

    def interrupted(*args, **kwargs):
        def stop(step, sim):
            if step == 15:
                raise KeyboardInterrupt

        return real_run(*args, **kwargs, callback=stop)

    monkeypatch.setattr(command_module, "run", interrupted)
    monkeypatch.setattr(resources_module, "_FLUSH_BYTES", 2 * 8 * 16 * 7)  # two records per block
    out = tmp_path / "run"
    assert cli.main([*ARGS, "--out", str(out)]) == 130
    record = json.loads((out / "run.json").read_text())
    assert record["complete"] is False
    assert record["records"] == 4 and record["last_recorded_step"] == 15
    rows = (out / "observables.csv").read_text().splitlines()
    assert [row.split(",")[0] for row in rows[1:]] == ["0", "5", "10", "15"]
    assert "4 records" in capsys.readouterr().err


def test_plot_writes_a_missing_table_and_run_json(tmp_path):
    out = tmp_path / "run"
    assert cli.main([*ARGS, "--out", str(out)]) == 0
    table = (out / "observables.csv").read_text()
    (out / "observables.csv").unlink()
    (out / "run.json").unlink()
    assert cli.main(["plot", str(out)]) == 0
    assert (out / "observables.csv").read_text() == table
    assert json.loads((out / "run.json").read_text())["complete"] is True


def test_store_keeps_status_as_int8(tmp_path):
    ds = murmurex_lab.run({"kN_BIRDS": 12, "kM": 3, "kPROBABILITY": 0.5}, steps=4, progress=False,
                          out=tmp_path / "r.zarr")
    assert ds["status"].dtype == np.int8
    assert xr.open_zarr(tmp_path / "r.zarr")["status"].dtype == np.int8
    assert set(np.unique(ds["status"].values)) == {0, 1}


def test_murmurex_command_prints_its_version_as_a_subprocess():
    script = Path(sys.executable).with_name("murmurex")
    if not script.exists():
        pytest.skip("the murmurex script is not installed beside this interpreter")
    done = subprocess.run([str(script), "--version"], capture_output=True, text=True, timeout=60,
                          check=False)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == f"murmurex {murmurex_lab.__version__}"
