"""The index client against an index that lies, leaks, stalls or floods."""

from __future__ import annotations

import asyncio
import io
import itertools
import logging
import tarfile
import time
import types
import zipfile

import pytest
from tarnwel_master.business_layer.packages.archives import read_archive_metadata
from tarnwel_master.business_layer.packages.errors import DistributionError, PackageIndexError
from tarnwel_master.business_layer.packages.http_policy import redirect_target, retry_after
from tarnwel_master.business_layer.packages.metadata import Limits, StaticMetadata
from tarnwel_master.business_layer.packages.package_cache import PackageCache
from tarnwel_master.business_layer.packages.package_index_client import PackageIndexClient
from tarnwel_master.business_layer.packages.simple_pages import parse_html_page, scan_tags
from tarnwel_master.business_layer.packages.target import Target
from tarnwel_master.display import escape, redact, shown

JSON = "application/vnd.pypi.simple.v1+json"


def ask(client: PackageIndexClient, *calls):
    """Await each (method name, args...) in turn on a new loop and close the client."""

    async def scenario():
        try:
            return [await getattr(client, name)(*args) for name, *args in calls]
        finally:
            await client.aclose()

    return asyncio.run(scenario())


def failure(client: PackageIndexClient, *call) -> str:
    with pytest.raises((PackageIndexError, DistributionError)) as info:
        ask(client, call)
    return str(info.value)


def serve_wheel(
    server, b, page_of, wheel_name, wheel, *, metadata=None, url=None, hashes=None, **reply
):
    """The project page of "demo" listing one wheel (and its core-metadata file); ``reply``
    goes to the wheel's own answer."""
    entry = {
        "filename": wheel_name,
        "url": url or f"/files/{wheel_name}",
        "hashes": {"sha256": b.digest(wheel)} if hashes is None else hashes,
    }
    if metadata is not None:
        entry["core-metadata"] = {"sha256": b.digest(metadata)}
        server.route(f"/files/{wheel_name}.metadata", b.Reply(metadata))
    server.route("/simple/demo/", b.Reply(page_of([entry]), content_type=JSON))
    server.route(f"/files/{wheel_name}", b.Reply(wheel, **reply))


# -- secrets -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("url", "expected"),
    [
        ("https://user:secret@host/simple/", "https://user:***@host/simple/"),
        ("https://secret@host/simple/", "https://***@host/simple/"),
        ("https://:secret@host:8443/", "https://***@host:8443/"),
        ("https://user:se@cret@host/", "https://user:***@host/"),
        ("https://host/simple/", "https://host/simple/"),
        # Unescaped, these end the authority early: the rest of the password looks like
        # the path, query or fragment.
        ("https://user:se/cret@host/simple/", "https://user:***@host/simple/"),
        ("https://user:se?cr#et@host/", "https://user:***@host/"),
        ("https://tok#en@host/", "https://***@host/"),
    ],
)
def test_redaction_masks_any_user_information(url, expected):
    assert redact(url) == expected
    assert shown(f"failed: {url} and again {url}") == f"failed: {expected} and again {expected}"


@pytest.mark.parametrize("userinfo", ["user:secret", "secret"])
def test_no_secret_in_messages_or_debug_log(
    fault_server, dist_builders, tmp_path, caplog, userinfo, client_for
):
    fault_server.route("/simple/demo/", dist_builders.Reply(status=503))
    url = fault_server.url.replace("://", f"://{userinfo}@") + "/simple/"
    client = client_for(url, tmp_path, retries=1)
    with caplog.at_level(logging.DEBUG):
        message = failure(client, "get_versions", "demo")
    assert "HTTP 503" in message and "***@" in message
    assert any("retrying" in r.getMessage() for r in caplog.records)
    assert not any("secret" in r.getMessage() for r in caplog.records)
    assert "secret" not in message and "secret" not in repr(client._finder.sources)


