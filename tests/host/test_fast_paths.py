"""The fast paths change nothing: the command line's JSON is byte for byte the same with
and without each of them, cold, warm and revalidating, over a local index."""

from __future__ import annotations

import asyncio
import gc
import hashlib
import itertools
import json
import struct

import pytest
from packaging.version import Version
from tarnwel_master.business_layer.packages import (
    dependency_records,
    header_fields,
    http_session,
    json_pages,
    kept_markers,
    kept_metadata,
    marker_extras,
    page_files,
    parsed_pages,
    requirement_text,
    simple_index,
    simple_pages,
    zip_directory,
)
from tarnwel_master.business_layer.packages.errors import PackageIndexError
from tarnwel_master.business_layer.packages.file_names import version_text
from tarnwel_master.business_layer.packages.http_cache import HttpCache
from tarnwel_master.business_layer.packages.http_session import HttpClient
from tarnwel_master.business_layer.packages.package_index_client import PackageIndexClient
from tarnwel_master.business_layer.packages.page_files import FileGroups
from tarnwel_master.business_layer.packages.target import Target
from tarnwel_master.cli import event_loop
from tarnwel_master.cli.main import main
from tarnwel_master.settings_manager import SettingsManager

JSON = "application/vnd.pypi.simple.v1+json"

# project -> [(version, requires, file kinds)]; kinds name what the page lists for it, in
# page order.
RELEASES = {
    "app": [("1.0", ["web>=2", "db[pool]", "util"], "wheel")],
    "web": [
        ("1.0", ["util"], "wheel sdist"),
        # Markers spelled otherwise than packaging writes them, sharing comparisons.
        (
            "2.0",
            ["util>=1.5", 'colour; sys_platform == "win32"', "colour; (sys_platform=='win32')"],
            "wheel sdist other",
        ),
        ("2.1", ["util>=9"], "future-python"),  # no file fits this interpreter
        ("2.2", ["util"], "yanked"),
        ("3.0b1", ["util"], "wheel"),
    ],
    "db": [
        ("0.9", [], "sdist"),
        (
            "1.0",
            [
                'pool-lib; extra == "pool"',
                "pool-lib>=0.1; extra=='pool' and os_name!='nt'",
                "util<2",
            ],
            "wheel other",
        ),
    ],
    # The newest release is listed by its last file only.
    "pool-lib": [
        ("0.1", [], "wheel"),
        ("0.2.dev1", [], "wheel"),
        ("0.3", [], "yanked future-python wheel"),
    ],
    # The newest release has wheels for other interpreters only.
    "util": [(f"1.{minor}", [], "wheel sdist other") for minor in range(9)]
    + [("2.0", [], "other")],
}


@pytest.fixture
def checked_names(monkeypatch) -> list[str]:
    """The names of the page entries checked as files, in order, as they are checked."""
    names: list[str] = []
    checked_file = page_files.checked_file

    def counted(*args):
        names.append(args[2][0])
        return checked_file(*args)

    monkeypatch.setattr(page_files, "checked_file", counted)
    return names


