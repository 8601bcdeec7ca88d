"""Where releases come from: Simple API indexes and local directories of distributions.

Each source answers two questions: which files a project offers (``files``), and the
static metadata of one of those files (``metadata``).
"""

from __future__ import annotations

import asyncio
import html
import re
import time
import urllib.parse
import zipfile
from collections.abc import Callable
from pathlib import Path
from typing import Any

from tarnwel_master.business_layer.packages.archives import (
    read_archive_metadata,
    stream_entry_count,
    zip_metadata_member,
)
from tarnwel_master.business_layer.packages.credentials import carries_userinfo
from tarnwel_master.business_layer.packages.digests import file_matches, verify_body
from tarnwel_master.business_layer.packages.downloads import Response
from tarnwel_master.business_layer.packages.errors import (
    Bound,
    BoundExceeded,
    DistributionError,
    PackageIndexError,
)
from tarnwel_master.business_layer.packages.file_names import (
    DistFile,
    check_filename,
    parse_filename,
    unsafe_filename,
)
from tarnwel_master.business_layer.packages.file_urls import is_file_url, path_of
from tarnwel_master.business_layer.packages.http_cache import IMMUTABLE, CachedAnswer
from tarnwel_master.business_layer.packages.http_session import HttpClient
from tarnwel_master.business_layer.packages.json_pages import MalformedPage, page_entries
from tarnwel_master.business_layer.packages.metadata import (
    Limits,
    StaticMetadata,
    check_identity,
    parse_metadata,
)
from tarnwel_master.business_layer.packages.parsed_pages import (
    files_from_bytes,
    files_to_bytes,
    parsed_key,
)
from tarnwel_master.business_layer.packages.remote_zip import RangesRefused, read_remote_member
from tarnwel_master.display import redact, shown
from tarnwel_master.logging_config import get_logger

logger = get_logger(__name__)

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


def scan_tags(text: str, wanted: frozenset) -> list[tuple[str, dict]]:
    """The start tags named in ``wanted`` with their attributes, in page order.

    A scanner, not an HTML parser: Simple API pages are flat lists of anchors, and
    every step here moves forward (the standard library's parser takes quadratic time
    on some inputs, such as many unclosed ``<a``).  Comments are skipped; attribute
    values have their character references resolved.
    """
    tags = []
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
        attributes: dict = {}
        for match in _ATTRIBUTE.finditer(text, name.end(), close):
            key = match.group(1).lower()
            value = next((v for v in match.group(2, 3, 4) if v is not None), None)
            if key not in attributes:
                attributes[key] = None if value is None else html.unescape(value)
        tags.append((tag, attributes))


def _hash_spec(value: str | None) -> dict | None:
    """A ``data-core-metadata`` value: "true" (no hash) or "<algorithm>=<hex>"."""
    if value is None:
        return None
    if "=" in value:
        algorithm, _, digest = value.partition("=")
        return {algorithm: digest}
    return {}


def parse_html_page(url: str, body: bytes, project: str) -> list[DistFile]:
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
        file = _make_file(
            url,
            project,
            filename,
            location,
            hashes,
            anchor.get("data-requires-python"),
            (anchor["data-yanked"] or "") if "data-yanked" in anchor else None,
            _hash_spec(metadata),
        )
        if file is not None:
            files.append(file)
    return files


def parse_json_page(
    url: str, body: bytes, project: str, keep: Callable | None = None
) -> list[DistFile]:
    """The page's files; ``keep(filename, requires_python)`` may skip entries early."""
    try:
        api_version, entries = page_entries(body)
    except MalformedPage as exc:
        raise PackageIndexError(url, str(exc)) from exc
    _check_api_version(url, api_version)
    files = []
    for filename, link, hashes, requires_python, yanked, metadata in entries:
        if isinstance(metadata, dict):
            metadata_hashes = dict(metadata)
        else:
            metadata_hashes = {} if metadata else None
        requires_python = requires_python if isinstance(requires_python, str) else None
        if keep is not None and not keep(filename, requires_python):
            continue
        # An absolute link is its own location; joining costs more than all the rest.
        if not (link.startswith(("https://", "http://")) and "?" not in link):
            link = urllib.parse.urljoin(url, link)
        file = _make_file(
            url,
            project,
            filename,
            link.partition("#")[0],
            dict(hashes),
            requires_python,
            yanked if isinstance(yanked, str) else ("" if yanked else None),
            metadata_hashes,
        )
        if file is not None:
            files.append(file)
    return files