def test_index_credentials_reach_its_own_files_and_no_other_host(
    fault_server, dist_builders, json_page_of, tmp_path, client_for
):
    b = dist_builders
    wheel_name, wheel = b.wheel("demo", "1.0", ["idna"])
    meta = b.metadata("demo", "1.0", ["idna"]).encode()
    # Absolute URLs without user information: one on the index's host, one on another
    # host name of the same server (a different origin).
    own = f"{fault_server.url}/files/{wheel_name}"
    other_host = fault_server.url.replace("127.0.0.1", "localhost")
    entries = [
        {
            "filename": wheel_name,
            "url": own,
            "hashes": {"sha256": b.digest(wheel)},
            "core-metadata": {"sha256": b.digest(meta)},
        },
        {"filename": "demo-2.0.tar.gz", "url": f"{other_host}/elsewhere/demo-2.0.tar.gz"},
    ]
    sdist_name, sdist = b.sdist("demo", "2.0", "Metadata-Version: 2.2\nName: demo\nVersion: 2.0\n")
    entries[1]["hashes"] = {"sha256": b.digest(sdist)}
    fault_server.route(
        "/simple/demo/", b.Reply(json_page_of(entries), content_type=JSON, auth="user:pw")
    )
    fault_server.route(f"/files/{wheel_name}.metadata", b.Reply(meta, auth="user:pw"))
    fault_server.route("/elsewhere/demo-2.0.tar.gz", b.Reply(sdist))
    url = fault_server.url.replace("://", "://user:pw@") + "/simple/"
    deps, other = ask(
        client_for(url, tmp_path),
        ("get_dependencies", "demo", "1.0"),
        ("get_dependencies", "demo", "2.0"),
    )
    assert [d["name"] for d in deps] == ["idna"] and other == []
    sent = {path: headers.get("Authorization") for path, headers in fault_server.requests}
    assert sent[f"/files/{wheel_name}.metadata"] is not None
    assert sent["/elsewhere/demo-2.0.tar.gz"] is None


def test_credentials_do_not_follow_a_redirect_to_another_host(
    fault_server, dist_builders, tmp_path, client_for
):
    b = dist_builders
    other_host = fault_server.url.replace("127.0.0.1", "localhost")
    fault_server.route(
        "/simple/demo/",
        b.Reply(status=302, headers={"Location": f"{other_host}/moved/demo/"}, auth="user:pw"),
    )
    fault_server.route("/moved/demo/", b.Reply("<html></html>"))
    url = fault_server.url.replace("://", "://user:pw@") + "/simple/"
    assert ask(client_for(url, tmp_path), ("get_versions", "demo")) == [[]]
    sent = {path: headers.get("Authorization") for path, headers in fault_server.requests}
    assert sent["/simple/demo/"] is not None and sent["/moved/demo/"] is None


# -- cache poisoning ------------------------------------------------------------------------


@pytest.mark.parametrize("kind", ["not a zip", "another release inside"])
def test_a_download_that_fails_its_metadata_check_is_not_kept(
    fault_server, dist_builders, json_page_of, tmp_path, kind, client_for
):
    b = dist_builders
    wheel_name = "demo-1.0-py3-none-any.whl"
    data = b"MZ not a zip at all" if kind == "not a zip" else b.wheel("demo", "9.9")[1]
    serve_wheel(fault_server, b, json_page_of, wheel_name, data)
    message = failure(
        client_for(fault_server.url + "/simple/", tmp_path), "get_dependencies", "demo", "1.0"
    )
    assert f"/files/{wheel_name}: " in message
    assert "unreadable archive" in message or "metadata is for demo 9.9" in message
    cache = tmp_path / "cache"
    # The HTTP cache may keep the index page; no file of the download is kept anywhere.
    kept = [p for p in cache.rglob("*") if p.is_file() and not p.is_relative_to(cache / "http")]
    assert kept == []
    assert not any(data in p.read_bytes() for p in cache.rglob("*") if p.is_file())


@pytest.fixture
def poisoned_cache(tmp_path, dist_builders):
    """A cache directory whose demo 1.0 wheel may not be what its name says."""
    directory = tmp_path / "wheels"
    directory.mkdir()
    name, sound = dist_builders.wheel("demo", "1.0", ["idna"])

    def holding(data: bytes) -> PackageCache:
        (directory / name).write_bytes(data)
        return PackageCache(directory)

    return holding, name, sound


@pytest.mark.parametrize(
    ("content", "published", "used"),
    [
        ("sound", None, True),  # no index says anything: the metadata reads back
        ("junk", None, False),
        ("other release", None, False),
        ("sound", "sound", True),
        ("other release", "sound", False),  # a valid wheel, but not the published file
        ("junk", "junk", False),  # the published file, but no wheel
        ("sound", "unhashed", True),
        ("junk", "unhashed", False),
    ],
)
def test_package_cache_uses_a_wheel_only_when_it_is_what_the_index_publishes(
    poisoned_cache,
    dist_builders,
    fault_server,
    json_page_of,
    tmp_path,
    content,
    published,
    used,
    client_for,
):
    holding, name, sound = poisoned_cache
    b = dist_builders
    data = {"sound": sound, "junk": b"junk", "other release": b.wheel("demo", "1.1")[1]}[content]
    cache = holding(data)
    if published is not None:
        hashes = (
            {}
            if published == "unhashed"
            else {"sha256": b.digest(data if published == content else sound)}
        )
        serve_wheel(fault_server, b, json_page_of, name, sound, hashes=hashes)
        client = client_for(fault_server.url + "/simple/", tmp_path)
        ask(client, ("get_versions", "demo"))
        cache.index = client
    found = cache.get_cached_package("demo", "1.0", "")
    assert (found is not None) is used