@pytest.fixture
def local_index(fault_server, dist_builders):
    b = dist_builders
    for project, releases in RELEASES.items():
        files = []
        for version, requires, kinds in releases:
            extra = "Provides-Extra: pool\n" if project == "db" else ""
            wheel_name, wheel = b.wheel(project, version, requires, extra_headers=extra)
            stem = wheel_name.rsplit("-", 3)[0]
            entry = {"url": f"/files/{wheel_name}", "hashes": {"sha256": b.digest(wheel)}}
            fault_server.route(f"/files/{wheel_name}", b.Reply(wheel, ranges=True))
            if project == "web":  # its metadata as a file of its own, the others' by ranges
                info = b.metadata(project, version, requires).encode()
                entry["core-metadata"] = {"sha256": b.digest(info)}
                fault_server.route(f"/files/{wheel_name}.metadata", b.Reply(info))
            for kind in kinds.split():
                if kind == "wheel":
                    files.append({"filename": wheel_name, **entry, "size": len(wheel)})
                elif kind == "yanked":
                    files.append({"filename": wheel_name, **entry, "yanked": "broken build"})
                elif kind == "future-python":
                    files.append({"filename": wheel_name, **entry, "requires-python": ">=4"})
                elif kind == "other":
                    for tag in ("cp27-cp27m-win32", "cp39-abi3-macosx_11_0_arm64"):
                        other = f"{stem}-{tag}.whl"
                        files.append({"filename": other, **entry, "upload-time": "2020-01-01"})
                elif kind == "sdist":
                    info = b.metadata(project, version, requires).replace("2.1", "2.2", 1)
                    sdist_name, sdist = b.sdist(project, version, info)
                    fault_server.route(f"/files/{sdist_name}", b.Reply(sdist))
                    digest = b.digest(sdist)
                    url = f"/files/{sdist_name}"
                    files.append({"filename": sdist_name, "url": url, "hashes": {"sha256": digest}})
        files.append({"filename": f"{project}-0.1.egg", "url": "/files/x.egg", "hashes": {}})
        page = {"meta": {"api-version": "1.1"}, "name": project, "files": files}
        headers = {"Cache-Control": "max-age=600", "ETag": f'"{project}"'}
        fault_server.route(
            f"/simple/{project}/",
            b.Reply(json.dumps(page).encode(), content_type=JSON, headers=headers),
        )
    return fault_server


def resolve(server, cache_dir, capsys, *extra, root="app") -> str:
    argv = ["resolve", root, "--index-url", server.url + "/simple/", "--json", "-q"]
    status = main([*argv, "--ignore-installed", "--cache-dir", str(cache_dir), *extra])
    out = capsys.readouterr().out
    assert status == 0, out
    return out


def eager_groups(url, body, project, keep, limit=None):
    """Every entry of the page checked at once, as before entries were checked lazily."""
    files = simple_pages.parse_json_page(url, body, project, limit)
    groups = FileGroups.of_files(f for f in files if keep(f.filename, f.requires_python))
    groups.page, groups.project = url, project  # what its kept listing was worked out for
    return groups


def without(
    monkeypatch,
    fast_decoder: bool,
    fast_loop: bool,
    few_collections: bool,
    lazy: bool = True,
    kept_listing: bool = True,
    plain_requirements: bool = True,
    plain_headers: bool = True,
    plain_members: bool = True,
    reused_markers: bool = True,
    kept_clauses: bool = True,
    quick_listing: bool = True,
    kept_extras: bool = True,
    native_scan: bool = True,
) -> None:
    if not native_scan:  # every JSON page read in Python
        monkeypatch.setattr(simple_pages, "NATIVE_SCAN", False)
    if not quick_listing:  # every listed version's first file built and judged
        monkeypatch.setattr(page_files, "QUICK_LISTING", False)
    if not kept_extras:  # each requirement's extras worked out afresh
        monkeypatch.setattr(marker_extras, "kept_extras", False)
        monkeypatch.setattr(dependency_records, "kept_extras", False)
    if not reused_markers:  # a marker not in packaging's spelling parsed again from its text
        monkeypatch.setattr(requirement_text, "reuse_parsed", False)
        monkeypatch.setattr(requirement_text, "_markers", {})
        monkeypatch.setattr(requirement_text, "_parsed", {})
    if not kept_clauses:  # each comparison of each marker judged afresh
        monkeypatch.setattr(marker_extras, "kept_clauses", False)
    if not plain_members:  # every zip member read by zipfile
        monkeypatch.setattr(zip_directory, "plain_members", lambda records: None)
    if not plain_requirements:  # every requirement string read by packaging
        monkeypatch.setattr(requirement_text, "fast", False)
    if not plain_headers:  # every header section read by packaging's email parsing
        monkeypatch.setattr(header_fields, "plain_header_fields", lambda section: None)
    if not kept_listing:  # every listing worked out from its files' checks
        monkeypatch.setattr(FileGroups, "keep_listed", lambda *args: None)
    if not lazy:
        monkeypatch.setattr(simple_index, "group_json_page", eager_groups)
    if not fast_decoder:
        monkeypatch.setattr(json_pages, "msgspec", None)
        monkeypatch.setattr(kept_metadata, "msgspec", None)
        monkeypatch.setattr(parsed_pages, "msgspec", None)
    if not fast_loop:
        monkeypatch.setattr(event_loop, "_uvloop", lambda: None)
    if not few_collections:
        monkeypatch.setattr(event_loop, "THRESHOLDS", gc.get_threshold())


