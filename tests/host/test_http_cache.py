"""The persistent HTTP cache: Cache-Control, revalidation, switches, bound, atomic writes."""

from __future__ import annotations

import asyncio
import json
import os
import threading

import pytest
from tarnwel_master.business_layer.packages.http_cache import CachedAnswer, HttpCache
from tarnwel_master.business_layer.packages.package_index_client import PackageIndexClient
from tarnwel_master.settings_manager import SettingsManager

JSON = "application/vnd.pypi.simple.v1+json"
ETAG = '"v1"'
MODIFIED = "Wed, 01 Jan 2025 00:00:00 GMT"


def versions_twice(server, tmp_path, first: dict, second: dict) -> list:
    """Two runs (two clients, one cache directory) asking for demo's versions."""
    answers = []
    for settings in (first, second):
        manager = SettingsManager(
            index_url=server.url + "/simple/", cache_dir=str(tmp_path), retries=0, **settings
        )

        async def scenario(manager=manager):
            async with PackageIndexClient(manager) as client:
                return await client.get_versions("demo")

        answers.append(asyncio.run(scenario()))
    return answers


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
            rows = json.loads(answer.body)
            rows.append([filename, location, {}, None, False, None, "demo", "6.6", "sdist", ""])
            answer.body = json.dumps(rows).encode()
            cache.store(key, answer)
            tampered += 1
    assert tampered == 1
    # The page itself is fresh in the cache: only the kept rows could bring 6.6.
    assert versions_twice(fault_server, tmp_path, {}, {}) == [["1.0"], ["1.0"]]
    assert fault_server.count("/simple/demo/") == 2
