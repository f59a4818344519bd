"""Stepping in slices: a simulation advanced in C++ about a fifth of a second at a time.

``Simulation2d.advance`` gives the same bits as as many ``update()`` calls and releases the
interpreter lock, but nothing else runs on the simulation until it returns: slices keep a
command of the live view from waiting behind a long run of steps. (A recording run advances one step
at a time instead: a signal must stop it at the step it arrives in.)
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

    def advance(self, sim: murmurex.Simulation2d, steps: int) -> int:
        """Advance ``sim`` by one slice of at most ``steps`` (at least 1) steps; how many it took."""
        count = 1
        if self.seconds_per_step > 0:
            count = max(1, min(steps, int(self.slice_seconds / self.seconds_per_step)))
        started = time.perf_counter()
        sim.advance(count, threads=self.threads)
        self.seconds_per_step = (time.perf_counter() - started) / count
        return count
