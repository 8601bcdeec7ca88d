"""Simple API project pages (JSON and HTML) read into the files they offer."""

from __future__ import annotations

import functools
import itertools
import operator
import re
import urllib.parse
from collections.abc import Callable, Mapping
from typing import NoReturn

from tarnwel_master.business_layer.packages.errors import PackageIndexError
from tarnwel_master.business_layer.packages.file_names import DistFile
from tarnwel_master.business_layer.packages.json_pages import (
    UNSET,
    MalformedPage,
    file_hashes,
    page_entries,
    typed_files,
)
from tarnwel_master.business_layer.packages.page_files import Entry, FileGroups, checked_file
from tarnwel_master.display import redact, shown
from tarnwel_master.logging_config import get_logger

try:
    from tarnwel_master.business_layer.packages import _page_scan
except ImportError:  # not built: pages are read in Python alone
    _page_scan = None  # type: ignore[assignment]  # None stands for "not built"

logger = get_logger(__name__)

# Whether the native scanner reads JSON pages when it is built (off: Python alone).
NATIVE_SCAN = True

JSON_TYPE = "application/vnd.pypi.simple.v1+json"
HTML_TYPE = "application/vnd.pypi.simple.v1+html"
ACCEPT = f"{JSON_TYPE}, {HTML_TYPE};q=0.2, text/html;q=0.01"
SUPPORTED_MAJOR = 1
SUPPORTED_MINOR = 1


def _check_api_version(url: str, version: str) -> None:
    """The repository version check: refuse an unknown major, note a newer minor."""
    try:
        major, minor = (int(part) for part in version.split(".", 1))
    except ValueError as exc:
        raise PackageIndexError(url, f"malformed repository version {version!r}") from exc
    if major != SUPPORTED_MAJOR:
        raise PackageIndexError(url, f"unsupported repository version {version}")
    if minor > SUPPORTED_MINOR:
        logger.warning(
            f"{shown(redact(url))}: repository version {shown(version)} is newer than "
            f"{SUPPORTED_MAJOR}.{SUPPORTED_MINOR}"
        )


_ATTRIBUTE = re.compile(r"""([^\s"'>/=]+)(?:\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s"'=<>`]+)))?""")
_TAG_NAME = re.compile(r"[A-Za-z][A-Za-z0-9]*")


def scan_tags(text: str, wanted: frozenset[str]) -> list[tuple[str, dict[str, str | None]]]:
    """The start tags named in ``wanted`` with their attributes, in page order.

    A scanner, not an HTML parser: Simple API pages are flat lists of anchors, and
    every step here moves forward (the standard library's parser takes quadratic time
    on some inputs, such as many unclosed ``<a``).  Comments are skipped; attribute
    values have their character references resolved.
    """
    from html import unescape  # JSON pages need none of it

    tags: list[tuple[str, dict[str, str | None]]] = []
    pos, end = 0, len(text)
    while True:
        start = text.find("<", pos)
        if start < 0 or start + 1 >= end:
            return tags
        if text.startswith("<!--", start):
            close = text.find("-->", start + 4)
            if close < 0:
                return tags
            pos = close + 3
            continue
        name = _TAG_NAME.match(text, start + 1)
        if name is None:
            pos = start + 1
            continue
        close = text.find(">", name.end())
        if close < 0:
            return tags
        pos = close + 1
        tag = name.group(0).lower()
        if tag not in wanted:
            continue
        attributes: dict[str, str | None] = {}
        for match in _ATTRIBUTE.finditer(text, name.end(), close):
            key = match.group(1).lower()
            value = next((v for v in match.group(2, 3, 4) if v is not None), None)
            if key not in attributes:
                attributes[key] = None if value is None else unescape(value)
        tags.append((tag, attributes))


def _hash_spec(value: str | None) -> dict[str, str] | None:
    """A ``data-core-metadata`` value: "true" (no hash) or "<algorithm>=<hex>"."""
    if value is None:
        return None
    if "=" in value:
        algorithm, _, digest = value.partition("=")
        return {algorithm: digest}
    return {}


