"""The HTTP/1.1 client on the loopback: framing, codings, keep-alive, proxies, TLS, time-outs."""

from __future__ import annotations

import asyncio
import gzip
import shutil
import ssl
import subprocess
import time
import urllib.parse
import zlib
from dataclasses import dataclass
from pathlib import Path

import pytest
from tarnwel_master.business_layer.packages.http_policy import HttpOptions
from tarnwel_master.business_layer.packages.http_session import HttpClient
from tarnwel_master.business_layer.packages.http_timeouts import Timeouts
from tarnwel_master.business_layer.packages.http_transport import HttpTransport, Routes
from tarnwel_master.business_layer.packages.http_wire import (
    ConnectionFailed,
    HttpError,
    PayloadError,
    ProtocolError,
)

TIMEOUTS = Timeouts(total=5.0, connect=2.0, read=2.0)
OK = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"


@dataclass
class Answer:
    data: bytes
    close: bool = False  # the server closes the connection after it (b"": without a word)
    delay: float = 0.0
    drip: float = 0.0  # seconds between single bytes
    drip_from: int = 0  # the bytes before this go at once


class RawServer:
    """A loopback server answering each request with the next canned answer of its path
    (the last repeats); it counts connections and keeps the request heads."""

    def __init__(self, answers: dict[str, list[Answer]]) -> None:
        self.answers = answers
        self.heads: list[bytes] = []
        self.connections = 0

    async def start(self, tls: ssl.SSLContext | None = None, host: str = "127.0.0.1") -> str:
        self.server = await asyncio.start_server(self._serve, "127.0.0.1", 0, ssl=tls)
        port = self.server.sockets[0].getsockname()[1]
        return f"{'https' if tls else 'http'}://{host}:{port}"

    async def _serve(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        self.connections += 1
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                self.heads.append(head)
                path = urllib.parse.urlsplit(head.split(b" ")[1].decode()).path
                queue = self.answers[path]
                answer = queue.pop(0) if len(queue) > 1 else queue[0]
                await asyncio.sleep(answer.delay)
                if answer.drip:
                    writer.write(answer.data[: answer.drip_from])
                    for at in range(answer.drip_from, len(answer.data)):
                        writer.write(answer.data[at : at + 1])
                        await asyncio.sleep(answer.drip)
                else:
                    writer.write(answer.data)
                await writer.drain()
                if answer.close:
                    break
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            writer.close()

    async def stop(self) -> None:
        self.server.close()
        await self.server.wait_closed()


async def fetch(transport: HttpTransport, url: str, **options: object) -> tuple[int, bytes]:
    async with transport.get(url, {"Accept": "*/*"}, TIMEOUTS, **options) as resp:
        return resp.status, await resp.read()


def head(status: str, fields: str = "") -> bytes:
    return f"HTTP/1.1 {status}\r\n{fields}\r\n".encode()


def sized(data: bytes, fields: str = "") -> bytes:
    return head("200 OK", f"Content-Length: {len(data)}\r\n{fields}") + data


def chunked(*chunks: bytes, trailer: bytes = b"", fields: str = "") -> bytes:
    body = b"".join(b"%x\r\n%s\r\n" % (len(c), c) for c in chunks)
    start = head("200 OK", f"Transfer-Encoding: chunked\r\n{fields}")
    return start + body + b"0\r\n" + trailer + b"\r\n"


TEXT = b"the same bytes again and again; " * 300
RAW_DEFLATE = zlib.compressobj(wbits=-zlib.MAX_WBITS)
RAW_DEFLATED = RAW_DEFLATE.compress(TEXT) + RAW_DEFLATE.flush()
GZIPPED = gzip.compress(TEXT)
GZIPPED_PIECES = [GZIPPED[at : at + 7] for at in range(0, len(GZIPPED), 7)]


# (answer, body or error type and words, whether the connection serves the next request)
@pytest.mark.parametrize(
    ("answer", "expected", "reused"),
    [
        (Answer(sized(b"hello")), b"hello", True),
        (Answer(chunked(b"hel", b"lo", trailer=b"X-Sum: 1\r\n")), b"hello", True),
        (Answer(chunked(b"a" * 70000)), b"a" * 70000, True),
        (Answer(sized(gzip.compress(TEXT), "Content-Encoding: gzip\r\n")), TEXT, True),
        (Answer(sized(zlib.compress(TEXT), "Content-Encoding: deflate\r\n")), TEXT, True),
        (Answer(sized(RAW_DEFLATED, "Content-Encoding: deflate\r\n")), TEXT, True),
        (Answer(chunked(*GZIPPED_PIECES, fields="Content-Encoding: gzip\r\n")), TEXT, True),
        (Answer(head("200 OK") + b"to the end", close=True), b"to the end", False),
        (Answer(head("100 Continue") + sized(b"after")), b"after", True),
        (Answer(head("204 No Content", "Content-Length: 0\r\n")), b"", True),
        (Answer(sized(b"bye", "Connection: close\r\n")), b"bye", False),
        (Answer(b"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"), b"ok", False),
        # Both lengths at once: chunked wins, and the connection is not trusted again.
        (
            Answer(chunked(b"ok").replace(b"\r\n\r\n", b"\r\nContent-Length: 9\r\n\r\n", 1)),
            b"ok",
            False,
        ),
        (
            Answer(sized(b"0123456789")[:-8], close=True),
            (PayloadError, "ended after 2 of 10 bytes"),
            False,
        ),
        (
            Answer(head("200 OK", "Transfer-Encoding: chunked\r\n") + b"zz\r\nok\r\n0\r\n\r\n"),
            (PayloadError, "malformed chunk size"),
            False,
        ),
        (
            Answer(head("200 OK", "Transfer-Encoding: chunked\r\n") + b"2\r\nokay\r\n0\r\n\r\n"),
            (PayloadError, "longer than its size"),
            False,
        ),
        (
            Answer(head("200 OK", "Transfer-Encoding: chunked\r\n") + b"9\r\nok", close=True),
            (PayloadError, "cut short"),
            False,
        ),
        (
            Answer(sized(gzip.compress(TEXT)[:-20], "Content-Encoding: gzip\r\n")),
            (PayloadError, "gzip stream ends early"),
            False,
        ),
        (
            Answer(sized(b"not gzip", "Content-Encoding: gzip\r\n")),
            (PayloadError, "does not decode as gzip"),
            False,
        ),
        (Answer(b"HTTX/1.1 200 OK\r\n\r\n"), (ProtocolError, "status line"), False),
        (Answer(head("200 OK", "X: " + "a" * 70000 + "\r\n")), (ProtocolError, "64 KiB"), False),
        (Answer(head("200 OK", "X: a\r\n folded\r\n")), (ProtocolError, "malformed header"), False),
        (Answer(head("200 OK", "X: a\nContent-Length: 0\r\n")), (ProtocolError, "CR, LF"), False),
        (
            Answer(head("200 OK", "Content-Length: 1e3\r\n")),
            (ProtocolError, "Content-Length"),
            False,
        ),
        (
            Answer(head("200 OK", "Content-Length: 2\r\nContent-Length: 3\r\n") + b"ok"),
            (ProtocolError, "two different"),
            False,
        ),
        (Answer(b"", close=True), (ConnectionFailed, "closed the connection"), False),
        (
            Answer(b"HTTP/1.1 200 OK\r\nContent-Le", close=True),
            (ConnectionFailed, "within the answer's head"),
            False,
        ),
    ],
)
def test_answers_are_framed_decoded_or_refused(answer, expected, reused):
    async def scenario():
        server = RawServer({"/x": [answer], "/next": [Answer(OK)]})
        url = await server.start()
        transport = HttpTransport({})
        try:
            if isinstance(expected, bytes):
                assert await fetch(transport, url + "/x") == (200 if expected else 204, expected)
            else:
                kind, words = expected
                with pytest.raises(kind, match=words):
                    await fetch(transport, url + "/x")
            assert await fetch(transport, url + "/next") == (200, b"ok")
            assert server.connections == (1 if reused else 2)
        finally:
            transport.close()
            await server.stop()

    asyncio.run(scenario())


@pytest.mark.parametrize(
    ("answers", "outcome", "connections"),
    [
        # The server closed the reused connection as the request went out: asked again.
        ([Answer(OK), Answer(b"", close=True), Answer(OK)], b"ok", 2),
        ([Answer(OK), Answer(b"HTTP/1.1 200 OK\r\nContent-", close=True)], ConnectionFailed, 1),
        # Once only: the new connection's failure is the answer.
        ([Answer(OK), Answer(b"", close=True)], ConnectionFailed, 2),
    ],
)
def test_a_stale_connection_is_replaced_once(answers, outcome, connections):
    async def scenario():
        server = RawServer({"/x": answers})
        url = await server.start()
        transport = HttpTransport({})
        try:
            assert await fetch(transport, url + "/x") == (200, b"ok")
            if isinstance(outcome, bytes):
                assert await fetch(transport, url + "/x") == (200, outcome)
            else:
                with pytest.raises(outcome):
                    await fetch(transport, url + "/x")
            assert server.connections == connections
        finally:
            transport.close()
            await server.stop()

    asyncio.run(scenario())


def test_a_stale_connection_is_not_one_of_the_clients_retries():
    async def scenario():
        server = RawServer({"/p": [Answer(OK), Answer(b"", close=True), Answer(OK)]})
        url = await server.start()
        client = HttpClient(HttpOptions(retries=0, trust_env=False))
        try:
            for _ in range(2):
                page = await client.get_page(url + "/p", "*/*")
                assert page is not None and page.body == b"ok"
            assert server.connections == 2
        finally:
            await client.aclose()
            await server.stop()

    asyncio.run(scenario())


def test_only_a_connection_read_to_its_end_is_reused():
    async def scenario():
        server = RawServer({"/x": [Answer(sized(b"long " * 1000))]})
        url = await server.start()
        transport = HttpTransport({})
        try:
            for _ in range(2):
                async with transport.get(url + "/x", {}, TIMEOUTS) as resp:
                    assert resp.status == 200 and resp.content_length == 5000
            assert server.connections == 2
            assert await fetch(transport, url + "/x") == (200, b"long " * 1000)
            assert await fetch(transport, url + "/x") == (200, b"long " * 1000)
            assert server.connections == 3
        finally:
            transport.close()
            await server.stop()

    asyncio.run(scenario())


@pytest.mark.parametrize(
    ("url", "headers", "proxy", "sent"),
    [
        (
            "/a b/caf\u00e9?q=1 2&r=%41",
            {"Accept": "text/html", "Range": "bytes=-10"},
            None,
            "GET /a%20b/caf%C3%A9?q=1%202&r=%41 HTTP/1.1\r\nHost: {authority}\r\n"
            "User-Agent: tests\r\nAccept: text/html\r\nRange: bytes=-10\r\n"
            "Accept-Encoding: gzip, deflate\r\n\r\n",
        ),
        (
            "/simple/",
            {"Accept-Encoding": "identity"},
            None,
            "GET /simple/ HTTP/1.1\r\nHost: {authority}\r\nUser-Agent: tests\r\n"
            "Accept-Encoding: identity\r\n\r\n",
        ),
        # A plain HTTP proxy gets the whole URL, and the login of its own URL.
        (
            "http://example.invalid:81/simple/",
            {},
            "http://us%40er:p%3Aw@{authority}",
            "GET http://example.invalid:81/simple/ HTTP/1.1\r\nHost: example.invalid:81\r\n"
            "User-Agent: tests\r\nAccept-Encoding: gzip, deflate\r\n"
            "Proxy-Authorization: Basic dXNAZXI6cDp3\r\n\r\n",
        ),
    ],
)
def test_what_a_request_sends(url, headers, proxy, sent):
    async def scenario():
        server = RawServer({"/a%20b/caf%C3%A9": [Answer(OK)], "/simple/": [Answer(OK)]})
        base = await server.start()
        authority = base.removeprefix("http://")
        transport = HttpTransport({"User-Agent": "tests"})
        try:
            target = url if url.startswith("http") else base + url
            chosen = proxy and proxy.format(authority=authority)
            async with transport.get(target, headers, TIMEOUTS, proxy=chosen) as resp:
                assert resp.status == 200
            assert server.heads == [sent.format(authority=authority).encode()]
        finally:
            transport.close()
            await server.stop()

    asyncio.run(scenario())


@pytest.mark.parametrize(
    ("url", "proxy"),
    [
        ("ftp://host/x", None),
        ("http:///x", None),
        ("http://host:99999/x", None),
        ("http://h\u00e9\udcff/", None),
        ("http://host/x", "//user:secret@proxy:3128"),
        ("http://host/x", "socks5://user:secret@proxy:1080"),
    ],
)
def test_a_url_it_cannot_send_is_a_value_error(url, proxy):
    transport = HttpTransport({})
    for _ in range(2):  # a refused route is not remembered as a good one
        with pytest.raises(ValueError) as info:
            transport.get(url, {}, TIMEOUTS, proxy)
        assert "secret" not in str(info.value)


def test_routes_are_remembered_by_authority_and_the_rest_split_as_urlsplit_does():
    urls = [
        "https://h/a/b?q=1#frag",
        "https://h?x=1#y",
        "https://h#f?x",
        "https://h",
        "https://h/a?b?c#d#e",
        "HTTPS://H:8443/p",
        "https://h/p\tq?r\ns",  # urlsplit drops tabs and line breaks
        " https://h/p",
        "https://h/a b",
        "http://[::1]:8080/x?y",
        "https://h/caf\u00e9",
        "https://u:p@h/x",
    ]
    routes, fresh = Routes(), Routes()
    for url in urls * 2:
        parts = urllib.parse.urlsplit(url)
        assert routes.split(url, None) == (fresh.split(url, None)[0], parts.path, parts.query)
        assert routes.split(url, "http://proxy:3128")[0].proxy == ("proxy", 3128, None)
        fresh = Routes()


@pytest.mark.parametrize(
    ("answer", "timeouts", "longest"),
    [
        # No head within the read time-out.
        (Answer(OK, delay=1.0), Timeouts(total=5.0, connect=1.0, read=0.2), 0.9),
        # Each byte comes in time, the whole body not.
        (Answer(sized(b"x" * 60), drip=0.02), Timeouts(total=0.3, connect=1.0, read=1.0), 1.0),
        # The timer set for the shorter connect time-out runs on to the read time-out.
        (Answer(OK, delay=1.5), Timeouts(total=5.0, connect=0.1, read=0.5), 1.2),
    ],
)
def test_time_outs(answer, timeouts, longest):
    async def scenario():
        server = RawServer({"/x": [answer]})
        url = await server.start()
        transport = HttpTransport({})
        start = time.monotonic()
        try:
            with pytest.raises(asyncio.TimeoutError):
                async with transport.get(url + "/x", {}, timeouts) as resp:
                    await resp.read()
            assert time.monotonic() - start < longest
        finally:
            transport.close()
            await server.stop()

    asyncio.run(scenario())


@pytest.mark.parametrize(
    "answer",
    [Answer(OK, delay=0.5), Answer(sized(b"x" * 40), drip=0.03, drip_from=len(sized(b"")))],
    ids=["head-after-the-connect-time-out", "body-longer-than-the-read-time-out"],
)
def test_waits_within_their_own_time_outs_are_not_cut_short(answer):
    async def scenario():
        server = RawServer({"/x": [answer]})
        url = await server.start()
        transport = HttpTransport({})
        try:
            for _ in range(2):  # on a new connection, then on the one kept
                timeouts = Timeouts(total=5.0, connect=0.1, read=1.0)
                async with transport.get(url + "/x", {}, timeouts) as resp:
                    assert resp.status == 200 and len(await resp.read()) in (2, 40)
        finally:
            transport.close()
            await server.stop()

    asyncio.run(scenario())


@pytest.fixture(scope="module")
def certificate(tmp_path_factory) -> tuple[Path, Path]:
    """A self-signed certificate for localhost only (no IP address), and its key."""
    if shutil.which("openssl") is None:
        pytest.skip("needs the openssl command to make a certificate")
    where = tmp_path_factory.mktemp("tls")
    cert, key = where / "cert.pem", where / "key.pem"
    subprocess.run(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost "
        "-addext subjectAltName=DNS:localhost".split()
        + ["-keyout", str(key), "-out", str(cert)],
        check=True,
        capture_output=True,
    )
    return cert, key


class ConnectProxy:
    """A CONNECT proxy on the loopback that keeps the heads it was sent."""

    def __init__(self, refuse: bool = False) -> None:
        self.heads: list[bytes] = []
        self.refuse = refuse

    async def start(self) -> str:
        self.server = await asyncio.start_server(self._serve, "127.0.0.1", 0)
        return f"127.0.0.1:{self.server.sockets[0].getsockname()[1]}"

    async def _serve(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        head = await reader.readuntil(b"\r\n\r\n")
        self.heads.append(head)
        if self.refuse:
            writer.write(b"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n")
            writer.close()
            return
        host, port = head.split(b" ")[1].decode().rsplit(":", 1)
        up_reader, up_writer = await asyncio.open_connection("127.0.0.1", int(port))
        writer.write(b"HTTP/1.1 200 Connection established\r\n\r\n")

        async def pipe(source: asyncio.StreamReader, sink: asyncio.StreamWriter) -> None:
            try:
                while data := await source.read(65536):
                    sink.write(data)
                    await sink.drain()
            except ConnectionError:
                pass
            finally:
                sink.close()

        await asyncio.gather(pipe(reader, up_writer), pipe(up_reader, writer))

    async def stop(self) -> None:
        self.server.close()
        await self.server.wait_closed()


@pytest.mark.parametrize(
    ("host", "proxy", "outcome"),
    [
        ("localhost", None, b"ok"),
        ("localhost", "http://user:secret@{proxy}", b"ok"),
        ("localhost", "http://{proxy}", b"ok"),
        # The certificate names localhost only.
        ("127.0.0.1", None, (ConnectionFailed, "IP address mismatch|doesn't match")),
        ("127.0.0.1", "http://{proxy}", (ConnectionFailed, "IP address mismatch|doesn't match")),
        ("localhost", "refused", (HttpError, "refused a tunnel .* HTTP 407")),
    ],
)
def test_https_directly_and_through_a_connect_tunnel(
    certificate, monkeypatch, host, proxy, outcome
):
    cert, key = certificate
    # The client's context is made with the system's defaults, which read this.
    monkeypatch.setenv("SSL_CERT_FILE", str(cert))

    async def scenario():
        tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls.load_cert_chain(cert, key)
        server = RawServer({"/x": [Answer(OK)]})
        origin = await server.start(tls, host)
        tunnel = ConnectProxy(refuse=proxy == "refused")
        address = await tunnel.start()
        chosen = None if proxy is None else proxy.format(proxy=address)
        if proxy == "refused":
            chosen = f"http://{address}"
        transport = HttpTransport({})
        try:
            for _ in range(2):  # the second on the same connection
                if isinstance(outcome, bytes):
                    assert await fetch(transport, origin + "/x", proxy=chosen) == (200, outcome)
                else:
                    with pytest.raises(outcome[0], match=outcome[1]):
                        await fetch(transport, origin + "/x", proxy=chosen)
            if outcome == b"ok":
                assert server.connections == 1
            authority = origin.removeprefix("https://")
            expected = f"CONNECT {authority} HTTP/1.1\r\nHost: {authority}\r\n"
            if proxy and "user:secret" in proxy:
                expected += "Proxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\n"
            if chosen is not None:
                assert tunnel.heads[0] == (expected + "\r\n").encode()
        finally:
            transport.close()
            await server.stop()
            await tunnel.stop()

    asyncio.run(scenario())


def test_a_connect_cancelled_at_any_step_leaves_no_socket_open():
    # The fetch-ahead cancels what is still connecting when a run ends; a socket left
    # behind then is a descriptor and a warning for every cancelled fetch.
    import gc
    import random
    import warnings

    from tarnwel_master.business_layer.packages.http_connections import ConnectionPool, Route
    from tarnwel_master.business_layer.packages.http_timeouts import Deadline

    async def scenario() -> None:
        server = await asyncio.start_server(lambda _r, w: w.close(), "127.0.0.1", 0)
        port = server.sockets[0].getsockname()[1]
        pool = ConnectionPool(ssl.create_default_context)
        route = Route("http", "127.0.0.1", "127.0.0.1", port)
        chance = random.Random(7)
        for _ in range(400):
            task = asyncio.ensure_future(pool.open(route, Deadline(Timeouts(5, 5, 5))))
            for _ in range(chance.randint(0, 6)):
                await asyncio.sleep(0)
            task.cancel()
            try:
                (await task).close()
            except asyncio.CancelledError:
                pass
        await asyncio.sleep(0.05)  # closing a transport finishes on a later turn
        server.close()
        await server.wait_closed()

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", ResourceWarning)
        asyncio.run(scenario())
        gc.collect()
    assert [str(w.message) for w in caught if w.category is ResourceWarning] == []
