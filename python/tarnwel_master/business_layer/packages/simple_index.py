"""A package index speaking the Simple API (JSON, or HTML as the fallback)."""

from __future__ import annotations

import asyncio
import functools
import time
import urllib.parse
from collections.abc import Callable
from dataclasses import replace
from pathlib import Path
from typing import Any, TypeVar

from tarnwel_master.business_layer.packages.archives import (
    checked_archive_metadata,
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
from tarnwel_master.business_layer.packages.file_names import DistFile, check_filename
from tarnwel_master.business_layer.packages.file_urls import is_file_url, path_of
from tarnwel_master.business_layer.packages.http_cache import CachedAnswer
from tarnwel_master.business_layer.packages.http_session import HttpClient
from tarnwel_master.business_layer.packages.kept_metadata import (
    metadata_asked,
    metadata_from_bytes,
    metadata_to_bytes,
)
from tarnwel_master.business_layer.packages.metadata import (
    Limits,
    StaticMetadata,
    check_identity,
    parse_metadata,
)
from tarnwel_master.business_layer.packages.page_files import FileGroups
from tarnwel_master.business_layer.packages.parsed_pages import (
    digest_size,
    groups_from_bytes,
    groups_to_bytes,
    listing_asked,
    page_digest,
)
from tarnwel_master.business_layer.packages.remote_zip import (
    RangesRefused,
    SparseFile,
    read_remote_member,
)
from tarnwel_master.business_layer.packages.simple_pages import (
    ACCEPT,
    HTML_TYPE,
    JSON_TYPE,
    group_json_page,
    parse_html_page,
    parse_json_page,
)
from tarnwel_master.business_layer.packages.target import Target
from tarnwel_master.business_layer.packages.zip_directory import MemberDirectory
from tarnwel_master.display import redact, shown
from tarnwel_master.logging_config import get_logger

logger = get_logger(__name__)

_T = TypeVar("_T")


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

    async def files(
        self, project: str, target: Target | None = None
    ) -> list[DistFile] | FileGroups | None:
        """The files on the project's page; None when the index does not know it.

        With a ``target``, a remote JSON page gives its entries by version, those the
        target cannot use skipped early, each version's checked when first asked for;
        they are kept in the HTTP cache for later runs, as fresh as the page."""
        url = urllib.parse.urljoin(self.url, f"{project}/")
        key = None if target is None else self.http.cache_key(url, listing_asked(target.identity))
        kept = await self.http.cached(key)  # fresh by the page's head: the page is not read
        if kept is not None and target is not None:
            found = await _off_loop(
                len(kept.body),
                groups_from_bytes,
                kept.body,
                kept.url,
                project,
                True,
                target.identity,
            )
            # From a page within today's bound, as the page itself would have to be.
            most = self.http.options.page_bound.most
            if found is not None and 0 <= digest_size(found[0]) <= most:
                digest, groups = found
                if not groups.has_listed(target.identity):
                    # Listed the slow way this once, and kept so again.
                    data = await _off_loop(
                        len(kept.body), groups_to_bytes, groups, digest, True, target
                    )
                    await self.http.remember(key, replace(kept, body=data))
                return groups
        response = await self.http.get_page(url, ACCEPT)
        if response is None:
            return None
        files, keepable = await self._parse(response, project, target, key)
        if response.keepable and not keepable:
            # Logins in its file URLs: the page does not stay on disk either.
            await self.http.forget(url, ACCEPT)
        return files

    async def _parse(
        self, response: Response, project: str, target: Target | None, key: str | None
    ) -> tuple[list[DistFile] | FileGroups, bool]:
        """The page's files, and whether they may be kept (see ``_keepable``)."""
        content_type = response.content_type.split(";")[0].strip().lower()
        limit = self.limits.max_page_files
        body = response.body
        if content_type == JSON_TYPE and target is not None and not is_file_url(response.url):
            stale = await self.http.stale(key)
            groups, data = await _off_loop(
                len(body), _page_groups, response, project, target, limit, stale
            )
            if data is not None:
                answer = CachedAnswer(
                    response.url,
                    "application/octet-stream",
                    data,
                    response.headers,
                    response.stored_at,
                )
                await self.http.remember(key, answer)
            return groups, data is not None
        files: list[DistFile]
        if content_type == JSON_TYPE:
            files = await _off_loop(len(body), parse_json_page, response.url, body, project, limit)
        elif content_type in (HTML_TYPE, "text/html"):
            files = await _off_loop(len(body), parse_html_page, response.url, body, project, limit)
        else:
            raise PackageIndexError(response.url, f"unexpected content type {content_type!r}")
        return files, _keepable(response, files)

    async def metadata(self, file: DistFile) -> StaticMetadata:
        limits = self.limits
        if file.parsed.kind == "wheel" and file.metadata_hashes is not None:
            url = file.location + ".metadata"
            kept_key = self._kept_key(url, file.metadata_hashes)
            kept = await self._kept_metadata(kept_key, file, url)
            if kept is not None:
                return kept
            bound = Bound(limits.max_metadata_bytes, "max-metadata-bytes")
            # Checked before it is kept, and again as it comes from the cache.
            verify = functools.partial(verify_body, url, file.metadata_hashes)
            response = await self.http.get_page(url, "*/*", bound, verify)
            if response is None:
                raise PackageIndexError(url, "core-metadata file offered but not found (404)")
            verify(response.body)
            meta = parse_metadata(response.body, url)
            check_identity(meta, file.parsed, url)
            if response.keepable:
                source = CachedAnswer(
                    response.url, "", response.body, response.headers, response.stored_at
                )
                await self._keep_metadata(kept_key, meta, url, source)
            return meta
        if file.parsed.kind == "wheel" and not is_file_url(file.location):
            dest = self.download_dir / check_filename(file.filename)
            if not await _verified(dest, file.hashes):
                ranged = await self._ranged_metadata(file)
                if ranged is not None:
                    return ranged
        found: list[StaticMetadata] = []

        def check(path: Path) -> None:
            # Read before the file is kept: what fails here never reaches the cache.
            found.append(checked_archive_metadata(path, file, limits))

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
        kept_key = self._kept_key(file.location, file.hashes)
        kept = await self._kept_metadata(kept_key, file, file.location)
        if kept is not None:
            return kept
        seen = CachedAnswer(file.location, "text/plain", b"")

        fetched = 0

        async def fetch(start: int | None, end: int) -> tuple[bytes, int, int]:
            nonlocal fetched
            answer = await self.http.get_range(file.location, start, end, seen, fetched)
            fetched += len(answer[0])
            return answer

        directories: list[MemberDirectory] = []

        def read(sparse: SparseFile) -> bytes:
            # The central directory is walked once; later rounds only fetch the member.
            if not directories:
                stream_entry_count(sparse, sparse.size, file.location, limits.max_archive_members)
                directories.append(MemberDirectory(sparse, sparse.size, "METADATA"))
            return zip_metadata_member(directories[0], file.parsed, file.location, limits)

        try:
            try:
                data = await read_remote_member(fetch, read)
            finally:
                for directory in directories:
                    directory.close()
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
            # No hash covers these bytes: what they gave is kept as fresh as the index says
            # the file is, never as the file itself.
            seen.body, seen.stored_at = data, time.time()
            await self._keep_metadata(kept_key, meta, file.location, seen)
            return meta
        return None

    def _kept_key(self, url: str, hashes: dict[str, str]) -> str | None:
        """The key of a release's kept metadata, from its source's URL and hashes."""
        if is_file_url(url):
            return None  # its source is read from disk each time, never kept
        return self.http.cache_key(_named_by_hashes(url, hashes), metadata_asked())

    async def _kept_metadata(
        self, key: str | None, file: DistFile, origin: str
    ) -> StaticMetadata | None:
        """The release's metadata as parsed in an earlier run, while its source is fresh."""
        kept = await self.http.cached(key)
        found = None if kept is None else metadata_from_bytes(kept.body)
        if found is None or found[0] > self.limits.max_metadata_bytes:
            return None  # the source would not be an answer now either
        try:
            check_identity(found[1], file.parsed, origin)
        except DistributionError:
            return None  # not what its source gave: read that again
        return found[1]

    async def _keep_metadata(
        self, key: str | None, meta: StaticMetadata, origin: str, source: CachedAnswer
    ) -> None:
        """Keep the parsed metadata under the cache head of its source, when that may be
        kept (``source.body`` is what was parsed)."""
        try:
            meta.parsed_requirements(origin)
        except DistributionError:
            pass  # kept unparsed: refused when its records are asked for, as it is now
        answer = CachedAnswer(
            source.url,
            "application/octet-stream",
            metadata_to_bytes(meta, len(source.body)),
            dict(source.headers),
            source.stored_at,
            source.credentialed,
            source.moved,
        )
        await self.http.remember(key, answer)

    def local_path(self, file: DistFile) -> Path | None:
        """Where the file lies when the index is a local ``file:`` one, else None."""
        return path_of(file.location) if is_file_url(file.location) else None

    async def fetch(self, file: DistFile, check: Callable[[Path], object] | None = None) -> Path:
        """The file in the download directory, fetched unless a verified copy is there."""
        dest = self.download_dir / check_filename(file.filename)
        if await _verified(dest, file.hashes):
            return dest
        return await self.http.download(file.location, dest, file.hashes, check)


def _named_by_hashes(url: str, hashes: dict[str, str]) -> str:
    """What a cache key names a file by: its URL and its hashes, so that a file replaced
    under the same URL is another entry."""
    digests = ",".join(f"{a}={d}" for a, d in sorted(hashes.items()))
    return f"{url}#{digests}"


async def _verified(path: Path, hashes: dict[str, str]) -> bool:
    """Whether a copy with the expected hashes is there.  Mostly there is none: that is
    seen on the loop, and only the hashing of a file that is there goes to a thread."""
    if not (hashes and path.is_file()):
        return False
    return await asyncio.to_thread(file_matches, path, hashes)


def _page_groups(
    response: Response, project: str, target: Target, limit: int | None, stale: CachedAnswer | None
) -> tuple[FileGroups, bytes | None]:
    """A remote JSON page's entries by version (those of its ``stale`` kept rows while the
    page is unchanged), and the rows to keep of them (None: they may not be kept)."""
    digest = page_digest(response.body, response.sha256)
    found = None
    if stale is not None:
        found = groups_from_bytes(stale.body, response.url, project, True, target.identity)
    if found is not None and found[0] == digest:
        groups = found[1]
    else:
        groups = group_json_page(response.url, response.body, project, target.may_use, limit)
    if not _keepable(response, groups):
        return groups, None
    return groups, groups_to_bytes(groups, digest, True, target)


def _keepable(response: Response, files: list[DistFile] | FileGroups) -> bool:
    """Whether the files of a page may be kept: the page may be, and no file URL holds a
    login."""
    locations = files.locations() if isinstance(files, FileGroups) else (f.location for f in files)
    return response.keepable and not any(carries_userinfo(url) for url in locations)


# Page work on a body this small takes less time than handing it to a worker thread.
INLINE_PAGE_BYTES = 64 << 10


async def _off_loop(size: int, work: Callable[..., _T], *args: Any) -> _T:
    """``work(*args)`` for a body of ``size`` bytes: on the loop when it is small, else in
    a worker thread (large projects list thousands of files)."""
    if size <= INLINE_PAGE_BYTES:
        return work(*args)
    return await asyncio.to_thread(work, *args)


def _member_metadata(data: bytes, file: DistFile) -> StaticMetadata:
    meta = parse_metadata(data, file.location)
    check_identity(meta, file.parsed, file.location)
    return meta