def test_the_reference_resolution_is_the_expected_one(local_index, tmp_path, capsys):
    result = json.loads(resolve(local_index, tmp_path, capsys, "--no-cache"))
    chosen = {p["spec"]["name"]: p["spec"]["version"] for p in result["packages"]}
    assert chosen == {"app": "1.0", "web": "2.0", "db": "1.0", "pool-lib": "0.3", "util": "1.8"}


# The order of ``without``'s switches.
SWITCHES = (
    "fast_decoder",
    "fast_loop",
    "few_collections",
    "lazy",
    "kept_listing",
    "plain_requirements",
    "plain_headers",
    "plain_members",
    "reused_markers",
    "kept_clauses",
    "quick_listing",
    "kept_extras",
    "native_scan",
)
_REST = len(SWITCHES) - 3
# Every mix of the first three, each of the others off alone, then all of them off.
_CASES = (
    [(*flags, *[True] * _REST) for flags in itertools.product([True, False], repeat=3)]
    + [tuple(i != off for i in range(len(SWITCHES))) for off in range(3, len(SWITCHES))]
    + [(False,) * len(SWITCHES)]
)


def _off(flags: tuple[bool, ...]) -> str:
    if not any(flags):
        return "all-off"
    return "-".join(name for name, on in zip(SWITCHES, flags, strict=True) if not on) or "all-on"


@pytest.mark.parametrize("flags", _CASES, ids=map(_off, _CASES))
def test_same_json_with_and_without_each_fast_path(
    local_index, tmp_path, capsys, monkeypatch, flags
):
    reference = resolve(local_index, tmp_path / "reference", capsys, "--no-cache")
    without(monkeypatch, *flags)
    cache = tmp_path / "cache"
    runs = {
        "cold": resolve(local_index, cache, capsys),
        "warm": resolve(local_index, cache, capsys),
        "refresh": resolve(local_index, cache, capsys, "--refresh"),
        "uncached": resolve(local_index, tmp_path / "uncached", capsys, "--no-cache"),
    }
    assert runs == dict.fromkeys(runs, reference)


@pytest.mark.parametrize("write_behind", [True, False])
@pytest.mark.parametrize("inline_bytes", [0, http_session.INLINE_ENTRY_BYTES])
def test_same_json_with_cache_entries_on_the_loop_or_in_threads(
    local_index, tmp_path, capsys, monkeypatch, inline_bytes, write_behind
):
    """Small entries are read and written on the loop, larger ones in a worker thread;
    the entries the process makes, by the cache's own writer thread."""
    reference = resolve(local_index, tmp_path / "reference", capsys, "--no-cache")
    monkeypatch.setattr(http_session, "INLINE_ENTRY_BYTES", inline_bytes)
    monkeypatch.setattr(http_session, "WRITE_BEHIND", write_behind)
    handed_off = []
    to_thread = asyncio.to_thread

    def counted(fn, *args):
        if getattr(fn, "__func__", None) in (HttpCache.load, HttpCache.store):
            handed_off.append(fn.__name__)
        return to_thread(fn, *args)

    monkeypatch.setattr(asyncio, "to_thread", counted)
    cache = tmp_path / "cache"
    runs = [resolve(local_index, cache, capsys, *extra) for extra in ((), (), ("--refresh",))]
    assert runs == [reference] * 3
    # Every entry here is small: all on the loop, or (with no size allowed) all handed off.
    assert bool(handed_off) == (inline_bytes == 0)
    assert inline_bytes > 0 or {"load", "store"} <= set(handed_off)


