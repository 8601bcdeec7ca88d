"""Index pages as parsed once: the usable files of a page body, kept across runs.

Parsing a large project's page (thousands of files, each name checked and parsed) costs
far more than fetching it from the HTTP cache.  The result for one page body and one
target interpreter never changes, so it is kept in the HTTP cache under the body's
digest and the target's identity, as plain rows from which the files are rebuilt with
memoized version and tag parsing.
"""

from __future__ import annotations

import functools
import hashlib
import json
from typing import TYPE_CHECKING

from tarnwel_master.business_layer.packages.file_names import DistFile, FileName

if TYPE_CHECKING:
    from packaging.tags import Tag
    from packaging.version import Version

FORMAT = 3


def parsed_key(url: str, body: bytes, target_identity: str) -> tuple[str, str]:
    """(URL part, what-was-asked part) of the HTTP cache key for a parsed page."""
    digest = hashlib.sha256(body).hexdigest()
    return f"{url}#sha256={digest}", f"parsed:{FORMAT}:{target_identity}"


def _tag_text(filename: str) -> str:
    return "-".join(filename[:-4].rsplit("-", 3)[1:]) if filename.endswith(".whl") else ""


def files_to_bytes(files: list[DistFile]) -> bytes:
    rows = [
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
    return json.dumps(rows, separators=(",", ":")).encode()


@functools.lru_cache(maxsize=1 << 16)
def _version(text: str) -> Version:
    from packaging.version import Version

    return Version(text)


@functools.lru_cache(maxsize=4096)
def _tags(text: str) -> frozenset[Tag]:
    from packaging.tags import parse_tag

    return frozenset(parse_tag(text)) if text else frozenset()


def files_from_bytes(data: bytes) -> list[DistFile] | None:
    """The files again; None when the rows are not of this format."""
    try:
        files = []
        for row in json.loads(data):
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
        return files
    except (ValueError, TypeError):
        return None
