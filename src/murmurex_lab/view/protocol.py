"""What the live view sends and accepts: the binary frame layout and the checks on every message.

A frame is one little-endian record::

    magic   4 bytes  b"MXVF"
    version uint16   FRAME_VERSION
    flags   uint16   0 (reserved)
    step    uint64   steps since the last reset
    n       uint32   number of birds
    x, y, vx, vy     n float32 each, one column after the other
    role    n uint8  0 follower, 1 leader

The header is 20 bytes, so every float32 column starts on a 4-byte boundary and the page reads
the columns as typed-array views without copying. Everything else travels as JSON text.
"""

from __future__ import annotations

import json
import re
import struct
from dataclasses import dataclass
from typing import Any

import numpy as np

from ..core.parameters import FIELD_TYPES, parse_value

FRAME_MAGIC = b"MXVF"
FRAME_VERSION = 1
_HEADER = struct.Struct("<4sHHQI")
HEADER_SIZE = _HEADER.size

# Fields the page may change while the flock flies, and those it may change only on reset
# (a new flock from random placement); every other field keeps its command-line value.
LIVE_FIELDS: tuple[str, ...] = ("kPROBABILITY", "kM", "kREP", "kALI", "kATT", "kPT", "kPD", "kRT")
RESET_FIELDS: tuple[str, ...] = ("kN_BIRDS", "kDELAY", "kTIMESTEP", "kBUFFER_CYCLES")

MAX_SEED = 2**32 - 1
MAX_STEPS_PER_FRAME = 10_000
# Far above any real command, far below what would let a page make the server hold memory.
MAX_MESSAGE_BYTES = 16 * 1024
_RECORD_NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9._-]{0,63}")


class ProtocolError(ValueError):
    """A message from the page that is malformed or holds a refused value; the text says which."""


def encode_frame(step: int, states: np.ndarray) -> bytes:
    """The frame of an (N, 5) state array (x, y, vx, vy, status), at ``step``."""
    n = states.shape[0]
    buffer = bytearray(HEADER_SIZE + 17 * n)
    _HEADER.pack_into(buffer, 0, FRAME_MAGIC, FRAME_VERSION, 0, step, n)
    columns = np.frombuffer(buffer, dtype="<f4", count=4 * n, offset=HEADER_SIZE).reshape(4, n)
    columns[...] = states[:, :4].T
    roles = np.frombuffer(buffer, dtype=np.uint8, count=n, offset=HEADER_SIZE + 16 * n)
    roles[...] = states[:, 4] > 0.5
    return bytes(buffer)


@dataclass(frozen=True)
class Frame:
    step: int
    x: np.ndarray
    y: np.ndarray
    vx: np.ndarray
    vy: np.ndarray
    role: np.ndarray


def decode_frame(data: bytes) -> Frame:
    """Read a frame back (the tests and the benchmark use it; the page has its own reader)."""
    if len(data) < HEADER_SIZE:
        raise ProtocolError(f"a frame needs at least {HEADER_SIZE} bytes, got {len(data)}")
    magic, version, _flags, step, n = _HEADER.unpack_from(data, 0)
    if magic != FRAME_MAGIC or version != FRAME_VERSION:
        raise ProtocolError(f"not a version {FRAME_VERSION} frame: magic {magic!r}, version {version}")
    if len(data) != HEADER_SIZE + 17 * n:
        raise ProtocolError(f"a frame of {n} birds has {HEADER_SIZE + 17 * n} bytes, got {len(data)}")
    columns = np.frombuffer(data, dtype="<f4", count=4 * n, offset=HEADER_SIZE).reshape(4, n)
    role = np.frombuffer(data, dtype=np.uint8, count=n, offset=HEADER_SIZE + 16 * n)
    return Frame(step, columns[0], columns[1], columns[2], columns[3], role)


# --- messages from the page -------------------------------------------------------------------

def parse_message(text: str | bytes) -> dict[str, Any]:
    """A JSON object with a string ``type``; anything else is refused."""
    if len(text) > MAX_MESSAGE_BYTES:
        raise ProtocolError(f"message longer than {MAX_MESSAGE_BYTES} bytes")
    try:
        message = json.loads(text)
    except (ValueError, UnicodeDecodeError):
        raise ProtocolError("message is not JSON") from None
    if not isinstance(message, dict) or not isinstance(message.get("type"), str):
        raise ProtocolError('message must be a JSON object with a string "type"')
    return message


def _text(what: str, value: object) -> str:
    # The page sends what the user typed, as text, so it is parsed exactly as the command line would.
    if isinstance(value, bool) or not isinstance(value, (str, int, float)):
        raise ProtocolError(f"{what} must be given as text, got {type(value).__name__}")
    return value if isinstance(value, str) else json.dumps(value)


def field_value(name: object, value: object, allowed: tuple[str, ...]) -> tuple[str, int | float]:
    """Check a field name against ``allowed`` and parse its value like ``--set FIELD=VALUE``."""
    if not isinstance(name, str) or name not in allowed:
        raise ProtocolError(f"{name!r} cannot be changed here; choose one of {', '.join(allowed)}")
    try:
        return name, parse_value(name, _text(name, value))
    except (TypeError, ValueError) as exc:
        raise ProtocolError(str(exc)) from None


def count(what: str, value: object, minimum: int, maximum: int) -> int:
    """An integer from ``minimum`` to ``maximum``, parsed from text like the command line's counts."""
    text = _text(what, value).strip()
    try:
        number = int(text)
    except ValueError:
        raise ProtocolError(f"{what} expects an integer, got {text!r}") from None
    if not minimum <= number <= maximum:
        raise ProtocolError(f"{what} must be between {minimum} and {maximum}, got {number}")
    return number


def seed(value: object) -> int:
    return count("seed", value, 0, MAX_SEED)


def steps_per_frame(value: object) -> int:
    return count("steps per frame", value, 1, MAX_STEPS_PER_FRAME)


def reset_values(values: object) -> tuple[int | None, dict[str, int | float]]:
    """The seed (None keeps the current one) and the reset-time fields of a reset request."""
    if not isinstance(values, dict):
        raise ProtocolError("reset values must be a JSON object")
    chosen_seed = None
    fields: dict[str, int | float] = {}
    for name, value in values.items():
        if name == "seed":
            chosen_seed = seed(value)
        else:
            key, parsed = field_value(name, value, RESET_FIELDS + LIVE_FIELDS)
            fields[key] = parsed
    return chosen_seed, fields


def record_name(value: object) -> str:
    """A record directory name: one plain path component, so the page can never name another path."""
    if not isinstance(value, str) or not _RECORD_NAME.fullmatch(value):
        raise ProtocolError(
            "a record name is 1 to 64 letters, digits, '.', '_' or '-', starting with a letter or "
            f"digit; got {value!r}"
        )
    return value


def field_kinds() -> dict[str, str]:
    """``int`` or ``float`` for every field the page shows, so it can pick a suitable input."""
    return {name: FIELD_TYPES[name].__name__ for name in LIVE_FIELDS + RESET_FIELDS}
