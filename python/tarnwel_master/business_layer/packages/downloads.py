"""Bodies and files from an answer: size and rate bounds, hashes, ``file:`` URLs.

Files are written beside their place and renamed into it once whole and verified.
"""

from __future__ import annotations

import asyncio
import time
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING

from tarnwel_master.business_layer.packages.atomic_files import AtomicFile
from tarnwel_master.business_layer.packages.digests import Digests, verify_body
from tarnwel_master.business_layer.packages.errors import PackageIndexError
from tarnwel_master.business_layer.packages.file_urls import path_of, url_of

if TYPE_CHECKING:
    import aiohttp

    from tarnwel_master.business_layer.packages.http_session import HttpOptions

CHUNK = 64 * 1024


@dataclass
class Response:
    url: str  # after redirects: the base for relative links
    status: int
    content_type: str
    body: bytes


class Transfer:
    """Counts a body's bytes and refuses one that comes too slowly."""

    def __init__(self, url: str, options: HttpOptions) -> None:
        self.url = url
        self.options = options
        self.start = time.monotonic()
        self.size = 0

    def add(self, count: int) -> None:
        self.size += count
        elapsed = time.monotonic() - self.start
        options = self.options
        if elapsed > options.min_rate_after and self.size < options.min_rate * elapsed:
            raise PackageIndexError(
                self.url,
                f"transfer too slow: {self.size} bytes in {elapsed:.1f}s "
                f"(at least {options.min_rate:g} bytes/s wanted)",
            )


def check_length(url: str, resp: aiohttp.ClientResponse, limit: int) -> None:
    length = resp.content_length
    if length is not None and length > limit:
        raise PackageIndexError(url, f"body of {length} bytes exceeds the limit of {limit} bytes")


async def read_body(
    resp: aiohttp.ClientResponse, final_url: str, limit: int, options: HttpOptions
) -> bytes:
    """The whole body of ``resp``, at most ``limit`` bytes, at the minimum rate."""
    check_length(final_url, resp, limit)
    transfer = Transfer(final_url, options)
    body = bytearray()
    async for chunk in resp.content.iter_chunked(CHUNK):
        body += chunk
        transfer.add(len(chunk))
        if len(body) > limit:
            raise PackageIndexError(final_url, f"body exceeds the limit of {limit} bytes")
    return bytes(body)


async def save_body(
    resp: aiohttp.ClientResponse,
    url: str,
    final_url: str,
    dest: Path,
    hashes: dict[str, str],
    options: HttpOptions,
    check: Callable[[Path], object] | None,
) -> Path:
    """Write the body of ``resp`` beside ``dest``, verify ``hashes``, let ``check`` look
    at it, then put it in place; nothing is left behind on any failure."""
    limit = options.max_file_bytes
    check_length(final_url, resp, limit)
    digests = Digests(url, hashes)
    transfer = Transfer(final_url, options)
    with AtomicFile(dest) as part:
        async for chunk in resp.content.iter_chunked(CHUNK):
            transfer.add(len(chunk))
            if transfer.size > limit:
                raise PackageIndexError(final_url, f"body exceeds the limit of {limit} bytes")
            digests.update(chunk)
            part.stream.write(chunk)
        digests.verify()
        await asyncio.to_thread(part.commit, check)
    return dest


def copy_file_url(
    url: str,
    dest: Path,
    hashes: dict[str, str],
    limit: int,
    check: Callable[[Path], object] | None,
) -> Path:
    page = read_file_url(url, limit)
    if page is None:
        raise PackageIndexError(url, "file not found")
    verify_body(url, hashes, page.body)
    with AtomicFile(dest) as part:
        part.stream.write(page.body)
        part.commit(check)
    return dest


def read_file_url(url: str, limit: int) -> Response | None:
    """A ``file:`` URL as a response; a directory stands for its ``index.html``."""
    path = path_of(url)
    if path.is_dir():
        path = path / "index.html"
        url = url_of(path)
    try:
        size = path.stat().st_size
        if size > limit:
            raise PackageIndexError(url, f"body of {size} bytes exceeds the limit of {limit} bytes")
        body = path.read_bytes()
    except FileNotFoundError:
        return None
    except OSError as exc:
        raise PackageIndexError(url, f"cannot read: {exc}") from exc
    content_type = "text/html" if path.suffix in (".html", ".htm") else "application/octet-stream"
    return Response(url, 200, content_type, body)