def dependency_names(client: PackageIndexClient) -> list[str]:
    """One run asking for demo 1.0's dependencies: their names."""
    (records,) = ask(client, ("get_dependencies", "demo", "1.0"))
    return [record["name"] for record in records]


@pytest.mark.parametrize(
    ("cache_control", "asked_again"), [("no-cache", True), ("max-age=600", False)]
)
def test_ranged_metadata_is_kept_only_as_fresh_as_the_index_says(
    fault_server, dist_builders, json_page_of, tmp_path, cache_control, asked_again, client_for
):
    b = dist_builders
    name, honest = b.wheel("demo", "1.0", ["idna"])
    other = b.wheel("demo", "1.0", ["six"])[1]  # another build, CRCs and all
    headers = {"Cache-Control": cache_control}
    serve_wheel(fault_server, b, json_page_of, name, honest)
    fault_server.route(f"/files/{name}", b.Reply(other, ranges=True, headers=headers))
    index = fault_server.url + "/simple/"
    # No hash covers a part of a file: the first run cannot tell.
    assert dependency_names(client_for(index, tmp_path)) == ["six"]
    fault_server.route(f"/files/{name}", b.Reply(honest, ranges=True, headers=headers))
    assert dependency_names(client_for(index, tmp_path)) == (["idna"] if asked_again else ["six"])
    assert fault_server.count(f"/files/{name}") == (2 if asked_again else 1)


def test_a_cut_ranged_metadata_entry_is_read_again(
    fault_server, dist_builders, json_page_of, tmp_path, client_for
):
    b = dist_builders
    name, wheel = b.wheel("demo", "1.0", ["idna"])
    serve_wheel(fault_server, b, json_page_of, name, wheel, ranges=True)
    index = fault_server.url + "/simple/"
    assert dependency_names(client_for(index, tmp_path)) == ["idna"]
    kept = [p for p in (tmp_path / "cache").rglob("*") if p.is_file()]
    # What was parsed from the METADATA (its bytes are not kept), cut.
    cut = [p for p in kept if b"idna" in p.read_bytes()]
    assert len(cut) == 1
    for entry in cut:
        data = entry.read_bytes()
        entry.write_bytes(data[: data.rfind(b"idna")])
    assert dependency_names(client_for(index, tmp_path)) == ["idna"]
    assert fault_server.count(f"/files/{name}") == 2


def test_a_metadata_file_that_fails_its_hash_is_not_kept(
    fault_server, dist_builders, json_page_of, tmp_path, client_for
):
    b = dist_builders
    name, wheel = b.wheel("demo", "1.0", ["idna"])
    meta = b.metadata("demo", "1.0", ["idna"]).encode()
    serve_wheel(fault_server, b, json_page_of, name, wheel, metadata=meta)
    lie = b.metadata("demo", "1.0", ["six"]).encode()
    fault_server.route(f"/files/{name}.metadata", b.Reply(lie), b.Reply(meta))
    index = fault_server.url + "/simple/"
    with pytest.raises(PackageIndexError, match="sha256 hash mismatch"):
        dependency_names(client_for(index, tmp_path))
    # The index is honest again: the lie was not kept to be served instead.
    assert dependency_names(client_for(index, tmp_path)) == ["idna"]


@pytest.mark.parametrize("how", ["metadata file", "ranges"])
def test_nothing_fetched_with_a_login_is_kept(
    fault_server, dist_builders, json_page_of, tmp_path, how, client_for
):
    b = dist_builders
    name, wheel = b.wheel("demo", "1.0", ["idna"])
    meta = b.metadata("demo", "1.0", ["idna"]).encode()
    private = fault_server.url.replace("127.0.0.1", "localhost")
    serve_wheel(
        fault_server, b, json_page_of, name, wheel, metadata=meta if how != "ranges" else None
    )
    # The public index's files have moved for good to the private index's host.
    for suffix in ("", ".metadata"):
        moved = {"Location": f"{private}/private/{name}{suffix}"}
        fault_server.route(f"/files/{name}{suffix}", b.Reply(status=301, headers=moved))
    fresh = {"Cache-Control": "max-age=600"}
    fault_server.route(f"/private/{name}", b.Reply(wheel, ranges=True, auth="u:pw", headers=fresh))
    fault_server.route(f"/private/{name}.metadata", b.Reply(meta, auth="u:pw", headers=fresh))
    extra = [private.replace("://", "://u:pw@") + "/private/simple/"]
    for _run in range(2):
        names = dependency_names(
            client_for(fault_server.url + "/simple/", tmp_path, extra_index_urls=extra)
        )
        assert names == ["idna"]
    asked = [h for path, h in fault_server.requests if path.startswith(f"/private/{name}")]
    assert len(asked) == 2 and all("Authorization" in h for h in asked)
    kept = [p for p in (tmp_path / "cache").rglob("*") if p.is_file()]
    assert not any(b"Requires-Dist" in p.read_bytes() for p in kept)


