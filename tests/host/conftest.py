"""Fixtures of the host-layer tests: a wheelhouse, a real index server, a fault server."""

from __future__ import annotations

import base64
import hashlib
import io
import json
import os
import socket
import subprocess
import sys
import tarfile
import threading
import time
import zipfile
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import pytest
from packaging.tags import parse_tag

THIS_CPYTHON = f"cp{sys.version_info.major}{sys.version_info.minor}"

# What `pip download "requests[socks]==2.32.3"` and `pip download "urllib3<2" idna==3.6`
# fetched from PyPI on 2026-12-19, written down so that the tests neither need the network
# nor see new releases: each file name with the headers of its METADATA (extra-only
# dependencies too, so that markers are read as in the real release).
WHEELHOUSE = {
    "requests-2.32.3-py3-none-any.whl": """\
Metadata-Version: 2.1
Name: requests
Version: 2.32.3
Requires-Python: >=3.8
Requires-Dist: charset-normalizer <4,>=2
Requires-Dist: idna <4,>=2.5
Requires-Dist: urllib3 <3,>=1.21.1
Requires-Dist: certifi >=2017.4.17
Provides-Extra: security
Provides-Extra: socks
Requires-Dist: PySocks !=1.5.7,>=1.5.6 ; extra == 'socks'
Provides-Extra: use_chardet_on_py3
Requires-Dist: chardet <6,>=3.0.2 ; extra == 'use_chardet_on_py3'
""",
    "PySocks-1.7.1-py3-none-any.whl": """\
Metadata-Version: 2.1
Name: PySocks
Version: 1.7.1
Requires-Python: >=2.7, !=3.0.*, !=3.1.*, !=3.2.*, !=3.3.*
""",
    "certifi-2026.10.19.post1-py3-none-any.whl": """\
Metadata-Version: 2.4
Name: certifi
Version: 2026.10.19.post1
Requires-Python: >=3.7
""",
    # Built for the interpreter running the tests, as pip download fetched it: the
    # suite runs on several CPython versions.
    f"charset_normalizer-3.5.3-{THIS_CPYTHON}-{THIS_CPYTHON}-manylinux1_x86_64"
    ".manylinux_2_28_x86_64.manylinux_2_5_x86_64.whl": """\
Metadata-Version: 2.4
Name: charset-normalizer
Version: 3.5.3
Requires-Python: >=3.7
Provides-Extra: unicode-backport
""",
    "idna-3.22-py3-none-any.whl": """\
Metadata-Version: 2.5
Name: idna
Version: 3.22
Requires-Python: >=3.10
Requires-Dist: ruff >= 0.16.0 ; extra == "all"
Requires-Dist: mypy >= 1.11.2 ; extra == "all"
Requires-Dist: ty >= 0.0.37 ; extra == "all"
Requires-Dist: pytest >= 8.3.2 ; extra == "all"
Requires-Dist: hypothesis >= 6.141.1 ; extra == "all"
Requires-Dist: coverage >= 7.10.0 ; extra == "all"
Provides-Extra: all
""",
    "idna-3.6-py3-none-any.whl": """\
Metadata-Version: 2.1
Name: idna
Version: 3.6
Requires-Python: >=3.5
""",
    "urllib3-1.26.20-py2.py3-none-any.whl": """\
Metadata-Version: 2.1
Name: urllib3
Version: 1.26.20
Requires-Python: >=2.7, !=3.0.*, !=3.1.*, !=3.2.*, !=3.3.*, !=3.4.*, !=3.5.*
Provides-Extra: brotli
Requires-Dist: brotlicffi>=0.8.0; ((os_name != "nt" or python_version >= "3") and \
platform_python_implementation != "CPython") and extra == "brotli"
Requires-Dist: brotli==1.0.9; (os_name != "nt" and python_version < "3" and \
platform_python_implementation == "CPython") and extra == "brotli"
Requires-Dist: brotlipy>=0.6.0; (os_name == "nt" and python_version < "3") and extra == "brotli"
Requires-Dist: brotli>=1.0.9; (python_version >= "3" and \
platform_python_implementation == "CPython") and extra == "brotli"
Provides-Extra: secure
Requires-Dist: pyOpenSSL>=0.14; extra == "secure"
Requires-Dist: cryptography>=1.3.4; extra == "secure"
Requires-Dist: idna>=2.0.0; extra == "secure"
Requires-Dist: certifi; extra == "secure"
Requires-Dist: urllib3-secure-extra; extra == "secure"
Requires-Dist: ipaddress; python_version == "2.7" and extra == "secure"
Provides-Extra: socks
Requires-Dist: PySocks!=1.5.7,<2.0,>=1.5.6; extra == "socks"
""",
    "urllib3-2.8.1-py3-none-any.whl": """\
Metadata-Version: 2.5
Name: urllib3
Version: 2.8.1
Requires-Python: >=3.10
Provides-Extra: brotli
Requires-Dist: brotli>=1.2.0; (platform_python_implementation == 'CPython') and \
extra == 'brotli'
Requires-Dist: brotlicffi>=1.2.1.0; (platform_python_implementation != 'CPython') and \
extra == 'brotli'
Provides-Extra: h2
Requires-Dist: h2<5,>=4; extra == 'h2'
Provides-Extra: socks
Requires-Dist: pysocks!=1.5.7,<2.0,>=1.5.6; extra == 'socks'
Provides-Extra: zstd
Requires-Dist: backports-zstd>=1.0.0; (python_version < '3.14') and extra == 'zstd'
""",
}


