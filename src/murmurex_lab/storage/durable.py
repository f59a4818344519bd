"""Durable writes: a file replaced whole, on disk before anyone is told it is there.

A crash at any moment leaves the previous file or the new one, never a mixture: the content goes
to a temporary file beside the target (unique, so concurrent writers never share one), is synced,
renamed over the target, and the rename is synced with the directory.

A file reused later is verified first: a JSON record carries the checksum of its own content
(``write_json_atomically`` / ``read_checked_json``), any other file is compared with the size and
checksum (``file_digest``) that a record kept when it was written.
"""

from __future__ import annotations

import contextlib
import hashlib
import io
import json
import os
import tempfile
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any, BinaryIO, TextIO

# What a write cut short by a kill leaves behind: ".<target name>.<random>" + this suffix (and,
# for a writer that picks its format by the name, the target's own extension after it).
TEMPORARY_SUFFIX = ".partial"
# A file made anew is as readable as any other output (mkstemp alone would make it private).
NEW_FILE_MODE = 0o644
# The key under which a JSON record carries the checksum of the rest of its content.
CHECKSUM_KEY = "sha256"


def fsync_path(path: str | os.PathLike[str], directory: bool = False) -> None:
    """Sync one file, or a directory's entries, to disk."""
    fd = os.open(path, os.O_RDONLY | (os.O_DIRECTORY if directory else 0))
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def is_temporary(name: str, target: str) -> bool:
    """Whether ``name`` is what a cut-short ``write_atomically`` of ``target`` left behind."""
    return name.startswith(f".{target}.") and (
        name.endswith(TEMPORARY_SUFFIX) or name.endswith(TEMPORARY_SUFFIX + Path(target).suffix))


def _mode_of(target: Path) -> int:
    try:
        return target.stat().st_mode & 0o777
    except FileNotFoundError:
        return NEW_FILE_MODE


@contextlib.contextmanager
def _replacing(target: Path, suffix: str) -> Iterator[tuple[int, Path]]:
    # The one way a file is replaced: a unique temporary file beside it (its descriptor is the
    # block's to close), synced, renamed over it, and the rename synced with the directory;
    # removed again if the block fails.
    mode = _mode_of(target)
    fd, name = tempfile.mkstemp(prefix=f".{target.name}.", suffix=suffix, dir=target.parent)
    temporary = Path(name)
    try:
        os.fchmod(fd, mode)
        yield fd, temporary
        fsync_path(temporary)
        os.replace(temporary, target)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise
    fsync_path(target.parent, directory=True)


def write_atomically(path: str | os.PathLike[str], write: Callable[[BinaryIO], None]) -> Path:
    """Replace ``path`` whole with what ``write`` writes to the binary handle it is given.

    The file keeps the permissions of the one it replaces; a new one gets ``NEW_FILE_MODE``."""
    target = Path(path)
    with _replacing(target, TEMPORARY_SUFFIX) as (fd, _), os.fdopen(fd, "wb") as handle:
        write(handle)
    return target


def write_text_atomically(path: str | os.PathLike[str], write: Callable[[TextIO], None]) -> Path:
    """``write_atomically`` for text: ``write`` gets a UTF-8 handle that leaves newlines as given
    (what the csv module and pandas expect)."""
    def encoded(handle: BinaryIO) -> None:
        text = io.TextIOWrapper(handle, encoding="utf-8", newline="")  # type: ignore[type-var]
        write(text)
        text.flush()
        # The binary handle is closed, then synced, by write_atomically.
        text.detach()

    return write_atomically(path, encoded)


@contextlib.contextmanager
def atomic_file_name(path: str | os.PathLike[str]) -> Iterator[Path]:
    """For a writer that needs a file name (ffmpeg, say): a temporary name beside ``path``, with
    its extension, that replaces ``path`` whole once the block ends without an error."""
    target = Path(path)
    with _replacing(target, TEMPORARY_SUFFIX + target.suffix) as (fd, temporary):
        os.close(fd)
        yield temporary


def file_digest(path: str | os.PathLike[str]) -> dict[str, Any]:
    """The size and SHA-256 of a file as a record keeps them: ``{"bytes": n, "sha256": hex}``."""
    with open(path, "rb") as handle:
        digest = hashlib.file_digest(handle, "sha256")
        size = handle.tell()
    return {"bytes": size, CHECKSUM_KEY: digest.hexdigest()}


def content_checksum(content: Any) -> str:
    """SHA-256 of JSON content as read back, so any faithful re-reading gives the same one."""
    text = json.dumps(content, sort_keys=True, separators=(",", ":"), allow_nan=True)
    return hashlib.sha256(text.encode()).hexdigest()


def write_json_atomically(path: str | os.PathLike[str], content: dict[str, Any], *,
                          default: Callable[[Any], Any] | None = None) -> Path:
    """Write ``content`` as readable JSON with its checksum under ``CHECKSUM_KEY``, whole."""
    # The checksum covers the content as JSON reads it back (NumPy values turned plain, say).
    plain = json.loads(json.dumps(content, default=default, allow_nan=True))
    plain.pop(CHECKSUM_KEY, None)
    plain[CHECKSUM_KEY] = content_checksum(plain)
    data = (json.dumps(plain, indent=1, allow_nan=True) + "\n").encode()

    def write(handle: BinaryIO) -> None:
        handle.write(data)

    return write_atomically(path, write)


def read_checked_json(path: str | os.PathLike[str]) -> tuple[dict[str, Any], str | None]:
    """What ``write_json_atomically`` wrote to ``path`` (without its checksum), and why it cannot
    be used, or None: unreadable, not a JSON object, or not the content its checksum was made of."""
    try:
        content = json.loads(Path(path).read_bytes())
    except IsADirectoryError:
        return {}, "it is a directory"
    except OSError as exc:
        return {}, f"it cannot be read ({exc.strerror or exc})"
    except ValueError:
        return {}, "it is not valid JSON"
    if not isinstance(content, dict):
        return {}, "it is not a JSON object"
    checksum = content.pop(CHECKSUM_KEY, None)
    if checksum is None:
        return content, "it carries no checksum"
    if checksum != content_checksum(content):
        return content, "its content does not match its checksum"
    return content, None