# -- terminal escapes --------------------------------------------------------------------


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("plain-1.0 é ü 日本", "plain-1.0 é ü 日本"),
        ("\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"),
        ("c1 \x9b2J and \x85", "c1 \\x9b2J and \\x85"),
        ("lone \ud800 surrogate", "lone \\ud800 surrogate"),
        ("bidi \u202e override", "bidi \\u202e override"),
        ("two\nlines\r\tx\x7f", "two\\x0alines\\x0d\\x09x\\x7f"),
    ],
)
def test_escape_shows_hidden_characters(text, expected):
    assert escape(text) == expected
    assert escape(expected) == expected


def test_shown_text_is_bounded():
    text = shown("x" * 9_000_000)
    assert len(text) < 500 and text.endswith("(8999600 more characters)")


# -- bounds ----------------------------------------------------------------------------------


def _sdist(members: list[tuple[str, bytes]], fmt=tarfile.GNU_FORMAT) -> bytes:
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz", format=fmt) as archive:
        for name, data in members:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            archive.addfile(info, io.BytesIO(data))
    return buffer.getvalue()


def _zip(names: list[str], metadata: bytes) -> bytes:
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        for name in names:
            archive.writestr(name, b"")
        archive.writestr("demo-1.0.dist-info/METADATA", metadata)
    return buffer.getvalue()


PKG_INFO = b"Metadata-Version: 2.2\nName: demo\nVersion: 1.0\nRequires-Dist: six\n"
METADATA = b"Metadata-Version: 2.1\nName: demo\nVersion: 1.0\nRequires-Dist: six\n"
SMALL = Limits(max_archive_members=20, max_tar_header_bytes=4096, max_metadata_bytes=1024)


@pytest.mark.parametrize(
    ("filename", "data", "message"),
    [
        # A GNU long-name record far over the cap: refused before it is read.
        ("demo-1.0.tar.gz", _sdist([("demo-1.0/" + "n" * 50_000, b"")]), "header record of"),
        (
            "demo-1.0.tar.gz",
            _sdist([("demo-1.0/" + "n" * 50_000, b"")], tarfile.PAX_FORMAT),
            "header record of",
        ),
        (
            "demo-1.0.tar.gz",
            _sdist(
                [(f"demo-1.0/f{i}", b"") for i in range(30)] + [("demo-1.0/PKG-INFO", PKG_INFO)]
            ),
            "no PKG-INFO among the first 20 members",
        ),
        (
            "demo-1.0.tar.gz",
            _sdist([("demo-1.0/PKG-INFO", PKG_INFO * 20)]),
            "exceeds the limit of 1024",
        ),
        (
            "demo-1.0-py3-none-any.whl",
            _zip([f"demo/f{i}.py" for i in range(30)], METADATA),
            r"archive of 31 entries exceeds the limit of 20 \(setting max-archive-members\)",
        ),
        (
            "demo-1.0-py3-none-any.whl",
            _zip([], METADATA * 20),
            "exceeds the limit of 1024",
        ),
    ],
)
def test_archive_bounds(tmp_path, filename, data, message):
    from tarnwel_master.business_layer.packages.file_names import parse_filename

    path = tmp_path / filename
    path.write_bytes(data)
    with pytest.raises(DistributionError, match=message) as info:
        read_archive_metadata(path, parse_filename(filename), str(path), SMALL)
    assert str(info.value).startswith(f"{path}: ")


def test_tar_scan_stops_at_the_metadata_file(tmp_path):
    from tarnwel_master.business_layer.packages.file_names import parse_filename

    # After PKG-INFO come a header record over the cap and more members than allowed.
    members = [("demo-1.0/PKG-INFO", PKG_INFO), ("demo-1.0/" + "n" * 50_000, b"")]
    members += [(f"demo-1.0/f{i}", b"") for i in range(30)]
    path = tmp_path / "demo-1.0.tar.gz"
    path.write_bytes(_sdist(members))
    meta = read_archive_metadata(path, parse_filename(path.name), str(path), SMALL)
    assert meta.requires_dist == ["six"]


def test_zip_entry_count_is_read_before_the_archive_is_opened(tmp_path, monkeypatch):
    from tarnwel_master.business_layer.packages import archives
    from tarnwel_master.business_layer.packages.file_names import parse_filename

    data = bytearray(_zip([f"demo/f{i}.py" for i in range(30)], METADATA))
    # The end record claims 1 entry; the central directory still holds 31.
    end = data.rfind(b"PK\x05\x06")
    data[end + 8 : end + 12] = (1).to_bytes(2, "little") * 2
    path = tmp_path / "demo-1.0-py3-none-any.whl"
    path.write_bytes(bytes(data))

    def never(*args, **kwargs):
        raise AssertionError("the archive was opened")

    monkeypatch.setattr(zipfile, "ZipFile", never)
    monkeypatch.setattr(archives, "MemberDirectory", never)  # nor its directory walked
    with pytest.raises(DistributionError, match="more than 20 entries"):
        read_archive_metadata(path, parse_filename(path.name), str(path), SMALL)