_SCHEME = re.compile(r"([A-Za-z][A-Za-z0-9+.-]*):")


def _scheme(url: str) -> str:
    """A URL's scheme, lower case ("" for none); stricter than urlsplit about blanks."""
    match = _SCHEME.match(url)
    return match.group(1).lower() if match else ""


def _make_file(
    page: str,
    project: str,
    filename: str,
    location: str,
    hashes: dict,
    requires_python: str | None,
    yank_reason: str | None,  # None: not yanked
    metadata_hashes: dict | None,
) -> DistFile | None:
    try:
        check_filename(filename)
    except DistributionError as exc:
        logger.debug(f"{shown(redact(page))}: skipping {shown(exc)}")
        return None
    parsed = parse_filename(filename)
    if parsed is None or parsed.name != project:
        logger.debug(f"{shown(redact(page))}: skipping {shown(filename)}, not a file of {project}")
        return None
    scheme = _scheme(location)
    # A remote page must not send us to read local files; only a local index may.
    allowed = ("file",) if _scheme(page) == "file" else ("http", "https")
    if scheme not in allowed:
        logger.debug(
            f"{shown(redact(page))}: skipping {shown(filename)}, "
            f"its URL scheme {shown(scheme)!r} is not allowed"
        )
        return None
    yanked = yank_reason is not None
    return DistFile(
        filename,
        location,
        parsed,
        hashes,
        requires_python,
        yanked,
        metadata_hashes,
        yank_reason or "",
    )