@pytest.mark.parametrize("inline_bytes", [0, simple_index.INLINE_PAGE_BYTES])
def test_same_json_with_page_work_on_the_loop_or_in_threads(
    local_index, tmp_path, capsys, monkeypatch, inline_bytes
):
    """Small pages are grouped and their rows kept on the loop, larger ones in a thread."""
    reference = resolve(local_index, tmp_path / "reference", capsys, "--no-cache")
    monkeypatch.setattr(simple_index, "INLINE_PAGE_BYTES", inline_bytes)
    handed_off = []
    to_thread = asyncio.to_thread

    def counted(fn, *args):
        handed_off.append(getattr(fn, "__name__", ""))
        return to_thread(fn, *args)

    monkeypatch.setattr(asyncio, "to_thread", counted)
    cache = tmp_path / "cache"
    runs = [resolve(local_index, cache, capsys, *extra) for extra in ((), (), ("--refresh",))]
    assert runs == [reference] * 3
    page_work = {"_page_groups", "groups_from_bytes"} & set(handed_off)
    assert page_work == (set() if inline_bytes else {"_page_groups", "groups_from_bytes"})


def test_collector_settings_are_restored_after_a_run(local_index, tmp_path, capsys):
    before = gc.get_threshold()
    resolve(local_index, tmp_path, capsys)
    assert gc.get_threshold() == before and gc.get_freeze_count() == 0


@pytest.mark.parametrize(
    "body",
    [
        b'{"meta": {"api-version": "1.0"}, "files": [{"filename": "a-1.tar.gz", "url": 3}]}',
        b'{"meta": {"api-version": 1}, "files": []}',
        b'{"files": []}',
        b'{"meta": {"api-version": "1.0"}, "files": [{"filename": "a", "url": "u", "hashes": []}]}',
        b'{"meta": {"api-version": "1.0"}, "files": {}}',
        b"[1, 2",
        b"\xff\xfe",
    ],
)
def test_both_decoders_refuse_a_malformed_page_in_the_same_words(body, monkeypatch):
    with pytest.raises(json_pages.MalformedPage) as fast:
        json_pages.page_entries(body)
    with pytest.raises(json_pages.MalformedPage) as pure:
        json_pages.page_entries(body, fast=False)
    assert str(fast.value) == str(pure.value)


@pytest.mark.parametrize(
    "body",
    [
        # Values of any type where the pages' readers judge them, NaN, a byte-order mark.
        b'{"meta": {"api-version": "1.1", "x": NaN}, "files": [{"filename": "a-1.tar.gz",'
        b' "url": "u", "yanked": 1, "requires-python": 3, "core-metadata": null,'
        b' "dist-info-metadata": {"sha256": "ab"}}]}',
        b'\xef\xbb\xbf{"meta": {"api-version": "1.0"}, "files": []}',
        b'{"meta": {"api-version": "1.0"}, "files": [{"filename": "a-1.whl", "url": "u",'
        b' "dist-info-metadata": true, "hashes": {"sha256": "00"}, "size": 5}]}',
    ],
)
def test_both_decoders_give_the_same_entries(body):
    assert json_pages.page_entries(body) == json_pages.page_entries(body, fast=False)


# Every value of a usual type in each of its shapes; the typed decoder reads this page.
USUAL_PAGE = json.dumps(
    {
        "meta": {"api-version": "1.1"},
        "files": [
            {"filename": "a-1.0.tar.gz", "url": "/f/a-1.0.tar.gz#sha256=00", "hashes": {}},
            {
                "filename": "a-1.0-py3-none-any.whl",
                "url": "https://h/f/a.whl?x=1",
                "hashes": {"sha256": "ab", "md5": "cd"},
                "requires-python": ">=3",
                "yanked": True,
                "core-metadata": {"sha256": "ef"},
                "size": 5,
                "upload-time": "2020-01-01T00:00:00Z",
            },
            {"filename": "a-2.0.zip", "url": "../a.zip", "yanked": "bad", "size": -1},
            {"filename": "a-2.0-py3-none-any.whl", "url": "u", "dist-info-metadata": True},
            {"filename": "a-3.0.tar.gz", "url": "u", "core-metadata": False, "yanked": False},
            {"filename": "a-3.0-cp27-cp27m-win32.whl", "url": "u", "requires-python": ""},
        ],
    }
).encode()