# What starts one file entry of a page, counted in the raw body: a page of a million
# files is refused before it costs minutes and gigabytes to parse.  Both may count more
# than there are (any tag starting "<a", the key's text as a value); only JSON escapes
# can hide a key, so the JSON parser counts its entries again.
_HTML_ENTRY = re.compile(rb"<a(?![a-z0-9])", re.IGNORECASE)
_JSON_ENTRY = b'"filename"'


def _check_file_count(url: str, body: bytes, json_page: bool, limit: int | None) -> None:
    if limit is None:
        return
    if json_page:
        count = body.count(_JSON_ENTRY)
    else:
        count = sum(1 for _ in _HTML_ENTRY.finditer(body))
    if count > limit:
        _too_many(url, limit)


def _too_many(url: str, limit: int) -> NoReturn:
    raise PackageIndexError(url, f"page lists more than {limit} files (setting max-page-files)")


def parse_html_page(
    url: str, body: bytes, project: str, limit: int | None = None
) -> list[DistFile]:
    """The page's files; more than ``limit`` of them are refused."""
    _check_file_count(url, body, False, limit)
    try:
        text = body.decode("utf-8")
    except UnicodeDecodeError as exc:
        raise PackageIndexError(url, f"malformed HTML: not UTF-8 ({exc})") from exc
    anchors, base_href, api_version = [], None, None
    for tag, attributes in scan_tags(text, frozenset({"a", "base", "meta"})):
        if tag == "a" and attributes.get("href"):
            anchors.append(attributes)
        elif tag == "base" and attributes.get("href") and base_href is None:
            base_href = attributes["href"]
        elif tag == "meta" and attributes.get("name") == "pypi:repository-version":
            api_version = attributes.get("content") or ""
    if api_version is not None:
        _check_api_version(url, api_version)
    base = urllib.parse.urljoin(url, base_href) if base_href else url
    files = []
    for anchor in anchors:
        link = urllib.parse.urljoin(base, anchor["href"])
        location, _, fragment = link.partition("#")
        filename = urllib.parse.unquote(urllib.parse.urlsplit(location).path.rsplit("/", 1)[-1])
        hashes = {}
        if "=" in fragment:
            algorithm, _, digest = fragment.partition("=")
            hashes[algorithm] = digest
        metadata = anchor.get("data-core-metadata", anchor.get("data-dist-info-metadata"))
        yanked = (anchor["data-yanked"] or "") if "data-yanked" in anchor else None
        entry = (
            filename,
            location,
            hashes,
            anchor.get("data-requires-python"),
            yanked,
            _hash_spec(metadata),
            None,
            None,
        )
        file = checked_file(url, project, entry)
        if file is not None:
            files.append(file)
    return files


def _json_entries(
    url: str,
    body: bytes,
    keep: Callable[[str, str | None], bool] | None,
    limit: int | None,
) -> list[Entry]:
    """The page's entries with their values as the checks read them; ``keep(filename,
    requires_python)`` may skip entries early, and more than ``limit`` are refused."""
    _check_file_count(url, body, True, limit)
    if NATIVE_SCAN and _page_scan is not None:
        scanned = _scanned_entries(url, body, keep, limit)
        if scanned is not None:
            return scanned
    typed = typed_files(body)
    if typed is None:
        return _sent_entries(url, body, keep, limit)
    api_version, files = typed
    if limit is not None and len(files) > limit:
        _too_many(url, limit)
    _check_api_version(url, api_version)
    if keep is not None:  # most entries are skipped: asked without a loop of our own
        flags = map(keep, map(_FILENAME, files), map(_REQUIRES_PYTHON, files))
        files = list(itertools.compress(files, flags))
    hashes = file_hashes(files)
    if hashes is None:
        return _sent_entries(url, body, keep, limit)
    entries: list[Entry] = []
    append = entries.append
    for f, digests in zip(files, hashes, strict=True):
        # Each value is of its usual type here: only what those allow is left to judge.
        link = f.url
        if not (link.startswith(_ABSOLUTE) and "?" not in link):
            link = urllib.parse.urljoin(url, link)
        metadata = f.core_metadata
        if metadata is UNSET:
            metadata = f.dist_info_metadata
        yanked, size = f.yanked, f.size
        append(
            (
                f.filename,
                link.partition("#")[0],
                digests,
                f.requires_python,
                yanked if yanked.__class__ is str else ("" if yanked else None),
                metadata if metadata.__class__ is dict else ({} if metadata is True else None),
                size if size is not None and size >= 0 else None,
                f.upload_time,
            )
        )
    return entries