class SimpleIndex:
    """A package index speaking the Simple API (JSON, or HTML as the fallback)."""

    def __init__(
        self, url: str, http: HttpClient, download_dir: Path, limits: Limits | None = None
    ) -> None:
        self.url = url if url.endswith("/") else url + "/"
        self.http = http
        self.download_dir = download_dir
        self.limits = limits or Limits()
        http.add_credentials(self.url)

    def __repr__(self) -> str:
        return f"SimpleIndex({redact(self.url)!r})"

    async def files(self, project: str, target: Any = None) -> list[DistFile] | None:
        """The files on the project's page; None when the index does not know it.

        With a ``target``, the JSON parser skips entries it cannot use early, and the
        result for this page body is kept in the HTTP cache for later runs."""
        url = urllib.parse.urljoin(self.url, f"{project}/")
        response = await self.http.get_page(url, ACCEPT)
        if response is None:
            return None
        files = await self._parse(response, project, target)
        if response.keepable and not _keepable(response, files):
            # Logins in its file URLs: the page does not stay on disk either.
            await self.http.forget(url, ACCEPT)
        return files

    async def _parse(self, response: Response, project: str, target: Any) -> list[DistFile]:
        content_type = response.content_type.split(";")[0].strip().lower()
        if content_type == JSON_TYPE and target is not None:
            parts = await asyncio.to_thread(
                parsed_key, response.url, response.body, target.identity
            )
            key = self.http.cache_key(*parts)
            hit = await self.http.cached(key)
            files = None if hit is None else files_from_bytes(hit.body)
            if files is not None and not _rows_pass(response.url, project, files):
                files = None  # not what parsing this page gives: parse it again
            if files is None:
                # Large projects list thousands of files: parse off the event loop.
                files = await asyncio.to_thread(
                    parse_json_page, response.url, response.body, project, target.may_use
                )
                if _keepable(response, files):
                    data = await asyncio.to_thread(files_to_bytes, files)
                    answer = CachedAnswer(
                        response.url, "application/json", data, IMMUTABLE, time.time()
                    )
                    await self.http.remember(key, answer)
            return files
        if content_type == JSON_TYPE:
            return await asyncio.to_thread(parse_json_page, response.url, response.body, project)
        if content_type in (HTML_TYPE, "text/html"):
            return await asyncio.to_thread(parse_html_page, response.url, response.body, project)
        raise PackageIndexError(response.url, f"unexpected content type {content_type!r}")

    async def metadata(self, file: DistFile) -> StaticMetadata:
        limits = self.limits
        if file.parsed.kind == "wheel" and file.metadata_hashes is not None:
            url = file.location + ".metadata"
            bound = Bound(limits.max_metadata_bytes, "max-metadata-bytes")
            response = await self.http.get_page(url, "*/*", bound)
            if response is None:
                raise PackageIndexError(url, "core-metadata file offered but not found (404)")
            verify_body(url, file.metadata_hashes, response.body)
            meta = parse_metadata(response.body, url)
            check_identity(meta, file.parsed, url)
            return meta
        if file.parsed.kind == "wheel" and not is_file_url(file.location):
            dest = self.download_dir / check_filename(file.filename)
            if not (file.hashes and await asyncio.to_thread(_verified, dest, file.hashes)):
                meta = await self._ranged_metadata(file)
                if meta is not None:
                    return meta
        found: list[StaticMetadata] = []

        def check(path: Path) -> None:
            # Read before the file is kept: what fails here never reaches the cache.
            found.append(_archive_metadata(path, file, limits))

        path = await self.fetch(file, check)
        if not found:  # a verified copy was already there
            await asyncio.to_thread(check, path)
        return found[0]

    async def _ranged_metadata(self, file: DistFile) -> StaticMetadata | None:
        """The wheel's METADATA read with range requests; None when the whole file is needed.

        No hash covers a part of a file: the member's CRC-32 is checked, and whenever the
        whole file is read (this fails or the server refuses ranges) its hashes are.  The
        archive's bounds hold here as for a downloaded file; the bound on a file's bytes
        holds for the ranges read, not for the size of the whole wheel, which is never
        fetched.
        """
        limits = self.limits
        # The file's hashes in the key: a file replaced under the same URL is another entry.
        digests = ",".join(f"{a}={d}" for a, d in sorted(file.hashes.items()))
        key = self.http.cache_key(f"{file.location}#{digests}", "range:metadata")
        hit = await self.http.cached(key)
        if hit is not None and len(hit.body) <= limits.max_metadata_bytes:
            return _member_metadata(hit.body, file)
        seen = CachedAnswer(file.location, "text/plain", b"")

        fetched = 0

        async def fetch(start: int | None, end: int) -> tuple[bytes, int, int]:
            nonlocal fetched
            answer = await self.http.get_range(file.location, start, end, seen, fetched)
            fetched += len(answer[0])
            return answer

        archives: list = []

        def read(sparse: Any) -> bytes:
            # The central directory is parsed once; later rounds only fetch the member.
            if not archives:
                stream_entry_count(sparse, sparse.size, file.location, limits.max_archive_members)
                archives.append(zipfile.ZipFile(sparse))
            return zip_metadata_member(archives[0], file.parsed, file.location, limits)

        try:
            try:
                data = await read_remote_member(fetch, read)
            finally:
                for archive in archives:
                    archive.close()
            meta = _member_metadata(data, file)
        except RangesRefused as exc:
            logger.debug(f"{shown(redact(file.location))}: reading the whole file ({shown(exc)})")
        except (BoundExceeded, PackageIndexError):
            raise
        except Exception as exc:  # zipfile, zlib and a bad member raise many kinds
            logger.debug(
                f"{shown(redact(file.location))}: ranged read failed, reading the whole file "
                f"({shown(exc) or type(exc).__name__})"
            )
        else:
            # No hash covers these bytes: they are kept as fresh as the index says the
            # file is, never as the file itself.
            seen.body, seen.stored_at = data, time.time()
            await self.http.remember(key, seen)
            return meta
        return None

    def local_path(self, file: DistFile) -> Path | None:
        """Where the file lies when the index is a local ``file:`` one, else None."""
        return path_of(file.location) if is_file_url(file.location) else None

    async def fetch(self, file: DistFile, check: Callable[[Path], Any] | None = None) -> Path:
        """The file in the download directory, fetched unless a verified copy is there."""
        dest = self.download_dir / check_filename(file.filename)
        if file.hashes and await asyncio.to_thread(_verified, dest, file.hashes):
            return dest
        return await self.http.download(file.location, dest, file.hashes, check)