def _skips_zip(filename, requires_python):
    return not filename.endswith(".zip")


@pytest.mark.parametrize(
    "body",
    [
        USUAL_PAGE,
        # A digest that is no text, in a skipped entry and in a kept one.
        USUAL_PAGE.replace(b'"size": -1', b'"size": -1, "hashes": {"sha256": 1}'),
        USUAL_PAGE.replace(b'"md5": "cd"', b'"md5": null'),
        # Hashes that are no object, in a skipped entry: refused in the same words.
        USUAL_PAGE.replace(b'"size": -1', b'"size": -1, "hashes": ["ab"]'),
    ],
    ids=["usual", "skipped digest", "kept digest", "skipped hashes"],
)
@pytest.mark.parametrize("keep", [None, _skips_zip], ids=["all", "filtered"])
def test_typed_entries_are_those_of_the_pages_reader(monkeypatch, body, keep):
    pytest.importorskip("msgspec")  # the typed reader is msgspec's
    page = "https://h/simple/a/"

    def entries():
        try:
            return simple_pages._json_entries(page, body, keep, None)
        except PackageIndexError as exc:
            return str(exc)

    assert (json_pages.typed_files(body) is None) == (b'["ab"]' in body)
    fast = entries()
    monkeypatch.setattr(json_pages, "msgspec", None)
    assert entries() == fast
    assert isinstance(fast, str) == (b'["ab"]' in body)


def test_warm_runs_reuse_the_parsed_files_without_reading_or_parsing_pages(
    local_index, tmp_path, capsys, monkeypatch
):
    cache = tmp_path / "cache"
    reference = resolve(local_index, cache, capsys)
    read: list[str] = []
    get_page = HttpClient.get_page

    async def counted(self, url, *args, **kwargs):
        read.append(url)
        return await get_page(self, url, *args, **kwargs)

    def unparsed(*args, **kwargs):
        raise AssertionError("a page was parsed again")

    monkeypatch.setattr(HttpClient, "get_page", counted)
    monkeypatch.setattr(simple_index, "group_json_page", unparsed)
    local_index.requests.clear()
    assert resolve(local_index, cache, capsys) == reference
    assert not [url for url in read if "/simple/" in url]  # fresh: not even read back
    # Revalidated (answered 304): read again, and the kept files still stand for them.
    assert resolve(local_index, cache, capsys, "--refresh") == reference
    asked = [headers for path, headers in local_index.requests if path.startswith("/simple/")]
    assert len(asked) == len(RELEASES) and all("If-None-Match" in h for h in asked)


