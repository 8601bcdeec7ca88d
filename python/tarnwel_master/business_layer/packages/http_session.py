"""HTTP access for the package index client: one transport, time-outs, retries.

Redirects are followed here, not by the transport, so that every hop is checked (scheme,
``Location``, count) and an index's credentials go only to that index's own host.
"""

from __future__ import annotations

import asyncio
import time
import urllib.parse
from collections.abc import Awaitable, Callable
from pathlib import Path
from typing import TypeVar

from tarnwel_master.business_layer.packages.cache_writer import CacheWriter
from tarnwel_master.business_layer.packages.credentials import (
    Credentials,
    Login,
    Origin,
    authority_part,
    basic_authorization,
    origin,
)
from tarnwel_master.business_layer.packages.downloads import (
    Response,
    copy_file_url,
    read_body,
    read_file_url,
    save_body,
)
from tarnwel_master.business_layer.packages.errors import Bound, PackageIndexError
from tarnwel_master.business_layer.packages.file_urls import is_file_url
from tarnwel_master.business_layer.packages.http_cache import CachedAnswer, HttpCache, kept_headers
from tarnwel_master.business_layer.packages.http_policy import (
    CLOCK_SLACK,
    REDIRECT_STATUSES,
    RETRY_STATUSES,
    TEMPORARY_REDIRECTS,
    Budget,
    HttpOptions,
    TooManyRedirects,
    Trail,
    describe_failure,
    redirect_target,
    retry_after,
)
from tarnwel_master.business_layer.packages.http_timeouts import Timeouts
from tarnwel_master.business_layer.packages.http_transport import HttpTransport
from tarnwel_master.business_layer.packages.http_wire import (
    ConnectionFailed,
    HttpError,
    PayloadError,
)
from tarnwel_master.business_layer.packages.http_wire import Response as HttpResponse
from tarnwel_master.business_layer.packages.remote_zip import RangesRefused, content_range
from tarnwel_master.display import redact, shown
from tarnwel_master.logging_config import get_logger

logger = get_logger(__name__)

T = TypeVar("T")

# Cache entries up to this size are read and written on the loop: handing one to a
# worker thread costs more (some hundreds of microseconds) than reading or writing it.
# Larger ones go to a thread, which releases the GIL while they are hashed and copied.
INLINE_ENTRY_BYTES = 1 << 20


# Entries this process makes (kept rows, metadata) are written by a thread of their own
# (CacheWriter), not on the loop nor by a hand-off the loop waits for.
WRITE_BEHIND = True


async def _load(cache: HttpCache, key: str | None) -> CachedAnswer | None:
    size = cache.stored_size(key)
    if size is None:
        return None  # no entry: not looked for a second time
    if size > INLINE_ENTRY_BYTES:
        return await asyncio.to_thread(cache.load, key)
    return cache.load(key)


async def _store(cache: HttpCache, key: str | None, answer: CachedAnswer) -> None:
    if len(answer.body) > INLINE_ENTRY_BYTES:
        await asyncio.to_thread(cache.store, key, answer)
    else:
        cache.store(key, answer)