def _zip64(count32: int, count64: int) -> bytes:
    """A 31-entry archive with zip64 end records, its stated counts replaced."""
    import unittest.mock

    # zipfile writes the zip64 records only past this many entries.
    with unittest.mock.patch.object(zipfile, "ZIP_FILECOUNT_LIMIT", 0):
        data = bytearray(_zip([f"demo/f{i}.py" for i in range(30)], METADATA))
    end = data.rfind(b"PK\x05\x06")
    data[end + 8 : end + 20] = count32.to_bytes(2, "little") * 2 + b"\xff" * 8
    record = data.rfind(b"PK\x06\x06")
    data[record + 24 : record + 40] = count64.to_bytes(8, "little") * 2
    return bytes(data)


@pytest.mark.parametrize("how", ["file", "ranges"])
@pytest.mark.parametrize(
    ("data", "message"),
    [
        # As a writer of a large archive leaves it: the 32-bit record only points onwards.
        (_zip64(1, 31), "archive of 31 entries exceeds the limit of 20"),
        (_zip64(1, 1), "archive of more than 20 entries exceeds the limit"),
    ],
    ids=["zip64-count", "zip64-directory"],
)
def test_zip64_end_records_keep_the_entry_bound(
    fault_server, dist_builders, json_page_of, tmp_path, data, message, how, client_for
):
    from tarnwel_master.business_layer.packages.file_names import parse_filename

    name = "demo-1.0-py3-none-any.whl"
    if how == "file":
        path = tmp_path / name
        path.write_bytes(data)
        with pytest.raises(DistributionError, match=message):
            read_archive_metadata(path, parse_filename(name), str(path), SMALL)
        return
    serve_wheel(fault_server, dist_builders, json_page_of, name, data, ranges=True)
    client = client_for(fault_server.url + "/simple/", tmp_path, max_archive_members=20)
    assert message in failure(client, "get_dependencies", "demo", "1.0")
    # Refused from the tail alone: neither the rest nor the whole file is fetched.
    assert fault_server.count(f"/files/{name}") == 1


def test_requirements_are_deduplicated_and_capped():
    target = Target()
    meta = StaticMetadata(
        "demo", "1.0", ["six", "six", "six>=1", "idna ; python_version > '2'"], [], None
    )
    records = meta.records(target, "origin")
    assert [(r["name"], r["version_spec"]) for r in records] == [
        ("six", ""),
        ("six", ">=1"),
        ("idna", ""),
    ]
    many = StaticMetadata("demo", "1.0", [f"p{i}" for i in range(11)], [], None)
    with pytest.raises(
        DistributionError,
        match=r"11 distinct requirements, more than the limit of 10 \(setting max-requirements\)",
    ):
        many.records(target, "origin", Limits(max_requirements=10))


@pytest.mark.parametrize(
    ("marker", "kept"),
    [
        ('extra == "a"', True),
        ('sys_platform == "nowhere"', False),
        ('extra == "a" and sys_platform == "nowhere"', False),
        ('extra != "a" or python_version < "2"', True),
        ('"a" in extra and python_version < "2"', False),
        ('(extra == "a" or extra == "b") and python_version >= "3"', True),
    ],
)
def test_a_requirement_is_kept_when_its_marker_can_hold_for_some_extra(marker, kept):
    from packaging.requirements import Requirement

    records = Target().requirement_records(Requirement(f"dep ; {marker}"), ["a", "b", "c"])
    assert bool(records) is kept


def test_each_marker_is_evaluated_once(monkeypatch):
    from packaging import markers

    calls = []
    real = markers.Marker.evaluate
    monkeypatch.setattr(
        markers.Marker, "evaluate", lambda self, env=None: calls.append(1) or real(self, env)
    )
    extras = [f"e{i}" for i in range(2000)]
    named = " or ".join(f'extra == "{e}"' for e in extras)
    requires = [f"one ; {named}", f"two ; ({named}) and sys_platform == 'nowhere'"] * 3
    records = StaticMetadata("demo", "1.0", requires, extras, None).records(Target(), "origin")
    assert [r["markers"] for r in records] == [f'extra == "{e}"' for e in extras]
    assert {r["name"] for r in records} == {"one"}
    assert len(calls) <= 2  # at most once per distinct marker, never once per extra


