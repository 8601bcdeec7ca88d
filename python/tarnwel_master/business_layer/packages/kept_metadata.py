"""Core metadata as parsed once: a release's static metadata kept across runs.

Reading a release's METADATA again (by ranges, or from the HTTP cache), parsing it as
email and its requirements with ``packaging`` costs a warm run more than anything it
fetches.  What that parse gives, before any interpreter judges it (name, version,
Requires-Python, extras and each requirement split into its texts), is kept in the HTTP
cache as an entry of its own, with the cache head of the METADATA's answer: it is as
fresh as the METADATA, and kept only where that may be.  It is the only thing kept of a
METADATA read by ranges: a warm run needs nothing else.  A release with an invalid
requirement is kept without parsed requirements, so that it is refused again, in the
same words, without a request.  The rows are msgpack with msgspec, JSON without it;
whatever is read back is checked for shape, and anything else is parsed again from the
source.
"""

from __future__ import annotations

import json
from typing import Any

from tarnwel_master.business_layer.packages.dependency_records import RequirementParts
from tarnwel_master.business_layer.packages.metadata import StaticMetadata
from tarnwel_master.business_layer.packages.names import valid_project_name

try:
    import msgspec
except ImportError:
    msgspec = None  # type: ignore[assignment]  # None stands for "not installed"

FORMAT = 2  # 2: requirements may be null (one of them is invalid)


def metadata_asked() -> str:
    """The what-was-asked part of the HTTP cache key for a release's kept metadata."""
    return f"metadata:{FORMAT}:{'json' if msgspec is None else 'msgpack'}"


def metadata_to_bytes(meta: StaticMetadata, source_size: int) -> bytes:
    """The metadata, with its requirements as parsed (None when one is invalid), after
    the size of its source."""
    requirements = None
    if meta.requirements is not None:
        requirements = [
            [req.name, req.specifier, list(req.extras), req.marker] for req in meta.requirements
        ]
    row = [
        source_size,
        meta.name,
        meta.version,
        meta.requires_python,
        meta.provides_extra,
        meta.requires_dist,
        requirements,
    ]
    if msgspec is not None:
        return msgspec.msgpack.encode(row)
    return json.dumps(row, separators=(",", ":")).encode()


# (source size, name, version, Requires-Python, extras, Requires-Dist, requirements)
_Row = tuple[int, str, str, str | None, list[str], list[str], list[RequirementParts] | None]


def _texts(value: object) -> bool:
    return isinstance(value, list) and all(isinstance(item, str) for item in value)


def _parts(row: object) -> RequirementParts | None:
    if not isinstance(row, list) or len(row) != 4:
        return None
    name, specifier, extras, marker = row
    if not (isinstance(name, str) and isinstance(specifier, str) and _texts(extras)):
        return None
    if marker is not None and not isinstance(marker, str):
        return None
    return RequirementParts(name, specifier, tuple(extras), marker)


def _checked(data: bytes) -> _Row | None:
    """The shape the typed decoder demands, checked by hand (JSON)."""
    try:
        row: Any = json.loads(data)
    except (ValueError, TypeError, RecursionError):
        return None
    if not isinstance(row, list) or len(row) != 7:
        return None
    size, name, version, requires_python, provides_extra, requires_dist, rows = row
    if type(size) is not int or not isinstance(name, str) or not isinstance(version, str):
        return None
    if requires_python is not None and not isinstance(requires_python, str):
        return None
    if not (_texts(provides_extra) and _texts(requires_dist)):
        return None
    requirements: list[RequirementParts] | None = None
    if rows is not None:
        if not isinstance(rows, list):
            return None
        parts = [_parts(item) for item in rows]
        requirements = [req for req in parts if req is not None]
        if len(requirements) != len(parts):
            return None
    return (size, name, version, requires_python, provides_extra, requires_dist, requirements)


if msgspec is not None:
    _decoder = msgspec.msgpack.Decoder(_Row)

    def _typed(data: bytes) -> _Row | None:
        try:
            row: _Row = _decoder.decode(data)
        except (msgspec.DecodeError, msgspec.ValidationError, RecursionError):
            return None
        return row


def metadata_from_bytes(data: bytes) -> tuple[int, StaticMetadata] | None:
    """(the size of the source, the metadata) again; None when the bytes are not what
    ``metadata_to_bytes`` writes."""
    row = _checked(data) if msgspec is None else _typed(data)
    if row is None:
        return None
    size, name, version, requires_python, provides_extra, requires_dist, requirements = row
    # What parsing refuses, a kept entry must not bring in.
    if not (valid_project_name(name) and version and size >= 0):
        return None
    if requirements is not None and len(requirements) != len(dict.fromkeys(requires_dist)):
        return None
    meta = StaticMetadata(name, version, requires_dist, provides_extra, requires_python)
    meta.requirements = requirements  # None: parsed (and one refused) when asked for
    return size, meta
