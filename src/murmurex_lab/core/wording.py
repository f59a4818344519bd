"""How the lab writes counts and sizes in its messages."""

from __future__ import annotations


def format_bytes(size: float) -> str:
    """``size`` in bytes as a short decimal figure: "240 GB", "11.2 kB"."""
    for unit in ("B", "kB", "MB", "GB", "TB", "PB"):
        if size < 999.5 or unit == "PB":
            break
        size /= 1000
    return f"{size:.0f} {unit}" if unit == "B" or size >= 99.5 else f"{size:.3g} {unit}"


def plural(count: int, noun: str) -> str:
    return f"{count} {noun}" + ("" if count == 1 else "s")
