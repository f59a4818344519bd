"""The lab's layers: imports only point down, and no private name crosses a module boundary."""

from __future__ import annotations

import ast
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import murmurex_lab

ROOT = Path(__file__).resolve().parents[2]
PACKAGE = Path(murmurex_lab.__file__).parent


def test_layers_contract_is_kept():
    lint = shutil.which("lint-imports", path=os.path.dirname(sys.executable))
    if lint is None:
        pytest.skip("import-linter (the test extra) is not installed")
    # The package under test, wherever it is imported from, is the one checked.
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([str(PACKAGE.parent), *sys.path])}
    result = subprocess.run([lint, "--no-cache"], cwd=ROOT, env=env, capture_output=True,
                            text=True, timeout=300)
    assert result.returncode == 0, result.stdout[-4000:] + result.stderr[-2000:]


def _private_imports(path: Path) -> list[str]:
    found = []
    for node in ast.walk(ast.parse(path.read_text(), str(path))):
        if isinstance(node, ast.ImportFrom) and (node.level or (node.module or "").startswith("murmurex_lab")):
            for alias in node.names:
                # The compiled module is private to the package, its names are not.
                if alias.name.startswith("_") and alias.name != "__version__" and node.module != "_native":
                    found.append(f"{path.relative_to(PACKAGE)}:{node.lineno} imports {alias.name}")
    return found


def test_no_private_name_crosses_a_module_boundary():
    found = [line for path in sorted(PACKAGE.rglob("*.py")) for line in _private_imports(path)]
    assert found == []
