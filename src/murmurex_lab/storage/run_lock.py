"""The lock of an output directory: whoever writes or replaces a run (or a sweep) in a directory
holds it for as long as it writes, so that a second writer is refused before it deletes anything.

The lock is an ``flock`` on the directory itself, so the directory holds no extra file and a
process that dies, even by SIGKILL, leaves no stale lock behind. Each lock is taken on a
descriptor of its own, so a second writer is refused in the same process as in another.
"""

from __future__ import annotations

import fcntl
import os
from pathlib import Path
from types import TracebackType

# A directory removed and made again between its opening and its lock is opened anew; past
# this many such races the directory is taken to be someone else's.
_ATTEMPTS = 20


class DirectoryBusy(BlockingIOError):
    """The directory is being written by another run or sweep (an OSError: the system refuses)."""


def busy_message(path: str | os.PathLike[str]) -> str:
    return f"{os.fspath(path)} is being written by another run"


class DirectoryLock:
    """A held lock on an output directory; ``created``: whether taking it made the directory."""

    def __init__(self, path: Path, fd: int, created: bool) -> None:
        self.path = path
        self.created = created
        self._fd: int | None = fd

    def release(self) -> None:
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None

    def __enter__(self) -> DirectoryLock:
        return self

    def __exit__(self, kind: type[BaseException] | None, value: BaseException | None,
                 traceback: TracebackType | None) -> None:
        self.release()


def lock_directory(path: str | os.PathLike[str], *, create: bool = False) -> DirectoryLock:
    """Lock the directory ``path`` for writing (with ``create``, making it and its parents first).

    Raises ``DirectoryBusy`` when another holds it, ValueError when ``path`` is something other
    than a directory, FileNotFoundError when it is missing (without ``create``)."""
    path = Path(path)
    for _ in range(_ATTEMPTS):
        created = False
        if create:
            if os.path.lexists(path) and not path.is_dir():
                raise ValueError(f"{path} exists and is not a directory")
            try:
                path.mkdir(parents=True)
                created = True
            except FileExistsError:
                pass
        try:
            fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
        except NotADirectoryError:
            raise ValueError(f"{path} exists and is not a directory") from None
        except FileNotFoundError:
            if create:
                continue  # removed by its last holder just now
            raise FileNotFoundError(f"{path}: no such directory") from None
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            # The directory may have been removed, and another made in its place, before the
            # lock: then this lock guards nothing anyone else takes.
            opened = os.fstat(fd)
            try:
                now = os.stat(path)
            except FileNotFoundError:
                now = None
        except BlockingIOError:
            os.close(fd)
            raise DirectoryBusy(busy_message(path)) from None
        except BaseException:
            os.close(fd)
            raise
        if now is not None and (now.st_dev, now.st_ino) == (opened.st_dev, opened.st_ino):
            return DirectoryLock(path, fd, created)
        os.close(fd)
    raise DirectoryBusy(busy_message(path))
