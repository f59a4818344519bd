"""A sweep directory: ``sweep.json`` (the definition of the sweep and the index of its run files)
and ``runs/<key>.json``, one file per finished run, named by a hash of the run's inputs and the
package version and carrying the checksum of its content. Runs are written as they finish, so an interrupted sweep keeps every finished
run and the same sweep started again computes only the missing ones."""

from __future__ import annotations

import hashlib
import json
import numbers
import os
import re
import shutil
import sys
from collections.abc import Mapping
from pathlib import Path
from typing import Any, BinaryIO

from ..core.parameters import FIELDS
from ..core.provenance import package_version
from ..storage.durable import read_checked_json, write_atomically, write_json_atomically
from ..storage.layout import INDEX_NAME, RUNS_DIR
from .task import SUMMARY_VARIABLES

INDEX_FORMAT = "murmurex-sweep/1"
_RUN_FILE = re.compile(rf"{RUNS_DIR}/[0-9a-f]{{32}}\.json")
_SETTINGS = ("grid", "seeds", "params", "steps", "burn_in", "record_every", "version")


def run_key(inputs: Mapping[str, Any]) -> str:
    # The version is part of a run's identity: another release may not give the same bits.
    text = json.dumps({**inputs, "version": package_version()}, sort_keys=True)
    return hashlib.sha256(text.encode()).hexdigest()[:32]


def _is_number(value: Any) -> bool:
    return isinstance(value, numbers.Real) and not isinstance(value, bool)


def _is_count(value: Any) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


def _result_problem(result: Any) -> str | None:
    """Why ``result`` is not a summary ``run_summary`` could have made, or None."""
    if not isinstance(result, dict):
        return "its result is not an object"
    status = result.get("status")
    if status not in ("ok", "failed"):
        return f"its status is {status!r}"
    if not isinstance(result.get("error"), str):
        return "its error message is missing"
    if "wall_time" in result and not _is_number(result["wall_time"]):
        return "its wall_time is not a number"
    if status == "ok":
        missing = [name for name in SUMMARY_VARIABLES if not _is_number(result.get(name))]
        if missing:
            return f"it lacks {', '.join(missing)}"
    return None


def _index_problem(index: Any) -> str | None:
    """Why ``index`` is not the index of a sweep, or None."""
    if not isinstance(index, dict):
        return "it is not an object"
    if index.get("format") != INDEX_FORMAT:
        return f"its format is {index.get('format')!r}, not {INDEX_FORMAT!r}"
    missing = [key for key in (*_SETTINGS, "runs") if key not in index]
    if missing:
        return f"it lacks {', '.join(missing)}"
    grid, seeds, params = index["grid"], index["seeds"], index["params"]
    if not isinstance(grid, dict) or not all(
        name in FIELDS and isinstance(values, list) and values and all(map(_is_number, values))
        for name, values in grid.items()
    ):
        return "its grid is not a map of field names to lists of numbers"
    if not isinstance(seeds, list) or not seeds or not all(map(_is_count, seeds)):
        return "its seeds are not a list of integers"
    if not isinstance(params, dict) or not all(
        name in FIELDS and _is_number(value) for name, value in params.items()
    ):
        return "its params are not a map of field names to numbers"
    if not all(_is_count(index[key]) for key in ("steps", "burn_in", "record_every")):
        return "its steps, burn_in or record_every is not an integer"
    if not isinstance(index["version"], str):
        return "its version is not a string"
    shape = [*(len(values) for values in grid.values()), len(seeds)]
    runs = index["runs"]
    if not isinstance(runs, list):
        return "its runs are not a list"
    for entry in runs:
        # A run file is only ever read under runs/, by its hash name.
        if not (
            isinstance(entry, list)
            and len(entry) == 2
            and isinstance(entry[0], list)
            and len(entry[0]) == len(shape)
            and all(_is_count(i) and 0 <= i < n for i, n in zip(entry[0], shape))
            and isinstance(entry[1], str)
            and _RUN_FILE.fullmatch(entry[1])
        ):
            return f"its run entry {json.dumps(entry)[:80]} is not [position, runs/<key>.json]"
    return None


def read_index(root: Path) -> dict[str, Any]:
    path = root / INDEX_NAME
    try:
        index = json.loads(path.read_text())
    except OSError as exc:
        raise ValueError(f"cannot read {path}: {exc.strerror or exc}") from None
    except ValueError:
        raise ValueError(f"{path} is not a sweep index: it is not valid JSON") from None
    problem = _index_problem(index)
    if problem is not None:
        raise ValueError(f"{path} is not a sweep index: {problem}")
    return dict(index)