def test_a_marker_that_cannot_be_evaluated_names_the_file():
    meta = StaticMetadata("demo", "1.0", ['six ; python_version ~= "abc"'], [], None)
    with pytest.raises(DistributionError, match=r"^the/file: marker .* cannot be evaluated"):
        meta.records(Target(), "the/file")


def test_page_scan_is_linear_in_its_input():
    # The standard library's HTML parser took 41 s on 200 KB of these; a linear scan
    # takes about a second here, and 5 s under the sanitizers on a loaded machine, so
    # the bound leaves room for that and still fails a quadratic one by minutes.
    start = time.monotonic()
    assert parse_html_page("https://x/simple/demo/", b"<a" * 500_000, "demo") == []
    assert scan_tags("<a href='x'>" * 100_000, frozenset({"a"}))[-1] == ("a", {"href": "x"})
    assert time.monotonic() - start < 30


@pytest.mark.parametrize(
    ("html", "tags"),
    [
        ('<A HREF="x&amp;y" data-yanked>t</a>', [("a", {"href": "x&y", "data-yanked": None})]),
        ("<a href='one' href='two'>", [("a", {"href": "one"})]),
        ("<!-- <a href='hidden'> --><a href=shown>", [("a", {"href": "shown"})]),
        (
            "<base href=/b/><meta name=x content='1.1'>",
            [("base", {"href": "/b/"}), ("meta", {"name": "x", "content": "1.1"})],
        ),
        ("<a href='x'", []),
        ("<abbr href=no><ax>", []),
    ],
)
def test_page_scan_finds_the_tags(html, tags):
    assert scan_tags(html, frozenset({"a", "base", "meta"})) == tags


@pytest.mark.parametrize(
    ("settings", "message"),
    [
        (
            {"request_timeout": 0.5, "retries": 2},
            "timed out: the whole request took over 0.5s (setting request-timeout)",
        ),
        (
            {"min_rate": 1000, "min_rate_after": 0.3},
            "wanted after 0.3s; settings min-rate, min-rate-after)",
        ),
    ],
)
def test_a_dripping_page_is_given_up(
    fault_server, dist_builders, tmp_path, settings, message, client_for
):
    fault_server.route(
        "/simple/demo/", dist_builders.Reply("<html>" + " " * 200 + "</html>", drip=0.02)
    )
    start = time.monotonic()
    text = failure(
        client_for(fault_server.url + "/simple/", tmp_path, **settings), "get_versions", "demo"
    )
    assert message in text and text.startswith(f"{fault_server.url}/simple/demo/: ")
    assert fault_server.count("/simple/demo/") == 1  # neither is asked again
    assert time.monotonic() - start < 3


def test_the_whole_request_deadline_spans_redirects(
    fault_server, dist_builders, tmp_path, client_for
):
    # Each hop is well within the deadline; eight of them are not.
    chain = ["/simple/demo/", *(f"/hop/{n}" for n in range(1, 8)), "/last/"]
    for path, target in itertools.pairwise(chain):
        reply = dist_builders.Reply(status=302, headers={"Location": target}, delay=0.2)
        fault_server.route(path, reply)
    fault_server.route("/last/", dist_builders.Reply("<html></html>"))
    start = time.monotonic()
    client = client_for(fault_server.url + "/simple/", tmp_path, request_timeout=1.0)
    text = failure(client, "get_versions", "demo")
    assert "timed out: the whole request took over 1s" in text
    assert time.monotonic() - start < 2.0
    assert fault_server.count("/last/") == 0


def test_waiting_for_a_connection_is_not_the_requests_time(
    fault_server, dist_builders, tmp_path, client_for
):
    # One connection, four pages of 0.4 s each: the last waits 1.2 s for its turn, longer
    # than the deadline, as fetching ahead makes pages wait.
    for project in "abcd":
        fault_server.route(f"/simple/{project}/", dist_builders.Reply("<html></html>", delay=0.4))
    client = client_for(fault_server.url + "/simple/", tmp_path, max_per_host=1, request_timeout=1)

    async def scenario():
        try:
            return await asyncio.gather(*(client.get_versions(p) for p in "abcd"))
        finally:
            await client.aclose()

    assert asyncio.run(scenario()) == [[]] * 4
    assert fault_server.most_active == 1


def test_every_retry_wait_is_capped(tmp_path, closed_port, client_for):
    start = time.monotonic()
    url = f"http://127.0.0.1:{closed_port}/simple/"
    client = client_for(url, tmp_path, retries=3, backoff=1000, max_retry_wait=0.05)
    assert "connection failed" in failure(client, "get_versions", "demo")
    assert time.monotonic() - start < 5