@pytest.mark.parametrize(
    "lazy, kept_listing, quick_listing",
    [(True, True, True), (False, True, True), (True, False, True), (True, True, False)],
    ids=["lazy", "eager", "unkept", "built"],
)
def test_listed_versions_are_those_with_a_usable_file_not_yanked(
    local_index, tmp_path, monkeypatch, checked_names, lazy, kept_listing, quick_listing
):
    without(monkeypatch, True, True, True, lazy, kept_listing, quick_listing=quick_listing)
    manager = SettingsManager(
        index_url=local_index.url + "/simple/", cache_dir=str(tmp_path), retries=0
    )
    checks = checked_names
    checked_while_listing = []

    async def scenario():
        async with PackageIndexClient(manager) as client:
            versions = {project: await client.get_versions(project) for project in RELEASES}
            checked_while_listing.append(len(checks))
            pinned = await client.release_files("web", "2.2")
            newest = await client.release_files("pool-lib", "0.3")
            return versions, pinned, newest, await client.yanked_release("web", "==2.2")

    expected = {
        project: sorted(
            (v for v, _, kinds in releases if {"wheel", "sdist"} & set(kinds.split())),
            key=Version,
            reverse=True,
        )
        for project, releases in RELEASES.items()
    }
    for run in ("cold", "warm"):
        checks.clear()
        versions, pinned, newest, yanked = asyncio.run(scenario())
        assert versions == expected
        assert [file.yanked for _, file in pinned] == [True]
        assert [file.yanked for _, file in newest] == [False]
        assert yanked == ("2.2", "broken build")
        # Warm, a kept listing stands for the checks; each file used is still checked.
        while_listing = checked_while_listing.pop()
        if (run == "warm" and kept_listing) or (lazy and quick_listing):
            assert while_listing == 0  # judged by the names: no file built
        elif lazy:  # an eager page was checked as it was read
            assert while_listing > 0
        if lazy or run == "warm":
            assert "pool_lib-0.3-py3-none-any.whl" in checks


def _entry(filename, requires_python=None, yanked=None, location=None):
    location = location or f"https://files.example/{filename}"
    return (filename, location, {}, requires_python, yanked, None, None, None)


# Each version's entries in page order; the listing shows the first usable one not yanked.
LISTING_ENTRIES = [
    _entry("demo-1.0-py3-none-any.whl"),
    _entry("demo-01.2-py3-none-any.whl"),  # shown as "1.2"
    _entry("demo-2.0RC1.tar.gz"),  # shown as "2.0rc1"
    _entry("demo-1!5.0.tar.gz"),
    _entry("demo-6.1_post1.tar.gz"),
    _entry("demo-6.2.post1.dev2-py2.py3-none-any.whl"),
    _entry("demo-3.0-py3-none-any.whl", yanked=""),
    _entry("demo-3.0.tar.gz"),
    _entry("demo-3.1-cp27-cp27m-win32.whl"),  # fits no target here
    _entry("demo-3.1.tar.gz", requires_python=">=4"),
    _entry("demo-3.1-1-py3-none-any.whl", requires_python="not a specifier"),
    _entry("other-4.0-py3-none-any.whl"),
    _entry("..demo-4.0.tar.gz"),
    _entry("demo-4.0.tar.gz", location="ftp://files.example/demo-4.0.tar.gz"),
    _entry("demo-4.0-x-py3-none-any.whl"),  # a build tag must start with a digit
    _entry("demo-4.0-py3-none-any.whl"),
    _entry("demo-7.0.tar.gz", yanked="broken"),
    _entry("demo-8.0-py3-none-bogus_platform.whl"),
]


def test_the_quick_listing_shows_what_building_each_file_shows(monkeypatch, checked_names):
    target = Target()
    built = checked_names

    def listed(quick: bool) -> list[tuple[Version, str]]:
        monkeypatch.setattr(page_files, "QUICK_LISTING", quick)
        groups = FileGroups.of_entries("https://example.org/simple/demo/", "demo", LISTING_ENTRIES)
        return list(groups.listed_answer(target.offers).items())

    quick = listed(True)
    # Only a version with an entry failing a check is worked out the full way (to log why).
    assert {version_text(name) for name in built} == {"4.0"}
    assert quick == listed(False)
    assert [text for _, text in quick] == [
        "1!5.0", "6.2.post1.dev2", "6.1.post1", "4.0", "3.1", "3.0", "2.0rc1", "1.2", "1.0"
    ]  # fmt: skip


MAC = ("--platform", "macosx_11_0_arm64", "--python-version", "3.9")


