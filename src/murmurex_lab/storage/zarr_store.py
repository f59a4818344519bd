"""Recorded stores: a Zarr store that grows along ``time`` and survives any interruption, and
the checks that tell a whole store from a damaged one."""

from __future__ import annotations

import contextlib
import errno
import fcntl
import itertools
import json
import math
import os
import shutil
import tempfile
import time
from collections.abc import Mapping
from pathlib import Path
from typing import Any

import numpy as np
import xarray as xr

from ..core.fields import FRAME_VARIABLES
from ..core.wording import plural
from .durable import fsync_path, write_atomically

_CONSOLIDATED = ".zmetadata"
# Temporary files of a write that a kill cut short: the consolidated metadata's (ours) and
# those of Zarr's own atomic writes of chunks and array metadata.
_TEMPORARY_PREFIX = _CONSOLIDATED + "."
_TEMPORARY_SUFFIX = ".partial"


def along_time(array: Any) -> bool:
    dims: Any = array.attrs.get("_ARRAY_DIMENSIONS")
    return bool(dims) and dims[0] == "time"


def _chunk_codecs() -> dict[str, Any]:
    """Each chunk compressed as Zarr compresses by default, then followed by its CRC-32C, so
    that any change to the bytes on disk is found before they are read as data."""
    from numcodecs import CRC32C, Blosc

    return {"filters": [Blosc(cname="lz4", clevel=5, shuffle=Blosc.SHUFFLE)],
            "compressors": [CRC32C()]}


def _lock(path: Path, how: int) -> int | None:
    """A lock on the store's directory (released with its descriptor); None when held elsewhere."""
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(fd, how | fcntl.LOCK_NB)
    except BlockingIOError:
        os.close(fd)
        return None
    except BaseException:
        os.close(fd)
        raise
    return fd


def lock_for_writing(path: Path) -> int:
    # A reader holds the lock only while it clears temporary files: wait that out.
    for _ in range(100):
        fd = _lock(path, fcntl.LOCK_EX)
        if fd is not None:
            return fd
        time.sleep(0.01)
    raise ValueError(f"{path} is being written by another run")


def remove_temporary_files(path: Path) -> None:
    """Remove what writes cut short by a kill left behind, unless a run is writing the store:
    its temporary files are live."""
    fd = _lock(path, fcntl.LOCK_SH)
    if fd is None:
        return
    try:
        clear_temporary_files(path)
    finally:
        os.close(fd)


def clear_temporary_files(path: Path) -> None:
    # Only with the store's lock held: no write of a run is live.
    for directory in (path, *(entry for entry in path.iterdir() if entry.is_dir())):
        for entry in directory.iterdir():
            if (directory == path and entry.name.startswith(_TEMPORARY_PREFIX)) or (
                entry.name.endswith(_TEMPORARY_SUFFIX)
            ):
                with contextlib.suppress(OSError):
                    entry.unlink()


