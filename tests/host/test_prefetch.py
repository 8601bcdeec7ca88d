"""Fetching ahead and caching change nothing in a resolution's result."""

from __future__ import annotations

import asyncio
import io
import zipfile

import pytest
from tarnwel_master.settings_manager import SettingsManager

JSON = "application/vnd.pypi.simple.v1+json"

# Several versions, first-met conflicts, pre-releases, extras, a marker that cannot hold
# here, a release whose download fails its hash and one offered only as an sdist.
GRAPH = {
    ("app", "1.0"): ["lib-a>=1", "lib-b", "lib-c[fast]", "only-sdist"],
    ("lib-a", "1.0"): ["shared"],
    ("lib-a", "2.0"): ["shared==1.0"],
    ("lib-b", "1.0"): ["shared>=2", "broken"],
    ("lib-c", "1.0"): ['speedy; extra == "fast"', 'winonly; sys_platform == "win32"'],
    ("shared", "1.0"): [],
    ("shared", "2.0"): ["lib-a<2"],
    ("shared", "3.0rc1"): [],
    ("speedy", "1.0"): ["shared>1"],
    ("broken", "1.0"): [],
}


@pytest.fixture
def graph_index(fault_server, dist_builders, json_page_of):
    b = dist_builders
    pages: dict[str, list] = {}
    for (name, version), requires in GRAPH.items():
        extra = "Provides-Extra: fast\n" if name == "lib-c" else ""
        meta = b.metadata(name, version, requires, extra)
        stem = f"{name.replace('-', '_')}-{version}"
        filename = f"{stem}-py3-none-any.whl"
        _, wheel = b.wheel(name, version, requires)
        if extra:  # the builder writes no Provides-Extra: put this METADATA in
            buffer = io.BytesIO()
            with zipfile.ZipFile(buffer, "w") as archive:
                archive.writestr(f"{stem}.dist-info/METADATA", meta)
            wheel = buffer.getvalue()
        digest = "0" * 64 if name == "broken" else b.digest(wheel)
        pages.setdefault(name, []).append(
            {"filename": filename, "url": f"/files/{filename}", "hashes": {"sha256": digest}}
        )
        headers = {"Cache-Control": "max-age=600"}
        fault_server.route(
            f"/files/{filename}", b.Reply(wheel, headers=headers, ranges=name != "broken")
        )
    sdist_name, sdist = b.sdist(
        "only-sdist",
        "0.5",
        "Metadata-Version: 2.2\nName: only-sdist\nVersion: 0.5\nRequires-Dist: shared<3\n",
    )
    pages["only-sdist"] = [
        {
            "filename": sdist_name,
            "url": f"/files/{sdist_name}",
            "hashes": {"sha256": b.digest(sdist)},
        }
    ]
    fault_server.route(f"/files/{sdist_name}", b.Reply(sdist))
    for name, files in pages.items():
        reply = b.Reply(
            json_page_of(files),
            content_type=JSON,
            headers={"Cache-Control": "max-age=600", "ETag": f'"{name}"'},
            delay=0.1,  # long enough for pages fetched ahead to overlap
        )
        fault_server.route(f"/simple/{name}/", reply)
    return fault_server


def resolve_app(server, cache_dir, **settings) -> dict:
    from tarnwel_master.business_layer.dependency_resolver import DependencyResolver, PackageSpec

    manager = SettingsManager(
        index_url=server.url + "/simple/",
        cache_dir=str(cache_dir),
        environment_paths=[],
        retries=0,
        **settings,
    )

    async def scenario():
        resolver = DependencyResolver(manager)
        try:
            return (await resolver.resolve([PackageSpec(name="app", version="1.0")])).to_dict()
        finally:
            await resolver.client.aclose()

    server.most_active = 0
    return asyncio.run(scenario())


def test_same_result_with_and_without_fetching_ahead_and_caching(graph_index, tmp_path):
    plain = resolve_app(graph_index, tmp_path / "plain", prefetch=False, http_cache=False)
    assert graph_index.most_active == 1
    names = [p["spec"]["name"] for p in plain["packages"]]
    assert names[:5] == ["app", "lib-a", "lib-b", "lib-c", "only-sdist"]
    assert plain["conflicts"] and len(plain["errors"]) == 1  # the walk met all three cases

    ahead = resolve_app(graph_index, tmp_path / "cache")
    assert graph_index.most_active > 1  # pages really were fetched side by side
    assert ahead == plain
    graph_index.requests.clear()
    warm = resolve_app(graph_index, tmp_path / "cache")
    assert warm == plain
    # Warm: every page and every ranged metadata read came from the cache; only the
    # download that failed its hash (nothing kept) is asked again.
    assert {path for path, _ in graph_index.requests} == {"/files/broken-1.0-py3-none-any.whl"}