def test_a_kept_listing_serves_its_own_target_only(local_index, tmp_path, capsys):
    here = resolve(local_index, tmp_path / "here", capsys, "--no-cache", root="util")
    there = resolve(local_index, tmp_path / "there", capsys, "--no-cache", *MAC, root="util")
    assert here != there  # util's newest release has wheels for the Mac only
    cache = tmp_path / "cache"
    for extra in ((), MAC, (), MAC):
        assert resolve(local_index, cache, capsys, *extra, root="util") == (
            there if extra else here
        )


def _kept_listing_codec():
    return parsed_pages.msgspec.msgpack if parsed_pages.msgspec is not None else None


@pytest.mark.parametrize("damage", ["flipped", "truncated", "another target's"])
def test_a_damaged_or_mismatching_kept_listing_is_not_trusted(
    local_index, tmp_path, capsys, damage
):
    cache = tmp_path / "cache"
    reference = resolve(local_index, cache, capsys, root="util")
    ((path, (head, body)),) = _kept_entries(cache, "\nparsed:").items()  # util's page
    if damage == "flipped":
        data = path.read_bytes()
        path.write_bytes(data[:-1] + bytes([data[-1] ^ 1]))
    elif damage == "truncated":
        path.write_bytes(path.read_bytes()[:-3])
    else:
        codec = _kept_listing_codec()
        digest, scope, rows = codec.decode(body) if codec is not None else json.loads(body)
        # What another target's listing would show: the release with foreign wheels only.
        rows = [
            [text, entries, text if text == "2.0" else listed] for text, entries, listed in rows
        ]
        scope = "another target" + scope[scope.index("\n") :]
        kept = [digest, scope, rows]
        _write_entry(path, head, codec.encode(kept) if codec else json.dumps(kept).encode())
    assert resolve(local_index, cache, capsys, root="util") == reference
    # And kept sound again.
    assert _kept_entries(cache, "\nparsed:")[path][1] == body


def _kept_entries(cache_dir, asked: str) -> dict:
    """The cache's entries whose key holds ``asked``: path -> (head, body)."""
    found = {}
    for path in cache_dir.glob("http/*/*"):
        data = path.read_bytes()
        (size,) = struct.unpack_from(">I", data)
        head = json.loads(data[4 : 4 + size])
        if asked in head["key"]:
            found[path] = (head, data[4 + size :])
    return found


def _kept_metadata_entries(cache_dir) -> dict:
    """The cache's entries of kept metadata: path -> (head, body)."""
    return _kept_entries(cache_dir, f"\n{kept_metadata.metadata_asked()}")


def _write_entry(path, head: dict, body: bytes) -> None:
    head = {**head, "size": len(body), "sha256": hashlib.sha256(body).hexdigest()}
    text = json.dumps(head).encode()
    path.write_bytes(struct.pack(">I", len(text)) + text + body)


@pytest.fixture
def parses(monkeypatch) -> list[str]:
    """The origins of the METADATA parsed from here on."""
    parsed: list[str] = []
    parse = simple_index.parse_metadata

    def counted(data, origin, **kwargs):
        parsed.append(origin)
        return parse(data, origin, **kwargs)

    monkeypatch.setattr(simple_index, "parse_metadata", counted)
    return parsed


@pytest.mark.parametrize("fast_decoder", [True, False])
def test_warm_runs_reuse_the_parsed_metadata_and_markers_without_reading_them(
    local_index, tmp_path, capsys, monkeypatch, parses, fast_decoder
):
    without(monkeypatch, fast_decoder, True, True)
    cache = tmp_path / "cache"
    reference = resolve(local_index, cache, capsys)
    kept = _kept_metadata_entries(cache)
    assert parses and len(kept) == len(set(parses))  # both ways of reading metadata
    assert {".metadata" in origin for origin in parses} == {True, False}
    loaded: list[str] = []
    load = HttpCache.load

    def counted(self, key):
        loaded.append(key)
        return load(self, key)

    def unparsed(*args, **kwargs):
        raise AssertionError("a marker was parsed again")

    monkeypatch.setattr(HttpCache, "load", counted)
    monkeypatch.setattr(marker_extras, "parsed_marker", unparsed)  # its answers are kept too
    parses.clear()
    local_index.requests.clear()
    assert resolve(local_index, cache, capsys) == reference
    assert not parses and not local_index.requests
    assert not [key for key in loaded if "range:metadata" in key or key.endswith("\n*/*")]


