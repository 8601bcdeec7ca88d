"""Wheel metadata through range requests, and the whole-file fallback."""

from __future__ import annotations

import asyncio
import io
import os
import zipfile

import pytest
from tarnwel_master.business_layer.packages.errors import DistributionError, PackageIndexError
from tarnwel_master.business_layer.packages.package_index_client import PackageIndexClient
from tarnwel_master.business_layer.packages.remote_zip import SparseFile, _Missing
from tarnwel_master.settings_manager import SettingsManager

JSON = "application/vnd.pypi.simple.v1+json"
REQUIRES = ["idna>=3", 'pysocks; extra == "socks"']


def large_wheel(metadata: str) -> tuple[str, bytes]:
    """METADATA first, then a megabyte of noise, then a central directory over 64 KiB."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("demo-1.0.dist-info/METADATA", metadata)
        archive.writestr("demo/blob.bin", os.urandom(1 << 20))
        for i in range(1500):
            archive.writestr(f"demo/generated/module_with_a_long_name_{i:05}.py", "")
        archive.writestr("demo-1.0.dist-info/WHEEL", "Wheel-Version: 1.0\n")
    return "demo-1.0-py3-none-any.whl", buffer.getvalue()


def corrupt_member(wheel: bytes) -> bytes:
    """The same archive with METADATA's compressed bytes changed: its CRC-32 fails."""
    with zipfile.ZipFile(io.BytesIO(wheel)) as archive:
        info = archive.getinfo("demo-1.0.dist-info/METADATA")
    start = info.header_offset + 30 + len(info.filename) + len(info.extra) + 2
    data = bytearray(wheel)
    data[start] ^= 0xFF
    return bytes(data)


@pytest.mark.parametrize(
    ("ranges", "corrupt", "whole_downloads"),
    [(True, False, 0), (False, False, 1), (True, True, 1)],
    ids=["ranges", "ranges-refused", "corrupt-member-falls-back"],
)
def test_wheel_metadata_by_ranges(
    fault_server, dist_builders, json_page_of, tmp_path, ranges, corrupt, whole_downloads
):
    b = dist_builders
    name, wheel = large_wheel(b.metadata("demo", "1.0", REQUIRES, "Provides-Extra: socks\n"))
    served = corrupt_member(wheel) if corrupt else wheel
    entry = {"filename": name, "url": f"/files/{name}", "hashes": {"sha256": b.digest(wheel)}}
    fault_server.route("/simple/demo/", b.Reply(json_page_of([entry]), content_type=JSON))
    fault_server.route(f"/files/{name}", b.Reply(served, ranges=ranges))
    settings = SettingsManager(
        index_url=fault_server.url + "/simple/", cache_dir=str(tmp_path), retries=0
    )

    async def scenario():
        async with PackageIndexClient(settings) as client:
            return await client.get_dependencies("demo", "1.0")

    if corrupt:  # the whole file is then read, and its hash refuses it
        with pytest.raises(PackageIndexError, match="sha256 hash mismatch"):
            asyncio.run(scenario())
    else:
        assert asyncio.run(scenario()) == [
            {"name": "idna", "version_spec": ">=3", "markers": "", "extras": []},
            {"name": "pysocks", "version_spec": "", "markers": 'extra == "socks"', "extras": []},
        ]
    asked = [headers.get("Range") for path, headers in fault_server.requests if name in path]
    assert asked.count(None) == whole_downloads
    if ranges:
        # The tail, the rest of the central directory, then the member: never the noise.
        assert [r is not None for r in asked[:3]] == [True] * 3 and asked[0] == "bytes=-65536"
        assert len(asked) == 3 + whole_downloads
    assert (tmp_path / name).exists() == (whole_downloads == 1 and not corrupt)


def serve_large_wheel(server, b, json_page_of, *, url=None, auth=None, requires=REQUIRES, **reply):
    name, wheel = large_wheel(b.metadata("demo", "1.0", requires, "Provides-Extra: socks\n"))
    entry = {
        "filename": name,
        "url": url or f"/files/{name}",
        "hashes": {"sha256": b.digest(wheel)},
    }
    page = json_page_of([entry])
    server.route("/simple/demo/", b.Reply(page, content_type=JSON, auth=auth))
    server.route(f"/files/{name}", b.Reply(wheel, ranges=True, auth=auth, **reply))
    return name, wheel


def dependencies(index_url, tmp_path, **settings):
    manager = SettingsManager(index_url=index_url, cache_dir=str(tmp_path), retries=0, **settings)

    async def scenario():
        async with PackageIndexClient(manager) as client:
            return await client.get_dependencies("demo", "1.0")

    return asyncio.run(scenario())


@pytest.mark.parametrize(
    ("settings", "message", "ranges_asked"),
    [
        ({"max_archive_members": 100}, "entries exceeds the limit of 100", 1),
        ({"max_metadata_bytes": 40}, "exceeds the limit of 40", 2),
    ],
    ids=["entry-count-from-the-end-record", "metadata-member-size"],
)
def test_ranged_reads_keep_the_archive_bounds(
    fault_server, dist_builders, json_page_of, tmp_path, settings, message, ranges_asked
):
    name, _ = serve_large_wheel(fault_server, dist_builders, json_page_of)
    with pytest.raises(DistributionError, match=message):
        dependencies(fault_server.url + "/simple/", tmp_path, **settings)
    asked = [h.get("Range") for path, h in fault_server.requests if name in path]
    # Refused as soon as the bound shows, and the whole file is not fetched to learn it again.
    assert None not in asked and len(asked) == ranges_asked


