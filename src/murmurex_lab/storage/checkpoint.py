"""Save, restore and copy simulations exactly; checkpoint files that survive a crash.

A snapshot is the compiled engine's own binary form of everything that determines a simulation's
future: parameters, random-engine state, position in the delay ring, and the frames of the ring.
A restored simulation continues bit for bit as the original would. Like a freshly constructed one,
it has built no KD-tree yet: ``debug_tree`` shows one only after the next ``update()``.
"""

from __future__ import annotations

import json
import mmap
import os
import struct
import zlib
from collections.abc import Mapping
from pathlib import Path
from typing import Any, BinaryIO, NamedTuple

import murmurex

from ..core.provenance import package_version
from .._native import restore as _restore
from .._native import snapshot as _snapshot
from .durable import write_atomically

# File layout: magic | u32 format | u32 metadata length | metadata (UTF-8 JSON) |
# u32 CRC-32 of the metadata | the snapshot, which carries its own checksum.
_MAGIC = b"MRMXCKPT"
_FORMAT = 1
_PREFIX = struct.Struct("<8sII")
_CRC = struct.Struct("<I")
# No real metadata comes near this; a damaged length must not make us read gigabytes.
_MAX_METADATA = 16 * 2**20
# In the snapshot (its layout is the engine's, in io/snapshot.hpp): N and the ring length F
# after the magic, format and version; the ring's current slot right before the F state frames
# (5N doubles each), the F timer frames (2N each) and the closing CRC-32.
_SNAPSHOT_SIZES = struct.Struct("<ii")
_SNAPSHOT_SIZES_AT = 28
_SLOT = struct.Struct("<i")


class Checkpoint(NamedTuple):
    """A loaded checkpoint: the restored simulation, the step it was taken at, and its metadata."""

    simulation: murmurex.Simulation2d
    step: int | None
    metadata: dict[str, Any]


def snapshot(sim: murmurex.Simulation2d) -> bytes:
    """The complete future-determining state of ``sim`` as bytes (about 56 bytes per bird and
    ring frame, plus a 2.7 kB header). TypeError for an object that holds no simulation."""
    return _snapshot(sim)


def restore(data: bytes | bytearray | memoryview) -> murmurex.Simulation2d:
    """A new simulation from ``snapshot`` bytes. It continues exactly as the saved one would.

    Bytes that are not a snapshot of this format, truncated, altered or inconsistent raise
    ValueError with one line saying why; nothing is allocated before they pass every check.
    """
    return _restore(data)


def copy_simulation(sim: murmurex.Simulation2d) -> murmurex.Simulation2d:
    """An independent copy of ``sim``: stepping either never changes the other, and their array
    views never share memory. Both continue identically."""
    return _restore(_snapshot(sim))


def save_checkpoint(
    sim: murmurex.Simulation2d,
    path: str | os.PathLike[str],
    *,
    step: int | None = None,
    metadata: Mapping[str, Any] | None = None,
) -> Path:
    """Write ``sim`` to ``path`` atomically, with the step it was taken at and any JSON metadata.

    The file is written beside its final place, synced, then renamed over it: a crash at any
    moment leaves either the previous file or the new one, never a mixture.
    """
    return save_snapshot(_snapshot(sim), path, step=step, metadata=metadata)


def save_snapshot(
    payload: bytes,
    path: str | os.PathLike[str],
    *,
    step: int | None = None,
    metadata: Mapping[str, Any] | None = None,
) -> Path:
    """``save_checkpoint`` of a simulation whose ``snapshot`` was taken before: a run that writes
    on another thread takes it where the run stands and saves it once the records up to it are
    committed."""
    if step is not None and (isinstance(step, bool) or not isinstance(step, int) or step < 0):
        raise ValueError(f"step must be a non-negative integer or None, got {step!r}")
    header = {"step": step, "murmurex_version": package_version(), "metadata": dict(metadata or {})}
    try:
        encoded = json.dumps(header, allow_nan=True, separators=(",", ":")).encode()
    except TypeError as exc:
        raise TypeError(f"checkpoint metadata must be JSON-serialisable: {exc}") from None

    def write(out: BinaryIO) -> None:
        out.write(_PREFIX.pack(_MAGIC, _FORMAT, len(encoded)))
        out.write(encoded)
        out.write(_CRC.pack(zlib.crc32(encoded)))
        out.write(payload)

    return write_atomically(path, write)


