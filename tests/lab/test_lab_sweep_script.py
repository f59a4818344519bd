"""The user guide's sweep, saved as a script, runs as written; the local cluster is started once."""

import os
import re
import signal
import subprocess
import sys
from pathlib import Path

import pytest

import murmurex_lab
from murmurex_lab.ensembles import cluster as local_cluster

pytest.importorskip("distributed")

# The sweep example lives in the user guide (the README links to it).
GUIDE = Path(__file__).resolve().parents[2] / "docs" / "guide" / "sweeps.md"
# Smaller than the guide's study, the same code otherwise.
SHRINK = [(r"range\(16\)", "range(2)"), (r"steps=2000", "steps=40"), (r"burn_in=500", "burn_in=10"),
          (r'"kN_BIRDS": 200', '"kN_BIRDS": 30')]


def guide_sweep() -> str:
    blocks = re.findall(r"```python\n(.*?)```", GUIDE.read_text(), flags=re.S)
    [block] = [b for b in blocks if "murmurex_lab.sweep(" in b]
    for pattern, small in SHRINK:
        block, count = re.subn(pattern, small, block)
        assert count == 1, pattern
    return block


@pytest.mark.parametrize("how", ["file", "stdin"])
def test_guide_sweep_runs_as_a_script_without_a_main_guard(tmp_path, how):
    script = tmp_path / "sweep.py"
    script.write_text(guide_sweep())
    assert "__main__" not in script.read_text()
    package_root = str(Path(murmurex_lab.__file__).resolve().parents[1])
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(filter(None, [package_root, os.environ.get("PYTHONPATH")]))}
    command = [sys.executable, str(script)] if how == "file" else [sys.executable, "-"]
    stdin = script.read_text() if how == "stdin" else None
    done = subprocess.run(command, cwd=tmp_path, env=env, input=stdin, capture_output=True,
                          text=True, timeout=300, check=False)
    assert done.returncode == 0, done.stderr
    assert "Traceback" not in done.stderr and "Nanny" not in done.stderr
    assert "started a local Dask cluster" in done.stderr
    for name in ("sweep.json", "summary.csv", "summary.png"):
        assert (tmp_path / "runs" / "sweep" / name).is_file(), name


def test_python_sweep_writes_the_summary_table_and_picture(tmp_path):
    ds = murmurex_lab.sweep({"kM": [2, 3]}, [0, 1], 6, params={"kN_BIRDS": 8}, record_every=3,
                            progress=False, out=tmp_path / "s")
    rows = (tmp_path / "s" / "summary.csv").read_text().splitlines()
    assert len(rows) == 1 + 4 and rows[0].startswith("kM,seed,")
    assert (tmp_path / "s" / "summary.png").stat().st_size > 0
    assert ds["leader_turns"].dtype.kind == "i"


def test_local_cluster_starts_once_per_process():
    local_cluster.close()
    first = murmurex_lab.sweep({"kM": [2]}, [0], 3, params={"kN_BIRDS": 6}, record_every=1, progress=False)
    client = local_cluster._client
    started = local_cluster.startup_seconds
    second = murmurex_lab.sweep({"kM": [3]}, [1], 3, params={"kN_BIRDS": 6}, record_every=1, progress=False)
    assert local_cluster._client is client and client.status == "running"
    assert local_cluster.startup_seconds == started and started > 0
    assert (first.status == "ok").all() and (second.status == "ok").all()
    local_cluster.close()
    assert local_cluster._client is None and client.status != "running"


def test_interrupted_script_ends_with_the_interrupt_alone(tmp_path):
    # A shell may start background jobs with SIGINT ignored; the script restores Python's handler.
    script = tmp_path / "long.py"
    script.write_text(
        "import signal\n"
        "signal.signal(signal.SIGINT, signal.default_int_handler)\n"
        "import murmurex_lab\n"
        "murmurex_lab.sweep({'kM': [4, 7]}, seeds=range(8), steps=20000, params={'kN_BIRDS': 200},\n"
        "                   out='runs/long')\n"
    )
    package_root = str(Path(murmurex_lab.__file__).resolve().parents[1])
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(filter(None, [package_root, os.environ.get("PYTHONPATH")]))}
    process = subprocess.Popen([sys.executable, str(script)], cwd=tmp_path, env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        # Interrupt once the cluster runs the first tasks.
        started = process.stderr.readline()
        assert "started a local Dask cluster" in started
        process.stderr.read(1)  # the progress bar's first output
        process.send_signal(signal.SIGINT)
        _, err = process.communicate(timeout=120)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    assert process.returncode != 0
    assert err.rstrip().endswith("KeyboardInterrupt")
    assert "WARNING" not in err and "CancelledError" not in err
