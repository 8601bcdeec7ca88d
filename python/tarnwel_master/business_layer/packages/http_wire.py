"""One HTTP/1.1 exchange on a stream: the request's bytes, the answer's head, its body.

Written for the narrow use of the package index client: GET only, one request at a time
on a connection, bodies read as they come.  What the answer says about its own length
decides whether the connection may carry another request.
"""

from __future__ import annotations

import asyncio
import re
import zlib
from collections.abc import AsyncIterator, Awaitable, Callable, Mapping
from typing import TypeVar

T = TypeVar("T")

# The status line and header fields together; more is not an index's answer.
MAX_HEAD = 64 * 1024
# A chunk-size line, extensions included.
_MAX_CHUNK_LINE = 4096

_STATUS_LINE = re.compile(r"HTTP/1\.([0-9]) ([0-9]{3})(?: ([^\x00\r\n]*))?")
_TOKEN = re.compile(r"[!#$%&'*+\-.^_`|~0-9A-Za-z]+")
_FIELD_VALUE = re.compile(r"[^\x00-\x08\x0a-\x1f\x7f]*")
_UNSAFE_IN_VALUE = re.compile(r"[\x00\r\n]")
_DIGITS = re.compile(r"[0-9]{1,18}")
_HEX = re.compile(r"[0-9A-Fa-f]{1,15}")


class HttpError(Exception):
    """A request that got no usable answer."""


class ConnectionFailed(HttpError):
    """No connection, or one lost before the answer's head was read."""

    def __init__(self, message: str, *, unanswered: bool = False) -> None:
        super().__init__(message)
        # Not one byte of an answer came: the request may not have reached the server.
        self.unanswered = unanswered


class ProtocolError(HttpError):
    """An answer whose head is not HTTP/1.1."""


class PayloadError(HttpError):
    """A body that is cut short or does not decode."""


class UnusableUrl(ValueError):
    """A URL, proxy or header this client cannot send."""


class Headers(dict[str, str]):
    """Header fields by lower-case name; a name given twice keeps its first value."""

    def get(self, name: str, default: T | None = None) -> str | T | None:  # type: ignore[override]
        return super().get(name.lower(), default)

    def __getitem__(self, name: str) -> str:
        return super().__getitem__(name.lower())

    def __contains__(self, name: object) -> bool:
        return isinstance(name, str) and super().__contains__(name.lower())


def request_head(target: str, fields: Mapping[str, str], method: str = "GET") -> bytes:
    """The bytes of a request without a body."""
    lines = [f"{method} {target} HTTP/1.1"]
    for name, value in fields.items():
        if not _TOKEN.fullmatch(name) or not _FIELD_VALUE.fullmatch(value):
            raise UnusableUrl(f"a header that cannot be sent: {name!r}")
        lines.append(f"{name}: {value}")
    try:
        return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
    except UnicodeEncodeError:
        raise UnusableUrl("a header that is not Latin-1 text") from None


class Head:
    """The status line and header fields of an answer."""

    def __init__(self, minor: int, status: int, reason: str, headers: Headers) -> None:
        self.minor = minor
        self.status = status
        self.reason = reason
        self.headers = headers


def parse_head(data: bytes) -> Head:
    """A head from its bytes, the blank line that ends it included."""
    text = data.decode("latin-1")
    lines = text[:-4].split("\r\n")
    match = _STATUS_LINE.fullmatch(lines[0])
    if match is None:
        raise ProtocolError(f"not an HTTP/1.1 status line: {lines[0][:80]!r}")
    headers = Headers()
    for line in lines[1:]:
        name, colon, value = line.partition(":")
        # A name with white space before its colon, or a folded line, is refused: each
        # hides a field from one reader of the head and not from another.
        if not colon or not _TOKEN.fullmatch(name):
            raise ProtocolError(f"a malformed header field: {line[:80]!r}")
        value = value.strip(" \t")
        # A lone CR or LF ends a line for some readers and not for others; other control
        # characters are kept: what shows or stores a value escapes them.
        if _UNSAFE_IN_VALUE.search(value):
            raise ProtocolError(f"a CR, LF or NUL character in header {name!r}")
        key = name.lower()
        if key not in headers:
            dict.__setitem__(headers, key, value)
        elif key == "content-length":
            if headers["content-length"] != value:
                raise ProtocolError("two different Content-Length headers")
        elif key in ("transfer-encoding", "connection", "content-encoding"):
            dict.__setitem__(headers, key, f"{headers[key]}, {value}")
    return Head(int(match[1]), int(match[2]), match[3] or "", headers)


