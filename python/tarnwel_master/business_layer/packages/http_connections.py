"""Connections to origins, directly or through a proxy, and the idle ones kept for reuse.

A connection goes back to the pool only once its answer was read to the end; one that
stayed idle too long, or that the server closed meanwhile, is not handed out again.
"""

from __future__ import annotations

import asyncio
import ssl
import sys
from collections.abc import Callable
from dataclasses import dataclass

from tarnwel_master.business_layer.packages.http_timeouts import Deadline
from tarnwel_master.business_layer.packages.http_wire import (
    MAX_HEAD,
    ConnectionFailed,
    HttpError,
    read_head,
    request_head,
)

# Servers close idle connections after a while; one kept longer is likely gone.
IDLE_SECONDS = 15.0


@dataclass(frozen=True)
class Route:
    """Where a connection goes: the origin, and the proxy on the way if any."""

    scheme: str
    host: str  # as the Host header writes it: brackets around IPv6, IDNA-encoded
    hostname: str  # as connecting and TLS name it
    port: int
    proxy: tuple[str, int, str | None] | None = None  # host, port, Proxy-Authorization

    @property
    def authority(self) -> str:
        default = 443 if self.scheme == "https" else 80
        return self.host if self.port == default else f"{self.host}:{self.port}"

    @property
    def absolute_targets(self) -> bool:
        """Requests name their whole URL: to a proxy that forwards plain HTTP."""
        return self.proxy is not None and self.scheme == "http"


class Connection:
    """One open stream and when it was last idle."""

    def __init__(
        self, route: Route, reader: asyncio.StreamReader, writer: asyncio.StreamWriter
    ) -> None:
        self.route = route
        self.reader = reader
        self.writer = writer
        self.reused = False
        self.idle_since = 0.0

    def usable(self, now: float) -> bool:
        return (
            not self.writer.transport.is_closing()
            and not self.reader.at_eof()
            and now - self.idle_since < IDLE_SECONDS
        )

    def close(self) -> None:
        self.writer.close()


class ConnectionPool:
    """Idle connections by route, and the way to open new ones."""

    def __init__(self, tls: Callable[[], ssl.SSLContext]) -> None:
        self._tls = tls
        self._idle: dict[Route, list[Connection]] = {}
        self._closed = False

    def take(self, route: Route) -> Connection | None:
        """An idle connection of the route that still looks open, the newest first."""
        idle = self._idle.get(route)
        now = asyncio.get_running_loop().time()
        while idle:
            connection = idle.pop()
            if connection.usable(now):
                connection.reused = True
                return connection
            connection.close()
        return None

    def give_back(self, connection: Connection) -> None:
        if self._closed:
            connection.close()
            return
        connection.idle_since = asyncio.get_running_loop().time()
        self._idle.setdefault(connection.route, []).append(connection)

    def close(self) -> None:
        self._closed = True
        idle, self._idle = self._idle, {}
        for connections in idle.values():
            for connection in connections:
                connection.close()

    async def open(self, route: Route, deadline: Deadline) -> Connection:
        """A new connection of the route, TLS set up when the origin is https."""
        try:
            if route.proxy is None:
                host, port = route.hostname, route.port
            else:
                host, port = route.proxy[0], route.proxy[1]
            tls = self._tls() if route.scheme == "https" and route.proxy is None else None
            # Addresses one after another: a connect cancelled while racing them (as the
            # fetch-ahead is at the end of a run) can leave the winner's socket unclosed.
            reader, writer = await deadline.connecting(
                asyncio.open_connection(
                    host,
                    port,
                    ssl=tls,
                    server_hostname=route.hostname if tls else None,
                    limit=MAX_HEAD,
                )
            )
        except asyncio.TimeoutError:
            raise  # an OSError too from 3.11 on
        except OSError as exc:
            raise ConnectionFailed(f"cannot connect to {host}:{port}: {_os_reason(exc)}") from None
        connection = Connection(route, reader, writer)
        if route.scheme == "https" and route.proxy is not None:
            try:
                await deadline.connecting(self._tunnel(connection))
            except BaseException:
                connection.close()
                raise
        return connection

    async def _tunnel(self, connection: Connection) -> None:
        """Ask the proxy for a tunnel to the origin, then speak TLS inside it."""
        route = connection.route
        assert route.proxy is not None
        authority = f"{route.host}:{route.port}"
        fields = {"Host": authority}
        if route.proxy[2] is not None:
            fields["Proxy-Authorization"] = route.proxy[2]
        try:
            connection.writer.write(request_head(authority, fields, "CONNECT"))
            head = await read_head(connection.reader)
        except OSError as exc:
            raise ConnectionFailed(f"proxy connection failed: {_os_reason(exc)}") from None
        if not 200 <= head.status < 300:
            raise HttpError(f"the proxy refused a tunnel to {authority}: HTTP {head.status}")
        # The reader was handed no byte beyond the proxy's head: the server speaks only
        # when TLS has begun.
        try:
            await _start_tls(connection, self._tls(), route.hostname)
        except OSError as exc:
            raise ConnectionFailed(f"TLS through the proxy failed: {_os_reason(exc)}") from None


async def _start_tls(connection: Connection, tls: ssl.SSLContext, hostname: str) -> None:
    """Speak TLS over the connection's socket from now on, with the same reader."""
    writer = connection.writer
    if sys.version_info >= (3, 11):
        # In place: from 3.13 a writer left behind closes its socket when collected.
        await writer.start_tls(tls, server_hostname=hostname)
        return
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader(limit=MAX_HEAD)
    protocol = asyncio.StreamReaderProtocol(reader)
    tls_transport = await loop.start_tls(writer.transport, protocol, tls, server_hostname=hostname)
    assert tls_transport is not None
    # start_tls leaves the new protocol unconnected, for its caller to complete.
    protocol.connection_made(tls_transport)
    connection.reader = reader
    connection.writer = asyncio.StreamWriter(tls_transport, protocol, reader, loop)


def _os_reason(exc: OSError) -> str:
    if isinstance(exc, ssl.SSLCertVerificationError):
        return exc.verify_message or str(exc)
    return exc.strerror or str(exc) or type(exc).__name__
