"""HTTP access for the package index client: one aiohttp session, time-outs, retries.

``aiohttp`` is imported only when the first request is made, so the rest of the client
works without it.
"""

from __future__ import annotations

import asyncio
import email.utils
import hashlib
import os
import tempfile
import time
import urllib.parse
import urllib.request
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from tarnwel_master.business_layer.packages.http_cache import CachedAnswer, HttpCache, kept_headers
from tarnwel_master.logging_config import get_logger

logger = get_logger(__name__)

RETRY_STATUSES = frozenset({429, 500, 502, 503, 504})
_CHUNK = 64 * 1024


class PackageIndexError(Exception):
    """An index answered badly or not at all; the message names the URL and the fault."""

    def __init__(self, url: str, problem: str) -> None:
        url = redact(url)
        super().__init__(f"{url}: {problem}")
        self.url = url
        self.problem = problem


def redact(url: str) -> str:
    """The URL without a password, for messages."""
    parts = urllib.parse.urlsplit(url)
    if parts.password is None:
        return url
    netloc = f"{parts.username}:***@{parts.netloc.rsplit('@', 1)[1]}"
    return urllib.parse.urlunsplit(parts._replace(netloc=netloc))


@dataclass
class Response:
    url: str  # after redirects: the base for relative links
    status: int
    content_type: str
    body: bytes


@dataclass
class HttpOptions:
    connect_timeout: float = 10.0
    read_timeout: float = 30.0
    retries: int = 3
    backoff: float = 0.5
    max_retry_wait: float = 60.0
    max_per_host: int = 8
    max_page_bytes: int = 64 * 1024 * 1024
    max_file_bytes: int = 512 * 1024 * 1024

    @classmethod
    def from_settings(cls, settings: Any) -> HttpOptions:
        defaults = cls()
        values = {}
        for name in defaults.__dataclass_fields__:
            default, value = getattr(defaults, name), settings.get(name, None)
            try:
                values[name] = default if value is None else type(default)(value)
            except (TypeError, ValueError):
                raise ValueError(f"setting {name!r} must be a number, not {value!r}") from None
        return cls(**values)


def _retry_after(value: str | None) -> float | None:
    if not value:
        return None
    value = value.strip()
    if value.isdigit():
        return float(value)
    try:
        when = email.utils.parsedate_to_datetime(value)
    except (TypeError, ValueError):
        return None
    return max(0.0, when.timestamp() - time.time())


def verify_hashes(url: str, hashes: dict, digests: dict) -> None:
    """Compare computed digests with the expected ones; raise on any mismatch."""
    for algorithm, expected in hashes.items():
        actual = digests.get(algorithm)
        if actual is not None and actual != str(expected).lower():
            raise PackageIndexError(
                url, f"{algorithm} hash mismatch: expected {expected}, got {actual}"
            )


def hashers_for(url: str, hashes: dict) -> dict:
    """hashlib objects for every expected hash the standard library knows."""
    hashers = {}
    for algorithm in hashes:
        try:
            hashers[algorithm] = hashlib.new(algorithm)
        except (ValueError, TypeError):
            continue
    if hashes and not hashers:
        raise PackageIndexError(url, f"no supported hash among {sorted(hashes)}")
    return hashers


