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

Beside each version's entries is the version text a listing shows for it (none: the
version is not listed), as worked out for the same target, page and project: a warm
listing takes those without checking a file.  A version's files are still checked,
each one, when that version is asked about.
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

    from tarnwel_master.business_layer.packages.target import Target

FORMAT = 6
_ENCODING = "json" if msgspec is None else "msgpack"


def listing_asked(target_identity: str) -> str:
    """The what-was-asked part of the HTTP cache key for a page's parsed files."""
    return f"parsed:{FORMAT}:{_ENCODING}:{target_identity}"


def page_digest(body: bytes, sha256: str = "") -> str:
    """What names a page body among its kept rows: its size and SHA-256 (``sha256`` when
    it is known already, as the HTTP cache's)."""
    return f"{len(body)}:{sha256 or hashlib.sha256(body).hexdigest()}"


def digest_size(digest: str) -> int:
    """The size of the body a ``page_digest`` names."""
    size, _, _ = digest.partition(":")
    return int(size) if size.isdigit() else -1


def groups_to_bytes(
    groups: FileGroups, digest: str = "", fast: bool = True, target: Target | None = None
) -> bytes:
    """The page's entries by version, after the digest of the page body they come from
    (``fast`` False: in the form kept without msgspec); with a ``target``, each with the
    version text the target's listing shows for it."""
    listed: dict[Version, str] = {}
    scope = ""
    if target is not None:
        listed = groups.listed_answer(target.offers, target.identity)
        scope = _scope(target.identity, groups.page, groups.project)
    rows: list[Any] = []
    for version, entries in groups.groups.items():
        shown = listed.get(version)
        # A listed text is a version's own text: when it parses to this very version,
        # it is what ``str`` would give (and costs no formatting).
        text = shown if shown is not None and version_part(shown) is version else str(version)
        rows.append([text, entries, shown])
    if fast and msgspec is not None:
        return msgspec.msgpack.encode([digest, scope, rows])
    return json.dumps([digest, scope, rows], separators=(",", ":")).encode()


def _scope(identity: str, page: str, project: str) -> str:
    """What a kept listing was worked out for: a listing depends on all three."""
    return f"{identity}\n{page}\n{project}"


_Kept = tuple[str, str, list[tuple[str, list[Entry], str | None]]]


def groups_from_bytes(
    data: bytes, page: str, project: str, fast: bool = True, identity: str = ""
) -> tuple[str, FileGroups] | None:
    """(the page body's digest, the entries by version) again; None when the rows are not
    of this format.  The entries are checked as a page's are, when their version is
    first asked for.  The kept listing comes along only when it was worked out for the
    target ``identity`` names, on this page of this project."""
    kept = _typed(data) if fast and msgspec is not None else _checked(data)
    if kept is None:
        return None
    digest, scope, rows = kept
    groups: dict[Version, list[Entry]] = {}
    listed: dict[Version, str] | None = {}
    for text, entries, shown_as in rows:
        version = version_part(text)
        if version is None or version in groups:
            return None
        groups[version] = entries
        if shown_as is not None and listed is not None:
            # The text of a file of this version: another spelling only of the same one.
            if shown_as == text or version_part(shown_as) == version:
                listed[version] = shown_as
            else:
                listed = None
    found = FileGroups(page, project, groups)
    if identity and listed is not None and scope == _scope(identity, page, project):
        found.keep_listed(identity, listed)
    return digest, found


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
        digest, scope, rows = json.loads(data)
        if not (isinstance(digest, str) and isinstance(scope, str)):
            return None
        kept = []
        for text, entries, shown_as in rows:
            if not (isinstance(text, str) and isinstance(shown_as, (str, type(None)))):
                return None
            kept.append((text, [_entry(e) for e in entries], shown_as))
        return digest, scope, kept
    except (ValueError, TypeError):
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
