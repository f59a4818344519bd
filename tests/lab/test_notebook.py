"""The example notebooks run from top to bottom and are stored without outputs."""

import os
from pathlib import Path

import pytest

nbclient = pytest.importorskip("nbclient")
nbformat = pytest.importorskip("nbformat")
pytest.importorskip("ipykernel")

import murmurex_lab  # noqa: E402

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
NOTEBOOK = EXAMPLES / "quickstart.ipynb"
LEADERSHIP = EXAMPLES / "leadership.ipynb"
SCALE_FREE = EXAMPLES / "scale_free.ipynb"


@pytest.mark.parametrize("path", [NOTEBOOK, LEADERSHIP, SCALE_FREE], ids=lambda p: p.stem)
def test_quickstart_is_stored_without_outputs(path):
    notebook = nbformat.read(path, as_version=4)
    nbformat.validate(notebook)
    for cell in notebook.cells:
        if cell.cell_type == "code":
            assert cell.outputs == [] and cell.execution_count is None, cell.source[:40]


def executed(path, tmp_path, monkeypatch):
    notebook = nbformat.read(path, as_version=4)
    # The kernel must import the package under test, installed or not.
    package_root = str(Path(murmurex_lab.__file__).resolve().parents[1])
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join(filter(None, [package_root, os.environ.get("PYTHONPATH")])))
    client = nbclient.NotebookClient(notebook, timeout=240, kernel_name="python3",
                                     resources={"metadata": {"path": str(tmp_path)}})
    client.execute()
    outputs = [o for cell in notebook.cells if cell.cell_type == "code" for o in cell.outputs]
    assert [o for o in outputs if o.output_type == "error"] == []
    return outputs


def test_quickstart_runs_every_cell(tmp_path, monkeypatch):
    outputs = executed(NOTEBOOK, tmp_path, monkeypatch)
    for name in ("quickstart-summary.png", "quickstart-flock.gif", "quickstart-sweep/summary.png",
                 "quickstart-sweep/summary.csv"):
        assert (tmp_path / name).is_file(), name
    images = [o for o in outputs if "image/png" in o.get("data", {}) or "image/gif" in o.get("data", {})]
    assert len(images) == 3


def test_leadership_notebook_finds_the_leaders(tmp_path, monkeypatch):
    outputs = executed(LEADERSHIP, tmp_path, monkeypatch)
    text = "".join(o.get("text", "") for o in outputs if o.output_type == "stream")
    # The run is bit-exact, so its answer is fixed: the leaders that led throughout rank ahead
    # of every bird that never led, and the followers trail them by a few reaction delays.
    assert "birds that never led ranked above a true leader: 0" in text
    assert "found 0 of" not in text
    images = [o for o in outputs if "image/png" in o.get("data", {})]
    assert len(images) == 3


def test_scale_free_notebook_finds_xi_in_proportion_to_the_flock(tmp_path, monkeypatch):
    outputs = executed(SCALE_FREE, tmp_path, monkeypatch)
    text = "".join(o.get("text", "") for o in outputs if o.output_type == "stream")
    # The runs are bit-exact, so the answer is fixed: ξ ∝ R_g within the fit's errors.
    assert "slope within 3 errors of 1: True" in text
    assert "over 15 runs" in text
    images = [o for o in outputs if "image/png" in o.get("data", {})]
    assert len(images) == 1
