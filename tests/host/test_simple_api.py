"""The index client against a loopback server of our own: Simple API formats and faults."""

from __future__ import annotations

import asyncio
import re
import socket

import pytest
from tarnwel_master.business_layer.packages.credentials import Credentials
from tarnwel_master.business_layer.packages.errors import PackageIndexError
from tarnwel_master.business_layer.packages.package_index_client import PackageIndexClient
from tarnwel_master.settings_manager import SettingsManager

JSON = "application/vnd.pypi.simple.v1+json"


def run(coro):
    return asyncio.run(coro)


async def ask(client: PackageIndexClient, *calls):
    """Await each (method name, args...) in turn and close the client."""
    try:
        return [await getattr(client, name)(*args) for name, *args in calls]
    finally:
        await client.aclose()


@pytest.fixture
def demo_index(fault_server, dist_builders, json_page_of):
    """A JSON project page for "demo" with files that must and must not count."""
    b = dist_builders
    requires = ["idna>=3", 'winonly; sys_platform == "win32"', 'pytest[cov]; extra == "test"']
    meta = b.metadata("demo", "1.0", requires, "Provides-Extra: test\n").encode()
    wheel_name, wheel = b.wheel("demo", "1.0", requires)
    sdist_name, sdist = b.sdist(
        "demo", "1.5", "Metadata-Version: 2.2\nName: demo\nVersion: 1.5\nRequires-Dist: six\n"
    )
    files = [
        {
            "filename": wheel_name,
            "url": f"../../files/{wheel_name}",
            "hashes": {"sha256": b.digest(wheel)},
            "core-metadata": {"sha256": b.digest(meta)},
        },
        {
            "filename": sdist_name,
            "url": f"/files/{sdist_name}",
            "hashes": {"sha256": b.digest(sdist)},
        },
        {"filename": "demo-2.0-py3-none-any.whl", "url": "/files/x", "hashes": {}, "yanked": "bad"},
        {
            "filename": "demo-3.0-py3-none-any.whl",
            "url": "/files/y",
            "hashes": {},
            "requires-python": ">=4",
        },
        {"filename": "demo-0.9-cp27-cp27m-win32.whl", "url": "/files/z", "hashes": {}},
        {"filename": "../demo-4.0-py3-none-any.whl", "url": "/files/w", "hashes": {}},
        {"filename": "other-5.0-py3-none-any.whl", "url": "/files/v", "hashes": {}},
        {"filename": "demo-6.0-py3-none-any.whl", "url": "file:///etc/hostname", "hashes": {}},
    ]
    fault_server.route("/simple/demo/", b.Reply(json_page_of(files), content_type=JSON))
    fault_server.route(f"/files/{wheel_name}", b.Reply(wheel, content_type="application/zip"))
    fault_server.route(f"/files/{wheel_name}.metadata", b.Reply(meta, content_type="text/plain"))
    fault_server.route(f"/files/{sdist_name}", b.Reply(sdist, content_type="application/gzip"))
    return fault_server, wheel_name


def test_json_page_listing_metadata_files_and_caching(demo_index, tmp_path, client_for):
    server, wheel_name = demo_index
    client = client_for(server.url + "/simple/", tmp_path)
    versions, deps, sdist_deps, again = run(
        ask(
            client,
            ("get_versions", "Demo"),
            ("get_dependencies", "demo", "1.0"),
            ("get_dependencies", "DEMO", "1.5"),
            ("get_versions", "demo"),
            ("get_dependencies", "demo", "1.0"),
        )
    )[:4]
    # Yanked, Python-incompatible, tag-incompatible, unsafe, foreign and local files are left out.
    assert versions == ["1.5", "1.0"] and again == versions
    assert deps == [
        {"name": "idna", "version_spec": ">=3", "markers": "", "extras": []},
        {"name": "pytest", "version_spec": "", "markers": 'extra == "test"', "extras": ["cov"]},
    ]
    assert sdist_deps == [{"name": "six", "version_spec": "", "markers": "", "extras": []}]
    assert server.count("/simple/demo/") == 1
    # The core-metadata file answered, once; the wheel itself was never downloaded.
    assert server.count(f"/files/{wheel_name}.metadata") == 1
    assert server.count(f"/files/{wheel_name}") == 0
    accept = server.requests[0][1]["Accept"]
    assert accept.startswith(JSON) and "text/html" in accept


