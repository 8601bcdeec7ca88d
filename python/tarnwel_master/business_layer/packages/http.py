"""HTTP access for the package index client: one aiohttp session, time-outs, retries.

Redirects are followed here, not by aiohttp, so that every hop is checked (scheme,
``Location``, count) and an index's credentials go only to that index's own host.

``aiohttp`` is imported only when the first request is made, so the rest of the client
works without it.
"""

from __future__ import annotations

import asyncio
import base64
import email.utils
import hashlib
import os
import re
import tempfile
import time
import urllib.parse
import urllib.request
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from tarnwel_master.business_layer.packages.http_cache import CachedAnswer, HttpCache, kept_headers
from tarnwel_master.display import redact, shown
from tarnwel_master.logging_config import get_logger

logger = get_logger(__name__)

RETRY_STATUSES = frozenset({429, 500, 502, 503, 504})
REDIRECT_STATUSES = frozenset({301, 302, 303, 307, 308})
_CHUNK = 64 * 1024
_DIGITS = re.compile(r"[0-9]{1,12}")
_URL_LIMIT = 300


class PackageIndexError(Exception):
    """An index answered badly or not at all; the message names the URL and the fault."""

    def __init__(self, url: str, problem: str) -> None:
        url = shown(redact(url), _URL_LIMIT)
        problem = shown(problem)
        super().__init__(f"{url}: {problem}")
        self.url = url
        self.problem = problem


def _origin(parts: urllib.parse.SplitResult) -> tuple:
    try:
        port = parts.port
    except ValueError:
        port = None
    default = {"http": 80, "https": 443}.get(parts.scheme)
    return (parts.scheme, (parts.hostname or "").lower(), port or default)


def split_credentials(url: str) -> tuple[str, tuple[str, str] | None]:
    """The URL without user information, and that information as (user, password)."""
    parts = urllib.parse.urlsplit(url)
    if "@" not in parts.netloc:
        return url, None
    userinfo, _, host = parts.netloc.rpartition("@")
    user, _, password = userinfo.partition(":")
    clean = urllib.parse.urlunsplit(parts._replace(netloc=host))
    return clean, (urllib.parse.unquote(user), urllib.parse.unquote(password))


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
    request_timeout: float = 1800.0  # the whole of one request, first byte to last
    min_rate: float = 1024.0  # bytes per second a body must keep up ...
    min_rate_after: float = 10.0  # ... once it has taken this long
    max_redirects: int = 10
    trust_env: bool = True  # proxies from HTTP(S)_PROXY and NO_PROXY, credentials from .netrc

    @classmethod
    def from_settings(cls, settings: Any) -> HttpOptions:
        """The options from settings (already checked by the settings manager)."""
        defaults = cls()
        values = {}
        for name in defaults.__dataclass_fields__:
            default, value = getattr(defaults, name), settings.get(name, None)
            values[name] = default if value is None else type(default)(value)
        return cls(**values)


def _retry_after(value: str | None) -> float | None:
    """Seconds a Retry-After header asks for; None when it says nothing usable."""
    if not value:
        return None
    value = value.strip()
    if _DIGITS.fullmatch(value):
        return float(value)
    try:
        when = email.utils.parsedate_to_datetime(value)
        return max(0.0, when.timestamp() - time.time())
    except (TypeError, ValueError, OverflowError, IndexError):
        return None


def verify_hashes(url: str, hashes: dict, digests: dict) -> None:
    """Compare computed digests with the expected ones; raise on any mismatch."""
    for algorithm, expected in hashes.items():
        actual = digests.get(algorithm)
        if actual is not None and actual != str(expected).lower():
            raise PackageIndexError(
                url, f"{algorithm} hash mismatch: expected {expected}, got {actual}"
            )


def hashers_for(url: str, hashes: dict) -> dict:
    """hashlib objects for every expected hash the standard library knows.

    Extendable-output functions (``shake_*``) have no fixed digest and are passed over.
    """
    hashers = {}
    for algorithm in hashes:
        try:
            hasher = hashlib.new(algorithm)
        except (ValueError, TypeError):
            continue
        if hasher.digest_size:
            hashers[algorithm] = hasher
    if hashes and not hashers:
        names = ", ".join(sorted(str(name) for name in hashes))
        raise PackageIndexError(url, f"no supported hash among {names}")
    return hashers


class _Transfer:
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


