"""Decoding a JSON Simple API page into its file entries, and only the fields read.

Project pages of large projects are megabytes of JSON, most of it fields nobody here
reads (provenance, attestations).  With ``msgspec`` installed (the ``fast`` extra)
the page is decoded into typed entries that skip those fields; a page that is not of
that shape (a value of an unusual type, not UTF-8, ``NaN``) is decoded again by the
standard library, which also words every complaint, so both give the same entries and
the same errors.
"""

from __future__ import annotations

import json
import operator
from collections.abc import Callable, Mapping

try:
    import msgspec
except ImportError:  # the pure decoder alone
    msgspec = None  # type: ignore[assignment]  # None stands for "not installed"

# (filename, url, hashes, requires-python, yanked, core-metadata, size, upload-time), the
# last five as sent.
Entry = tuple[str, str, Mapping[str, object], object, object, object, object, object]


class MalformedPage(ValueError):
    """The page is not a Simple API JSON page; the text says why."""


def _checked_entries(body: bytes) -> tuple[str, list[Entry]]:
    try:
        page = json.loads(body)
    except (ValueError, UnicodeDecodeError) as exc:
        raise MalformedPage(f"malformed JSON: {exc}") from exc
    except RecursionError as exc:
        raise MalformedPage("malformed JSON: nested too deeply") from exc
    if not isinstance(page, dict) or not isinstance(page.get("files"), list):
        raise MalformedPage("malformed JSON: no 'files' list")
    meta = page.get("meta")
    if not isinstance(meta, dict) or not isinstance(meta.get("api-version"), str):
        raise MalformedPage("malformed JSON: no 'meta.api-version'")
    entries = []
    for number, entry in enumerate(page["files"], start=1):
        if (
            not isinstance(entry, dict)
            or not isinstance(entry.get("filename"), str)
            or not isinstance(entry.get("url"), str)
            or not isinstance(entry.get("hashes", {}), dict)
        ):
            raise MalformedPage(
                f"malformed JSON: file entry {number} is not an object with a string "
                "'filename' and 'url' and a 'hashes' object"
            )
        metadata = entry.get("core-metadata", entry.get("dist-info-metadata", False))
        entries.append(
            (
                entry["filename"],
                entry["url"],
                entry.get("hashes", {}),
                entry.get("requires-python"),
                entry.get("yanked", False),
                metadata,
                entry.get("size"),
                entry.get("upload-time"),
            )
        )
    return meta["api-version"], entries


# What the typed decoder leaves in a field the entry does not have.
UNSET: object = None if msgspec is None else msgspec.UNSET

if msgspec is not None:

    class File(msgspec.Struct, gc=False):
        """A file entry whose values are all of the types the Simple API gives them; a
        page with any other value is not decoded this way."""

        filename: str
        url: str
        # Undecoded: most entries are skipped unread, and a dict costs more than the rest.
        hashes: msgspec.Raw = msgspec.Raw(b"{}")
        requires_python: str | None = msgspec.field(default=None, name="requires-python")
        yanked: bool | str = False
        core_metadata: bool | dict[str, str] | msgspec.UnsetType = msgspec.field(
            default=msgspec.UNSET, name="core-metadata"
        )
        dist_info_metadata: bool | dict[str, str] | msgspec.UnsetType = msgspec.field(
            default=msgspec.UNSET, name="dist-info-metadata"
        )
        size: int | None = None
        upload_time: str | None = msgspec.field(default=None, name="upload-time")

    class _Meta(msgspec.Struct):
        api_version: str = msgspec.field(name="api-version")

    class _Page(msgspec.Struct):
        meta: _Meta
        files: list[File]

    _decoder = msgspec.json.Decoder(_Page)
    _hashes_decoder = msgspec.json.Decoder(list[dict[str, str]])
    _HASHES = operator.attrgetter("hashes")
    _FIRST = operator.itemgetter(0)
    _VIEW: Callable[[msgspec.Raw], memoryview] = memoryview

    def _typed_entries(body: bytes) -> tuple[str, list[Entry]] | None:
        found = typed_files(body)
        if found is None:
            return None
        files = found[1]
        hashes = file_hashes(files)
        if hashes is None:
            return None
        entries: list[Entry] = []
        for f, digests in zip(files, hashes, strict=True):
            metadata = f.core_metadata
            if metadata is UNSET:
                metadata = False if f.dist_info_metadata is UNSET else f.dist_info_metadata
            entries.append(
                (
                    f.filename,
                    f.url,
                    digests,
                    f.requires_python,
                    f.yanked,
                    metadata,
                    f.size,
                    f.upload_time,
                )
            )
        return found[0], entries


def typed_files(body: bytes) -> tuple[str, list[File]] | None:
    """(repository version, file entries) of a page whose every value is of the usual
    type, the entries' hashes left to ``file_hashes``; None for any other page, and
    without msgspec."""
    if msgspec is None:
        return None
    try:
        page = _decoder.decode(body)
    # Too deep for msgspec is worded by the standard library's reader.
    except (msgspec.DecodeError, TypeError, RecursionError):
        return None
    # Each entry's hashes an object (a JSON value starting "{"), as the checks demand.
    if set(map(_FIRST, map(_VIEW, map(_HASHES, page.files)))) - {ord("{")}:
        return None
    return page.meta.api_version, page.files


def file_hashes(files: list[File]) -> list[dict[str, str]] | None:
    """The hashes of ``files`` (of ``typed_files``), decoded; None when one of them holds
    a value that is not text."""
    try:
        return _hashes_decoder.decode(b"[%b]" % b",".join(map(_HASHES, files)))
    except msgspec.DecodeError:
        return None


def page_entries(body: bytes, fast: bool = True) -> tuple[str, list[Entry]]:
    """(repository version, entries) of a page body; ``MalformedPage`` when it is none.

    ``fast`` False takes the standard library's decoder alone."""
    if fast and msgspec is not None:
        found = _typed_entries(body)
        if found is not None:
            return found
    return _checked_entries(body)
