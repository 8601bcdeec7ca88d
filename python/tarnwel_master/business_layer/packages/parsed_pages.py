"""Index pages as parsed once: a page's entries by version, kept across runs.

Decoding a large project's page costs far more than fetching it, and even reading the
page back from the HTTP cache (megabytes, each read checked against its digest) costs
more than the entries it yields.  So the entries a page gives one target interpreter
(those its early filter keeps), grouped by version, are kept in the HTTP cache as an
entry of their own, under the page's URL and the target's identity, as compact rows
(msgpack with msgspec, JSON without it) whose shape is checked as they are decoded.
They are rebuilt into the same lazy groups a fetched page gives, so each entry still
passes a page entry's checks before it is used, and only for the versions asked about.
The entry carries the page's own cache head: while the page would be fresh, so are its
rows, and the page is not read at all; once it must be asked again, the rows are used
only for a body of the same digest.
"""

from __future__ import annotations

import hashlib
import json
from typing import TYPE_CHECKING, Any

from tarnwel_master.business_layer.packages.page_files import Entry, FileGroups
from tarnwel_master.business_layer.packages.wheel_names import version_part

try:
    import msgspec
except ImportError:
    msgspec = None  # type: ignore[assignment]  # None stands for "not installed"

if TYPE_CHECKING:
    from packaging.version import Version

FORMAT = 5
_ENCODING = "json" if msgspec is None else "msgpack"


def listing_asked(target_identity: str) -> str:
    """The what-was-asked part of the HTTP cache key for a page's parsed files."""
    return f"parsed:{FORMAT}:{_ENCODING}:{target_identity}"


def page_digest(body: bytes) -> str:
    """What names a page body among its kept rows: its size and SHA-256."""
    return f"{len(body)}:{hashlib.sha256(body).hexdigest()}"


def digest_size(digest: str) -> int:
    """The size of the body a ``page_digest`` names."""
    size, _, _ = digest.partition(":")
    return int(size) if size.isdigit() else -1


def groups_to_bytes(groups: FileGroups, digest: str = "", fast: bool = True) -> bytes:
    """The page's entries by version, after the digest of the page body they come from
    (``fast`` False: in the form kept without msgspec)."""
    rows: list[Any] = [[str(version), entries] for version, entries in groups.groups.items()]
    if fast and msgspec is not None:
        return msgspec.msgpack.encode([digest, rows])
    return json.dumps([digest, rows], separators=(",", ":")).encode()


_Kept = tuple[str, list[tuple[str, list[Entry]]]]


def groups_from_bytes(
    data: bytes, page: str, project: str, fast: bool = True
) -> tuple[str, FileGroups] | None:
    """(the page body's digest, the entries by version) again; None when the rows are not
    of this format.  The entries are checked as a page's are, when their version is
    first asked for."""
    kept = _typed(data) if fast and msgspec is not None else _checked(data)
    if kept is None:
        return None
    digest, rows = kept
    groups: dict[Version, list[Entry]] = {}
    for text, entries in rows:
        version = version_part(text)
        if version is None or version in groups:
            return None
        groups[version] = entries
    return digest, FileGroups(page, project, groups)


if msgspec is not None:
    _decoder = msgspec.msgpack.Decoder(_Kept)

    def _typed(data: bytes) -> _Kept | None:
        try:
            return _decoder.decode(data)
        except (msgspec.DecodeError, msgspec.ValidationError):
            return None


def _checked(data: bytes) -> _Kept | None:
    """The shape the typed decoder demands, checked by hand."""
    try:
        digest, rows = json.loads(data)
        if not isinstance(digest, str) or not all(isinstance(row[0], str) for row in rows):
            return None
        return digest, [(text, [_entry(e) for e in entries]) for text, entries in rows]
    except (ValueError, TypeError, IndexError):
        return None


def _entry(row: list[Any]) -> Entry:
    filename, location, hashes, requires_python, yank_reason, metadata, size, uploaded = row
    if not (
        isinstance(filename, str)
        and isinstance(location, str)
        and _texts(hashes)
        and isinstance(requires_python, (str, type(None)))
        and isinstance(yank_reason, (str, type(None)))
        and (metadata is None or _texts(metadata))
        and (size is None or type(size) is int)
        and isinstance(uploaded, (str, type(None)))
    ):
        raise TypeError("not a kept entry")
    return filename, location, hashes, requires_python, yank_reason, metadata, size, uploaded


def _texts(value: object) -> bool:
    return isinstance(value, dict) and all(
        isinstance(k, str) and isinstance(v, str) for k, v in value.items()
    )