def _verified(path: Path, hashes: dict) -> bool:
    return path.is_file() and file_matches(path, hashes)


def _keepable(response: Response, files: list[DistFile]) -> bool:
    """Whether the files of a page may be kept: the page may be, and no file URL holds a
    login."""
    return response.keepable and not any(carries_userinfo(f.location) for f in files)


def _rows_pass(page: str, project: str, files: list[DistFile]) -> bool:
    """Whether kept rows still pass the checks a page's entries pass (a name safe to write
    under, the project's own, a location of an allowed scheme), without parsing names."""
    allowed = ("file",) if _scheme(page) == "file" else ("http", "https")
    return all(
        not unsafe_filename(f.filename)
        and isinstance(f.location, str)
        and isinstance(f.hashes, dict)
        and f.parsed.name == project
        and f.parsed.kind in ("wheel", "sdist")
        and _scheme(f.location) in allowed
        for f in files
    )


def _member_metadata(data: bytes, file: DistFile) -> StaticMetadata:
    meta = parse_metadata(data, file.location)
    check_identity(meta, file.parsed, file.location)
    return meta


def _archive_metadata(path: Path, file: DistFile, limits: Limits) -> StaticMetadata:
    meta = read_archive_metadata(path, file.parsed, file.location, limits)
    check_identity(meta, file.parsed, file.location)
    return meta


class LocalDirectory:
    """A directory of wheels and sdists, as pip's find-links reads it."""

    def __init__(self, path: str | Path, limits: Limits | None = None) -> None:
        self.path = Path(path)
        self.limits = limits or Limits()
        self._warned = False
        self._by_project: dict[str, list[DistFile]] | None = None

    def __repr__(self) -> str:
        return f"LocalDirectory({str(self.path)!r})"

    def all_files(self) -> list[DistFile]:
        try:
            entries = sorted(self.path.iterdir())
        except FileNotFoundError:
            if not self._warned:
                self._warned = True
                logger.warning(f"find-links directory {self.path} does not exist")
            return []
        except OSError as exc:
            raise PackageIndexError(str(self.path), f"cannot list directory: {exc}") from exc
        files = []
        for entry in entries:
            try:
                check_filename(entry.name)
            except DistributionError:
                continue
            if entry.is_file():
                files.append(DistFile(entry.name, str(entry), parse_filename(entry.name)))
        return files

    def _index(self) -> dict[str, list[DistFile]]:
        by_project: dict[str, list[DistFile]] = {}
        for file in self.all_files():
            by_project.setdefault(file.parsed.name, []).append(file)
        return by_project

    async def files(self, project: str, target: Any = None) -> list[DistFile] | None:
        # The directory is listed once per client: every project asks it.
        if self._by_project is None:
            by_project = await asyncio.to_thread(self._index)
            if self._by_project is None:
                self._by_project = by_project
        return list(self._by_project.get(project, ())) or None

    async def metadata(self, file: DistFile) -> StaticMetadata:
        return await asyncio.to_thread(_archive_metadata, Path(file.location), file, self.limits)

    def local_path(self, file: DistFile) -> Path:
        return Path(file.location)

    async def fetch(self, file: DistFile) -> Path:
        return Path(file.location)