class HttpClient:
    """GETs with retries over one session bound to the loop it was first used on."""

    def __init__(self, options: HttpOptions, cache: HttpCache | None = None) -> None:
        self.options = options
        self.cache = cache
        self._session: Any = None
        self._loop: asyncio.AbstractEventLoop | None = None

    async def _get_session(self) -> Any:
        loop = asyncio.get_running_loop()
        if self._session is not None and self._loop is not loop:
            if self._loop is not None and not self._loop.is_closed():
                raise RuntimeError("this PackageIndexClient is in use on another event loop")
            # The old loop is gone and took its connections with it.
            self._session = None
        if self._session is None:
            import aiohttp

            connector = aiohttp.TCPConnector(limit_per_host=self.options.max_per_host)
            timeout = aiohttp.ClientTimeout(
                total=None,
                sock_connect=self.options.connect_timeout,
                sock_read=self.options.read_timeout,
            )
            self._session = aiohttp.ClientSession(
                connector=connector,
                timeout=timeout,
                headers={"User-Agent": "tarnwel_master-resolver"},
                auto_decompress=True,
            )
            self._loop = loop
        return self._session

    async def aclose(self) -> None:
        session, self._session, self._loop = self._session, None, None
        if session is not None:
            await session.close()
        if self.cache is not None and self.cache.written:
            await asyncio.to_thread(self.cache.prune)

    async def _attempts(self, url: str, headers: dict, consume: Any) -> Any:
        """Run ``consume(response)`` with retries; 404 gives None."""
        import aiohttp

        session = await self._get_session()
        options = self.options
        attempt = 0
        while True:
            delay = options.backoff * (2**attempt)
            try:
                async with session.get(url, headers=headers) as resp:
                    if resp.status in RETRY_STATUSES and attempt < options.retries:
                        wait = _retry_after(resp.headers.get("Retry-After"))
                        delay = min(options.max_retry_wait, delay if wait is None else wait)
                        logger.debug(f"{url}: HTTP {resp.status}, retrying in {delay:.1f}s")
                    elif resp.status == 404:
                        return None
                    elif resp.status >= 400:
                        raise PackageIndexError(
                            url, f"HTTP {resp.status} {resp.reason or ''}".strip()
                        )
                    else:
                        return await consume(resp)
            except PackageIndexError:
                raise
            except aiohttp.ClientPayloadError as exc:
                raise PackageIndexError(url, f"truncated or malformed body ({exc})") from exc
            except (aiohttp.ClientConnectionError, asyncio.TimeoutError) as exc:
                if attempt >= options.retries:
                    raise PackageIndexError(url, _describe(exc, options)) from exc
                logger.debug(f"{url}: {_describe(exc, options)}, retrying in {delay:.1f}s")
            except aiohttp.ClientError as exc:
                raise PackageIndexError(url, f"request failed: {exc}") from exc
            attempt += 1
            await asyncio.sleep(delay)

    async def get_page(self, url: str, accept: str) -> Response | None:
        """A whole (bounded) response body, or None for 404; through the cache when on."""
        if urllib.parse.urlsplit(url).scheme == "file":
            return await asyncio.to_thread(_read_file_url, url, self.options.max_page_bytes)
        limit = self.options.max_page_bytes
        cache, key = self.cache, HttpCache.key(url, accept)
        cached = None
        if cache is not None:
            cached = await asyncio.to_thread(cache.load, key)
            if cached is not None and cache.fresh(cached):
                return Response(cached.url, 200, cached.content_type, cached.body)
        headers = {"Accept": accept}
        if cached is not None:
            headers.update(HttpCache.validators(cached))

        async def consume(resp: Any) -> Response:
            if resp.status == 304 and cached is not None:
                cached.headers.update(kept_headers(resp.headers))
                cached.stored_at = time.time()
                await asyncio.to_thread(cache.store, key, cached)
                return Response(cached.url, 200, cached.content_type, cached.body)
            _check_length(url, resp, limit)
            body = bytearray()
            async for chunk in resp.content.iter_chunked(_CHUNK):
                body += chunk
                if len(body) > limit:
                    raise PackageIndexError(url, f"body exceeds the limit of {limit} bytes")
            response = Response(str(resp.url), resp.status, resp.content_type or "", bytes(body))
            if cache is not None and resp.status == 200 and cache.storable(resp.headers):
                answer = CachedAnswer(
                    response.url,
                    response.content_type,
                    response.body,
                    kept_headers(resp.headers),
                    time.time(),
                )
                await asyncio.to_thread(cache.store, key, answer)
            return response

        return await self._attempts(url, headers, consume)

    async def cached(self, key: str | None) -> CachedAnswer | None:
        """A fresh cache entry stored under ``key`` by ``remember``, if any."""
        if self.cache is None:
            return None
        answer = await asyncio.to_thread(self.cache.load, key)
        return answer if answer is not None and self.cache.fresh(answer) else None

    async def remember(self, key: str | None, answer: CachedAnswer) -> None:
        if self.cache is not None and self.cache.storable(answer.headers):
            await asyncio.to_thread(self.cache.store, key, answer)

    async def get_range(
        self, url: str, start: int | None, end: int, seen: dict | None = None
    ) -> tuple[bytes, int, int]:
        """Bytes ``start`` to ``end`` (exclusive), or the last ``end`` bytes when ``start``
        is None: ``(data, first byte's offset, total size)``.  Raises ``RangesRefused``
        when the server answers otherwise than with one range of a known size.  The
        caching headers of the answer go into ``seen``."""
        from tarnwel_master.business_layer.packages.remote_zip import RangesRefused

        limit = self.options.max_page_bytes
        wanted = f"bytes=-{end}" if start is None else f"bytes={start}-{end - 1}"

        async def consume(resp: Any) -> tuple[bytes, int, int]:
            unit, _, spec = (resp.headers.get("Content-Range") or "").partition(" ")
            span, _, total = spec.partition("/")
            first, _, last = span.partition("-")
            if resp.status != 206 or unit != "bytes" or not (first.isdigit() and total.isdigit()):
                raise RangesRefused(f"{url}: HTTP {resp.status} to a range request")
            _check_length(url, resp, limit)
            body = bytearray()
            async for chunk in resp.content.iter_chunked(_CHUNK):
                body += chunk
                if len(body) > limit:
                    raise PackageIndexError(url, f"body exceeds the limit of {limit} bytes")
            body = bytes(body)
            if seen is not None:
                seen.update(kept_headers(resp.headers))
            if not last.isdigit() or len(body) != int(last) - int(first) + 1:
                raise PackageIndexError(url, "range answer of the wrong length")
            return body, int(first), int(total)

        # Ranges count bytes of the file as stored, so no content coding may come between.
        headers = {"Range": wanted, "Accept-Encoding": "identity"}
        result = await self._attempts(url, headers, consume)
        if result is None:
            raise PackageIndexError(url, "HTTP 404 Not Found")
        return result

    async def download(self, url: str, dest: Path, hashes: dict) -> Path:
        """Fetch ``url`` into ``dest`` (atomically), verifying ``hashes``."""
        limit = self.options.max_file_bytes
        dest.parent.mkdir(parents=True, exist_ok=True)

        async def consume(resp: Any) -> Path:
            _check_length(url, resp, limit)
            hashers = hashers_for(url, hashes)
            fd, tmp = tempfile.mkstemp(dir=dest.parent, prefix=".part-")
            try:
                size = 0
                with os.fdopen(fd, "wb") as out:
                    async for chunk in resp.content.iter_chunked(_CHUNK):
                        size += len(chunk)
                        if size > limit:
                            raise PackageIndexError(url, f"body exceeds the limit of {limit} bytes")
                        for hasher in hashers.values():
                            hasher.update(chunk)
                        out.write(chunk)
                verify_hashes(url, hashes, {a: h.hexdigest() for a, h in hashers.items()})
                os.replace(tmp, dest)
            except BaseException:
                Path(tmp).unlink(missing_ok=True)
                raise
            return dest

        if urllib.parse.urlsplit(url).scheme == "file":
            return await asyncio.to_thread(_copy_file_url, url, dest, hashes, limit)
        result = await self._attempts(url, {"Accept": "*/*"}, consume)
        if result is None:
            raise PackageIndexError(url, "HTTP 404 Not Found")
        return result


