"""Recorded stores: a Zarr store that grows along ``time`` and survives any interruption, and
the checks that tell a whole store from a damaged one."""

from __future__ import annotations

import contextlib
import errno
import fcntl
import json
import math
import os
import shutil
import tempfile
import time
import zlib
from collections.abc import Iterator, Mapping
from pathlib import Path
from typing import Any, NamedTuple

import numpy as np
import xarray as xr

from ..core.fields import FRAME_VARIABLES
from ..core.parameters import check_run_settings
from ..core.wording import plural
from .durable import fsync_path, write_atomically

_CONSOLIDATED = ".zmetadata"
# Beside Zarr's own "metadata" in the consolidated metadata, and so committed with it: the
# checksum of each committed chunk's records by array and chunk key, which binds every chunk to
# its place, and of each set of attributes. Zarr and xarray ignore the key.
CHECKSUMS = "murmurex_checksums"
_CHECKSUMS_FORMAT = 1
# Temporary files of a write that a kill cut short: the consolidated metadata's (ours) and
# those of Zarr's own atomic writes of chunks and array metadata.
_TEMPORARY_PREFIX = _CONSOLIDATED + "."
_TEMPORARY_SUFFIX = ".partial"


def local_store(path: str | os.PathLike[str], *, read_only: bool = False) -> Any:
    """The Zarr store of the directory ``path``, for every open of a store: Zarr, xarray and
    fsspec read a string as a URL, so a path such as ``a#b``, ``q?x``, ``col::x`` or
    ``file:x`` would name another place or a protocol."""
    from zarr.storage import LocalStore

    return LocalStore(os.fspath(path), read_only=read_only)


def along_time(array: Any) -> bool:
    dims: Any = array.attrs.get("_ARRAY_DIMENSIONS")
    return bool(dims) and dims[0] == "time"


def _canonical(value: Any) -> bytes:
    return json.dumps(value, sort_keys=True, separators=(",", ":"), allow_nan=True).encode()


def _is_attributes(key: str) -> bool:
    return key == ".zattrs" or key.endswith("/.zattrs")


def _records_checksum(values: np.ndarray, previous: int = 0) -> int:
    """CRC-32 of the values of a chunk's committed records, as stored (C order, the array's
    dtype): continued from ``previous``, the checksum of the chunk's earlier records."""
    return zlib.crc32(np.ascontiguousarray(values), previous)


def _chunk_key(index: int, ndim: int, separator: str = ".") -> str:
    return separator.join([str(index)] + ["0"] * (ndim - 1))


def _new_checksums(template: xr.Dataset, metadata: dict[str, Any]) -> dict[str, Any] | None:
    """The checksums of a store just made from ``template`` (its chunks, those of the arrays
    without a time axis, hold the template's values), or None when its chunks carry no CRC-32C:
    a store without chunk checksums gets none. Taken from the values written, not read back
    through Zarr, which cost a tenth of a second per store."""
    listed = metadata["metadata"]
    names = [key[: -len("/.zarray")] for key in listed if key.endswith("/.zarray")]
    if not all((listed[f"{n}/.zarray"].get("compressor") or {}).get("id") == "crc32c"
               for n in names):
        return None
    chunks: dict[str, dict[str, int]] = {}
    for name in names:
        meta = listed[f"{name}/.zarray"]
        values = np.asarray(template[name].values, dtype=np.dtype(meta["dtype"]))
        shape, sizes = meta["shape"], meta["chunks"]
        separator = meta.get("dimension_separator", ".")
        entries = chunks[name] = {}
        for index in _grid([math.ceil(n / c) for n, c in zip(shape, sizes, strict=True)]):
            region = tuple(slice(i * c, (i + 1) * c) for i, c in zip(index, sizes, strict=True))
            entries[separator.join(map(str, index)) or "0"] = _records_checksum(values[region])
    return {"format": _CHECKSUMS_FORMAT, "attributes": {}, "chunks": chunks}