class ZarrSink:
    """A Zarr store (format 2) that grows along ``time`` one block of records at a time.

    The consolidated metadata is the commit point: readers open the store through it, and it
    is replaced whole (a new file renamed over the old) only after a block's chunks and array
    metadata are written. A block lies within one time chunk; it starts on a chunk boundary
    unless it continues a chunk that an interrupted run left partly filled, and Zarr replaces
    such a chunk whole (a new file renamed over the old), with the committed records in it
    unchanged. A store stopped at any moment, even by SIGKILL, therefore opens with the records
    of its last commit, each complete. Every chunk is written, even one of fill values, and
    ends in its checksum, so that ``verify_store`` can tell a whole store from a damaged one.
    While a sink writes, it holds a lock on the store's directory.
    """

    def __init__(self, path: str | os.PathLike[str], chunk: int) -> None:
        self.path = Path(path)
        self.chunk = chunk
        self.committed = 0
        self._arrays: dict[str, Any] = {}
        self._metadata: dict[str, Any] = {}
        self._lock_fd: int | None = None

    def create(self, template: xr.Dataset) -> None:
        """Write the store with no records, under a temporary name then renamed into place, so
        that it never exists half made."""
        import zarr

        encoding = {
            name: {"chunks": (self.chunk,) + template[name].shape[1:], **_chunk_codecs()}
            for name in list(template.data_vars) + ["time"]
        }
        encoding["bird"] = _chunk_codecs()
        scratch = Path(tempfile.mkdtemp(prefix=f".{self.path.name}.", dir=self.path.parent))
        try:
            # Zarr format 2 keeps consolidated metadata standard, so a plain ``open_zarr``
            # reads the store without warnings.
            template.isel(time=slice(0, 0)).to_zarr(
                scratch / "store", mode="w-", encoding=encoding, zarr_format=2, consolidated=True,
                write_empty_chunks=True,
            )
            for directory, _, files in os.walk(scratch / "store"):
                for name in files:
                    fsync_path(os.path.join(directory, name))
                fsync_path(directory, directory=True)
            os.rename(scratch / "store", self.path)
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
        fsync_path(self.path.parent, directory=True)
        self._lock_fd = lock_for_writing(self.path)
        self._metadata = json.loads((self.path / _CONSOLIDATED).read_text())
        group = zarr.open_group(self.path, mode="r+", use_consolidated=False)
        self._arrays = {name: self._writable(group[name]) for name in [*template.data_vars, "time"]}

    def open(self, records: int, lock_fd: int | None = None) -> None:
        """Continue a store that holds ``records`` committed records (``lock_fd``: the writing
        lock, when the caller holds it already)."""
        import zarr

        self._lock_fd = lock_for_writing(self.path) if lock_fd is None else lock_fd
        self._metadata = json.loads((self.path / _CONSOLIDATED).read_text())
        group = zarr.open_group(self.path, mode="r+", use_consolidated=False)
        self._arrays = {
            name: self._writable(array) for name, array in group.arrays() if along_time(array)
        }
        for name, array in self._arrays.items():
            if array.chunks[0] != self.chunk:
                raise ValueError(
                    f"{self.path}: {name} has time chunks of {array.chunks[0]}, not {self.chunk}"
                )
        self.committed = records

    @staticmethod
    def _writable(array: Any) -> Any:
        # Zarr skips chunks that hold only fill values; a missing chunk would then be
        # indistinguishable from a lost one.
        return array.with_config({"write_empty_chunks": True})

    def write(self, block: xr.Dataset) -> None:
        """Append ``block`` and commit it; the first write makes the store if ``create`` has not."""
        if not self._arrays:
            self.create(block)
        start, size = self.committed, block.sizes["time"]
        end = start + size
        if (end - 1) // self.chunk != start // self.chunk:
            raise ValueError(f"records {start} to {end - 1} span two chunks of {self.chunk}")
        # Array metadata and chunks first; readers go by the consolidated metadata and ignore
        # both until the commit below.
        for name, array in self._arrays.items():
            array.resize((end, *array.shape[1:]))
            array[start:end] = block[name].values
        # On disk before the commit, names included, so a power cut cannot commit lost chunks.
        for name, array in self._arrays.items():
            key = ".".join([str(start // self.chunk)] + ["0"] * (array.ndim - 1))
            with contextlib.suppress(FileNotFoundError):  # a chunk of fill values Zarr skipped
                fsync_path(self.path / name / key)
            fsync_path(self.path / name, directory=True)
            self._metadata["metadata"][f"{name}/.zarray"]["shape"][0] = end
        self._commit()
        self.committed = end

    def update_attrs(self, attrs: Mapping[str, Any]) -> None:
        """Change the store's attributes; readers see the change with the next commit, here."""
        import zarr

        zarr.open_group(self.path, mode="r+", use_consolidated=False).attrs.update(attrs)
        self._metadata["metadata"].setdefault(".zattrs", {}).update(attrs)
        self._commit()

    def close(self) -> None:
        """Release the store to other writers; it stays readable."""
        if self._lock_fd is not None:
            os.close(self._lock_fd)
            self._lock_fd = None

    def __del__(self) -> None:
        self.close()

    def _commit(self) -> None:
        # Replaced whole, with the permissions the store was made with.
        consolidated = self.path / _CONSOLIDATED
        if not consolidated.exists():
            # The store was removed under the sink: committing would make a new one of lost chunks.
            raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), str(consolidated))

        def dump(handle: Any) -> None:
            handle.write(json.dumps(self._metadata, indent=4).encode())

        write_atomically(consolidated, dump)

    def trim(self, records: int, held: int) -> None:
        """Cut every time-indexed array of the (verified, locked) store that holds ``held``
        records back to its first ``records``; later records, and any half-written append, are
        left to be written again."""
        import zarr

        group = zarr.open_group(self.path, mode="r+", use_consolidated=False)
        clear_temporary_files(self.path)
        # The commit first, then the arrays: readers go by the consolidated metadata, and arrays
        # longer than it are what an interrupted append leaves too, so a kill in between leaves a
        # store that opens and resumes.
        self._metadata = json.loads((self.path / _CONSOLIDATED).read_text())
        arrays = [(name, array) for name, array in group.arrays() if along_time(array)]
        if held != records:
            for name, _ in arrays:
                self._metadata["metadata"][f"{name}/.zarray"]["shape"][0] = records
            self._commit()
        for name, array in arrays:
            if array.shape[0] != records:
                array.resize((records, *array.shape[1:]))
                fsync_path(self.path / name / ".zarray")


class DamagedStore(ValueError):
    """A recorded store that lacks an array or a chunk of its records, whose arrays disagree,
    or whose chunk fails its checksum: its records cannot be trusted as they are."""


def open_run(path: str | os.PathLike[str], *, verify: bool = True) -> xr.Dataset:
    """Open a recorded run lazily: values are read from the store only when indexed or loaded.

    The store is read through its consolidated metadata, which holds exactly the records a
    run committed, also when the run was stopped in the middle of a write. With ``verify`` (the
    default) the store is first checked as ``verify_store`` checks it, which reads every chunk
    once; a damaged store raises ``DamagedStore`` (a ValueError) naming the array and the chunk.
    Temporary files that a killed write left in the store are removed, unless a run is
    writing it."""
    if verify:
        verify_store(path)
    store = Path(path)
    if store.is_dir():
        remove_temporary_files(store)
    # Without dask chunks, indexing reads just the chunks it touches and needs no scheduler.
    dataset: xr.Dataset = xr.open_zarr(os.fspath(path), chunks=None, consolidated=True)
    return dataset


def _read_json(path: Path) -> Any:
    try:
        return json.loads(path.read_bytes())
    except (OSError, ValueError):
        return None


def verify_store(path: str | os.PathLike[str], records: int | None = None) -> int:
    """Check a recorded store without changing it, and return how many records it holds.

    Every array the consolidated metadata lists has its own metadata, agreeing with it; the
    arrays along ``time`` hold the same number of records; every chunk of those records is
    present and its checksum right; the record times increase. ``records``: check only the
    first ``records`` (a run resumes with those), which the store must hold.

    Stores written before chunks carried checksums are checked as far as they allow: a chunk
    must decode to its size, and a missing chunk of an integer array is accepted, since Zarr
    did not write chunks that held only zeros. Any fault raises ``DamagedStore`` in one line
    naming the array and the chunk (FileNotFoundError when there is no store at all)."""
    from numcodecs import get_codec

    root = Path(path)
    name = os.fspath(path)
    if not root.is_dir():
        raise FileNotFoundError(f"{name}: no such store")

    def fault(problem: str) -> DamagedStore:
        return DamagedStore(f"{name} is damaged: {problem}")

    consolidated = _read_json(root / _CONSOLIDATED)
    if not (isinstance(consolidated, dict) and isinstance(consolidated.get("metadata"), dict)):
        raise fault(f"its metadata {_CONSOLIDATED} is missing or unreadable")
    listed = consolidated["metadata"]
    arrays = sorted(key[: -len("/.zarray")] for key in listed if key.endswith("/.zarray"))
    for required in ("time", "bird", *FRAME_VARIABLES):
        if required not in arrays:
            raise fault(f"array {required} is missing from {_CONSOLIDATED}")
    along_time = [
        array for array in arrays
        if (listed.get(f"{array}/.zattrs") or {}).get("_ARRAY_DIMENSIONS", [None])[0] == "time"
    ]
    held = listed["time/.zarray"]["shape"][0]
    for array in along_time:
        count = listed[f"{array}/.zarray"]["shape"][0]
        if count != held:
            raise fault(f"array {array} holds {count} records, time holds {held}")
    kept = held if records is None else records
    if kept > held:
        raise fault(f"it holds {plural(held, 'record')}, not the {kept} its checkpoint follows")

    for array in arrays:
        meta = listed[f"{array}/.zarray"]
        own = _read_json(root / array / ".zarray")
        if not isinstance(own, dict):
            raise fault(f"array {array} has lost its metadata {array}/.zarray")
        shape, own_shape = meta["shape"], own.get("shape")
        timed = array in along_time
        same = {k: v for k, v in own.items() if k != "shape"} == {
            k: v for k, v in meta.items() if k != "shape"
        }
        if not (
            same and isinstance(own_shape, list) and len(own_shape) == len(shape)
            and (own_shape[1:] == shape[1:] and own_shape[0] >= kept if timed else own_shape == shape)
        ):
            raise fault(f"array {array}: {array}/.zarray disagrees with {_CONSOLIDATED}")
        extent = [kept, *shape[1:]] if timed else shape
        checksummed = (meta.get("compressor") or {}).get("id") == "crc32c"
        codecs = [get_codec(c) for c in [*(meta.get("filters") or []), meta.get("compressor")] if c]
        dtype = np.dtype(meta["dtype"])
        chunk_bytes = math.prod(meta["chunks"]) * dtype.itemsize
        separator = meta.get("dimension_separator", ".")
        grid = [range(math.ceil(n / c)) for n, c in zip(extent, meta["chunks"], strict=True)]
        for index in itertools.product(*grid):
            key = separator.join(map(str, index)) or "0"
            chunk = f"chunk {array}/{key}"
            try:
                data = (root / array / key).read_bytes()
            except FileNotFoundError:
                if checksummed or dtype.kind not in "iu":
                    raise fault(f"{chunk} is missing") from None
                continue
            except OSError as exc:
                raise fault(f"{chunk} cannot be read ({exc.strerror})") from None
            try:
                decoded = data
                for codec in reversed(codecs):
                    decoded = codec.decode(decoded)
                size = np.asarray(decoded).nbytes
            except Exception:
                size = -1
            if size != chunk_bytes:
                problem = "fails its checksum" if checksummed else "does not decode"
                raise fault(f"{chunk} {problem}")

    # Zeros where a chunk of times is missing from a store without checksums show here.
    import zarr

    times = np.asarray(zarr.open_array(root / "time", mode="r")[:kept])
    steps_back = np.flatnonzero(np.diff(times) <= 0)
    if steps_back.size:
        i = int(steps_back[0]) + 1
        chunk = listed["time/.zarray"]["chunks"][0]
        raise fault(f"chunk time/{i // chunk}: record {i} is at step {times[i]}, not after "
                    f"{times[i - 1]}")
    return held