class HttpClient:
    """GETs with retries over one session bound to the loop it was first used on."""

    def __init__(self, options: HttpOptions, cache: HttpCache | None = None) -> None:
        self.options = options
        self.cache = cache
        self._session: Any = None
        self._loop: asyncio.AbstractEventLoop | None = None
        self._credentials: dict[tuple, tuple[str, str]] = {}
        self._netrc: dict | None = None

    def add_credentials(self, url: str) -> str:
        """Remember the user information of an index URL for its own host; the URL without it.

        Files and metadata of the index are often on absolute URLs, or reached by a
        redirect, without user information: they get it again when, and only when,
        they are on the same scheme, host and port.
        """
        clean, credentials = split_credentials(url)
        if credentials is not None:
            self._credentials[_origin(urllib.parse.urlsplit(clean))] = credentials
        return clean

    def cache_key(self, url: str, asked: str) -> str | None:
        """The HTTP cache key of an answer; None (never cached) when the request carries
        credentials, whose answers must not be written to disk."""
        return None if self._authenticated(url) else HttpCache.key(url, asked)

    def _authenticated(self, url: str) -> bool:
        if self.cache is None:
            return False  # nothing is cached: no need to look
        clean, credentials = split_credentials(url)
        parts = urllib.parse.urlsplit(clean)
        if credentials is not None or _origin(parts) in self._credentials:
            return True
        return bool(
            self.options.trust_env and parts.hostname and self._netrc_credentials(parts.hostname)
        )

    def _request_for(self, url: str, headers: dict) -> tuple[str, dict, str | None]:
        """The URL to ask without user information, its headers and its proxy.

        Credentials come from the URL itself, else from its host's index, else (with
        ``trust_env``) from ``.netrc``; the proxy from ``HTTP(S)_PROXY`` unless
        ``NO_PROXY`` names the host.
        """
        clean, credentials = split_credentials(url)
        parts = urllib.parse.urlsplit(clean)
        if credentials is None:
            credentials = self._credentials.get(_origin(parts))
        if credentials is None and self.options.trust_env and parts.hostname:
            credentials = self._netrc_credentials(parts.hostname)
        if credentials is not None:
            token = base64.b64encode(":".join(credentials).encode()).decode("ascii")
            headers = {**headers, "Authorization": f"Basic {token}"}
        proxy = None
        if self.options.trust_env and parts.hostname:
            if not urllib.request.proxy_bypass_environment(parts.hostname):
                proxy = urllib.request.getproxies_environment().get(parts.scheme)
        return clean, headers, proxy

    def _netrc_credentials(self, host: str) -> tuple[str, str] | None:
        if self._netrc is None:
            import netrc

            path = os.environ.get("NETRC") or os.path.join(os.path.expanduser("~"), ".netrc")
            try:
                self._netrc = netrc.netrc(path).hosts
            except (OSError, netrc.NetrcParseError) as exc:
                if not isinstance(exc, FileNotFoundError):
                    logger.debug(f"ignoring {shown(path)}: {shown(exc)}")
                self._netrc = {}
        entry = self._netrc.get(host) or self._netrc.get("default")
        if entry is None:
            return None
        login, _account, password = entry
        return (login or "", password or "")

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
                total=self.options.request_timeout,
                sock_connect=self.options.connect_timeout,
                sock_read=self.options.read_timeout,
            )
            self._session = aiohttp.ClientSession(
                connector=connector,
                timeout=timeout,
                headers={"User-Agent": "tarnwel_master-resolver"},
                auto_decompress=True,
                # Proxies and .netrc are looked up here (_request_for), per hop.
                trust_env=False,
            )
            self._loop = loop
        return self._session

    async def aclose(self) -> None:
        session, self._session, self._loop = self._session, None, None
        if session is not None:
            await session.close()
        if self.cache is not None and self.cache.written:
            await asyncio.to_thread(self.cache.prune)

    async def _attempts(self, url: str, headers: dict, consume: Callable) -> Any:
        """Run ``consume(response, final_url)`` with retries; 404 gives None, and a 304 to a
        conditional request goes to ``consume`` too."""
        import aiohttp

        session = await self._get_session()
        options = self.options
        conditional = "If-None-Match" in headers or "If-Modified-Since" in headers
        attempt = 0
        while True:
            delay = options.backoff * (2**attempt)
            current = url
            started = time.monotonic()
            try:
                for _hop in range(options.max_redirects + 1):
                    target, hop_headers, proxy = self._request_for(current, headers)
                    async with session.get(
                        target, headers=hop_headers, proxy=proxy, allow_redirects=False
                    ) as resp:
                        if resp.status in REDIRECT_STATUSES:
                            current = _redirect_target(current, resp)
                            continue
                        if resp.status in RETRY_STATUSES and attempt < options.retries:
                            wait = _retry_after(resp.headers.get("Retry-After"))
                            delay = min(options.max_retry_wait, delay if wait is None else wait)
                            logger.debug(
                                f"{shown(redact(current))}: HTTP {resp.status}, "
                                f"retrying in {delay:.1f}s"
                            )
                            break
                        if resp.status == 404:
                            return None
                        if resp.status >= 400:
                            raise PackageIndexError(
                                current, f"HTTP {resp.status} {resp.reason or ''}".strip()
                            )
                        if resp.status == 304 and conditional:
                            return await consume(resp, target)
                        if resp.status >= 300 or resp.status < 200:
                            raise PackageIndexError(current, f"unexpected HTTP {resp.status}")
                        return await consume(resp, target)
                else:
                    raise PackageIndexError(
                        url, f"more than {options.max_redirects} redirects (last to {current})"
                    )
            except PackageIndexError:
                raise
            except aiohttp.ClientPayloadError as exc:
                raise PackageIndexError(current, f"truncated or malformed body ({exc})") from exc
            except (aiohttp.ClientConnectionError, asyncio.TimeoutError) as exc:
                if time.monotonic() - started >= options.request_timeout:
                    # The server answers, only too slowly: asking again would too.
                    raise PackageIndexError(
                        current,
                        f"timed out: the whole request took over {options.request_timeout:g}s",
                    ) from exc
                if attempt >= options.retries:
                    raise PackageIndexError(current, _describe(exc, options)) from exc
                logger.debug(
                    f"{shown(redact(current))}: {shown(_describe(exc, options))}, "
                    f"retrying in {delay:.1f}s"
                )
            except aiohttp.ClientError as exc:
                raise PackageIndexError(current, f"request failed: {exc}") from exc
            except ValueError as exc:  # yarl's and aiohttp's word for a URL they cannot use
                raise PackageIndexError(current, f"unusable URL: {exc}") from exc
            attempt += 1
            await asyncio.sleep(delay)

    async def get_page(self, url: str, accept: str, limit: int | None = None) -> Response | None:
        """A whole response body of at most ``limit`` bytes (default: a page's), None for
        404; through the cache when it is on."""
        limit = self.options.max_page_bytes if limit is None else limit
        if urllib.parse.urlsplit(url).scheme == "file":
            return await asyncio.to_thread(_read_file_url, url, limit)
        cache, key = self.cache, self.cache_key(url, accept)
        cached = None
        if cache is not None:
            cached = await asyncio.to_thread(cache.load, key)
            if cached is not None and len(cached.body) > limit:
                cached = None  # kept under a larger bound: not an answer now
            if cached is not None and cache.fresh(cached):
                return Response(cached.url, 200, cached.content_type, cached.body)
        headers = {"Accept": accept}
        if cached is not None:
            headers.update(HttpCache.validators(cached))

        async def consume(resp: Any, final_url: str) -> Response:
            if resp.status == 304:
                cached.headers.update(kept_headers(resp.headers))
                cached.stored_at = time.time()
                await asyncio.to_thread(cache.store, key, cached)
                return Response(cached.url, 200, cached.content_type, cached.body)
            body = await self._read_body(resp, final_url, limit)
            response = Response(final_url, resp.status, resp.content_type or "", body)
            if (
                cache is not None
                and resp.status == 200
                and cache.storable(resp.headers)
                and not self._authenticated(final_url)
            ):
                answer = CachedAnswer(
                    final_url,
                    response.content_type,
                    response.body,
                    kept_headers(resp.headers),
                    time.time(),
                )
                await asyncio.to_thread(cache.store, key, answer)
            return response

        return await self._attempts(url, headers, consume)

    async def _read_body(self, resp: Any, final_url: str, limit: int) -> bytes:
        """The whole body of ``resp``, at most ``limit`` bytes, at the minimum rate."""
        _check_length(final_url, resp, limit)
        transfer = _Transfer(final_url, self.options)
        body = bytearray()
        async for chunk in resp.content.iter_chunked(_CHUNK):
            body += chunk
            transfer.add(len(chunk))
            if len(body) > limit:
                raise PackageIndexError(final_url, f"body exceeds the limit of {limit} bytes")
        return bytes(body)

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

        async def consume(resp: Any, final_url: str) -> tuple[bytes, int, int]:
            unit, _, spec = (resp.headers.get("Content-Range") or "").partition(" ")
            span, _, total = spec.partition("/")
            first, _, last = span.partition("-")
            if resp.status != 206 or unit != "bytes" or not (first.isdigit() and total.isdigit()):
                raise RangesRefused(
                    f"{shown(redact(final_url))}: HTTP {resp.status} to a range request"
                )
            most = self.options.max_file_bytes
            if int(total) > most:
                raise PackageIndexError(
                    final_url, f"file of {total} bytes exceeds the limit of {most} bytes"
                )
            body = await self._read_body(resp, final_url, limit)
            if seen is not None:
                seen.update(kept_headers(resp.headers))
            if not last.isdigit() or len(body) != int(last) - int(first) + 1:
                raise PackageIndexError(final_url, "range answer of the wrong length")
            return body, int(first), int(total)

        # Ranges count bytes of the file as stored, so no content coding may come between.
        headers = {"Range": wanted, "Accept-Encoding": "identity"}
        result = await self._attempts(url, headers, consume)
        if result is None:
            raise PackageIndexError(url, "HTTP 404 Not Found")
        return result

    async def download(
        self, url: str, dest: Path, hashes: dict, check: Callable[[Path], Any] | None = None
    ) -> Path:
        """Fetch ``url`` into ``dest`` (atomically), verifying ``hashes``.

        ``check(path)``, when given, looks at the downloaded file before it takes its
        place in ``dest``; whatever it raises leaves nothing behind.
        """
        limit = self.options.max_file_bytes
        dest.parent.mkdir(parents=True, exist_ok=True)

        def keep(tmp: str) -> None:
            if check is not None:
                check(Path(tmp))
            os.replace(tmp, dest)

        async def consume(resp: Any, final_url: str) -> Path:
            _check_length(final_url, resp, limit)
            hashers = hashers_for(url, hashes)
            transfer = _Transfer(final_url, self.options)
            fd, tmp = tempfile.mkstemp(dir=dest.parent, prefix=".part-")
            try:
                with os.fdopen(fd, "wb") as out:
                    async for chunk in resp.content.iter_chunked(_CHUNK):
                        transfer.add(len(chunk))
                        if transfer.size > limit:
                            raise PackageIndexError(
                                final_url, f"body exceeds the limit of {limit} bytes"
                            )
                        for hasher in hashers.values():
                            hasher.update(chunk)
                        out.write(chunk)
                verify_hashes(url, hashes, {a: h.hexdigest() for a, h in hashers.items()})
                await asyncio.to_thread(keep, tmp)
            except BaseException:
                Path(tmp).unlink(missing_ok=True)
                raise
            return dest

        if urllib.parse.urlsplit(url).scheme == "file":
            return await asyncio.to_thread(_copy_file_url, url, dest, hashes, limit, keep)
        result = await self._attempts(url, {"Accept": "*/*"}, consume)
        if result is None:
            raise PackageIndexError(url, "HTTP 404 Not Found")
        return result