def _seal(metadata: dict[str, Any]) -> None:
    # The attributes' checksums follow the attributes of every commit.
    checksums = metadata.get(CHECKSUMS)
    if checksums is not None:
        listed = metadata["metadata"]
        checksums["attributes"] = {
            key: zlib.crc32(_canonical(value)) for key, value in listed.items() if _is_attributes(key)
        }


def _grid(counts: list[int]) -> Iterator[tuple[int, ...]]:
    """Every chunk index of a grid of ``counts`` chunks per dimension, last dimension fastest,
    made one at a time: a claimed shape must not cost memory before its chunks are looked at."""
    for flat in range(math.prod(counts)):
        index = []
        for count in reversed(counts):
            flat, i = divmod(flat, count)
            index.append(i)
        yield tuple(reversed(index))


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


def _codec_pipeline(meta: Mapping[str, Any]) -> list[Any]:
    """The codecs a format-2 array's chunks pass through on the way to disk, in order."""
    from numcodecs import get_codec

    codecs = [get_codec(dict(config)) for config in meta.get("filters") or ()]
    if meta.get("compressor"):
        codecs.append(get_codec(dict(meta["compressor"])))
    return codecs


def _fill_value(meta: Mapping[str, Any], dtype: np.dtype) -> Any:
    fill = meta.get("fill_value")
    if fill is None:
        return 0
    if isinstance(fill, str):  # "NaN", "Infinity", "-Infinity"
        return float(fill)
    return np.array(fill).astype(dtype)