def test_html_fallback_relative_links_and_wheel_download(
    fault_server, dist_builders, tmp_path, client_for
):
    b = dist_builders
    wheel_name, wheel = b.wheel("demo", "1.0", ["attrs<30"])
    meta = b.metadata("demo", "1.1", ["six"]).encode()
    page = (
        "<html><body>"
        f'<a href="../../files/{wheel_name}#sha256={b.digest(wheel)}">{wheel_name}</a>'
        '<a href="/files/demo-2.0.tar.gz" data-requires-python="&gt;=4">demo-2.0.tar.gz</a>'
        '<a href="/files/demo-3.0.tar.gz" data-yanked="">demo-3.0.tar.gz</a>'
        '<a href="demo-1.1-py3-none-any.whl" data-dist-info-metadata="sha256=0"'
        f' data-core-metadata="sha256={b.digest(meta)}">demo-1.1-py3-none-any.whl</a>'
        "</body></html>"
    )
    fault_server.route("/simple/demo/", b.Reply(page, content_type="text/html; charset=utf-8"))
    fault_server.route(f"/files/{wheel_name}", b.Reply(wheel, content_type="application/zip"))
    fault_server.route("/simple/demo/demo-1.1-py3-none-any.whl.metadata", b.Reply(meta))
    client = client_for(fault_server.url + "/simple", tmp_path)
    versions, deps, newer = run(
        ask(
            client,
            ("get_versions", "demo"),
            ("get_dependencies", "demo", "1.0"),
            ("get_dependencies", "demo", "1.1"),
        )
    )
    assert versions == ["1.1", "1.0"]
    assert deps == [{"name": "attrs", "version_spec": "<30", "markers": "", "extras": []}]
    # The newer attribute wins over the older one, whose hash would not match.
    assert newer == [{"name": "six", "version_spec": "", "markers": "", "extras": []}]
    cached = tmp_path / "cache" / wheel_name
    assert cached.read_bytes() == wheel
    # Nothing half-written is left beside it (http/ is the page cache).
    assert [p.name for p in cached.parent.iterdir() if p.name != "http"] == [wheel_name]


def _page_error(client: PackageIndexClient, server) -> tuple[str, int]:
    with pytest.raises(PackageIndexError) as info:
        run(ask(client, ("get_versions", "demo")))
    return str(info.value), server.count("/simple/demo/")


@pytest.mark.parametrize(
    ("replies", "settings", "message", "requests"),
    [
        ([dict(status=403)], {"retries": 3}, "HTTP 403", 1),
        ([dict(status=406)], {"retries": 3}, "HTTP 406", 1),
        ([dict(status=503)], {"retries": 2}, "HTTP 503", 3),
        (
            [dict(body=b"x", content_type="application/octet-stream")],
            {},
            "unexpected content type",
            1,
        ),
        ([dict(body=b"{not json", content_type=JSON)], {}, "malformed JSON", 1),
        ([dict(body=b"<a href='\xff\xfe'>")], {}, "malformed HTML", 1),
        ([dict(body=b'{"files": []}', content_type=JSON)], {}, "malformed JSON", 1),
        (
            [dict(body=b'{"meta": {"api-version": "2.0"}, "files": []}', content_type=JSON)],
            {},
            "unsupported repository version 2.0",
            1,
        ),
        ([dict(body=b"<a>" * 400, truncate=10)], {}, "truncated", 1),
        ([dict(body=b"<html></html>", delay=1.5)], {"read_timeout": 0.3}, "read-timeout 0.3s", 1),
        (
            [dict(body=b"<a></a>" * 200)],
            {"max_page_bytes": 100},
            "limit of 100 bytes (setting max-page-bytes)",
            1,
        ),
    ],
)
def test_bad_answers_raise_naming_the_url(
    fault_server, dist_builders, tmp_path, replies, settings, message, requests, client_for
):
    fault_server.route("/simple/demo/", *(dist_builders.Reply(**r) for r in replies))
    text, count = _page_error(
        client_for(fault_server.url + "/simple/", tmp_path, **settings), fault_server
    )
    assert text.startswith(f"{fault_server.url}/simple/demo/: ")
    assert message in text
    assert count == requests