async def read_head(reader: asyncio.StreamReader) -> Head:
    """The next final answer's head; interim (1xx) answers are skipped."""
    while True:
        try:
            data = await reader.readuntil(b"\r\n\r\n")
        except asyncio.IncompleteReadError as exc:
            if exc.partial:
                raise ConnectionFailed("the connection closed within the answer's head") from None
            raise ConnectionFailed("the server closed the connection", unanswered=True) from None
        except asyncio.LimitOverrunError:
            raise ProtocolError(f"an answer's head over {MAX_HEAD // 1024} KiB") from None
        head = parse_head(data)
        if head.status >= 200 or head.status == 101:
            return head


def content_length(headers: Headers) -> int | None:
    """The Content-Length header as a number, None without one."""
    value = headers.get("content-length")
    if value is None:
        return None
    # A list of one repeated value was one field given twice.
    first = value.split(",")[0].strip()
    if not _DIGITS.fullmatch(first) or any(v.strip() != first for v in value.split(",")):
        raise ProtocolError(f"a malformed Content-Length: {value[:40]!r}")
    return int(first)


def _coding_tokens(value: str | None) -> list[str]:
    return [token.strip().lower() for token in (value or "").split(",") if token.strip()]


class Framing:
    """How an answer's body is delimited, and whether the connection outlives it."""

    def __init__(self, head: Head, method: str = "GET") -> None:
        headers = head.headers
        codings = _coding_tokens(headers.get("transfer-encoding"))
        self.length: int | None = None
        self.chunked = False
        self.to_close = False
        if method == "HEAD" or head.status in (204, 304) or head.status < 200:
            self.length = 0
        elif codings:
            # Transfer-Encoding outranks Content-Length; only chunked says where it ends.
            self.chunked = codings[-1] == "chunked"
            self.to_close = not self.chunked
        else:
            self.length = content_length(headers)
            self.to_close = self.length is None
        tokens = _coding_tokens(headers.get("connection"))
        persistent = "keep-alive" in tokens if head.minor == 0 else "close" not in tokens
        # Both headers at once is how requests are smuggled: such a connection ends here.
        self.keep = (
            persistent and not self.to_close and not (codings and "content-length" in headers)
        )


Timed = Callable[[Awaitable[T]], Awaitable[T]]


async def _untimed(awaitable: Awaitable[T]) -> T:
    return await awaitable


class Body:
    """The raw bytes of a body, as its framing delimits them."""

    def __init__(
        self, reader: asyncio.StreamReader, framing: Framing, timed: Timed[bytes] = _untimed
    ) -> None:
        self.reader = reader
        self.framing = framing
        self.timed = timed
        self.left = framing.length  # of the body, or of the current chunk
        self.done = framing.length == 0

    async def read(self, size: int) -> bytes:
        """Up to ``size`` bytes, as soon as some are there; b"" at the end."""
        if self.done:
            return b""
        try:
            if self.framing.chunked:
                return await self._read_chunked(size)
            if self.left is None:
                data = await self.timed(self.reader.read(size))
                self.done = not data
                return data
            data = await self.timed(self.reader.read(min(size, self.left)))
        except asyncio.TimeoutError:
            raise  # an OSError too from 3.11 on: the caller's to report
        except (asyncio.IncompleteReadError, OSError) as exc:
            raise PayloadError(f"the body was cut short ({_reason(exc)})") from None
        if not data:
            length = self.framing.length or 0
            raise PayloadError(f"the body ended after {length - self.left} of {length} bytes")
        self.left -= len(data)
        self.done = self.left == 0
        return data

    async def _read_chunked(self, size: int) -> bytes:
        reader = self.reader
        if not self.left:
            if self.left == 0:  # the end of a chunk's data
                if await self.timed(reader.readexactly(2)) != b"\r\n":
                    raise PayloadError("a chunk longer than its size")
            self.left = await self._chunk_size()
            if self.left == 0:
                await self._trailers()
                self.done = True
                return b""
        data = await self.timed(reader.read(min(size, self.left)))
        if not data:
            raise PayloadError("the body was cut short within a chunk")
        self.left -= len(data)
        return data

    async def _line(self) -> bytes:
        try:
            line = await self.timed(self.reader.readuntil(b"\r\n"))
        except asyncio.LimitOverrunError:
            raise PayloadError("a chunk's size line too long") from None
        if len(line) > _MAX_CHUNK_LINE:
            raise PayloadError("a chunk's size line too long")
        return line[:-2]

    async def _chunk_size(self) -> int:
        line = await self._line()
        size = line.split(b";", 1)[0].strip(b" \t")
        if not _HEX.fullmatch(size.decode("latin-1")):
            raise PayloadError(f"a malformed chunk size: {line[:40]!r}")
        return int(size, 16)

    async def _trailers(self) -> None:
        total = 0
        while line := await self._line():
            total += len(line)
            if total > MAX_HEAD:
                raise PayloadError(f"trailer fields over {MAX_HEAD // 1024} KiB")


