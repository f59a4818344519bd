"""The memory a flock takes, and the memory this machine has: estimated before anything is
allocated, for a run, a recording or a sweep of many runs at once."""

from __future__ import annotations

import os

from .wording import format_bytes

# Memory of one bird in the engine: 56 bytes per frame of state and timers (the history holds
# `frame_capacity` of them) plus 126 bytes of tree, force and scratch arrays.
ENGINE_BYTES_PER_FRAME = 56
ENGINE_BYTES_FIXED = 126
# Per bird, the copies and the neighbour tree that measuring one record takes.
OBSERVE_BYTES = 100


def available_memory() -> int | None:
    """Bytes of memory this machine can give without swapping, or None where it cannot tell."""
    try:
        with open("/proc/meminfo") as handle:
            for line in handle:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    try:
        return os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (AttributeError, OSError, ValueError):
        return None


def flock_bytes(n_birds: int, frames: int) -> int:
    """Memory of one simulation of ``n_birds`` birds with ``frames`` frames of history
    (``frame_capacity``), and of measuring it once."""
    return n_birds * (ENGINE_BYTES_PER_FRAME * frames + ENGINE_BYTES_FIXED + OBSERVE_BYTES)


def check_runs_at_once(needs: list[tuple[int, str]], at_once: int, where: str, advice: str = "") -> None:
    """Raise ValueError, naming the sizes, when the ``at_once`` largest of ``needs`` (bytes of
    one run, and what makes it that large) cannot be held together in the memory available.
    ``where`` says what runs them at once; ``advice`` ends the message."""
    largest = sorted(needs, reverse=True)[:at_once]
    needed = sum(size for size, _ in largest)
    available = available_memory()
    if not largest or available is None or needed <= available:
        return
    size, what = largest[0]
    runs = len(largest)
    together = "" if runs == 1 else f"; {runs} runs at once ({where}) need {format_bytes(needed)}"
    raise ValueError(
        f"{what} needs about {format_bytes(size)} of memory per run{together}, more than the "
        f"{format_bytes(available)} available" + (f"; {advice}" if advice else "")
    )