@pytest.mark.parametrize(
    "first",
    [dict(status=500), dict(status=502), dict(status=429, headers={"Retry-After": "0"})],
)
def test_retries_then_success(fault_server, dist_builders, tmp_path, first, client_for):
    b = dist_builders
    fault_server.route(
        "/simple/demo/", b.Reply(**first), b.Reply(**first), b.Reply("<html></html>")
    )
    client = client_for(fault_server.url + "/simple/", tmp_path, retries=2)
    assert run(ask(client, ("get_versions", "demo"))) == [[]]
    assert fault_server.count("/simple/demo/") == 3


def test_retry_after_is_honoured(fault_server, dist_builders, tmp_path, client_for):
    b = dist_builders
    fault_server.route(
        "/simple/demo/", b.Reply(status=429, headers={"Retry-After": "1"}), b.Reply("<html></html>")
    )
    client = client_for(fault_server.url + "/simple/", tmp_path, retries=1, backoff=0.0)
    loop_time = []

    async def timed():
        start = asyncio.get_running_loop().time()
        await ask(client, ("get_versions", "demo"))
        loop_time.append(asyncio.get_running_loop().time() - start)

    run(timed())
    assert loop_time[0] >= 0.9


def test_unknown_project_is_no_versions_not_an_error(fault_server, tmp_path, client_for):
    client = client_for(fault_server.url + "/simple/", tmp_path, retries=3)
    assert run(ask(client, ("get_versions", "nothing-here"))) == [[]]
    assert fault_server.count("/simple/nothing-here/") == 1
    with pytest.raises(LookupError, match="nothing-here 1.0 is not offered"):
        run(
            ask(client_for(fault_server.url, tmp_path), ("get_dependencies", "nothing-here", "1.0"))
        )


def test_unreachable_index_and_no_password_in_messages(tmp_path, client_for):
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
    client = client_for(f"http://user:secret@127.0.0.1:{port}/simple/", tmp_path, retries=1)
    shown = f"http://user:***@127.0.0.1:{port}/simple/"
    with pytest.raises(
        PackageIndexError, match=rf"^{re.escape(shown)}demo/: connection failed"
    ) as info:
        run(ask(client, ("get_versions", "demo")))
    assert "secret" not in str(info.value)


@pytest.mark.parametrize("target", ["metadata", "wheel"])
def test_hash_mismatch_is_refused_and_nothing_is_kept(
    fault_server, dist_builders, json_page_of, tmp_path, target, client_for
):
    b = dist_builders
    wheel_name, wheel = b.wheel("demo", "1.0", ["idna"])
    meta = b.metadata("demo", "1.0", ["idna"]).encode()
    entry = {"filename": wheel_name, "url": f"/files/{wheel_name}", "hashes": {"sha256": "0" * 64}}
    if target == "metadata":
        entry = {
            **entry,
            "hashes": {"sha256": b.digest(wheel)},
            "core-metadata": {"sha256": "0" * 64},
        }
    fault_server.route("/simple/demo/", b.Reply(json_page_of([entry]), content_type=JSON))
    fault_server.route(f"/files/{wheel_name}", b.Reply(wheel))
    fault_server.route(f"/files/{wheel_name}.metadata", b.Reply(meta))
    client = client_for(fault_server.url + "/simple/", tmp_path)
    with pytest.raises(PackageIndexError, match="sha256 hash mismatch") as info:
        run(ask(client, ("get_dependencies", "demo", "1.0")))
    assert fault_server.url + "/files/" + wheel_name in str(info.value)
    cache = tmp_path / "cache"
    assert not cache.exists() or [p.name for p in cache.iterdir() if p.name != "http"] == []


def test_resolver_records_a_bad_answer_as_the_failed_fetch(
    fault_server, dist_builders, json_page_of, tmp_path
):
    from tarnwel_master.business_layer.dependency_resolver import DependencyResolver, PackageSpec

    b = dist_builders
    wheel_name, wheel = b.wheel("demo", "1.0", ["idna"])
    entry = {"filename": wheel_name, "url": f"/files/{wheel_name}", "hashes": {"sha256": "0" * 64}}
    fault_server.route("/simple/demo/", b.Reply(json_page_of([entry]), content_type=JSON))
    fault_server.route(f"/files/{wheel_name}", b.Reply(wheel))
    settings = SettingsManager(
        index_url=fault_server.url + "/simple/", cache_dir=str(tmp_path), retries=0
    )

    async def scenario():
        resolver = DependencyResolver(settings)
        try:
            return await resolver.resolve([PackageSpec(name="demo", version="1.0")])
        finally:
            await resolver.client.aclose()

    result = run(scenario())
    assert result.success is False
    assert [p.spec.name for p in result.packages] == ["demo"]
    assert len(result.errors) == 1
    assert result.errors[0].startswith("Failed to fetch dependencies for demo==1.0: http://")
    assert "hash mismatch" in result.errors[0]