class HttpClient:
    """GETs with retries over one transport bound to the loop it was first used on."""

    def __init__(self, options: HttpOptions, cache: HttpCache | None = None) -> None:
        self.options = options
        self.cache = cache
        self._transport: HttpTransport | None = None
        self._loop: asyncio.AbstractEventLoop | None = None
        self._slots: dict[Origin, asyncio.Semaphore] = {}
        self.credentials = Credentials(options.trust_env)
        # By a URL's scheme and authority (authority_part): its login, its proxy and its
        # host's slots; a request looks them up rather than splitting its URL each time.
        self._logins: dict[str, Login | None] = {}
        self._proxies: dict[str, str | None] = {}
        self._slots_by_authority: dict[str, asyncio.Semaphore] = {}
        self._writer = None if cache is None else CacheWriter(cache)

    def add_credentials(self, url: str) -> str:
        """Remember the user information of an index URL for its own host (see
        ``Credentials.add``); the URL without it."""
        self._logins = {}  # a login learnt now may be a known host's
        return self.credentials.add(url)

    def cache_key(self, url: str, asked: str) -> str | None:
        """The HTTP cache key of an answer; None (never cached) when the request carries
        credentials, whose answers must not be written to disk."""
        return None if self._authenticated(url) else HttpCache.key(url, asked)

    def _authenticated(self, url: str) -> bool:
        if self.cache is None:
            return False  # nothing is cached: no need to look
        return self._login(url)[1] is not None

    def _login(self, url: str) -> tuple[str, Login | None]:
        """The URL to ask without user information, and its login."""
        key = authority_part(url)
        if key is None or "@" in key:
            return self.credentials.for_url(url)
        if key not in self._logins:
            self._logins[key] = self.credentials.for_url(url)[1]
        return url, self._logins[key]  # no user information: the URL is asked as it is

    def _proxy(self, url: str) -> str | None:
        key = authority_part(url)
        if key is None:
            return self.credentials.proxy_for(url)
        if key not in self._proxies:
            self._proxies[key] = self.credentials.proxy_for(url)
        return self._proxies[key]

    def _request_for(
        self, url: str, headers: dict[str, str]
    ) -> tuple[str, dict[str, str], str | None]:
        """The URL to ask without user information, its headers and its proxy."""
        clean, login = self._login(url)
        if login is not None:
            headers = {**headers, "Authorization": basic_authorization(login)}
        return clean, headers, self._proxy(clean)

    def _get_transport(self) -> HttpTransport:
        loop = asyncio.get_running_loop()
        if self._transport is not None and self._loop is not loop:
            if self._loop is not None and not self._loop.is_closed():
                raise RuntimeError("this PackageIndexClient is in use on another event loop")
            # The old loop is gone and took its connections with it.
            self._transport = None
            self._slots, self._slots_by_authority = {}, {}
        if self._transport is None:
            # The slots (_slot) bound the connections; proxies and .netrc are looked up
            # here (_request_for), for each hop's host.
            self._transport = HttpTransport({"User-Agent": "tarnwel_master-resolver"})
            self._loop = loop
        return self._transport

    def _timeout(self, total: float) -> Timeouts:
        return Timeouts(total, self.options.connect_timeout, self.options.read_timeout)

    def _slot(self, url: str) -> asyncio.Semaphore:
        """One of the connections its host may have; waiting for it is not the request's
        time, so that fetching ahead changes nothing of what times out."""
        authority = authority_part(url)
        slot = None if authority is None else self._slots_by_authority.get(authority)
        if slot is not None:
            return slot
        key = origin(urllib.parse.urlsplit(url))
        slot = self._slots.get(key)
        if slot is None:
            slot = self._slots[key] = asyncio.Semaphore(self.options.max_per_host)
        if authority is not None:
            self._slots_by_authority[authority] = slot
        return slot

    async def aclose(self) -> None:
        transport, self._transport, self._loop = self._transport, None, None
        if transport is not None:
            transport.close()
        if self._writer is not None:
            await self._writer.flush()
        if self.cache is not None and self.cache.written:
            await asyncio.to_thread(self.cache.prune)

    async def _attempts(
        self,
        url: str,
        headers: dict[str, str],
        consume: Callable[[HttpResponse, str, Trail], Awaitable[T]],
        answered: frozenset[int] = frozenset(),
    ) -> T | None:
        """Run ``consume(response, final_url, trail)`` with retries; 404 gives None, and a
        304 to a conditional request and the error statuses in ``answered`` go to
        ``consume`` too."""
        transport = self._get_transport()
        options = self.options
        conditional = "If-None-Match" in headers or "If-Modified-Since" in headers
        attempt = 0
        while True:
            # Doubling is capped before it is computed: a large retry count must not
            # overflow the float.
            delay = min(options.max_retry_wait, options.backoff * 2.0 ** min(attempt, 64))
            current = url
            budget = Budget(options.request_timeout)
            trail = Trail()
            try:
                for _hop in range(options.max_redirects + 1):
                    target, hop_headers, proxy = self._request_for(current, headers)
                    trail.credentialed |= "Authorization" in hop_headers
                    async with self._slot(target):
                        if budget.left() <= 0:
                            raise asyncio.TimeoutError
                        with budget.counting():
                            async with transport.get(
                                target, hop_headers, self._timeout(budget.left()), proxy
                            ) as resp:
                                if resp.status in REDIRECT_STATUSES:
                                    current = redirect_target(current, resp)
                                    trail.moved |= resp.status in TEMPORARY_REDIRECTS
                                    continue
                                if resp.status in RETRY_STATUSES and attempt < options.retries:
                                    wait = retry_after(resp.headers.get("Retry-After"))
                                    if wait is not None:
                                        delay = min(options.max_retry_wait, wait)
                                    logger.debug(
                                        f"{shown(redact(current))}: HTTP {resp.status}, "
                                        f"retrying in {delay:.1f}s"
                                    )
                                    break
                                if resp.status == 404:
                                    return None
                                if resp.status >= 400 and resp.status not in answered:
                                    raise PackageIndexError(
                                        current, f"HTTP {resp.status} {resp.reason or ''}".strip()
                                    )
                                if resp.status == 304 and conditional:
                                    return await consume(resp, target, trail)
                                if 300 <= resp.status < 400 or resp.status < 200:
                                    raise PackageIndexError(
                                        current, f"unexpected HTTP {resp.status}"
                                    )
                                return await consume(resp, target, trail)
                else:
                    raise TooManyRedirects(
                        url,
                        f"more than {options.max_redirects} redirects "
                        f"(setting max-redirects; last to {current})",
                    )
            except PackageIndexError:
                raise
            except PayloadError as exc:
                raise PackageIndexError(current, f"truncated or malformed body ({exc})") from exc
            except (ConnectionFailed, asyncio.TimeoutError) as exc:
                if budget.left() <= CLOCK_SLACK:
                    # The server answers, only too slowly: asking again would too.
                    raise PackageIndexError(
                        current,
                        f"timed out: the whole request took over {options.request_timeout:g}s "
                        "(setting request-timeout)",
                    ) from exc
                if attempt >= options.retries:
                    raise PackageIndexError(current, describe_failure(exc, options)) from exc
                logger.debug(
                    f"{shown(redact(current))}: {shown(describe_failure(exc, options))}, "
                    f"retrying in {delay:.1f}s"
                )
            except HttpError as exc:
                raise PackageIndexError(current, f"request failed: {exc}") from exc
            except ValueError as exc:  # the transport's word for a URL it cannot send
                raise PackageIndexError(current, f"unusable URL: {exc}") from exc
            attempt += 1
            await asyncio.sleep(delay)

    async def get_page(
        self,
        url: str,
        accept: str,
        bound: Bound | None = None,
        check: Callable[[bytes], object] | None = None,
    ) -> Response | None:
        """A whole response body within ``bound`` (default: a page's), None for 404;
        through the cache when it is on.  ``check(body)``, when given, looks at a fetched
        body before the cache keeps it; what it raises keeps nothing."""
        bound = self.options.page_bound if bound is None else bound
        if is_file_url(url):
            return await asyncio.to_thread(read_file_url, url, bound)
        cache, key = self.cache, self.cache_key(url, accept)
        cached = None
        if cache is not None:
            cached = await self._load(key)
            if cached is not None and len(cached.body) > bound.most:
                cached = None  # kept under a larger bound: not an answer now
            if cached is not None and cache.fresh(cached):
                return Response(
                    cached.url,
                    200,
                    cached.content_type,
                    cached.body,
                    headers=cached.headers,
                    stored_at=cached.stored_at,
                    sha256=cached.known_sha256,
                )
        headers = {"Accept": accept}
        if cached is not None:
            headers.update(HttpCache.validators(cached))

        async def consume(resp: HttpResponse, final_url: str, trail: Trail) -> Response:
            if resp.status == 304:
                # Only a conditional request is answered so, and only a cached entry makes one.
                assert cached is not None
                answer = cached
                answer.headers.update(kept_headers(resp.headers))
                answer.stored_at = time.time()
            else:
                body = await read_body(resp, final_url, bound, self.options)
                kept = kept_headers(resp.headers)
                answer = CachedAnswer(final_url, resp.content_type or "", body, kept, time.time())
            if check is not None and resp.status != 304:
                check(answer.body)
            answer.credentialed, answer.moved = trail.credentialed, trail.moved
            keepable = False
            if cache is not None and resp.status in (200, 304) and cache.keeps(answer):
                keepable = True
                await _store(cache, key, answer)
            status = 200 if resp.status == 304 else resp.status
            return Response(
                answer.url,
                status,
                answer.content_type,
                answer.body,
                keepable,
                answer.headers,
                answer.stored_at,
                answer.known_sha256,
            )

        return await self._attempts(url, headers, consume)

    async def cached(self, key: str | None) -> CachedAnswer | None:
        """A fresh cache entry stored under ``key`` by ``remember``, if any."""
        if self.cache is None:
            return None
        answer = await self._load(key)
        return answer if answer is not None and self.cache.fresh(answer) else None

    async def stale(self, key: str | None) -> CachedAnswer | None:
        """The cache entry stored under ``key`` by ``remember``, fresh or not."""
        if self.cache is None or key is None:
            return None
        return await self._load(key)

    async def _load(self, key: str | None) -> CachedAnswer | None:
        assert self.cache is not None and self._writer is not None
        written_soon = self._writer.pending(key)
        return written_soon if written_soon is not None else await _load(self.cache, key)

    async def remember(self, key: str | None, answer: CachedAnswer) -> None:
        """Store ``answer`` under ``key`` if the cache keeps such an answer (soon, by
        another thread: this process reads it back at once all the same)."""
        if self._writer is not None and WRITE_BEHIND:
            self._writer.store(key, answer)
        elif self.cache is not None:
            await _store(self.cache, key, answer)

    async def forget(self, url: str, accept: str) -> None:
        """Drop the entry of ``get_page(url, accept)``."""
        if self._writer is not None:
            self._writer.remove(self.cache_key(url, accept))  # one unlink: less than a hand-off

    async def get_range(
        self,
        url: str,
        start: int | None,
        end: int,
        seen: CachedAnswer | None = None,
        read: int = 0,
    ) -> tuple[bytes, int, int]:
        """Bytes ``start`` to ``end`` (exclusive), or the last ``end`` bytes when ``start``
        is None: ``(data, first byte's offset, total size)``.  Raises ``RangesRefused``
        when the server answers otherwise than with one range of the file: the whole
        file, bounded and hash-checked, is then the way.  The caching headers of the
        answer, and whether a login went with it, go into ``seen``.  ``read`` bytes of the
        file were fetched before: the file's bound holds for all of them together,
        whatever size the whole file has."""
        bound = self.options.file_bound
        wanted = f"bytes=-{end}" if start is None else f"bytes={start}-{end - 1}"

        async def consume(
            resp: HttpResponse, final_url: str, trail: Trail
        ) -> tuple[bytes, int, int]:
            where = shown(redact(final_url))
            try:
                first, last, total = content_range(resp.status, resp.headers.get("Content-Range"))
            except RangesRefused as exc:
                raise RangesRefused(f"{where}: {exc}") from None
            length = last - first + 1
            if resp.content_length not in (None, length):
                raise RangesRefused(f"{where}: a body of {resp.content_length} for {length} bytes")
            body = await read_body(resp, final_url, bound, self.options, read)
            if len(body) != length:
                raise RangesRefused(f"{where}: a body of {len(body)} for {length} bytes")
            if seen is not None:
                seen.headers.update(kept_headers(resp.headers))
                seen.credentialed |= trail.credentialed
                seen.moved |= trail.moved
            return body, first, total

        # Ranges count bytes of the file as stored, so no content coding may come between.
        headers = {"Range": wanted, "Accept-Encoding": "identity"}
        try:
            result = await self._attempts(url, headers, consume, frozenset({416}))
        except TooManyRedirects as exc:
            raise RangesRefused(str(exc)) from None
        if result is None:
            raise PackageIndexError(url, "HTTP 404 Not Found")
        return result

    async def download(
        self,
        url: str,
        dest: Path,
        hashes: dict[str, str],
        check: Callable[[Path], object] | None = None,
    ) -> Path:
        """Fetch ``url`` into ``dest`` (atomically), verifying ``hashes``.

        ``check(path)``, when given, looks at the downloaded file before it takes its
        place in ``dest``; whatever it raises leaves nothing behind.
        """
        dest.parent.mkdir(parents=True, exist_ok=True)
        if is_file_url(url):
            bound = self.options.file_bound
            return await asyncio.to_thread(copy_file_url, url, dest, hashes, bound, check)

        async def consume(resp: HttpResponse, final_url: str, trail: Trail) -> Path:
            return await save_body(resp, url, final_url, dest, hashes, self.options, check)

        result = await self._attempts(url, {"Accept": "*/*"}, consume)
        if result is None:
            raise PackageIndexError(url, "HTTP 404 Not Found")
        return result