def _reason(exc: BaseException) -> str:
    if isinstance(exc, asyncio.IncompleteReadError):
        return "the connection closed"
    return str(exc) or type(exc).__name__


class Decoder:
    """A content coding undone: gzip or deflate, else the bytes as they are."""

    def __init__(self, coding: str | None) -> None:
        tokens = _coding_tokens(coding)
        self.name = tokens[0] if len(tokens) == 1 else ""
        self._zlib: zlib._Decompress | None = None
        if self.name in ("gzip", "x-gzip"):
            self._zlib = zlib.decompressobj(16 + zlib.MAX_WBITS)
        elif self.name == "deflate":
            self._zlib = zlib.decompressobj()
        self._raw_deflate_tried = False

    @property
    def active(self) -> bool:
        return self._zlib is not None

    def decode(self, data: bytes, most: int) -> bytes:
        """At most ``most`` decoded bytes of ``data`` and what was left of earlier calls."""
        assert self._zlib is not None
        try:
            decoded = self._zlib.decompress(self._zlib.unconsumed_tail + data, most)
        except zlib.error as exc:
            if self.name == "deflate" and not self._raw_deflate_tried:
                # "deflate" without its zlib wrapper, as some servers send it.
                self._raw_deflate_tried = True
                self._zlib = zlib.decompressobj(-zlib.MAX_WBITS)
                return self.decode(data, most)
            raise PayloadError(f"the body does not decode as {self.name}: {exc}") from None
        self._raw_deflate_tried = True
        return decoded

    @property
    def pending(self) -> bool:
        """Decoded bytes still to come out of what was given."""
        return self._zlib is not None and bool(self._zlib.unconsumed_tail)

    def finish(self) -> None:
        if self._zlib is not None and not self._zlib.eof:
            raise PayloadError(f"the {self.name} stream ends early")


class Response:
    """An answer: its head, and its body as it is read (decoded, when it was encoded)."""

    def __init__(self, head: Head, body: Body) -> None:
        self.status = head.status
        self.reason = head.reason
        self.headers = head.headers
        self.content_length = content_length(head.headers)
        self._body = body
        self._decoder = Decoder(head.headers.get("content-encoding"))

    @property
    def content_type(self) -> str:
        """The media type without parameters, lower case; unknown bytes without one."""
        value = (self.headers.get("content-type") or "").split(";", 1)[0].strip().lower()
        kind, slash, sub = value.partition("/")
        if not (slash and _TOKEN.fullmatch(kind) and _TOKEN.fullmatch(sub)):
            return "application/octet-stream"
        return value

    @property
    def finished(self) -> bool:
        """The whole body was read: the connection is ready for another request."""
        return self._body.done and not self._decoder.pending

    async def chunks(self, size: int) -> AsyncIterator[bytes]:
        """The body in pieces of at most ``size`` bytes."""
        decoder = self._decoder
        if not decoder.active:
            while data := await self._body.read(size):
                yield data
            return
        while True:
            data = b"" if decoder.pending else await self._body.read(size)
            if not data and not decoder.pending:
                decoder.finish()
                return
            if decoded := decoder.decode(data, size):
                yield decoded

    async def read(self) -> bytes:
        return b"".join([chunk async for chunk in self.chunks(64 * 1024)])