def test_concurrent_requests_per_host_are_bounded(
    fault_server, dist_builders, tmp_path, client_for
):
    names = [f"p{i}" for i in range(6)]
    for name in names:
        fault_server.route(f"/simple/{name}/", dist_builders.Reply("<html></html>", delay=0.2))
    client = client_for(fault_server.url + "/simple/", tmp_path, max_per_host=2)

    async def scenario():
        async with client:
            return await asyncio.gather(*(client.get_versions(n) for n in names))

    assert run(scenario()) == [[]] * len(names)
    assert fault_server.most_active == 2


def test_client_reopens_its_session_on_a_new_loop(
    fault_server, dist_builders, tmp_path, client_for
):
    fault_server.route("/simple/demo/", dist_builders.Reply("<html></html>"))
    fault_server.route("/simple/other/", dist_builders.Reply("<html></html>"))
    client = client_for(fault_server.url + "/simple/", tmp_path)
    assert run(ask(client, ("get_versions", "demo"))) == [[]]
    # The same client, after aclose, on another event loop: a new session, pages still cached.
    assert run(ask(client, ("get_versions", "other"), ("get_versions", "demo"))) == [[], []]
    assert fault_server.count("/simple/demo/") == 1


def test_file_url_index(tmp_path, dist_builders, client_for):
    b = dist_builders
    wheel_name, wheel = b.wheel("demo", "1.0", ["six"])
    (tmp_path / "files").mkdir()
    (tmp_path / "files" / wheel_name).write_bytes(wheel)
    (tmp_path / "simple" / "demo").mkdir(parents=True)
    (tmp_path / "simple" / "demo" / "index.html").write_text(
        f'<a href="../../files/{wheel_name}#sha256={b.digest(wheel)}">{wheel_name}</a>'
    )
    client = client_for((tmp_path / "simple").as_uri(), tmp_path)
    versions, deps, missing = run(
        ask(
            client,
            ("get_versions", "demo"),
            ("get_dependencies", "demo", "1.0"),
            ("get_versions", "absent"),
        )
    )
    assert versions == ["1.0"] and [d["name"] for d in deps] == ["six"] and missing == []
    assert (tmp_path / "cache" / wheel_name).read_bytes() == wheel


def test_dependency_pages_are_prefetched_and_aclose_stops_them(
    demo_index, dist_builders, tmp_path, client_for
):
    server, _ = demo_index
    server.route("/simple/idna/", dist_builders.Reply("<html></html>", delay=0.3))
    # Nothing installed: an installed idna would be taken, and not fetched ahead.
    client = client_for(server.url + "/simple/", tmp_path, environment_paths=[])

    async def scenario(wait: float):
        async with client:
            await client.get_dependencies("demo", "1.0")
            start = asyncio.get_running_loop().time()
            await asyncio.sleep(wait)
            if wait:  # the page is on its way (or there) before anyone asks for it
                assert await client.get_versions("idna") == []
                return asyncio.get_running_loop().time() - start
            return None

    elapsed = run(scenario(0.5))
    assert elapsed < 0.6 and server.count("/simple/idna/") == 1
    # pytest is wanted only with the extra "test": not fetched ahead.
    assert server.count("/simple/pytest/") == 0
    server.route("/simple/idna/", dist_builders.Reply("<html></html>", delay=2.0))
    client = client_for(server.url + "/simple/", tmp_path / "again", environment_paths=[])
    run(scenario(0))  # closing with the prefetch in flight cancels it, without warnings
    assert client._finder.files_cache.keys() == {"demo"}


