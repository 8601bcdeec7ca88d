"""Bodies and files from an answer: size and rate bounds, hashes, ``file:`` URLs.

Files are written beside their place and renamed into it once whole and verified.
"""

from __future__ import annotations

import asyncio
import time
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path

from tarnwel_master.business_layer.packages.atomic_files import AtomicFile
from tarnwel_master.business_layer.packages.digests import Digests, verify_body
from tarnwel_master.business_layer.packages.errors import Bound, PackageIndexError
from tarnwel_master.business_layer.packages.file_urls import path_of, url_of
from tarnwel_master.business_layer.packages.http_policy import HttpOptions
from tarnwel_master.business_layer.packages.http_wire import Response as HttpResponse

CHUNK = 64 * 1024


@dataclass
class Response:
    url: str  # after redirects: the base for relative links
    status: int
    content_type: str
    body: bytes
    keepable: bool = True  # the cache may keep it, and what is made from it
    # The cache head it was kept under (headers, when stored): what is made from it
    # is as fresh as it is.
    headers: dict[str, str] = field(default_factory=dict)
    stored_at: float = 0.0
    sha256: str = ""  # the body's hex SHA-256 when the cache computed it already, else ""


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
                f"(at least {options.min_rate:g} bytes/s wanted after {options.min_rate_after:g}s; "
                "settings min-rate, min-rate-after)",
            )


def check_length(url: str, resp: HttpResponse, bound: Bound) -> None:
    if resp.content_length is not None:
        bound.check(url, resp.content_length)


async def read_body(
    resp: HttpResponse,
    final_url: str,
    bound: Bound,
    options: HttpOptions,
    earlier: int | None = None,
) -> bytes:
    """The whole body of ``resp``, within ``bound``, at the minimum rate.  ``earlier``:
    the bytes of the same file fetched before, by ranges; the bound holds for all."""
    what = "body" if earlier is None else "reading by ranges"
    if earlier is None:
        check_length(final_url, resp, bound)
    elif resp.content_length is not None and earlier + resp.content_length > bound.most:
        raise bound.refusal(final_url, what)
    transfer = Transfer(final_url, options)
    # Joined once at the end: a growing bytearray copies a page of megabytes many times
    # over (0.2 ms against 4 ms for 5 MB in 16 kB pieces).
    pieces = []
    size = earlier or 0
    async for chunk in resp.chunks(CHUNK):
        pieces.append(chunk)
        size += len(chunk)
        transfer.add(len(chunk))
        if size > bound.most:
            raise bound.refusal(final_url, what)
    return b"".join(pieces)


async def save_body(
    resp: HttpResponse,
    url: str,
    final_url: str,
    dest: Path,
    hashes: dict[str, str],
    options: HttpOptions,
    check: Callable[[Path], object] | None,
) -> Path:
    """Write the body of ``resp`` beside ``dest``, verify ``hashes``, let ``check`` look
    at it, then put it in place; nothing is left behind on any failure."""
    bound = options.file_bound
    check_length(final_url, resp, bound)
    digests = Digests(url, hashes)
    transfer = Transfer(final_url, options)
    with AtomicFile(dest) as part:
        async for chunk in resp.chunks(CHUNK):
            transfer.add(len(chunk))
            if transfer.size > bound.most:
                raise bound.refusal(final_url)
            digests.update(chunk)
            part.stream.write(chunk)
        digests.verify()
        await asyncio.to_thread(part.commit, check)
    return dest


def copy_file_url(
    url: str,
    dest: Path,
    hashes: dict[str, str],
    bound: Bound,
    check: Callable[[Path], object] | None,
) -> Path:
    page = read_file_url(url, bound)
    if page is None:
        raise PackageIndexError(url, "file not found")
    verify_body(url, hashes, page.body)
    with AtomicFile(dest) as part:
        part.stream.write(page.body)
        part.commit(check)
    return dest


def read_file_url(url: str, bound: Bound) -> Response | None:
    """A ``file:`` URL as a response; a directory stands for its ``index.html``."""
    path = path_of(url)
    if path.is_dir():
        path = path / "index.html"
        url = url_of(path)
    try:
        bound.check(url, path.stat().st_size)
        body = path.read_bytes()
    except FileNotFoundError:
        return None
    except OSError as exc:
        raise PackageIndexError(url, f"cannot read: {exc}") from exc
    content_type = "text/html" if path.suffix in (".html", ".htm") else "application/octet-stream"
    return Response(url, 200, content_type, body)