# An absolute link is its own location; joining costs more than all the rest.
_ABSOLUTE = ("https://", "http://")
_FILENAME = operator.attrgetter("filename")
_REQUIRES_PYTHON = operator.attrgetter("requires_python")


def _scanned_entries(
    url: str,
    body: bytes,
    keep: Callable[[str, str | None], bool] | None,
    limit: int | None,
) -> list[Entry] | None:
    """``_json_entries`` by the native scanner; None for a page it leaves to Python."""

    def check(api_version: str, count: int) -> None:
        if limit is not None and count > limit:
            _too_many(url, limit)
        _check_api_version(url, api_version)

    join = functools.partial(urllib.parse.urljoin, url)
    return _page_scan.scan(body, keep, _plain_filter(keep), join, check)


def _plain_filter(keep: Callable[[str, str | None], bool] | None) -> bool:
    """Whether ``keep`` is a plain target's own first look, whose answer depends only on
    the Requires-Python text and the wheel's tag text."""
    from tarnwel_master.business_layer.packages.target import Target, plain_target_of

    return plain_target_of(keep, Target.may_use) is not None


def _sent_entries(
    url: str,
    body: bytes,
    keep: Callable[[str, str | None], bool] | None,
    limit: int | None,
) -> list[Entry]:
    """``_json_entries`` for a page with values of any type."""
    try:
        api_version, sent = page_entries(body, fast=False)
    except MalformedPage as exc:
        raise PackageIndexError(url, str(exc)) from exc
    if limit is not None and len(sent) > limit:
        _too_many(url, limit)
    _check_api_version(url, api_version)
    entries: list[Entry] = []
    for filename, link, hashes, requires_python, yanked, metadata, size, uploaded in sent:
        # Digests are compared as text; a page may send any JSON value.
        metadata_hashes: dict[str, str] | None
        if isinstance(metadata, dict):
            metadata_hashes = _digests(metadata)
        else:
            metadata_hashes = {} if metadata else None
        requires_python = requires_python if isinstance(requires_python, str) else None
        if keep is not None and not keep(filename, requires_python):
            continue
        if not (link.startswith(_ABSOLUTE) and "?" not in link):
            link = urllib.parse.urljoin(url, link)
        entries.append(
            (
                filename,
                link.partition("#")[0],
                _digests(hashes),
                requires_python,
                yanked if isinstance(yanked, str) else ("" if yanked else None),
                metadata_hashes,
                size if type(size) is int and size >= 0 else None,
                uploaded if isinstance(uploaded, str) else None,
            )
        )
    return entries


def parse_json_page(
    url: str, body: bytes, project: str, limit: int | None = None
) -> list[DistFile]:
    """The page's files; more than ``limit`` of them are refused."""
    found = (checked_file(url, project, entry) for entry in _json_entries(url, body, None, limit))
    return [file for file in found if file is not None]


def group_json_page(
    url: str,
    body: bytes,
    project: str,
    keep: Callable[[str, str | None], bool],
    limit: int | None = None,
) -> FileGroups:
    """The page's entries by version, unchecked until asked for; ``keep(filename,
    requires_python)`` skips entries early, and more than ``limit`` are refused."""
    return FileGroups.of_entries(url, project, _json_entries(url, body, keep, limit))


def _digests(sent: Mapping[str, object]) -> dict[str, str]:
    return {algorithm: str(digest) for algorithm, digest in sent.items()}