def test_find_links_and_index_together(
    fault_server, dist_builders, json_page_of, tmp_path, client_for
):
    b = dist_builders
    local = tmp_path / "wheels"
    local.mkdir()
    for version, requires in (("2.0", ["six"]), ("1.0", ["local-copy"])):
        name, data = b.wheel("demo", version, requires)
        (local / name).write_bytes(data)
    wheel_name, wheel = b.wheel("demo", "1.5", ["attrs"])
    entry = {"filename": wheel_name, "url": wheel_name, "hashes": {"sha256": b.digest(wheel)}}
    other = {**entry, "filename": "demo-1.0-py3-none-any.whl", "url": "x.whl"}
    fault_server.route("/simple/demo/", b.Reply(json_page_of([entry, other]), content_type=JSON))
    fault_server.route(f"/simple/demo/{wheel_name}", b.Reply(wheel))
    client = client_for(fault_server.url + "/simple/", tmp_path, find_links=[str(local)])
    versions, index_deps, local_deps = run(
        ask(
            client,
            ("get_versions", "demo"),
            ("get_dependencies", "demo", "1.5"),
            ("get_dependencies", "demo", "1.0"),
        )
    )
    assert versions == ["2.0", "1.5", "1.0"]
    assert [d["name"] for d in index_deps] == ["attrs"]
    # Both offer 1.0: the directory, named first, answers; the index's copy is not fetched.
    assert [d["name"] for d in local_deps] == ["local-copy"]
    assert fault_server.count("/simple/demo/x.whl") == 0


@pytest.fixture
def proxy_env(monkeypatch, fault_server):
    """HTTP_PROXY naming the fault server, which then sees absolute request targets."""
    for name in ("http_proxy", "https_proxy", "no_proxy", "NO_PROXY", "HTTPS_PROXY"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("HTTP_PROXY", fault_server.url)
    return monkeypatch


@pytest.mark.parametrize(
    ("no_proxy", "settings", "through_proxy"),
    [(None, {}, True), ("localhost", {}, False), (None, {"trust_env": False}, False)],
)
def test_proxy_from_the_environment(
    proxy_env, fault_server, dist_builders, tmp_path, no_proxy, settings, through_proxy, client_for
):
    if no_proxy:
        proxy_env.setenv("NO_PROXY", no_proxy)
    index = fault_server.url.replace("127.0.0.1", "localhost") + "/simple/"
    fault_server.route(f"{index}demo/", dist_builders.Reply("<html></html>"))
    fault_server.route("/simple/demo/", dist_builders.Reply("<html></html>"))
    assert run(ask(client_for(index, tmp_path, **settings), ("get_versions", "demo"))) == [[]]
    assert [path for path, _ in fault_server.requests] == [
        f"{index}demo/" if through_proxy else "/simple/demo/"
    ]


def test_each_scheme_and_host_keeps_its_own_proxy(proxy_env):
    """The environment is read once per host: what one host was told must not answer for
    another host, nor for the same host over another scheme."""
    proxy_env.setenv("HTTPS_PROXY", "http://proxy.example:3128")
    proxy_env.delenv("HTTP_PROXY")
    proxy_env.setenv("NO_PROXY", "files.example")
    credentials = Credentials(trust_env=True)
    asked = ["https://index.example/a", "https://files.example/b", "http://index.example/c"]
    expected = ["http://proxy.example:3128", None, None]
    assert [credentials.proxy_for(url) for url in asked * 2] == expected * 2


def test_an_ambiguous_proxy_is_refused_at_every_request(proxy_env):
    proxy_env.setenv("HTTP_PROXY", "http://user:pa/ss@proxy.example:3128")
    credentials = Credentials(trust_env=True)
    for _ in range(2):
        with pytest.raises(PackageIndexError, match="proxy's URL"):
            credentials.proxy_for("http://index.example/simple/")


@pytest.mark.parametrize("trust_env", [True, False])
def test_credentials_from_netrc(
    monkeypatch, fault_server, dist_builders, tmp_path, trust_env, client_for
):
    netrc = tmp_path / "netrc"
    netrc.write_text("machine 127.0.0.1 login user password from-netrc\n")
    netrc.chmod(0o600)
    monkeypatch.setenv("NETRC", str(netrc))
    fault_server.route(
        "/simple/demo/", dist_builders.Reply("<html></html>", auth="user:from-netrc")
    )
    client = client_for(fault_server.url + "/simple/", tmp_path, trust_env=trust_env)
    if trust_env:
        assert run(ask(client, ("get_versions", "demo"))) == [[]]
    else:
        with pytest.raises(PackageIndexError, match="HTTP 401"):
            run(ask(client, ("get_versions", "demo")))