class _ChunkWriter:
    """Writes the records of one chunk of every array straight into its chunk file, encoded as
    Zarr encodes it (format 2), so that a block costs its bytes: through Zarr's array interface
    each variable took two round trips of its event loop, more than the chunks themselves for
    small flocks. Readers see the standard layout; ``.zarray`` keeps the committed shape."""

    def __init__(self, path: Path, listed: Mapping[str, Any], names: list[str]) -> None:
        self.path = path
        self.meta = {name: listed[f"{name}/.zarray"] for name in names}
        self.codecs = {name: _codec_pipeline(meta) for name, meta in self.meta.items()}

    def _chunk_bytes(self, name: str, values: np.ndarray, start: int) -> bytes:
        meta = self.meta[name]
        rows = meta["chunks"][0]
        dtype = np.dtype(meta["dtype"])
        index, offset = divmod(start, rows)
        chunk = np.full((rows, *meta["chunks"][1:]), _fill_value(meta, dtype), dtype=dtype)
        if offset:
            # A chunk continued after an interruption keeps the records it holds; a store of an
            # earlier version has no file for a chunk of fill values only.
            with contextlib.suppress(FileNotFoundError):
                chunk[:offset] = self._read_chunk(name, index, chunk.shape, dtype)[:offset]
        chunk[offset:offset + len(values)] = values
        data: Any = np.ascontiguousarray(chunk)
        for codec in self.codecs[name]:
            data = codec.encode(data)
        return bytes(data)

    def _read_chunk(self, name: str, index: int, shape: tuple[int, ...],
                    dtype: np.dtype) -> np.ndarray:
        data: Any = (self.path / name / _chunk_key(index, len(shape))).read_bytes()
        for codec in reversed(self.codecs[name]):
            data = codec.decode(data)
        return np.frombuffer(data, dtype=dtype).reshape(shape)

    def write(self, values: Mapping[str, np.ndarray], start: int, end: int) -> None:
        """Chunk files and shapes of ``start:end`` (within one chunk) of every array, synced."""
        staged = []
        for name, block in values.items():
            key = _chunk_key(start // self.meta[name]["chunks"][0], block.ndim)
            target = self.path / name / key
            temporary = target.with_name(f".{key}.{os.getpid()}{_TEMPORARY_SUFFIX}")
            temporary.write_bytes(self._chunk_bytes(name, block, start))
            staged.append((temporary, target))
        # On disk before they replace anything, then the renames with their directories.
        _sync_all([(temporary, False) for temporary, _ in staged])
        for temporary, target in staged:
            os.replace(temporary, target)
        _sync_all([(self.path / name, True) for name in values])
        for name in values:
            meta = self.meta[name]
            meta["shape"][0] = end
            shape_file = self.path / name / ".zarray"
            temporary = shape_file.with_name(f".zarray.{os.getpid()}{_TEMPORARY_SUFFIX}")
            temporary.write_text(json.dumps(meta, indent=2))
            os.replace(temporary, shape_file)


def _sync_all(paths: list[tuple[Path, bool]]) -> None:
    for path, directory in paths:
        fsync_path(path, directory=directory)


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
        self._chunks: _ChunkWriter | None = None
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
            made = scratch / "store"
            empty = template.isel(time=slice(0, 0))
            empty.to_zarr(
                local_store(made), mode="w-", encoding=encoding, zarr_format=2,
                consolidated=True, write_empty_chunks=True,
            )
            # Made with its checksums, so that the store never exists without them.
            metadata = json.loads((made / _CONSOLIDATED).read_text())
            checksums = _new_checksums(empty, metadata)
            if checksums is not None:
                metadata[CHECKSUMS] = checksums
                _seal(metadata)
                (made / _CONSOLIDATED).write_text(json.dumps(metadata, indent=4))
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
        group = zarr.open_group(local_store(self.path), mode="r+", use_consolidated=False)
        self._arrays = {name: self._writable(group[name]) for name in [*template.data_vars, "time"]}
        self._chunks = _ChunkWriter(self.path, self._metadata["metadata"], list(self._arrays))

    def open(self, records: int, lock_fd: int | None = None) -> None:
        """Continue a store that holds ``records`` committed records (``lock_fd``: the writing
        lock, when the caller holds it already)."""
        import zarr

        self._lock_fd = lock_for_writing(self.path) if lock_fd is None else lock_fd
        # A store of an earlier version, without checksums, is continued without them.
        self._metadata = json.loads((self.path / _CONSOLIDATED).read_text())
        group = zarr.open_group(local_store(self.path), mode="r+", use_consolidated=False)
        self._arrays = {
            name: self._writable(array) for name, array in group.arrays() if along_time(array)
        }
        for name, array in self._arrays.items():
            if array.chunks[0] != self.chunk:
                raise ValueError(
                    f"{self.path}: {name} has time chunks of {array.chunks[0]}, not {self.chunk}"
                )
        self._chunks = _ChunkWriter(self.path, self._metadata["metadata"], list(self._arrays))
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
        listed = self._metadata["metadata"]
        checksums = self._metadata.get(CHECKSUMS)
        written = {
            name: np.ascontiguousarray(block[name].values,
                                       dtype=np.dtype(listed[f"{name}/.zarray"]["dtype"]))
            for name in self._arrays
        }
        # On disk before the commit, names included, so a power cut cannot commit lost chunks.
        assert self._chunks is not None
        self._chunks.write(written, start, end)
        for name, array in self._arrays.items():
            key = _chunk_key(start // self.chunk, array.ndim)
            if checksums is not None:
                # The checksum covers the chunk's committed records only: a chunk continued
                # after an interruption keeps its checksum valid until the commit extends it.
                entries = checksums["chunks"].setdefault(name, {})
                previous = entries.get(key, 0) if start % self.chunk else 0
                entries[key] = _records_checksum(written[name], previous)
        self._commit()
        self.committed = end

    def update_attrs(self, attrs: Mapping[str, Any]) -> None:
        """Change the store's attributes; readers see the change with the next commit, here."""
        import zarr

        zarr.open_group(local_store(self.path), mode="r+", use_consolidated=False).attrs.update(attrs)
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

        _seal(self._metadata)

        def dump(handle: Any) -> None:
            handle.write(json.dumps(self._metadata, indent=4).encode())

        write_atomically(consolidated, dump)

    def trim(self, records: int, held: int) -> None:
        """Cut every time-indexed array of the (verified, locked) store that holds ``held``
        records back to its first ``records``; later records, and any half-written append, are
        left to be written again."""
        import zarr

        group = zarr.open_group(local_store(self.path), mode="r+", use_consolidated=False)
        clear_temporary_files(self.path)
        # The commit first, then the arrays: readers go by the consolidated metadata, and arrays
        # longer than it are what an interrupted append leaves too, so a kill in between leaves a
        # store that opens and resumes.
        self._metadata = json.loads((self.path / _CONSOLIDATED).read_text())
        listed, checksums = self._metadata["metadata"], self._metadata.get(CHECKSUMS)
        arrays = [(name, array) for name, array in group.arrays() if along_time(array)]
        if held != records:
            for name, array in arrays:
                meta = listed[f"{name}/.zarray"]
                meta["shape"][0] = records
                if checksums is not None:
                    self._trim_checksums(checksums["chunks"].get(name, {}), array, meta, records)
            self._commit()
        for name, array in arrays:
            if array.shape[0] != records:
                array.resize((records, *array.shape[1:]))
                fsync_path(self.path / name / ".zarray")

    @staticmethod
    def _trim_checksums(entries: dict[str, int], array: Any, meta: Mapping[str, Any],
                        records: int) -> None:
        # Chunks past the records kept go; the one they end in is checksummed over those kept.
        chunk, separator = array.chunks[0], meta.get("dimension_separator", ".")
        for key in [key for key in entries if int(key.split(separator)[0]) * chunk >= records]:
            del entries[key]
        if records % chunk:
            first = records - records % chunk
            values = np.asarray(array[first:records], dtype=np.dtype(meta["dtype"]))
            entries[_chunk_key(first // chunk, array.ndim, separator)] = _records_checksum(values)


class DamagedStore(ValueError):
    """A recorded store that lacks an array or a chunk of its records, whose arrays or metadata
    disagree or are malformed, whose chunk fails its checksum or lies in another's place, or
    whose run attributes are not a run's: its records cannot be trusted as they are."""


def _one_line(exc: BaseException) -> str:
    return " ".join(str(exc).split()) or type(exc).__name__


def open_run(path: str | os.PathLike[str], *, verify: bool = True) -> xr.Dataset:
    """Open a recorded run lazily: values are read from the store only when indexed or loaded.

    The store is read through its consolidated metadata, which holds exactly the records a
    run committed, also when the run was stopped in the middle of a write. With ``verify`` (the
    default) the store is first checked as ``verify_store`` checks it, which reads every chunk
    once; a damaged store raises ``DamagedStore`` (a ValueError) naming the array and the chunk.
    Temporary files that a killed write left in the store are removed, unless a run is
    writing it. ``path`` is always a local path, never read as a URL."""
    if verify:
        verify_store(path)
    store = Path(path)
    if store.is_dir():
        remove_temporary_files(store)
    try:
        # Without dask chunks, indexing reads just the chunks it touches and needs no scheduler.
        dataset: xr.Dataset = xr.open_zarr(local_store(path, read_only=True), chunks=None,
                                           consolidated=True)
    except Exception as exc:
        if not verify:
            raise
        raise DamagedStore(f"{os.fspath(path)} is damaged: xarray cannot read it "
                           f"({_one_line(exc)})") from None
    return dataset


def _read_json(path: Path) -> Any:
    try:
        return json.loads(path.read_bytes())
    except (OSError, ValueError):
        return None


class _ArrayLayout(NamedTuple):
    """An array's metadata as ``verify_store`` reads it, each field checked for its type."""

    shape: list[int]
    chunks: list[int]
    dtype: np.dtype[Any]
    codecs: list[Any]
    separator: str
    order: str
    dims: list[str]
    checksummed: bool


def _counts(values: Any, minimum: int) -> bool:
    return isinstance(values, list) and all(type(v) is int and v >= minimum for v in values)


def _array_layout(array: str, meta: Any, attrs: Any, fault: Any) -> _ArrayLayout:
    from numcodecs import get_codec

    where = f"array {array}: {array}/.zarray in {_CONSOLIDATED}"
    if not isinstance(meta, dict):
        raise fault(f"{where} is not an object")
    shape, chunks = meta.get("shape"), meta.get("chunks")
    if not _counts(shape, 0):
        raise fault(f"{where} has no shape of whole numbers")
    if not (_counts(chunks, 1) and len(chunks) == len(shape)):
        raise fault(f"{where} has no chunk size above 0 for each of its {len(shape)} dimensions")
    try:
        dtype = np.dtype(meta.get("dtype"))
    except (TypeError, ValueError):
        dtype = None
    if not isinstance(meta.get("dtype"), str) or dtype is None or dtype.kind not in "biuf":
        raise fault(f"{where} has no number dtype")
    compressor, filters = meta.get("compressor"), meta.get("filters")
    try:
        if not (compressor is None or isinstance(compressor, dict)) or not (
            filters is None or (isinstance(filters, list) and all(isinstance(f, dict) for f in filters))
        ):
            raise TypeError
        codecs = [get_codec(dict(c)) for c in [*(filters or []), compressor] if c]
    except Exception:
        raise fault(f"{where} names codecs that cannot be read") from None
    separator, order = meta.get("dimension_separator", "."), meta.get("order", "C")
    if separator not in (".", "/") or order not in ("C", "F"):
        raise fault(f"{where} has no valid dimension_separator or order")
    if not isinstance(attrs, dict):
        raise fault(f"array {array}: its attributes {array}/.zattrs are missing from {_CONSOLIDATED}")
    dims = attrs.get("_ARRAY_DIMENSIONS")
    if not (isinstance(dims, list) and all(isinstance(d, str) for d in dims)
            and len(dims) == len(shape) and len(set(dims)) == len(dims)):
        raise fault(f"array {array}: its _ARRAY_DIMENSIONS do not name its {len(shape)} dimensions")
    checksummed = (compressor or {}).get("id") == "crc32c"
    return _ArrayLayout(shape, chunks, dtype, codecs, separator, order, dims, checksummed)


def _checked_checksums(checksums: Any, fault: Any) -> dict[str, Any] | None:
    if checksums is None:
        return None
    if not (
        isinstance(checksums, dict) and checksums.get("format") == _CHECKSUMS_FORMAT
        and isinstance(checksums.get("attributes"), dict) and isinstance(checksums.get("chunks"), dict)
        and all(isinstance(entries, dict) for entries in checksums["chunks"].values())
    ):
        raise fault(f"its checksums in {_CONSOLIDATED} are malformed")
    return checksums


def verify_store(path: str | os.PathLike[str], records: int | None = None) -> int:
    """Check a recorded store without changing it, and return how many records it holds.

    Every field of the consolidated metadata that is read has the type it must have; every
    array it lists has its own metadata and attributes, agreeing with it, and the store's
    attributes on disk agree with it too; the attributes are a run's (every parameter, safe
    together, the seed, the step count and the record interval); the arrays along ``time`` hold
    the same number of records and the arrays agree on the size of each dimension; every chunk
    of those records is present, its checksum right and its records those the store committed in
    its place; the record times increase. ``records``: check only the first ``records`` (a run
    resumes with those), which the store must hold. Memory and time grow with the chunks that
    exist, never with a shape the metadata claims.

    The consolidated metadata (the commit point) holds a checksum of each committed chunk's
    records, keyed by array and chunk, and of each set of attributes. Stores written before it
    did are checked as far as they allow, without these; and stores written before chunks
    carried checksums as well: a chunk must decode to its size, and a missing chunk of an integer
    array is accepted, since Zarr did not write chunks that held only zeros. Any fault raises
    ``DamagedStore`` in one line naming the array and the chunk (FileNotFoundError when there is
    no store at all)."""
    import zarr

    root = Path(path)
    name = os.fspath(path)
    if records is not None and (type(records) is not int or records < 0):
        raise ValueError(f"records must be a whole number or None, got {records!r}")
    if not root.is_dir():
        raise FileNotFoundError(f"{name}: no such store")

    def fault(problem: str) -> DamagedStore:
        return DamagedStore(f"{name} is damaged: {problem}")

    consolidated = _read_json(root / _CONSOLIDATED)
    if not (isinstance(consolidated, dict) and isinstance(consolidated.get("metadata"), dict)):
        raise fault(f"its metadata {_CONSOLIDATED} is missing or unreadable")
    listed = consolidated["metadata"]
    checksums = _checked_checksums(consolidated.get(CHECKSUMS), fault)
    names = sorted(key[: -len("/.zarray")] for key in listed if key.endswith("/.zarray"))
    for array in names:
        if not array or "/" in array or array.startswith("."):
            raise fault(f"{_CONSOLIDATED} lists an array named {array!r}, which is no array of a run")
    for required in ("time", "bird", *FRAME_VARIABLES):
        if required not in names:
            raise fault(f"array {required} is missing from {_CONSOLIDATED}")
    layouts = {
        array: _array_layout(array, listed[f"{array}/.zarray"], listed.get(f"{array}/.zattrs"), fault)
        for array in names
    }
    if layouts["time"].dims != ["time"]:
        raise fault("array time is not indexed by time alone")
    timed = [array for array in names if layouts[array].dims[0] == "time"]
    held = layouts["time"].shape[0]
    for array in timed:
        count = layouts[array].shape[0]
        if count != held:
            raise fault(f"array {array} holds {count} records, time holds {held}")
    sizes: dict[str, int] = {}
    for array in names:
        for dim, size in zip(layouts[array].dims, layouts[array].shape, strict=True):
            if sizes.setdefault(dim, size) != size:
                raise fault(f"array {array} is {size} long along {dim}, other arrays {sizes[dim]}")
    kept = held if records is None else records
    if kept > held:
        raise fault(f"it holds {plural(held, 'record')}, not the {kept} its checkpoint follows")

    for array in names:
        _verify_array_metadata(root, array, listed[f"{array}/.zarray"], layouts[array],
                               array in timed, kept, fault)
    _verify_attributes(root, listed, names, checksums, fault)
    settings = listed[".zattrs"]
    try:
        check_run_settings(settings)
    except (TypeError, ValueError) as exc:
        raise fault(f"its run attributes are not a run's: {_one_line(exc)}") from None
    if settings["kN_BIRDS"] != sizes["bird"]:
        raise fault(f"its attributes say kN_BIRDS = {settings['kN_BIRDS']}, its arrays hold "
                    f"{sizes['bird']} birds")

    # Arrays whose every chunk must be there first: their first missing chunk ends the check,
    # so the arrays that may lack chunks are looked at only over sizes shown to exist.
    def complete(array: str) -> bool:
        return layouts[array].checksummed or layouts[array].dtype.kind not in "iu"

    for array in sorted(names, key=lambda a: (not complete(a), a)):
        _verify_chunks(root, array, layouts[array], array in timed, held, kept, checksums,
                       complete(array), fault)

    # Zeros where a chunk of times is missing from a store without checksums show here.
    try:
        group = zarr.open_group(local_store(root, read_only=True), mode="r", use_consolidated=True)
        times = np.asarray(group["time"][:kept])
    except Exception as exc:
        raise fault(f"Zarr cannot read it ({_one_line(exc)})") from None
    steps_back = np.flatnonzero(np.diff(times) <= 0)
    if steps_back.size:
        i = int(steps_back[0]) + 1
        chunk = layouts["time"].chunks[0]
        raise fault(f"chunk time/{i // chunk}: record {i} is at step {times[i]}, not after "
                    f"{times[i - 1]}")
    return held


def _verify_attributes(root: Path, listed: Mapping[str, Any], names: list[str],
                       checksums: Mapping[str, Any] | None, fault: Any) -> None:
    """The store's attributes and each array's, as committed, as on disk and as checksummed."""
    for key in [".zattrs", *(f"{array}/.zattrs" for array in names)]:
        committed = listed.get(key)
        if not isinstance(committed, dict):
            raise fault(f"its attributes {key} are missing from {_CONSOLIDATED}")
        # Zarr reads the store's own attributes from the file, not from the commit.
        own = _read_json(root / key) if (root / key).exists() else {}
        if not isinstance(own, dict) or _canonical(own) != _canonical(committed):
            raise fault(f"its attributes {key} disagree with {_CONSOLIDATED}")
        if checksums is not None and checksums["attributes"].get(key) != zlib.crc32(
            _canonical(committed)
        ):
            raise fault(f"its attributes {key} fail their checksum")


def _verify_array_metadata(root: Path, array: str, meta: Mapping[str, Any],
                           layout: _ArrayLayout, timed: bool, kept: int, fault: Any) -> None:
    own = _read_json(root / array / ".zarray")
    if not isinstance(own, dict):
        raise fault(f"array {array} has lost its metadata {array}/.zarray")
    shape, own_shape = layout.shape, own.get("shape")
    same = {k: v for k, v in own.items() if k != "shape"} == {
        k: v for k, v in meta.items() if k != "shape"
    }
    if not (
        same and isinstance(own_shape, list) and len(own_shape) == len(shape)
        and (own_shape[1:] == shape[1:] and _counts(own_shape[:1], kept) if timed
             else own_shape == shape)
    ):
        raise fault(f"array {array}: {array}/.zarray disagrees with {_CONSOLIDATED}")


def _verify_chunks(root: Path, array: str, layout: _ArrayLayout, timed: bool, held: int,
                   kept: int, checksums: Mapping[str, Any] | None, complete: bool,
                   fault: Any) -> None:
    shape, chunks, dtype = layout.shape, layout.chunks, layout.dtype
    # Records are checksummed as committed, so over all ``held``; only the first ``kept`` are read.
    committed = [held, *shape[1:]] if timed else shape
    extent = [kept, *shape[1:]] if timed else shape
    entries = None
    if checksums is not None:
        entries = checksums["chunks"].get(array)
        expected = math.prod(math.ceil(n / c) for n, c in zip(committed, chunks, strict=True))
        # Counted before any chunk is looked for, so a shape edited to billions fails at once.
        if not isinstance(entries, dict) or len(entries) != expected:
            listed = len(entries) if isinstance(entries, dict) else 0
            raise fault(f"array {array}: {_CONSOLIDATED} holds checksums of {listed} chunks, "
                        f"its shape has {expected}")
    chunk_bytes = math.prod(chunks) * dtype.itemsize
    for index in _grid([math.ceil(n / c) for n, c in zip(extent, chunks, strict=True)]):
        key = layout.separator.join(map(str, index)) or "0"
        chunk = f"chunk {array}/{key}"
        try:
            data = (root / array / key).read_bytes()
        except FileNotFoundError:
            if complete:
                raise fault(f"{chunk} is missing") from None
            continue
        except OSError as exc:
            raise fault(f"{chunk} cannot be read ({exc.strerror})") from None
        try:
            decoded = data
            for codec in reversed(layout.codecs):
                decoded = codec.decode(decoded)
            values = np.frombuffer(memoryview(decoded).cast("B"), dtype=dtype)
        except Exception:
            values = None
        if values is None or values.nbytes != chunk_bytes:
            problem = "fails its checksum" if layout.checksummed else "does not decode"
            raise fault(f"{chunk} {problem}")
        if entries is not None:
            region = tuple(slice(0, min(c, n - i * c))
                           for i, c, n in zip(index, chunks, committed, strict=True))
            stored = values.reshape(chunks, order=layout.order)[region]
            if entries.get(key) != _records_checksum(stored):
                raise fault(f"{chunk} does not hold the records the store committed there")
