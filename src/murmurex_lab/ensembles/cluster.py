"""The local Dask cluster that sweeps run on when given no scheduler: started once per process.

The cluster runs its workers as threads of this process. A sweep task steps and measures its
whole run in one native call that never takes the interpreter lock on a worker thread, so the
threads keep every core busy; on threads a task needs no pickling, no process start-up and, above
all, no
``if __name__ == "__main__":`` guard in the user's script, which worker processes started by
the ``spawn`` method would need (they re-run the script that started them). The cluster is
started on first use, kept for the next sweep of the same process and closed at exit.
"""

from __future__ import annotations

import atexit
import logging
import os
import sys
import threading
import time
from typing import Any

# The prefix of every sweep task's key (ensemble.py names them).
TASK_PREFIX = "murmurex-run-"

_lock = threading.Lock()
_client: Any = None
_cluster: Any = None
startup_seconds: float | None = None


def worker_count() -> int:
    """One worker per core this process may run on."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except AttributeError:
        return max(1, os.cpu_count() or 1)


class _QuietTaskFailures(logging.Filter):
    """Drops the worker's "Compute Failed" block (a traceback) for a sweep task: the sweep
    reports each failed run itself, in one line naming it."""

    def filter(self, record: logging.LogRecord) -> bool:
        key = record.args[0] if isinstance(record.args, tuple) and record.args else None
        return not (str(record.msg).startswith("Compute Failed") and str(key).startswith(TASK_PREFIX))


_quiet = _QuietTaskFailures()


def local_client(report: bool = True) -> Any:
    """The running local cluster's client, starting the cluster on first use.

    With ``report``, the start-up time is printed to standard error once, when it starts.
    """
    global _client, _cluster, startup_seconds
    with _lock:
        if _client is not None and _client.status == "running":
            return _client
        import dask
        from distributed import Client, LocalCluster

        started = time.perf_counter()
        n = worker_count()
        # Every task is a root task: without queuing them on the scheduler, workers hold their
        # next runs and short runs do not each wait for a scheduler round trip. A run releases
        # the interpreter lock for all its stepping and measuring, but each worker's statistical
        # profiler (every 10 ms) and system monitor (every 0.5 s) take it: with a worker per
        # core they kept every run waiting for the lock. This cluster serves sweeps, not a
        # dashboard, so both are off or rare.
        with dask.config.set({
            "distributed.scheduler.worker-saturation": "inf",
            "distributed.worker.profile.enabled": False,
            "distributed.admin.system-monitor.interval": "10s",
            "distributed.admin.system-monitor.gil.enabled": False,
        }):
            cluster = LocalCluster(
                n_workers=n,
                threads_per_worker=1,
                processes=False,
                # The workers share this process: each would measure all of its memory against
                # its own share, then warn and pause, all at once, though none is over its share.
                # A sweep checks the memory of its runs before it starts them instead.
                memory_limit=0,
                # Its HTTP server binds a port even without a dashboard: a free one, so that
                # two processes sweeping at once do not collide on the default.
                dashboard_address="127.0.0.1:0",
            )
        # Not the default client: the user's own Dask work keeps its own scheduler.
        client = Client(cluster, set_as_default=False)
        logging.getLogger("distributed.worker").addFilter(_quiet)
        startup_seconds = time.perf_counter() - started
        _client, _cluster = client, cluster
        # Registered after Dask's own exit hooks, so it runs before them and closes quietly.
        atexit.register(close)
        if report:
            print(
                f"started a local Dask cluster ({n} worker thread{'s' * (n != 1)}) "
                f"in {startup_seconds:.2f} s; later sweeps in this process reuse it",
                file=sys.stderr,
            )
        return client


def close() -> None:
    """Close the local cluster if one is running; the next sweep starts a new one."""
    global _client, _cluster
    with _lock:
        client, cluster = _client, _cluster
        _client = _cluster = None
    # Runs cancelled by an interrupted sweep end as the workers close; that is expected, and
    # the warnings about each of them would bury the message that matters.
    noisy = [logging.getLogger(f"distributed.{name}") for name in ("worker.state_machine", "scheduler")]
    levels = [logger.level for logger in noisy]
    for logger in noisy:
        logger.setLevel(logging.ERROR)
    try:
        for resource in (client, cluster):
            if resource is not None:
                resource.close()
    finally:
        for logger, level in zip(noisy, levels):
            logger.setLevel(level)