def _page(kind: str, count: int) -> tuple[bytes, str]:
    names = [f"demo-1.{n}-py3-none-any.whl" for n in range(count)]
    if kind == "html":
        return "".join(f'<a href="/f/{n}">{n}</a>' for n in names).encode(), "text/html"
    key = "\\u0066ilename" if kind == "json, keys escaped" else "filename"
    entries = ",".join(f'{{"{key}": "{n}", "url": "/f/{n}", "hashes": {{}}}}' for n in names)
    return f'{{"meta": {{"api-version": "1.0"}}, "files": [{entries}]}}'.encode(), JSON


@pytest.mark.parametrize("kind", ["html", "json", "json, keys escaped"])
def test_a_page_of_too_many_files_is_refused(
    fault_server, dist_builders, tmp_path, kind, client_for
):
    # A page of 950,000 files took minutes and gigabytes; it is refused by its count.
    body, content_type = _page(kind, 6)
    fault_server.route("/simple/demo/", dist_builders.Reply(body, content_type=content_type))
    client = client_for(fault_server.url + "/simple/", tmp_path, max_page_files=5)
    text = failure(client, "get_versions", "demo")
    assert text.endswith("page lists more than 5 files (setting max-page-files)")
    client = client_for(fault_server.url + "/simple/", tmp_path, max_page_files=6)
    assert len(ask(client, ("get_versions", "demo"))[0]) == 6


def test_a_metadata_file_is_capped(fault_server, dist_builders, json_page_of, tmp_path, client_for):
    b = dist_builders
    wheel_name, wheel = b.wheel("demo", "1.0")
    meta = b.metadata("demo", "1.0", [f"p{i}" for i in range(100)]).encode()
    serve_wheel(fault_server, b, json_page_of, wheel_name, wheel, metadata=meta)
    client = client_for(fault_server.url + "/simple/", tmp_path, max_metadata_bytes=500)
    assert failure(client, "get_dependencies", "demo", "1.0").endswith(
        "exceeds the limit of 500 bytes (setting max-metadata-bytes)"
    )


# -- bad answers and their messages -----------------------------------------------------------


@pytest.mark.parametrize(
    "value", ["²", "٣", "Fri, 31 Dec 99999 23:59:59 GMT", "soon", "-5", "1e9", ""]
)
def test_unusable_retry_after_counts_as_absent(value):
    assert retry_after(value) is None


def test_retry_after_beyond_parsing_still_retries(
    fault_server, dist_builders, tmp_path, client_for
):
    b = dist_builders
    # "\xc2\xb2" goes out as those two bytes (the server writes Latin-1): "²" in UTF-8.
    fault_server.route(
        "/simple/demo/",
        b.Reply(status=503, headers={"Retry-After": "\xc2\xb2"}),
        b.Reply("<html></html>"),
    )
    assert ask(
        client_for(fault_server.url + "/simple/", tmp_path, retries=1), ("get_versions", "demo")
    ) == [[]]


HUGE = "x" * 2_000_000


@pytest.mark.parametrize(
    ("reply", "message"),
    [
        (dict(status=302), "HTTP 302 redirect without a Location header"),
        (
            dict(status=301, headers={"Location": "/simple/demo/"}),
            "more than 10 redirects (setting max-redirects;",
        ),
        (
            dict(status=307, headers={"Location": "file:///etc/passwd"}),
            "redirect to a file URL refused",
        ),
        (
            dict(body='{"meta": {"api-version": "9' + HUGE + '"}, "files": []}', content_type=JSON),
            "malformed repository version '9xxx",
        ),
        (
            dict(body="[" * 100_000 + "]" * 100_000, content_type=JSON),
            "malformed JSON: nested too deeply",
        ),
        (  # deep inside a page of the right shape, where the typed decoder goes
            dict(
                body='{"meta": {"api-version": "1.0"}, "files": [], "x": '
                + "[" * 100_000
                + "]" * 100_000
                + "}",
                content_type=JSON,
            ),
            "malformed JSON: nested too deeply",
        ),
        (
            dict(body='{"meta": {"api-version": "1.0"}, "files": [7]}', content_type=JSON),
            "file entry 1 is not an object",
        ),
        (dict(body=f"<meta name='pypi:repository-version' content='\x1b[2J{HUGE}'>"), "\\x1b[2J"),
    ],
)
def test_bad_answers_give_one_bounded_line_with_the_url(
    fault_server, dist_builders, tmp_path, reply, message, client_for
):
    fault_server.route("/simple/demo/", dist_builders.Reply(**reply))
    text = failure(client_for(fault_server.url + "/simple/", tmp_path), "get_versions", "demo")
    assert text.startswith(f"{fault_server.url}/simple/demo/: ")
    assert message in text
    assert len(text) < 1000 and "\n" not in text and "\x1b" not in text


