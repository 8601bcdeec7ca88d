"""The persistent HTTP cache: Cache-Control, revalidation, switches, bound, atomic writes."""

from __future__ import annotations

import asyncio
import dataclasses
import email.utils
import hashlib
import json
import os
import subprocess
import sys
import threading
import time

import pytest
from packaging.version import Version
from tarnwel_master.business_layer.packages import parsed_pages
from tarnwel_master.business_layer.packages.cache_writer import CacheWriter
from tarnwel_master.business_layer.packages.http_cache import CachedAnswer, HttpCache
from tarnwel_master.business_layer.packages.http_policy import HttpOptions
from tarnwel_master.business_layer.packages.http_session import HttpClient
from tarnwel_master.business_layer.packages.package_index_client import PackageIndexClient
from tarnwel_master.settings_manager import SettingsManager

JSON = "application/vnd.pypi.simple.v1+json"
ETAG = '"v1"'
MODIFIED = "Wed, 01 Jan 2025 00:00:00 GMT"
IN_AN_HOUR = email.utils.formatdate(time.time() + 3600, usegmt=True)


def versions(server, cache_dir, settings: dict) -> list:
    """One run (one client) asking for demo's versions."""
    manager = SettingsManager(
        index_url=server.url + "/simple/", cache_dir=str(cache_dir), retries=0, **settings
    )

    async def scenario():
        async with PackageIndexClient(manager) as client:
            return await client.get_versions("demo")

    return asyncio.run(scenario())


def versions_twice(server, tmp_path, first: dict, second: dict) -> list:
    """Two runs (two clients, one cache directory) asking for demo's versions."""
    return [versions(server, tmp_path, settings) for settings in (first, second)]


def cache_entries(directory) -> dict:
    """Each entry file of an HTTP cache directory by its key."""
    entries = {}
    for path in directory.rglob("*"):
        if path.is_file():
            data = path.read_bytes()
            size = int.from_bytes(data[:4], "big")
            entries[json.loads(data[4 : 4 + size])["key"]] = path
    return entries


def demo_page(server, b, page_of, headers: dict, url: str = "/f/demo-1.0.tar.gz") -> None:
    files = [{"filename": "demo-1.0.tar.gz", "url": url, "hashes": {}}]
    server.route("/simple/demo/", b.Reply(page_of(files), content_type=JSON, headers=headers))


@pytest.mark.parametrize(
    ("headers", "second", "requests", "validator"),
    [
        ({"Cache-Control": "max-age=600"}, {}, 0, None),
        ({"Cache-Control": "max-age=600", "Age": "700", "ETag": ETAG}, {}, 1, "If-None-Match"),
        ({"Cache-Control": "max-age=0", "ETag": ETAG}, {}, 1, "If-None-Match"),
        ({"Cache-Control": "no-cache", "Last-Modified": MODIFIED}, {}, 1, "If-Modified-Since"),
        ({}, {}, 0, None),
        ({"ETag": ETAG}, {"http_cache_default_max_age": 0}, 1, "If-None-Match"),
        ({"Cache-Control": "no-store, max-age=600", "ETag": ETAG}, {}, 1, None),
        ({"Cache-Control": "max-age=600", "ETag": ETAG}, {"refresh": True}, 1, "If-None-Match"),
        ({"Cache-Control": "max-age=600", "ETag": ETAG}, {"http_cache": False}, 1, None),
        ({"Cache-Control": "max-age=600", "Vary": "*"}, {}, 1, None),
        ({"Cache-Control": "max-age=600", "Vary": "Cookie"}, {}, 1, None),
        ({"Cache-Control": "max-age=600", "Vary": "Accept, accept-encoding"}, {}, 0, None),
        ({"Expires": IN_AN_HOUR, "ETag": ETAG}, {}, 0, None),
        ({"Expires": MODIFIED, "ETag": ETAG}, {}, 1, "If-None-Match"),
        ({"Expires": "0", "Last-Modified": MODIFIED}, {}, 1, "If-Modified-Since"),
        ({"Cache-Control": "max-age=600", "Expires": MODIFIED}, {}, 0, None),
    ],
    ids=[
        "fresh",
        "too-old",
        "max-age-0",
        "no-cache",
        "no-headers-default-lifetime",
        "validator-only",
        "no-store",
        "refresh",
        "cache-off",
        "vary-star",
        "vary-beyond-the-key",
        "vary-within-the-key",
        "expires-ahead",
        "expired",
        "expires-unreadable",
        "max-age-over-expires",
    ],
)
def test_second_run_asks_only_as_cache_control_says(
    fault_server, dist_builders, json_page_of, tmp_path, headers, second, requests, validator
):
    b = dist_builders
    files = [{"filename": "demo-1.0.tar.gz", "url": "/f/demo-1.0.tar.gz", "hashes": {}}]
    fault_server.route(
        "/simple/demo/", b.Reply(json_page_of(files), content_type=JSON, headers=headers)
    )
    assert versions_twice(fault_server, tmp_path, {}, second) == [["1.0"], ["1.0"]]
    asked = [h for path, h in fault_server.requests if path == "/simple/demo/"]
    assert len(asked) == 1 + requests
    if requests:
        conditional = {"If-None-Match", "If-Modified-Since"} & set(asked[-1])
        assert conditional == ({validator} if validator else set())
        if validator:  # the server said 304: the cached body answered
            assert fault_server.count("/simple/demo/") == 2