def _copy_file_url(url: str, dest: Path, hashes: dict, limit: int) -> Path:
    page = _read_file_url(url, limit)
    if page is None:
        raise PackageIndexError(url, "file not found")
    verify_hashes(url, hashes, _digests(page.body, hashes, url))
    tmp = dest.with_name(f".part-{dest.name}")
    tmp.write_bytes(page.body)
    os.replace(tmp, dest)
    return dest


def _digests(data: bytes, hashes: dict, url: str) -> dict:
    hashers = hashers_for(url, hashes)
    for hasher in hashers.values():
        hasher.update(data)
    return {a: h.hexdigest() for a, h in hashers.items()}


def _check_length(url: str, resp: Any, limit: int) -> None:
    length = resp.content_length
    if length is not None and length > limit:
        raise PackageIndexError(url, f"body of {length} bytes exceeds the limit of {limit} bytes")


def _describe(exc: BaseException, options: HttpOptions) -> str:
    if isinstance(exc, asyncio.TimeoutError):
        return f"timed out (connect {options.connect_timeout:g}s, read {options.read_timeout:g}s)"
    return f"connection failed: {exc}"


def _read_file_url(url: str, limit: int) -> Response | None:
    """A ``file:`` URL as a response; a directory stands for its ``index.html``."""
    path = Path(urllib.request.url2pathname(urllib.parse.urlsplit(url).path))
    if path.is_dir():
        path = path / "index.html"
        url = path.as_uri()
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