class SettingsMismatch(ValueError):
    """The directory of a sweep holds a sweep with other settings."""

    def __init__(self, root: Path, differing: list[str]) -> None:
        self.root = root
        self.differing = differing
        super().__init__(
            f"{root} holds a sweep with different {', '.join(differing)}; "
            "pass force=True to replace it"
        )


class RunStore:
    """A sweep directory: the index of the latest sweep and one JSON file per finished run."""

    def __init__(self, root: Path) -> None:
        self.root = root

    def prepare(self, settings: Mapping[str, Any], force: bool) -> None:
        """Refuse a directory that holds something else, or, unless ``force``, another sweep."""
        if self.root.exists():
            if not self.root.is_dir():
                raise ValueError(f"{self.root} exists and is not a directory")
            index_path = self.root / INDEX_NAME
            if index_path.exists() or index_path.is_symlink():
                if not force:
                    index = read_index(self.root)
                    # Compared as they are stored: JSON turns tuples into lists and so on.
                    wanted = json.loads(json.dumps({**settings, "version": package_version()}))
                    differing = [key for key in _SETTINGS if index[key] != wanted[key]]
                    # Only sweeps that scale the box with N name a density.
                    if index.get("density") != wanted.get("density"):
                        differing.append("density")
                    if differing:
                        raise SettingsMismatch(self.root, differing)
            elif any(self.root.iterdir()):
                raise ValueError(f"{self.root} exists and does not hold a sweep")
        (self.root / RUNS_DIR).mkdir(parents=True, exist_ok=True)

    @staticmethod
    def file_name(inputs: Mapping[str, Any]) -> str:
        return f"{RUNS_DIR}/{run_key(inputs)}.json"

    def load(self, name: str, inputs: Mapping[str, Any]) -> dict[str, Any] | None:
        """The saved result of a run, or None to compute it (again).

        A file that is there but cannot be used is named on stderr: it will be replaced."""
        path = self.root / name
        if not os.path.lexists(path):
            return None
        record, problem = read_run_file(path)
        if problem is None and record["inputs"] != json.loads(json.dumps(inputs)):
            problem = "it holds another run"
        if problem is not None:
            print(f"sweep: replacing {path}: {problem}", file=sys.stderr)
            return None
        result: dict[str, Any] = record["result"]
        return result

    def save(self, name: str, inputs: Mapping[str, Any], result: Mapping[str, Any]) -> None:
        path = self.root / name
        # A directory where the run file belongs was reported when the sweep started.
        if path.is_dir() and not path.is_symlink():
            shutil.rmtree(path)
        write_json_atomically(path, {"inputs": dict(inputs), "result": dict(result)})

    def write_index(
        self,
        axes: Mapping[str, list[int | float]],
        seeds: list[int],
        base: Mapping[str, int | float],
        setup: Mapping[str, int],
        files: Mapping[tuple[int, ...], str],
        record: Mapping[str, Any] | None = None,
    ) -> None:
        index = {
            "format": INDEX_FORMAT,
            "version": package_version(),
            "grid": axes,
            "seeds": seeds,
            "params": base,
            **setup,
            "runs": [[list(i), name] for i, name in files.items()],
        }
        if record is not None:
            index["provenance"] = {k: v for k, v in record.items() if k not in FIELDS}
        _write_json(self.root / INDEX_NAME, index)


def read_run_file(path: Path) -> tuple[dict[str, Any], str | None]:
    """The run file at ``path`` and why it cannot be used, or None: a file whose content does
    not match its checksum (a flipped bit, an edit) is not the run that was saved."""
    record, problem = read_checked_json(path)
    if problem is not None:
        return {}, problem
    if "inputs" not in record or "result" not in record:
        return {}, "it lacks its inputs or result"
    return record, _result_problem(record["result"])


def _write_json(path: Path, content: Any) -> None:
    def write(handle: BinaryIO) -> None:
        handle.write(json.dumps(content, indent=1, allow_nan=True).encode())

    write_atomically(path, write)


def is_sweep_dir(directory: str | os.PathLike[str]) -> bool:
    """Whether ``directory`` holds a sweep written by ``sweep(..., out=directory)``; its index
    may still be damaged, which ``load_sweep`` reports."""
    try:
        index = json.loads((Path(directory) / INDEX_NAME).read_text())
    except (OSError, ValueError):
        return False
    return isinstance(index, dict) and index.get("format") == INDEX_FORMAT