@pytest.mark.parametrize("invalid", [False, True], ids=["valid", "invalid-requirement"])
def test_a_warm_run_asks_nothing_of_a_wheel_read_by_ranges(
    fault_server, dist_builders, json_page_of, tmp_path, invalid
):
    """Only its parsed form is kept, and it answers alike, a refusal included."""
    requires = [*REQUIRES, "idna >=="] if invalid else REQUIRES
    serve_large_wheel(fault_server, dist_builders, json_page_of, requires=requires)
    index_url = fault_server.url + "/simple/"

    def outcome():
        try:
            return dependencies(index_url, tmp_path)
        except DistributionError as exc:
            return str(exc)

    cold = outcome()
    assert ("invalid Requires-Dist 'idna >=='" in str(cold)) == invalid
    fault_server.requests.clear()
    assert outcome() == cold
    assert fault_server.requests == []


def test_ranged_reads_carry_credentials_only_to_the_index_host(
    fault_server, dist_builders, json_page_of, tmp_path
):
    b = dist_builders
    name, wheel = large_wheel(b.metadata("demo", "1.0", REQUIRES, "Provides-Extra: socks\n"))
    other_host = fault_server.url.replace("127.0.0.1", "localhost")
    entry = {"filename": name, "url": f"/files/{name}", "hashes": {"sha256": b.digest(wheel)}}
    fault_server.route(
        "/simple/demo/", b.Reply(json_page_of([entry]), content_type=JSON, auth="user:pw")
    )
    moved = {"Location": f"{other_host}/elsewhere/{name}"}
    fault_server.route(f"/files/{name}", b.Reply(status=302, headers=moved, auth="user:pw"))
    fault_server.route(f"/elsewhere/{name}", b.Reply(wheel, ranges=True))
    index = fault_server.url.replace("://", "://user:pw@") + "/simple/"
    assert [d["name"] for d in dependencies(index, tmp_path)] == ["idna", "pysocks"]
    hops = [(p.split("/")[1], h) for p, h in fault_server.requests if name in p]
    assert {where for where, _ in hops} == {"files", "elsewhere"}
    assert all(h.get("Range") for _, h in hops)  # every hop is a ranged one
    assert all(("Authorization" in h) == (where == "files") for where, h in hops)


def test_a_dripping_range_is_given_up(fault_server, dist_builders, json_page_of, tmp_path):
    name, _ = serve_large_wheel(fault_server, dist_builders, json_page_of, drip=0.01)
    settings = {"min_rate": 1000, "min_rate_after": 0.3}
    with pytest.raises(PackageIndexError, match="transfer too slow") as info:
        dependencies(fault_server.url + "/simple/", tmp_path, **settings)
    assert str(info.value).startswith(f"{fault_server.url}/files/{name}: ")
    assert fault_server.count(f"/files/{name}") == 1


@pytest.mark.parametrize(
    ("ranges", "max_file_bytes", "refusal"),
    [
        (True, 400_000, None),  # the wheel is larger; the ranges read of it are not
        (True, 100_000, "reading by ranges exceeds the limit of 100000 bytes"),
        (False, 400_000, "bytes exceeds the limit of 400000 bytes"),
    ],
    ids=["ranges-within", "ranges-beyond", "whole-file-beyond"],
)
def test_the_file_bound_holds_for_the_bytes_fetched(
    fault_server, dist_builders, json_page_of, tmp_path, ranges, max_file_bytes, refusal
):
    name, wheel = serve_large_wheel(fault_server, dist_builders, json_page_of)
    if not ranges:
        fault_server.route(f"/files/{name}", dist_builders.Reply(wheel, ranges=False))
    assert len(wheel) > 2 * max_file_bytes
    index = fault_server.url + "/simple/"
    if refusal is None:
        found = dependencies(index, tmp_path, max_file_bytes=max_file_bytes)
        assert [d["name"] for d in found] == ["idna", "pysocks"]
        return
    with pytest.raises(PackageIndexError) as info:
        dependencies(index, tmp_path, max_file_bytes=max_file_bytes)
    assert str(info.value).endswith(f"{refusal} (setting max-file-bytes)")


DATA = bytes(range(100))


@pytest.mark.parametrize(
    ("pieces", "present"),
    [
        ([(0, 10), (10, 20)], [(0, 20)]),  # touching
        ([(5, 15), (0, 8)], [(0, 15)]),  # overlapping, the later one first
        ([(10, 20), (30, 40), (0, 50)], [(0, 50)]),  # one covering two
        ([(30, 40), (10, 20), (18, 32)], [(10, 40)]),  # one bridging two
        ([(0, 10), (20, 30)], [(0, 10), (20, 30)]),  # apart
        ([(60, 70), (0, 5), (40, 45), (2, 41)], [(0, 45), (60, 70)]),
    ],
)
def test_sparse_file_merges_what_overlaps_or_touches(pieces, present):
    sparse = SparseFile(len(DATA))
    for start, end in pieces:
        sparse.add(start, DATA[start:end])
    for start, end in present:
        sparse.seek(start)
        assert sparse.read(end - start) == DATA[start:end]  # one range: no gap inside
        assert sparse.next_present(start) == next((s for s, _ in present if s > start), len(DATA))
    first, end = present[0]
    if end < len(DATA):
        sparse.seek(first)
        with pytest.raises(_Missing) as info:
            sparse.read(end - first + 1)  # one byte past the range
        assert (info.value.start, info.value.end) == (first, end + 1)


def test_sparse_file_keeps_the_newer_bytes_where_ranges_overlap():
    sparse = SparseFile(20)
    sparse.add(0, b"a" * 10)
    sparse.add(5, b"b" * 10)
    sparse.add(12, b"c" * 8)
    assert sparse.read() == b"a" * 5 + b"b" * 7 + b"c" * 8