def load_checkpoint(path: str | os.PathLike[str]) -> Checkpoint:
    """Read a checkpoint written by ``save_checkpoint``: ``sim, step, metadata = load_checkpoint(p)``.

    A file that is not a checkpoint, or a damaged one, raises ValueError naming the file.
    """
    name = os.fspath(path)
    with open(name, "rb") as handle:
        size = os.fstat(handle.fileno()).st_size
        if size < _PREFIX.size:
            raise ValueError(f"{name}: not a murmurex checkpoint (only {size} bytes)")
        # Mapped, not read: the snapshot of a large flock is restored without a second copy.
        with mmap.mmap(handle.fileno(), 0, access=mmap.ACCESS_READ) as mapped:
            with memoryview(mapped) as view:
                header, offset = _read_header(name, view, size)
                with view[offset:] as payload:
                    try:
                        sim = _restore(payload)
                    except ValueError as exc:
                        raise ValueError(f"{name}: {exc}") from None
    return Checkpoint(sim, header["step"], header["metadata"])


def ring_position(path: str | os.PathLike[str]) -> tuple[int, int]:
    """The delay-ring slot of the simulation in checkpoint ``path`` and the ring's length F
    (``kBUFFER_CYCLES`` + 1). A simulation starts at slot 0 and each step moves it on by one, so
    after k steps from its construction the slot is k mod F. Read from a checkpoint that
    ``load_checkpoint`` accepts."""
    name = os.fspath(path)
    with open(name, "rb") as handle:
        size = os.fstat(handle.fileno()).st_size
        with mmap.mmap(handle.fileno(), 0, access=mmap.ACCESS_READ) as mapped:
            with memoryview(mapped) as view:
                _, offset = _read_header(name, view, size)
                n, ring = _SNAPSHOT_SIZES.unpack_from(view, offset + _SNAPSHOT_SIZES_AT)
                at = size - _CRC.size - 7 * 8 * n * ring - _SLOT.size
                if not (n > 0 and 2 <= ring and offset <= at):
                    raise ValueError(f"{name}: truncated or damaged checkpoint")
                (slot,) = _SLOT.unpack_from(view, at)
    if not 0 <= slot < ring:
        raise ValueError(f"{name}: truncated or damaged checkpoint")
    return slot, ring


def _read_header(name: str, view: memoryview, size: int) -> tuple[dict[str, Any], int]:
    magic, version, length = _PREFIX.unpack_from(view, 0)
    if magic != _MAGIC:
        raise ValueError(f"{name}: not a murmurex checkpoint (wrong magic bytes)")
    if version != _FORMAT:
        raise ValueError(
            f"{name}: checkpoint format {version} is not supported (this version reads {_FORMAT})"
        )
    end = _PREFIX.size + length
    if length > _MAX_METADATA or end + _CRC.size > size:
        raise ValueError(f"{name}: truncated or damaged checkpoint (metadata length {length})")
    encoded = bytes(view[_PREFIX.size : end])
    (stored,) = _CRC.unpack_from(view, end)
    if zlib.crc32(encoded) != stored:
        raise ValueError(f"{name}: checkpoint metadata checksum mismatch (damaged file)")
    try:
        header = json.loads(encoded)
    except ValueError:
        raise ValueError(f"{name}: checkpoint metadata is not valid JSON") from None
    if not (
        isinstance(header, dict)
        and isinstance(header.get("metadata"), dict)
        and (header.get("step") is None or isinstance(header.get("step"), int))
    ):
        raise ValueError(f"{name}: checkpoint metadata has an unexpected shape")
    return header, end + _CRC.size