def _reshaped(body: bytes) -> bytes:
    """The same row with its requirements replaced by a text, in the entry's encoding."""
    codec = kept_metadata.msgspec.msgpack if kept_metadata.msgspec is not None else None
    row = codec.decode(body) if codec is not None else json.loads(body)
    row[-1] = "not a list"
    return codec.encode(row) if codec is not None else json.dumps(row).encode()


@pytest.mark.parametrize("damage", ["flipped", "truncated", "reshaped", "another release"])
def test_a_damaged_or_tampered_kept_metadata_is_parsed_again(
    local_index, tmp_path, capsys, parses, damage
):
    cache = tmp_path / "cache"
    reference = resolve(local_index, cache, capsys)
    kept = _kept_metadata_entries(cache)
    bodies = [body for _head, body in kept.values()]
    for i, (path, (head, body)) in enumerate(kept.items()):
        if damage == "flipped":
            data = path.read_bytes()
            path.write_bytes(data[:-1] + bytes([data[-1] ^ 1]))
        elif damage == "truncated":
            path.write_bytes(path.read_bytes()[:-3])
        elif damage == "reshaped":
            _write_entry(path, head, _reshaped(body))
        else:
            _write_entry(path, head, bodies[(i + 1) % len(bodies)])
    parses.clear()
    assert resolve(local_index, cache, capsys) == reference
    assert len(set(parses)) == len(kept)  # each read again from its source
    # And kept sound again.
    parses.clear()
    assert resolve(local_index, cache, capsys) == reference
    assert not parses


@pytest.mark.parametrize(
    "row, kept",
    [
        ([9, "demo", "1.0", ">=3.8", ["x"], ["a>=1", "a>=1"], [["a", ">=1", ["x"], None]]], True),
        ([9, "demo", "1.0", None, [], ["a b"], None], True),  # an invalid one: unparsed
        ([True, "demo", "1.0", None, [], [], []], False),  # a bool for the size
        ([1.0, "demo", "1.0", None, [], [], []], False),
        ([-1, "demo", "1.0", None, [], [], []], False),
        ([1, "not a name", "1.0", None, [], [], []], False),
        ([1, "demo", "", None, [], [], []], False),
        ([1, "demo", "1.0", 3, [], [], []], False),
        ([1, "demo", "1.0", None, [], ["a"], [["a", "", [1], None]]], False),
        ([1, "demo", "1.0", None, [], [], [["a", "", [], None]]], False),  # more than declared
        ([1, "demo", "1.0", None, [], ["a"], [["a", "", []]]], False),
        ([1, "demo", "1.0", None, [], [], [], "more"], False),
    ],
)
def test_kept_metadata_rows_read_alike_by_either_decoder(monkeypatch, row, kept):
    msgspec = pytest.importorskip("msgspec")
    typed = kept_metadata.metadata_from_bytes(msgspec.msgpack.encode(row))
    monkeypatch.setattr(kept_metadata, "msgspec", None)
    checked = kept_metadata.metadata_from_bytes(json.dumps(row).encode())
    assert (typed is not None) == kept
    assert typed == checked
    if kept:
        assert typed[1].requirements == checked[1].requirements


def test_kept_marker_answers_serve_their_own_environment_only(tmp_path):
    cache = HttpCache(tmp_path, 1 << 20)
    here = {"sys_platform": "linux", "python_version": "3.10"}
    answers = {
        'sys_platform == "win32"': (False, frozenset()),
        'extra == "a"': (False, frozenset({"a"})),
    }
    kept_markers.store_answer_sets(cache, here, answers)
    assert kept_markers.load_answer_sets(cache, here) == answers
    assert kept_markers.load_answer_sets(cache, {**here, "sys_platform": "win32"}) == {}
