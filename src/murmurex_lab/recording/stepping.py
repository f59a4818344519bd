"""Stepping in slices: a simulation advanced in C++ about a fifth of a second at a time.

``Simulation2d.advance`` gives the same bits as as many ``update()`` calls and releases the
interpreter lock, but nothing else runs on the simulation until it returns: slices keep a
command of the live view from waiting behind a long run of steps, and a recording run's progress
bar moving through a long record interval. (A recording run without a bar advances to each record
in one call: a signal stops it at a whole step all the same, and the exception says which.)
"""

from __future__ import annotations

import time

import murmurex

SLICE_SECONDS = 0.2


class Stepper:
    """Advances simulations in slices sized by the time the last slice took per step."""

    def __init__(self, threads: int = 1, slice_seconds: float = SLICE_SECONDS) -> None:
        self.threads = threads
        self.slice_seconds = slice_seconds
        # Unknown until the first slice, which is therefore a single step.
        self.seconds_per_step = 0.0

    def size(self, steps: int) -> int:
        """The steps of the next slice of at most ``steps`` (at least 1)."""
        if self.seconds_per_step > 0:
            return max(1, min(steps, int(self.slice_seconds / self.seconds_per_step)))
        return 1

    def took(self, count: int, seconds: float) -> None:
        """A slice of ``count`` steps took ``seconds``: the next ones are sized by it."""
        self.seconds_per_step = seconds / count

    def advance(self, sim: murmurex.Simulation2d, steps: int) -> int:
        """Advance ``sim`` by one slice of at most ``steps`` (at least 1) steps; how many it took."""
        count = self.size(steps)
        started = time.perf_counter()
        sim.advance(count, threads=self.threads)
        self.took(count, time.perf_counter() - started)
        return count
