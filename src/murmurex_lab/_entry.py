"""The ``murmurex`` console script: checks that the lab extra is installed, then runs the CLI.

Only the standard library is imported here, so that an install with the core dependency alone
(NumPy) gets one line naming the extra to install instead of an import traceback.
"""

from __future__ import annotations

import importlib.util
import signal
import sys
import threading
from collections.abc import Sequence

# The top-level modules each extra brings that the command needs (import names, not distribution
# names). The lab extra also brings what the live view needs; the view reports those itself.
EXTRA_MODULES = {
    "lab": ("xarray", "zarr", "matplotlib", "PIL", "tqdm", "scipy"),
    "dask": ("dask", "distributed"),
}
# Subcommands that need an extra beyond the lab one.
COMMAND_EXTRAS = {"sweep": "dask"}


def missing_modules(extra: str) -> list[str]:
    """The modules of `extra` that cannot be imported here."""
    return [name for name in EXTRA_MODULES[extra] if importlib.util.find_spec(name) is None]


def extra_hint(extra: str) -> str:
    return f"pip install 'murmurex[{extra}]'"


def _subcommand(argv: Sequence[str]) -> str | None:
    # The CLI's global options take no values, so the first word that is not an option names it.
    return next((word for word in argv if not word.startswith("-")), None)


def main(argv: Sequence[str] | None = None) -> int:
    args = list(sys.argv[1:] if argv is None else argv)
    command = _subcommand(args)
    if command is None and "--version" in args:
        # The version is the distribution's own metadata: saying it needs no extra.
        from .core.provenance import version_line

        print(version_line())
        return 0
    needed = ["lab"]
    if command in COMMAND_EXTRAS:
        needed.append(COMMAND_EXTRAS[command])
    for extra in needed:
        if missing_modules(extra):
            what = "this command" if extra == "lab" else f"`murmurex {command}`"
            print(f"murmurex: {what} needs the {extra} extra: {extra_hint(extra)}", file=sys.stderr)
            return 2

    try:
        from .cli import main as cli_main
    except KeyboardInterrupt:
        # Ctrl-C while the command loads: nothing has been done yet.
        print("murmurex: interrupted", file=sys.stderr)
        return 128 + signal.SIGINT

    if argv is not None:
        return cli_main(args)
    status = cli_main(args, on_finished=_ignore_signals_while_exiting)
    _ignore_signals_while_exiting()
    return status


def _ignore_signals_while_exiting() -> None:
    """The command has done its work: a Ctrl-C or SIGTERM that arrives from now on, while it
    reports the work or the interpreter exits (joining library threads, finalising), must
    neither print a traceback nor turn a finished run into one killed by a signal. Only for the
    program itself, never for a caller that runs the command in its own process."""
    if threading.current_thread() is not threading.main_thread():
        return
    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, signal.SIG_IGN)


if __name__ == "__main__":
    sys.exit(main())
