"""Durable writes: a file replaced whole, on disk before anyone is told it is there.

A crash at any moment leaves the previous file or the new one, never a mixture: the content goes
to a temporary file beside the target (unique, so concurrent writers never share one), is synced,
renamed over the target, and the rename is synced with the directory.
"""

from __future__ import annotations

import contextlib
import os
import tempfile
from collections.abc import Callable
from pathlib import Path
from typing import BinaryIO

# What a write cut short by a kill leaves behind: ".<target name>.<random>" + this suffix.
TEMPORARY_SUFFIX = ".partial"
# A file made anew is as readable as any other output (mkstemp alone would make it private).
NEW_FILE_MODE = 0o644


def fsync_path(path: str | os.PathLike[str], directory: bool = False) -> None:
    """Sync one file, or a directory's entries, to disk."""
    fd = os.open(path, os.O_RDONLY | (os.O_DIRECTORY if directory else 0))
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def is_temporary(name: str, target: str) -> bool:
    """Whether ``name`` is what a cut-short ``write_atomically`` of ``target`` left behind."""
    return name.startswith(f".{target}.") and name.endswith(TEMPORARY_SUFFIX)


def write_atomically(path: str | os.PathLike[str], write: Callable[[BinaryIO], None]) -> Path:
    """Replace ``path`` whole with what ``write`` writes to the binary handle it is given.

    The file keeps the permissions of the one it replaces; a new one gets ``NEW_FILE_MODE``."""
    target = Path(path)
    try:
        mode = target.stat().st_mode & 0o777
    except FileNotFoundError:
        mode = NEW_FILE_MODE
    fd, temporary = tempfile.mkstemp(prefix=f".{target.name}.", suffix=TEMPORARY_SUFFIX,
                                     dir=target.parent)
    try:
        os.fchmod(fd, mode)
        with os.fdopen(fd, "wb") as handle:
            write(handle)
            handle.flush()
            os.fsync(handle.fileno())
        os.replace(temporary, target)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise
    fsync_path(target.parent, directory=True)
    return target
