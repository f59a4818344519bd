"""What the commands share: one-line usage errors and the parsers of counts, seeds and
``FIELD=VALUE`` settings."""

from __future__ import annotations

import argparse
from typing import Any, NoReturn

from ..core.parameters import parse_assignment

# Steps and record intervals are stored as int64.
MAX_COUNT = 2**63 - 1


class UsageError(Exception):
    """A bad value or a refused action: reported in one line, exit status 2."""


class Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        # One line, no usage block: the message names the offending argument.
        self.exit(2, f"{self.prog}: error: {message}\n")


def count(minimum: int, maximum: int = MAX_COUNT) -> Any:
    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"expected an integer, got {text!r}") from None
        if value < minimum:
            raise argparse.ArgumentTypeError(f"must be at least {minimum}, got {value}")
        if value > maximum:
            raise argparse.ArgumentTypeError(f"must be at most {maximum}, got {value}")
        return value

    return parse


def seed(text: str) -> int:
    value: int = count(0)(text)
    if value > 2**32 - 1:
        raise argparse.ArgumentTypeError(f"must be at most 4294967295, got {value}")
    return value


def assignment(text: str) -> tuple[str, int | float]:
    try:
        return parse_assignment(text)
    except (TypeError, ValueError) as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


def parameter_overrides(args: argparse.Namespace) -> dict[str, int | float]:
    overrides: dict[str, int | float] = dict(args.assignments)
    if args.birds is not None:
        if "kN_BIRDS" in overrides and overrides["kN_BIRDS"] != args.birds:
            raise UsageError(f"--birds {args.birds} contradicts --set kN_BIRDS={overrides['kN_BIRDS']}")
        overrides["kN_BIRDS"] = args.birds
    return overrides
