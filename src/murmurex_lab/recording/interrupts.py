"""SIGINT and SIGTERM during a recording: raised as ``Interrupted`` between writes, never in one."""

from __future__ import annotations

import contextlib
import signal
import threading
from collections.abc import Iterator
from types import FrameType
from typing import Any


class Interrupted(KeyboardInterrupt):
    """A recording run stopped by SIGINT or SIGTERM, raised once the records made so far are
    stored."""

    def __init__(self, signum: int) -> None:
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


class InterruptGuard:
    """SIGINT and SIGTERM as ``Interrupted``, held back while a store is being written.

    The first signal raises at once outside a write, or right after the write it arrived in;
    later ones only stop the run that one stops already, so they are dropped until the guard
    is left. Handlers are installed only on the main thread and only over the defaults, so a
    program's own handlers are left alone.
    """

    def __init__(self) -> None:
        self._previous: dict[int, Any] = {}
        self._writing = 0
        self._pending: int | None = None
        self._raised = False
        self._entered = 0

    def __enter__(self) -> InterruptGuard:
        self._entered += 1
        if self._entered == 1 and threading.current_thread() is threading.main_thread():
            defaults = {signal.SIGINT: signal.default_int_handler, signal.SIGTERM: signal.SIG_DFL}
            for signum, default in defaults.items():
                if signal.getsignal(signum) is default:
                    self._previous[signum] = signal.signal(signum, self._handle)
        return self

    def __exit__(self, *exc: object) -> None:
        self._entered -= 1
        if self._entered == 0:
            for signum, previous in self._previous.items():
                # A handler set inside the guard (a finished program ignoring signals) stays.
                if signal.getsignal(signum) == self._handle:
                    signal.signal(signum, previous)
            self._previous.clear()
            self._pending, self._raised = None, False

    def _handle(self, signum: int, frame: FrameType | None) -> None:
        if self._writing or self._raised:
            if self._pending is None:
                self._pending = signum
            return
        self._raised = True
        raise Interrupted(signum)

    @contextlib.contextmanager
    def writing(self) -> Iterator[None]:
        """Hold signals back for the duration of the block; raise a held one after it."""
        self._writing += 1
        try:
            yield
        finally:
            self._writing -= 1
        self.raise_held()

    def hold(self) -> None:
        """``writing`` without a context manager, for a loop that enters it every step."""
        self._writing += 1

    def release(self) -> None:
        """End a ``hold``; raise a held signal once no write holds signals any more."""
        self._writing -= 1
        self.raise_held()

    def raise_held(self) -> None:
        """Raise the signal held back, once no write holds signals any more."""
        if not self._writing and self._pending is not None and not self._raised:
            self._raised = True
            raise Interrupted(self._pending)


_guard = InterruptGuard()


def interrupt_guard() -> InterruptGuard:
    """Within this context a recording run turns SIGINT and SIGTERM into ``Interrupted`` and
    never stops in the middle of a write; a second signal is dropped while the first one's
    interruption is handled. ``run`` enters it itself; a program enters it around ``run`` and
    its own handling of the interruption to keep a repeated Ctrl-C out of that handling."""
    return _guard
