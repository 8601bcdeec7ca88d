"""TOML values as text: the few kinds a lock file holds."""

from __future__ import annotations

import datetime
from collections.abc import Mapping, Sequence

_ESCAPES = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\t": "\\t", "\n": "\\n", "\f": "\\f"}
_ESCAPES["\r"] = "\\r"


def string(text: str) -> str:
    """A basic string; every control character escaped."""
    out = []
    for ch in text:
        escaped = _ESCAPES.get(ch)
        if escaped is not None:
            out.append(escaped)
        elif ord(ch) < 0x20 or ord(ch) == 0x7F:
            out.append(f"\\u{ord(ch):04x}")
        else:
            out.append(ch)
    return '"' + "".join(out) + '"'


def key(name: str) -> str:
    """A bare key where TOML allows one, else a quoted one."""
    bare = name and all(ch.isascii() and (ch.isalnum() or ch in "-_") for ch in name)
    return name if bare else string(name)


def value(item: object) -> str:
    """One value on one line: strings, integers, booleans, offset date-times, arrays and
    inline tables of those."""
    if isinstance(item, bool):
        return "true" if item else "false"
    if isinstance(item, int):
        return str(item)
    if isinstance(item, str):
        return string(item)
    if isinstance(item, datetime.datetime):
        if item.tzinfo is None:
            raise ValueError("a date-time in a lock needs its offset")
        return item.isoformat().replace("+00:00", "Z")
    if isinstance(item, Mapping):
        if not item:
            return "{}"
        return "{ " + ", ".join(f"{key(k)} = {value(v)}" for k, v in item.items()) + " }"
    if isinstance(item, Sequence):
        return "[" + ", ".join(value(v) for v in item) + "]"
    raise TypeError(f"no TOML form for {type(item).__name__}")


def array_lines(items: Sequence[object], indent: str = "    ") -> str:
    """A multi-line array, one value per line."""
    if not items:
        return "[]"
    return "[\n" + "".join(f"{indent}{value(item)},\n" for item in items) + "]"