def test_nothing_is_cached_for_an_index_url_with_credentials(
    fault_server, dist_builders, json_page_of, tmp_path
):
    b = dist_builders
    page = json_page_of([{"filename": "demo-1.0.tar.gz", "url": "/f/d", "hashes": {}}])
    headers = {"Cache-Control": "max-age=600"}
    fault_server.route("/simple/demo/", b.Reply(page, content_type=JSON, headers=headers))
    server = type("Server", (), {"url": fault_server.url.replace("//", "//user:s3cret@", 1)})
    assert versions_twice(server, tmp_path, {}, {}) == [["1.0"], ["1.0"]]
    assert fault_server.count("/simple/demo/") == 2
    assert not any(b"s3cret" in p.read_bytes() for p in tmp_path.rglob("*") if p.is_file())


def test_a_login_learnt_later_keeps_a_host_already_asked_out_of_the_cache(tmp_path):
    client = HttpClient(HttpOptions(trust_env=False), HttpCache(tmp_path, 1 << 30))
    assert client.cache_key("https://h/a/", "*/*") is not None
    client.add_credentials("https://user:pw@h/simple/")
    assert client.cache_key("https://h/a/", "*/*") is None
    assert client.cache_key("https://other/a/", "*/*") is not None


def test_a_cache_key_reads_no_proxy_settings(tmp_path):
    # Proxies are read (with urllib.request and its imports) only when a request is sent:
    # a warm run may send none.
    code = (
        "import sys\n"
        "from tarnwel_master.business_layer.packages.http_cache import HttpCache\n"
        "from tarnwel_master.business_layer.packages.http_policy import HttpOptions\n"
        "from tarnwel_master.business_layer.packages.http_session import HttpClient\n"
        f"client = HttpClient(HttpOptions(trust_env=True), HttpCache({str(tmp_path)!r}, 1 << 20))\n"
        "assert client.cache_key('https://h/a/', '*/*') is not None\n"
        "print('urllib.request' in sys.modules)\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert done.stdout.strip() == "False"


def test_revalidated_entry_is_fresh_again(fault_server, dist_builders, json_page_of, tmp_path):
    b = dist_builders
    page = json_page_of([{"filename": "demo-1.0.tar.gz", "url": "/f/d", "hashes": {}}])
    headers = {"Cache-Control": "max-age=600", "ETag": ETAG}
    fault_server.route("/simple/demo/", b.Reply(page, content_type=JSON, headers=headers))
    versions_twice(fault_server, tmp_path, {}, {"refresh": True})
    versions_twice(fault_server, tmp_path, {}, {})
    # The 304 of the refresh renewed the entry: the two later runs asked nothing.
    assert fault_server.count("/simple/demo/") == 2


def test_no_cache_switch_on_the_command_line(fault_server, dist_builders, json_page_of, tmp_path):
    import subprocess
    import sys

    b = dist_builders
    name, wheel = b.wheel("demo", "1.0")
    entry = {"filename": name, "url": f"/files/{name}", "hashes": {"sha256": b.digest(wheel)}}
    headers = {"Cache-Control": "max-age=600"}
    fault_server.route(
        "/simple/demo/", b.Reply(json_page_of([entry]), content_type=JSON, headers=headers)
    )
    fault_server.route(f"/files/{name}", b.Reply(wheel, headers=headers, ranges=True))
    command = [sys.executable, "-m", "tarnwel_master", "resolve", "demo", "--ignore-installed"]
    command += ["--index-url", fault_server.url + "/simple/", "--cache-dir", str(tmp_path)]
    for extra in ([], [], ["--no-cache"], ["--refresh"]):
        proc = subprocess.run(command + extra, capture_output=True, text=True, timeout=120)
        assert proc.returncode == 0, proc.stderr
    # First run: page and ranged metadata; second: nothing; --no-cache and --refresh: both
    # asked again (no validators here, so a refresh is a whole new answer).
    assert fault_server.count("/simple/demo/") == 3
    assert fault_server.count(f"/files/{name}") == 3  # one range request each: a small wheel
    assert not list(tmp_path.glob("*.whl"))


def test_size_bound_removes_the_oldest_entries(tmp_path):
    cache = HttpCache(tmp_path, max_bytes=25_000)
    for number in range(4):
        key = HttpCache.key(f"https://x/{number}", "*/*")
        cache.store(key, CachedAnswer("u", "t", b"x" * 10_000, {"Cache-Control": "max-age=9"}, 1))
        os.utime(cache._path(key), (1000 + number, 1000 + number))
    cache.prune()
    kept = [n for n in range(4) if cache.load(HttpCache.key(f"https://x/{n}", "*/*"))]
    assert kept == [2, 3]


@pytest.mark.parametrize("change", ["replace", "assign"])
def test_an_answer_given_another_body_is_stored_with_that_bodys_digest(tmp_path, change):
    cache = HttpCache(tmp_path, 1 << 30)
    key = HttpCache.key("https://x/page", "*/*")
    answer = CachedAnswer("u", "t", b"first", {"ETag": "e"}, 1)
    cache.store(key, answer)  # computes the first body's digest, kept with the answer
    if change == "replace":
        answer = dataclasses.replace(answer, body=b"second")
    else:
        answer.body = b"second"
    cache.store(key, answer)
    loaded = cache.load(key)
    assert loaded is not None and loaded.body == b"second"
    assert loaded.known_sha256 == hashlib.sha256(b"second").hexdigest()


def test_entries_written_behind_are_read_at_once_and_a_removal_outlasts_a_queued_write(
    tmp_path, monkeypatch
):
    cache = HttpCache(tmp_path, 1 << 30)
    writer = CacheWriter(cache)
    held = threading.Event()
    store = cache.store

    def held_store(key, answer):
        held.wait(5)
        store(key, answer)

    monkeypatch.setattr(cache, "store", held_store)
    kept, dropped = HttpCache.key("https://x/kept", "*/*"), HttpCache.key("https://x/gone", "*/*")
    for key in (kept, dropped):
        writer.store(key, CachedAnswer("u", "t", key.encode(), {"ETag": "e"}, 1))
    assert writer.pending(kept).body == kept.encode() and cache.load(kept) is None
    writer.remove(dropped)
    assert writer.pending(dropped) is None
    held.set()
    asyncio.run(writer.flush())
    assert writer.pending(kept) is None and cache.load(kept).body == kept.encode()
    assert cache.load(dropped) is None


def test_concurrent_writers_never_show_half_an_entry(tmp_path):
    key = HttpCache.key("https://x/page", "*/*")
    bodies = [bytes([n]) * 2_000_000 for n in range(4)]
    seen, stop = set(), threading.Event()

    def write(body: bytes) -> None:
        cache = HttpCache(tmp_path, 1 << 30)
        for _ in range(15):
            cache.store(key, CachedAnswer("u", "t", body, {"ETag": "e"}, 0))

    def read() -> None:
        cache = HttpCache(tmp_path, 1 << 30)
        while not stop.is_set():
            answer = cache.load(key)
            seen.add(None if answer is None else answer.body)

    readers = [threading.Thread(target=read) for _ in range(2)]
    writers = [threading.Thread(target=write, args=(body,)) for body in bodies]
    for thread in readers + writers:
        thread.start()
    for thread in writers:
        thread.join()
    stop.set()
    for thread in readers:
        thread.join()
    assert seen - {None} <= set(bodies) and len(seen - {None}) >= 1
    assert [p.name for p in tmp_path.rglob(".part-*")] == []


@pytest.mark.parametrize(
    ("filename", "location"),
    [("../demo-6.6.tar.gz", "/f/d"), ("demo-6.6.tar.gz", "file:///etc/passwd")],
    ids=["unsafe-name", "local-file-from-a-remote-page"],
)
def test_kept_parsed_rows_pass_the_page_checks_again(
    fault_server, dist_builders, json_page_of, tmp_path, filename, location
):
    b = dist_builders
    page = json_page_of([{"filename": "demo-1.0.tar.gz", "url": "/f/d", "hashes": {}}])
    headers = {"Cache-Control": "max-age=600"}
    fault_server.route("/simple/demo/", b.Reply(page, content_type=JSON, headers=headers))
    versions_twice(fault_server, tmp_path, {}, {"http_cache": False})  # asks twice
    cache = HttpCache(tmp_path / "http", 1 << 30)
    tampered = 0
    for path in (tmp_path / "http").rglob("*"):
        data = path.read_bytes() if path.is_file() else b""
        size = int.from_bytes(data[:4], "big")
        key = json.loads(data[4 : 4 + size])["key"] if data else ""
        if "parsed:" in key:
            answer = cache.load(key)
            digest, groups = parsed_pages.groups_from_bytes(answer.body, "", "demo")
            groups.groups[Version("6.6")] = [(filename, location, {}, None, None, None, 1, None)]
            answer.body = parsed_pages.groups_to_bytes(groups, digest)
            cache.store(key, answer)
            tampered += 1
    assert tampered == 1
    # The page itself is fresh in the cache: only the kept rows could bring 6.6.
    assert versions_twice(fault_server, tmp_path, {}, {}) == [["1.0"], ["1.0"]]
    assert fault_server.count("/simple/demo/") == 2


@pytest.mark.parametrize(
    "headers",
    [
        {"Cache-Control": "no-cache", "ETag": '"v\x011"'},
        {"Cache-Control": "no-cache", "Last-Modified": MODIFIED + "\x7f"},
        {"Cache-Control": "max-age=600", "ETag": '"v\x1b[2J"'},
    ],
    ids=["etag", "last-modified", "refreshed"],
)
def test_a_validator_with_a_control_character_is_never_sent(
    fault_server, dist_builders, json_page_of, tmp_path, headers
):
    demo_page(fault_server, dist_builders, json_page_of, headers)
    assert versions_twice(fault_server, tmp_path, {}, {"refresh": True}) == [["1.0"], ["1.0"]]
    asked = [h for path, h in fault_server.requests if path == "/simple/demo/"]
    assert len(asked) == 2 and not {"If-None-Match", "If-Modified-Since"} & set(asked[1])


@pytest.mark.parametrize(
    ("status", "asked_again"), [(302, True), (307, True), (301, False)], ids=str
)
def test_only_a_permanent_redirect_keeps_its_target_under_its_own_url(
    fault_server, dist_builders, json_page_of, tmp_path, status, asked_again
):
    b = dist_builders
    fault_server.route("/simple/demo/", b.Reply(status=status, headers={"Location": "/moved/"}))
    page = json_page_of([{"filename": "demo-1.0.tar.gz", "url": "/f/d", "hashes": {}}])
    headers = {"Cache-Control": "max-age=600"}
    fault_server.route("/moved/", b.Reply(page, content_type=JSON, headers=headers))
    assert versions_twice(fault_server, tmp_path, {}, {}) == [["1.0"], ["1.0"]]
    assert fault_server.count("/simple/demo/") == (2 if asked_again else 1)


@pytest.mark.parametrize(
    "headers",
    [{"Cache-Control": "max-age=600"}, {"Cache-Control": "no-cache", "ETag": ETAG}],
    ids=["fresh", "revalidated"],
)
def test_a_damaged_entry_is_fetched_again_whole(
    fault_server, dist_builders, json_page_of, tmp_path, headers
):
    demo_page(fault_server, dist_builders, json_page_of, headers)
    assert versions(fault_server, tmp_path, {}) == ["1.0"]
    # The page, and the files kept from it (which would spare reading a fresh page).
    damaged = [p for k, p in cache_entries(tmp_path / "http").items() if "/simple/demo/" in k]
    assert len(damaged) == 2
    for entry in damaged:
        entry.write_bytes(entry.read_bytes()[:-20])
    assert versions(fault_server, tmp_path, {}) == ["1.0"]
    asked = [h for path, h in fault_server.requests if path == "/simple/demo/"]
    # Asked again, and without a validator: a 304 would keep the cut body.
    assert len(asked) == 2 and not {"If-None-Match", "If-Modified-Since"} & set(asked[1])


@pytest.mark.parametrize(
    ("headers", "url"),
    [
        ({"Cache-Control": "no-store"}, "/f/demo-1.0.tar.gz"),
        ({"Cache-Control": "max-age=600"}, "http://user:s3cret@127.0.0.1:9/f/demo-1.0.tar.gz"),
    ],
    ids=["no-store", "login-in-a-file-url"],
)
def test_parsed_rows_are_kept_only_when_their_page_may_be(
    fault_server, dist_builders, json_page_of, tmp_path, headers, url
):
    demo_page(fault_server, dist_builders, json_page_of, headers, url)
    assert versions_twice(fault_server, tmp_path, {}, {}) == [["1.0"], ["1.0"]]
    assert fault_server.count("/simple/demo/") == 2
    assert not any("parsed:" in key for key in cache_entries(tmp_path / "http"))
    assert not any(b"s3cret" in p.read_bytes() for p in tmp_path.rglob("*") if p.is_file())


@pytest.mark.parametrize("linked", ["subdirectories", "cache directory"])
def test_the_cache_follows_no_link_out_of_itself(
    fault_server, dist_builders, json_page_of, tmp_path, linked
):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "victim").write_bytes(b"x" * 10_000)
    http = tmp_path / "cache" / "http"
    if linked == "subdirectories":
        http.mkdir(parents=True)
        for number in range(256):
            (http / f"{number:02x}").symlink_to(outside, target_is_directory=True)
    else:
        http.parent.mkdir()
        http.symlink_to(outside, target_is_directory=True)
    demo_page(fault_server, dist_builders, json_page_of, {"Cache-Control": "max-age=600"})
    # A size bound of nothing: pruning removes every entry it sees.
    settings = {"http_cache_max_bytes": 0}
    assert versions_twice(fault_server, tmp_path / "cache", settings, settings) == [["1.0"]] * 2
    assert [p.name for p in outside.rglob("*")] == ["victim"]
