import threading
import time
from collections.abc import Callable, Iterable

import pytest

import murmurex


@pytest.fixture
def params() -> Callable[..., murmurex.Parameters]:
    """Factory for a `Parameters` record with the given fields changed from their defaults."""

    def make(**fields: float) -> murmurex.Parameters:
        record = murmurex.Parameters()
        for name, value in fields.items():
            setattr(record, name, value)
        return record

    return make


@pytest.fixture
def refusals_while_advancing() -> Callable[..., list[str]]:
    """``refusals_while_advancing(sim, calls)`` makes each of ``calls``, over and over, while
    ``sim`` advances on another thread, and returns the messages of the RuntimeErrors raised."""
    return _refusals_while_advancing


def _refusals_while_advancing(sim: murmurex.Simulation2d, calls: Iterable[Callable[[], object]],
                              steps: int = 40) -> list[str]:
    calls = list(calls)
    worker = threading.Thread(target=sim.advance, args=(steps,))
    worker.start()
    refusals: list[str] = []
    try:
        deadline = time.monotonic() + 30
        while worker.is_alive() and time.monotonic() < deadline and len(refusals) < 3:
            for call in calls:
                try:
                    call()
                except RuntimeError as exc:
                    refusals.append(str(exc))
            time.sleep(0.001)
    finally:
        worker.join()
    return refusals