def pip_environment() -> dict:
    """An environment in which pip reads no configuration of this machine."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("PIP_")}
    env["PIP_CONFIG_FILE"] = os.devnull
    env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    return env


@pytest.fixture(scope="session")
def wheelhouse(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """A directory of the wheels above, made here, byte for byte the same in every run."""
    directory = tmp_path_factory.mktemp("wheelhouse")
    for filename, metadata in WHEELHOUSE.items():
        # Deflated, as real wheels are: the client reads their METADATA by ranges.
        (directory / filename).write_bytes(wheel_archive(filename, metadata, zipfile.ZIP_DEFLATED))
    return directory


@pytest.fixture(scope="session")
def pypi_server(wheelhouse: Path) -> str:
    """pypiserver serving the wheelhouse on a loopback port the OS chose; its Simple URL."""
    launcher = (
        "import socketserver, sys, wsgiref.simple_server as ws\n"
        "import pypiserver\n"
        "app = pypiserver.app(roots=[sys.argv[1]], disable_fallback=True)\n"
        "class Server(socketserver.ThreadingMixIn, ws.WSGIServer):\n"
        "    daemon_threads = True\n"
        "class Quiet(ws.WSGIRequestHandler):\n"
        "    def log_message(self, *args):\n"
        "        pass\n"
        "server = ws.make_server('127.0.0.1', 0, app, server_class=Server, handler_class=Quiet)\n"
        "print(server.server_port, flush=True)\n"
        "server.serve_forever()\n"
    )
    proc = subprocess.Popen(
        [sys.executable, "-W", "ignore", "-c", launcher, str(wheelhouse)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        line = proc.stdout.readline()
        if not line.strip().isdigit():
            proc.kill()
            raise RuntimeError(f"pypiserver did not start: {line!r} {proc.stderr.read()}")
        yield f"http://127.0.0.1:{int(line)}/simple/"
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        proc.stdout.close()
        proc.stderr.close()


class Reply:
    """One canned answer of the fault server."""

    def __init__(
        self,
        body: bytes | str = b"",
        status: int = 200,
        content_type: str = "text/html",
        headers: dict | None = None,
        delay: float = 0.0,
        truncate: int | None = None,
        ranges: bool = False,
        drip: float = 0.0,
        auth: str | None = None,
    ) -> None:
        self.body = body.encode() if isinstance(body, str) else body
        self.status = status
        self.content_type = content_type
        self.headers = headers or {}
        self.delay = delay
        self.truncate = truncate
        self.ranges = ranges  # answer Range requests with 206
        self.drip = drip  # seconds between single bytes of the body
        # "user:password": anything else gets 401.
        self.auth = auth


class FaultServer:
    """A loopback HTTP server of our own: routes give replies in turn, the last repeats."""

    def __init__(self) -> None:
        self.routes: dict[str, list[Reply]] = {}
        self.requests: list[tuple[str, dict]] = []
        self.active = self.most_active = 0
        # A handler left over from an earlier test (a client that gave up on a slow
        # reply) still runs after reset(): only the current generation is counted.
        self.generation = 0
        self.lock = threading.Lock()
        owner = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args: object) -> None:
                pass

            def do_GET(self) -> None:  # noqa: N802 (the stdlib's name)
                path = self.path.split("?", 1)[0]
                with owner.lock:
                    owner.requests.append((path, dict(self.headers)))
                    replies = owner.routes.get(path)
                    reply = (
                        (replies.pop(0) if len(replies) > 1 else replies[0]) if replies else None
                    )
                    self.generation = owner.generation
                    self.waiting = True
                    owner.active += 1
                    owner.most_active = max(owner.most_active, owner.active)
                try:
                    self.answer(reply and self.conditional(reply))
                finally:
                    self.replying()

            def replying(self) -> None:
                # A request counts as active only while its reply is held back: once the
                # reply's bytes are out, a client may send its next request before this
                # thread runs again, and a sequential client would seem to ask two at once.
                with owner.lock:
                    if self.waiting and self.generation == owner.generation:
                        owner.active -= 1
                    self.waiting = False

            def conditional(self, reply: Reply) -> Reply:
                """304 to a matching validator; one range of the body when asked and able."""
                etag, modified = reply.headers.get("ETag"), reply.headers.get("Last-Modified")
                if (etag and self.headers.get("If-None-Match") == etag) or (
                    modified and self.headers.get("If-Modified-Since") == modified
                ):
                    return Reply(b"", 304, reply.content_type, reply.headers, auth=reply.auth)
                wanted = self.headers.get("Range", "")
                if not (reply.ranges and wanted.startswith("bytes=")):
                    return reply
                first, _, last = wanted[6:].partition("-")
                size = len(reply.body)
                start = max(0, size - int(last)) if not first else int(first)
                end = size - 1 if not first or not last else min(int(last), size - 1)
                headers = {**reply.headers, "Content-Range": f"bytes {start}-{end}/{size}"}
                part = reply.body[start : end + 1]
                return Reply(
                    part,
                    206,
                    reply.content_type,
                    headers,
                    delay=reply.delay,
                    drip=reply.drip,
                    auth=reply.auth,
                )

            def answer(self, reply: Reply | None) -> None:
                if reply is None:
                    reply = Reply(b"not here", status=404, content_type="text/plain")
                if reply.auth is not None:
                    expected = "Basic " + base64.b64encode(reply.auth.encode()).decode()
                    if self.headers.get("Authorization") != expected:
                        reply = Reply(b"who are you", status=401, content_type="text/plain")
                time.sleep(reply.delay)
                self.replying()
                self.send_response(reply.status)
                self.send_header("Content-Type", reply.content_type)
                self.send_header("Content-Length", str(len(reply.body)))
                for name, value in reply.headers.items():
                    self.send_header(name, value)
                self.end_headers()
                if reply.drip:
                    for at in range(len(reply.body)):
                        self.wfile.write(reply.body[at : at + 1])
                        self.wfile.flush()
                        time.sleep(reply.drip)
                elif reply.truncate is not None:
                    self.wfile.write(reply.body[: reply.truncate])
                    self.wfile.flush()
                    self.close_connection = True
                    self.connection.shutdown(socket.SHUT_RDWR)
                else:
                    self.wfile.write(reply.body)

        class Server(ThreadingHTTPServer):
            def handle_error(self, request: object, client_address: object) -> None:
                # Clients that time out or close early leave broken pipes; nothing to see.
                if not isinstance(sys.exc_info()[1], ConnectionError):
                    super().handle_error(request, client_address)

        self.httpd = Server(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.httpd.server_port}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def route(self, path: str, *replies: Reply) -> None:
        with self.lock:
            self.routes[path] = list(replies)

    def count(self, path: str) -> int:
        with self.lock:
            return sum(1 for p, _ in self.requests if p == path)

    def reset(self) -> None:
        with self.lock:
            self.routes.clear()
            self.requests.clear()
            self.generation += 1
            self.active = self.most_active = 0

    def close(self) -> None:
        self.httpd.shutdown()
        self.httpd.server_close()


@pytest.fixture(scope="session")
def _fault_server() -> FaultServer:
    server = FaultServer()
    yield server
    server.close()


@pytest.fixture
def fault_server(_fault_server: FaultServer) -> FaultServer:
    _fault_server.reset()
    yield _fault_server
    _fault_server.reset()


def metadata_text(
    name: str, version: str, requires: list[str] = (), extra_headers: str = ""
) -> str:
    lines = ["Metadata-Version: 2.1", f"Name: {name}", f"Version: {version}"]
    lines += [f"Requires-Dist: {r}" for r in requires]
    return "\n".join(lines) + "\n" + extra_headers


# Fixed entry times keep a wheel's bytes, so its digest, the same in every run.
ZIP_TIME = (2020, 1, 1, 0, 0, 0)


def wheel_archive(filename: str, metadata: str, compression: int = zipfile.ZIP_STORED) -> bytes:
    """A wheel pip can install, holding only its .dist-info: this METADATA, a WHEEL that
    lists the file name's tags and a RECORD with each file's digest and size."""
    parts = filename.removesuffix(".whl").split("-")
    info = f"{parts[0]}-{parts[1]}.dist-info"
    tags = sorted(map(str, parse_tag("-".join(parts[-3:]))))
    purelib = "true" if parts[-1] == "any" else "false"
    wheel = f"Wheel-Version: 1.0\nGenerator: tests\nRoot-Is-Purelib: {purelib}\n"
    wheel += "".join(f"Tag: {tag}\n" for tag in tags)
    files = {f"{info}/METADATA": metadata.encode(), f"{info}/WHEEL": wheel.encode()}
    record = [f"{path},sha256={record_digest(data)},{len(data)}" for path, data in files.items()]
    files[f"{info}/RECORD"] = "".join(
        f"{line}\n" for line in [*record, f"{info}/RECORD,,"]
    ).encode()
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        for path, data in files.items():
            archive.writestr(zipfile.ZipInfo(path, ZIP_TIME), data, compression)
    return buffer.getvalue()


def record_digest(data: bytes) -> str:
    return base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()


def build_wheel(
    name: str,
    version: str,
    requires: list[str] = (),
    tag: str = "py3-none-any",
    extra_headers: str = "",
) -> tuple[str, bytes]:
    """A minimal wheel: (file name, bytes); ``name`` is also the metadata's spelling."""
    filename = f"{name.replace('-', '_')}-{version}-{tag}.whl"
    return filename, wheel_archive(filename, metadata_text(name, version, requires, extra_headers))


