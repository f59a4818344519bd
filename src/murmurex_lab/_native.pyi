from typing import Any

import numpy as np
import numpy.typing as npt

import murmurex

GROUP_DISTANCE_FACTOR: float
EXACT_PAIRS_MAX: int
BIN_WIDTH_FACTOR: float
MAX_DEFAULT_BINS: int
XI_STATUSES: tuple[str, str, str, str, str, str]

def snapshot(sim: murmurex.Simulation2d) -> bytes: ...
def restore(data: bytes | bytearray | memoryview) -> murmurex.Simulation2d: ...
def build_info() -> dict[str, Any]: ...
def nearest_distances(points: npt.ArrayLike) -> npt.NDArray[np.float64]: ...
def group_labels(points: npt.ArrayLike, threshold: float | None = None,
                 factor: float = 4.0) -> npt.NDArray[np.int64]: ...
def all_pairs_pay(positions: npt.ArrayLike, edges: npt.ArrayLike) -> bool: ...
def pair_sums(positions: npt.ArrayLike, dv: npt.ArrayLike, edges: npt.ArrayLike,
              labels: npt.ArrayLike | None = None, threads: int = 1,
              method: str = "auto") -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]]: ...
# The seven observables of one frame, in the order of core.observables.OBSERVABLES.
def observe(positions: npt.ArrayLike, velocities: npt.ArrayLike,
            status: npt.ArrayLike) -> tuple[float, float, float, float, float, float, float]: ...
def correlation_length(positions: npt.ArrayLike, velocities: npt.ArrayLike,
                       threads: int = 1) -> float: ...
def correlation_length_status(positions: npt.ArrayLike, velocities: npt.ArrayLike,
                              threads: int = 1) -> tuple[float, str]: ...
def record_block(
    sim: murmurex.Simulation2d,
    targets: Any,
    xi_due: Any,
    time: Any,
    frames: tuple[Any, ...],
    observables: tuple[Any, ...] | None,
    progress: Any,
    threads: int = 1,
    stop: Any = None,
    xi_threads: int = 1,
) -> str: ...
def run_summary(
    sim: murmurex.Simulation2d,
    steps: int,
    burn_in: int,
    record_every: int,
    xi_every: int,
    samples: Any,
    xi: Any,
    largest_group: Any,
    final: Any,
    threads: int = 1,
    stop: Any = None,
) -> int | None: ...
