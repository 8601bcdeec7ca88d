"""Index pages as parsed once: the usable files of a page, kept across runs.

Parsing a large project's page (thousands of files, each name checked and parsed) costs
far more than fetching it, and even reading the page back from the HTTP cache (megabytes,
each read checked against its digest) costs more than the files it yields.  So the
files a page gives one target interpreter are kept in the HTTP cache as an entry of
their own, under the page's URL and the target's identity, as compact rows (msgpack
with msgspec, JSON without it) from which the files are rebuilt with memoized version
and tag parsing.  The entry carries the page's own cache head: while the page would be
fresh, so are its files, and the page is not read at all; once it must be asked again,
the rows are used only for a body of the same digest.
"""

from __future__ import annotations

import functools
import hashlib
import json
from typing import TYPE_CHECKING, Any

from tarnwel_master.business_layer.packages.file_names import DistFile, FileName

try:
    import msgspec
except ImportError:
    msgspec = None  # type: ignore[assignment]  # None stands for "not installed"

if TYPE_CHECKING:
    from packaging.tags import Tag
    from packaging.version import Version

FORMAT = 4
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


def _tag_text(filename: str) -> str:
    return "-".join(filename[:-4].rsplit("-", 3)[1:]) if filename.endswith(".whl") else ""


def files_to_bytes(files: list[DistFile], digest: str = "") -> bytes:
    """The files as rows, after the digest of the page body they come from."""
    rows: list[Any] = [
        [
            f.filename,
            f.location,
            f.hashes,
            f.requires_python,
            f.yanked,
            f.metadata_hashes,
            f.parsed.name,
            str(f.parsed.version),
            f.parsed.kind,
            f.yank_reason,
            f.size,
            f.upload_time,
        ]
        for f in files
    ]
    if msgspec is not None:
        return msgspec.msgpack.encode([digest, rows])
    return json.dumps([digest, rows], separators=(",", ":")).encode()


@functools.lru_cache(maxsize=1 << 16)
def _version(text: str) -> Version:
    from packaging.version import Version

    return Version(text)


@functools.lru_cache(maxsize=4096)
def _tags(text: str) -> frozenset[Tag]:
    from packaging.tags import parse_tag

    return frozenset(parse_tag(text)) if text else frozenset()


def files_from_bytes(data: bytes) -> tuple[str, list[DistFile]] | None:
    """(the page body's digest, the files) again; None when the rows are not of this
    format."""
    try:
        digest, rows = msgspec.msgpack.decode(data) if msgspec is not None else json.loads(data)
        files = []
        for row in rows:
            filename, location, hashes, requires_python, yanked, metadata_hashes = row[:6]
            name, version, kind, yank_reason, size, upload_time = row[6:]
            parsed = FileName(name, _version(version), kind, _tags(_tag_text(filename)))
            files.append(
                DistFile(
                    filename,
                    location,
                    parsed,
                    hashes,
                    requires_python,
                    yanked,
                    metadata_hashes,
                    yank_reason,
                    size,
                    upload_time,
                )
            )
        return str(digest), files
    except (ValueError, TypeError):  # msgspec's DecodeError is a ValueError
        return None
