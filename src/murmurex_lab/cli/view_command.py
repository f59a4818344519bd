"""``murmurex view``: fly a flock live in the browser and turn its knobs while it runs.

The server (Starlette + uvicorn, in the ``lab`` extra) is imported only when the command runs,
so the other commands work without it.
"""

from __future__ import annotations

import argparse
import sys
import webbrowser
from typing import Any

from ..core.parameters import make_parameters
from ..view import DEFAULT_MAX_PAGES
from .arguments import UsageError, assignment, count, parameter_overrides, seed

__all__ = ["register"]

DEFAULT_RECORD_DIR = "runs"


def register(subparsers: Any) -> argparse.ArgumentParser:
    """Add the ``view`` subcommand to the ``murmurex`` command's subparsers."""
    parser: argparse.ArgumentParser = subparsers.add_parser(
        "view",
        help="fly a flock live in the browser and change its parameters while it runs",
        description=(
            "Serve a page that draws the flock as it flies, with play, pause, step, reset, live "
            "plots and controls for the parameters, on this machine only (127.0.0.1) unless --host "
            "is given. Prints the address and opens the browser; Ctrl-C stops. 'Record' on the page "
            "writes a run directory (trajectory.zarr, observables.csv, summary.png) under "
            f"--record-dir (default {DEFAULT_RECORD_DIR})."
        ),
    )
    parser.add_argument("--birds", type=count(1), metavar="N", help="number of birds (kN_BIRDS)")
    parser.add_argument("--seed", type=seed, default=0, metavar="S", help="32-bit random seed (default 0)")
    parser.add_argument("--set", dest="assignments", type=assignment, action="append", default=[],
                        metavar="FIELD=VALUE", help="set a parameter field; repeatable (see `murmurex info`)")
    parser.add_argument("--port", type=_port, default=0, metavar="P",
                        help="port to listen on (default 0: a free port the system picks)")
    parser.add_argument("--host", metavar="H",
                        help="address to listen on instead of 127.0.0.1; other machines can then reach the view")
    parser.add_argument("--threads", type=count(1), default=1, metavar="T",
                        help="worker threads per step (default 1; the flock is the same for any T)")
    parser.add_argument("--record-dir", default=DEFAULT_RECORD_DIR, metavar="DIR",
                        help=f"the only directory recordings are written under (default {DEFAULT_RECORD_DIR})")
    parser.add_argument("--max-pages", type=count(1), default=DEFAULT_MAX_PAGES, metavar="K",
                        help=f"pages that may be open at once (default {DEFAULT_MAX_PAGES}); the next is turned away")
    parser.add_argument("--no-browser", action="store_true", help="do not open a browser")
    parser.set_defaults(handler=_view)
    return parser


def _port(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected an integer, got {text!r}") from None
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError(f"must be between 0 and 65535, got {value}")
    return value


def _is_loopback(host: str) -> bool:
    import ipaddress

    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return host == "localhost"


def _view(args: argparse.Namespace) -> int:
    try:
        from ..view.server import LOOPBACK, ViewServer
    except ImportError as exc:
        raise UsageError(
            f"murmurex view needs the web server packages ({exc.name} is missing): "
            "pip install 'murmurex[lab]'"
        ) from None
    from ..view.flock import LiveFlock, check_page_values

    parameters = make_parameters(parameter_overrides(args))
    # What `murmurex run --set` refuses is refused here, in the same words.
    check_page_values(parameters)
    host = LOOPBACK if args.host is None else args.host
    if not _is_loopback(host):
        print(f"murmurex view: warning: listening on {host}: anyone who can reach this address can "
              "watch and change the flock", file=sys.stderr)
    try:
        flock = LiveFlock(parameters, seed=args.seed, record_root=args.record_dir, threads=args.threads)
        server = ViewServer(flock, host=host, port=args.port, max_pages=args.max_pages)
    except OSError as exc:
        raise UsageError(f"cannot listen on {host} port {args.port}: {exc.strerror or exc}") from None
    print(f"murmurex view: serving {parameters.kN_BIRDS} birds at {server.url} (Ctrl-C stops)", flush=True)
    if not args.no_browser:
        webbrowser.open(server.url)
    try:
        server.serve()
    except KeyboardInterrupt:
        pass
    print("murmurex view: stopped", flush=True)
    return 0
