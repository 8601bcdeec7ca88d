"""GET requests over pooled HTTP/1.1 connections: the client the index's HTTP access uses.

Redirects are not followed here: the caller checks every hop.  A request that a reused
connection lost before any of its answer came is sent once more on a new connection:
the server may have closed the connection as the request went out.
"""

from __future__ import annotations

import asyncio
import ssl
import urllib.parse
from collections.abc import Mapping
from types import TracebackType

from tarnwel_master.business_layer.packages.credentials import (
    authority_part,
    basic_authorization,
)
from tarnwel_master.business_layer.packages.http_connections import (
    Connection,
    ConnectionPool,
    Route,
)
from tarnwel_master.business_layer.packages.http_timeouts import Deadline, Timeouts
from tarnwel_master.business_layer.packages.http_wire import (
    Body,
    ConnectionFailed,
    Framing,
    Response,
    UnusableUrl,
    read_head,
    request_head,
)

# Characters a request target may carry as they are (RFC 3986), the escapes included.
_PATH_SAFE = "/:@!$&'()*+,;=-._~%"
_QUERY_SAFE = _PATH_SAFE + "?"


def _host_text(hostname: str) -> str:
    if ":" in hostname:
        return f"[{hostname}]"
    try:
        return hostname.encode("idna").decode("ascii")
    except UnicodeError:
        raise UnusableUrl(f"a host name that cannot be sent: {hostname!r}") from None


def _proxy(url: str) -> tuple[str, int, str | None]:
    parts = urllib.parse.urlsplit(url)
    if parts.scheme != "http" or not parts.hostname:
        # Not the URL itself: its user information is a secret.
        raise UnusableUrl(f"only http:// proxies are supported, not {parts.scheme or 'none'!r}")
    login = None
    if parts.username is not None or parts.password is not None:
        user = urllib.parse.unquote(parts.username or "")
        login = basic_authorization((user, urllib.parse.unquote(parts.password or "")))
    return parts.hostname, parts.port or 80, login


def _route(parts: urllib.parse.SplitResult, proxy: str | None) -> Route:
    if parts.scheme not in ("http", "https") or not parts.hostname:
        raise UnusableUrl("not an http(s) URL with a host")
    port = parts.port or (443 if parts.scheme == "https" else 80)
    return Route(
        parts.scheme,
        _host_text(parts.hostname),
        parts.hostname,
        port,
        None if proxy is None else _proxy(proxy),
    )


class Routes:
    """The route of each URL, remembered by its scheme and authority."""

    def __init__(self) -> None:
        self._known: dict[tuple[str, str | None], Route] = {}

    def split(self, url: str, proxy: str | None) -> tuple[Route, str, str]:
        """The URL's route, path and query."""
        authority = authority_part(url)
        if authority is None:
            parts = urllib.parse.urlsplit(url)
            return _route(parts, proxy), parts.path, parts.query
        route = self._known.get((authority, proxy))
        if route is None:
            route = self._known[authority, proxy] = _route(urllib.parse.urlsplit(url), proxy)
        # As urlsplit parts the rest: the fragment first, then the query.
        path, _, query = url[len(authority) :].partition("#")[0].partition("?")
        return route, path, query


class Request:
    """What goes on the wire for one URL."""

    def __init__(
        self, url: str, fields: Mapping[str, str], proxy: str | None, routes: Routes
    ) -> None:
        self.route, path, query = routes.split(url, proxy)
        target = urllib.parse.quote(path or "/", safe=_PATH_SAFE)
        if query:
            target += "?" + urllib.parse.quote(query, safe=_QUERY_SAFE)
        self.fields = {"Host": self.route.authority, **fields}
        if self.route.absolute_targets:
            target = f"http://{self.route.authority}{target}"
            login = self.route.proxy[2] if self.route.proxy else None
            if login is not None:
                self.fields["Proxy-Authorization"] = login
        self.head = request_head(target, self.fields)


def _stale(exc: BaseException) -> bool:
    """Whether a reused connection was closed before the request reached the server."""
    if isinstance(exc, ConnectionFailed):
        return exc.unanswered
    return isinstance(exc, (ConnectionResetError, BrokenPipeError))


def _failure(exc: BaseException) -> BaseException:
    if isinstance(exc, OSError) and not isinstance(exc, asyncio.TimeoutError):
        return ConnectionFailed(f"the connection was lost: {exc.strerror or exc}")
    return exc


class Exchange:
    """One request and its answer, as ``async with``: the connection goes back to the
    pool on leaving only when the answer was read to its end."""

    def __init__(self, transport: HttpTransport, request: Request, timeouts: Timeouts) -> None:
        self.transport = transport
        self.request = request
        self.timeouts = timeouts
        self.connection: Connection | None = None
        self.response: Response | None = None
        self.keep = False
        self.deadline: Deadline | None = None

    async def __aenter__(self) -> Response:
        deadline = self.deadline = Deadline(self.timeouts)
        try:
            return await self._start(deadline)
        except BaseException:
            deadline.close()
            raise

    async def _start(self, deadline: Deadline) -> Response:
        pool = self.transport.pool
        route = self.request.route
        connection = pool.take(route)
        while True:
            if connection is None:
                connection = await pool.open(route, deadline)
            self.connection = connection
            try:
                connection.writer.write(self.request.head)
                head = await deadline.reading(read_head(connection.reader))
                break
            except BaseException as exc:
                connection.close()
                self.connection = None
                if not (connection.reused and _stale(exc)):
                    raise _failure(exc) from None
            connection = None  # the stale one is closed: a new one, once
        try:
            framing = Framing(head)
            self.response = Response(head, Body(connection.reader, framing, deadline.reading))
        except BaseException:
            connection.close()
            self.connection = None
            raise
        self.keep = framing.keep
        return self.response

    async def __aexit__(
        self,
        kind: type[BaseException] | None,
        exc: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        if self.deadline is not None:
            self.deadline.close()
        connection, self.connection = self.connection, None
        if connection is None:
            return
        if kind is None and self.keep and self.response is not None and self.response.finished:
            self.transport.pool.give_back(connection)
        else:
            connection.close()


class HttpTransport:
    """Pooled connections and the fields every request carries; TLS set up on first use
    with the system's certificates."""

    def __init__(self, fields: Mapping[str, str]) -> None:
        self.fields = dict(fields)
        self._tls: ssl.SSLContext | None = None
        self.pool = ConnectionPool(self.tls)
        self.routes = Routes()

    def tls(self) -> ssl.SSLContext:
        if self._tls is None:
            self._tls = ssl.create_default_context()
        return self._tls

    def get(
        self,
        url: str,
        headers: Mapping[str, str],
        timeouts: Timeouts,
        proxy: str | None = None,
    ) -> Exchange:
        """A GET of ``url``, to be entered with ``async with``; raises ``ValueError`` for
        a URL, proxy or header it cannot send."""
        fields = {**self.fields, **headers}
        fields.setdefault("Accept-Encoding", "gzip, deflate")
        return Exchange(self, Request(url, fields, proxy, self.routes), timeouts)

    def close(self) -> None:
        self.pool.close()