def build_sdist(name: str, version: str, pkg_info: str) -> tuple[str, bytes]:
    """A minimal sdist holding only PKG-INFO: (file name, bytes)."""
    stem = f"{name.replace('-', '_')}-{version}"
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz") as archive:
        data = pkg_info.encode()
        info = tarfile.TarInfo(f"{stem}/PKG-INFO")
        info.size = len(data)
        archive.addfile(info, io.BytesIO(data))
    return f"{stem}.tar.gz", buffer.getvalue()


def sha256(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


@pytest.fixture
def dist_builders():
    """The builders above, for tests (test modules do not import one another)."""

    class Builders:
        wheel = staticmethod(build_wheel)
        sdist = staticmethod(build_sdist)
        metadata = staticmethod(metadata_text)
        digest = staticmethod(sha256)
        Reply = globals()["Reply"]

    return Builders


def json_page(files: list[dict], api_version: str = "1.1") -> bytes:
    return json.dumps({"meta": {"api-version": api_version}, "name": "x", "files": files}).encode()


@pytest.fixture
def json_page_of():
    return json_page


@pytest.fixture
def closed_port() -> int:
    """A loopback port on which nothing listens."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


@pytest.fixture
def pip_env() -> dict:
    return pip_environment()


@pytest.fixture
def find_links(tmp_path):
    """A function that writes generated wheels into a new directory and returns it:
    ``find_links({("name", "1.0"): ["dep>=1", ...], ("other", "2.0"): (requires, headers)})``.
    """
    count = 0

    def make(releases: dict) -> Path:
        nonlocal count
        count += 1
        directory = tmp_path / f"wheels{count}"
        directory.mkdir()
        for (name, version), spec in releases.items():
            requires, headers = spec if isinstance(spec, tuple) else (spec, "")
            filename, data = build_wheel(name, version, requires, extra_headers=headers)
            (directory / filename).write_bytes(data)
        return directory

    return make


@pytest.fixture
def cli():
    """Runs the command line as a user does, in a subprocess:
    ``cli("resolve", "demo", cwd=tmp_path, env=None)``."""

    def run(*args: str, cwd: Path, env: dict | None = None) -> subprocess.CompletedProcess:
        return subprocess.run(
            [sys.executable, "-m", "tarnwel_master", *args],
            capture_output=True,
            text=True,
            cwd=cwd,
            env=env,
            timeout=300,
        )

    return run


@pytest.fixture
def client_for():
    """Makes a client of one index that gives up quickly, with its cache under a
    directory: ``client_for(url, tmp_path, **settings)``."""
    from tarnwel_master.business_layer.packages.package_index_client import PackageIndexClient
    from tarnwel_master.settings_manager import SettingsManager

    def make(url: str, directory: Path, **settings: object) -> PackageIndexClient:
        options = {"retries": 0, "backoff": 0.01, "read_timeout": 5.0, "connect_timeout": 2.0}
        options.update(settings)
        return PackageIndexClient(
            SettingsManager(index_url=url, cache_dir=str(directory / "cache"), **options)
        )

    return make