def test_a_metadata_name_must_be_ascii(
    fault_server, dist_builders, json_page_of, tmp_path, client_for
):
    # U+212A KELVIN SIGN folds to "k": the name would pass for the project "kit".
    b = dist_builders
    wheel_name, wheel = b.wheel("kit", "1.0")
    meta = b.metadata("\u212ait", "1.0").encode()
    entry = {
        "filename": wheel_name,
        "url": f"/files/{wheel_name}",
        "hashes": {"sha256": b.digest(wheel)},
        "core-metadata": {"sha256": b.digest(meta)},
    }
    fault_server.route("/simple/kit/", b.Reply(json_page_of([entry]), content_type=JSON))
    fault_server.route(f"/files/{wheel_name}.metadata", b.Reply(meta))
    client = client_for(fault_server.url + "/simple/", tmp_path)
    text = failure(client, "get_dependencies", "kit", "1.0")
    assert "metadata Name '\\u212ait' is not a project name" in text


def _stored_wheel(b, method: int) -> bytes:
    data = bytearray(b.wheel("demo", "1.0")[1])
    # Mark every entry as compressed with a method zipfile does not know.
    for signature, offset in ((b"PK\x03\x04", 8), (b"PK\x01\x02", 10)):
        at = data.find(signature)
        while at >= 0:
            data[at + offset : at + offset + 2] = method.to_bytes(2, "little")
            at = data.find(signature, at + 4)
    return bytes(data)


@pytest.mark.parametrize(
    ("variant", "message"),
    [
        ("unknown zip method", "unreadable archive"),
        ("shake hash only", "no supported hash among shake_128"),
        ("marker that raises", "cannot be evaluated"),
    ],
)
def test_bad_files_give_a_message_with_the_url(
    fault_server, dist_builders, json_page_of, tmp_path, variant, message, client_for
):
    b = dist_builders
    wheel_name, wheel = b.wheel("demo", "1.0", ['six ; python_version ~= "abc"'])
    hashes = None
    if variant == "unknown zip method":
        wheel = _stored_wheel(b, 99)
    elif variant == "shake hash only":
        hashes = {"shake_128": "00" * 16}
    serve_wheel(fault_server, b, json_page_of, wheel_name, wheel, hashes=hashes)
    text = failure(
        client_for(fault_server.url + "/simple/", tmp_path), "get_dependencies", "demo", "1.0"
    )
    assert text.startswith(f"{fault_server.url}/files/{wheel_name}: ")
    assert message in text


def _range_fault(kind: str, b, wheel: bytes, path: str) -> list:
    size = len(wheel)
    if kind == "416 to the tail":
        return [b.Reply(status=416, headers={"Content-Range": f"bytes */{size}"})]
    if kind == "redirect loop":
        return [b.Reply(status=307, headers={"Location": path})] * 3
    body, stated = {
        "body longer than its Content-Range": (
            wheel[-100:] + b"more",
            f"{size - 100}-{size - 1}/{size}",
        ),
        "total larger than the file": (wheel, f"0-{size - 1}/{size * 1000}"),
        "overflowing Content-Range": (wheel, f"0-{2**64}/{2**64 + 1}"),
    }[kind]
    return [b.Reply(body, 206, headers={"Content-Range": f"bytes {stated}"})]


@pytest.mark.parametrize(
    "kind",
    [
        "416 to the tail",
        "body longer than its Content-Range",
        "total larger than the file",
        "overflowing Content-Range",
        "redirect loop",
    ],
)
def test_a_range_answer_that_does_not_fit_falls_back_to_the_whole_file(
    fault_server, dist_builders, json_page_of, tmp_path, kind, client_for
):
    b = dist_builders
    name, wheel = b.wheel("demo", "1.0", ["idna"])
    path = f"/files/{name}"
    serve_wheel(fault_server, b, json_page_of, name, wheel)
    fault_server.route(path, *_range_fault(kind, b, wheel, path), b.Reply(wheel))
    index = fault_server.url + "/simple/"
    assert dependency_names(client_for(index, tmp_path, max_redirects=2)) == ["idna"]
    asked = [h.get("Range") for p, h in fault_server.requests if p == path]
    assert asked[-1] is None and asked.count(None) == 1  # one whole, hash-checked download


@pytest.mark.parametrize(
    ("current", "location", "refused"),
    [
        ("https://a/simple/", "http://a/simple/demo/", True),
        ("https://a/simple/", "HTTP://b/demo/", True),
        ("https://a/simple/", "//b/simple/demo/", False),  # the scheme stays https
        ("http://a/simple/", "https://a/simple/demo/", False),
    ],
)
def test_a_redirect_from_https_to_http_is_refused(current, location, refused):
    answer = types.SimpleNamespace(status=302, headers={"Location": location})
    if refused:
        with pytest.raises(PackageIndexError, match="redirect from https to http refused"):
            redirect_target(current, answer)
    else:
        assert redirect_target(current, answer).startswith("https://")