def _copy_file_url(
    url: str, dest: Path, hashes: dict, limit: int, keep: Callable[[str], None]
) -> Path:
    page = _read_file_url(url, limit)
    if page is None:
        raise PackageIndexError(url, "file not found")
    verify_hashes(url, hashes, _digests(page.body, hashes, url))
    fd, tmp = tempfile.mkstemp(dir=dest.parent, prefix=".part-")
    try:
        with os.fdopen(fd, "wb") as out:
            out.write(page.body)
        keep(tmp)
    except BaseException:
        Path(tmp).unlink(missing_ok=True)
        raise
    return dest


def file_matches(path: Path, hashes: dict) -> bool:
    """Whether the file has every expected digest that can be computed (at least one)."""
    try:
        hashers = hashers_for(str(path), hashes)
        with path.open("rb") as stream:
            for chunk in iter(lambda: stream.read(1 << 20), b""):
                for hasher in hashers.values():
                    hasher.update(chunk)
    except (PackageIndexError, OSError):
        return False
    return bool(hashers) and all(
        hasher.hexdigest() == str(hashes[algorithm]).lower()
        for algorithm, hasher in hashers.items()
    )


def _digests(data: bytes, hashes: dict, url: str) -> dict:
    hashers = hashers_for(url, hashes)
    for hasher in hashers.values():
        hasher.update(data)
    return {a: h.hexdigest() for a, h in hashers.items()}


def _check_length(url: str, resp: Any, limit: int) -> None:
    length = resp.content_length
    if length is not None and length > limit:
        raise PackageIndexError(url, f"body of {length} bytes exceeds the limit of {limit} bytes")


def _redirect_target(current: str, resp: Any) -> str:
    """Where a redirect points, refused unless it is a plain http(s) URL."""
    location = resp.headers.get("Location")
    if not location:
        raise PackageIndexError(current, f"HTTP {resp.status} redirect without a Location header")
    target = urllib.parse.urljoin(current, location)
    scheme = urllib.parse.urlsplit(target).scheme
    if scheme not in ("http", "https"):
        raise PackageIndexError(current, f"redirect to a {scheme or 'relative'} URL refused")
    return target


def _describe(exc: BaseException, options: HttpOptions) -> str:
    if isinstance(exc, asyncio.TimeoutError):
        return (
            f"timed out (connect {options.connect_timeout:g}s, read {options.read_timeout:g}s, "
            f"whole request {options.request_timeout:g}s)"
        )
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
