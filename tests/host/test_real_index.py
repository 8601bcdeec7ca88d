"""The wheelhouse through a real index server (pypiserver), and agreement with pip."""

from __future__ import annotations

import asyncio
import json
import subprocess
import sys
from pathlib import Path

import pytest
from packaging.utils import canonicalize_name, parse_wheel_filename
from tarnwel_master.business_layer.packages.package_cache import PackageCache
from tarnwel_master.business_layer.packages.package_index_client import PackageIndexClient
from tarnwel_master.settings_manager import SettingsManager


def offered(wheelhouse: Path) -> dict[str, list[str]]:
    """Versions per project in the wheelhouse, newest first, read from the file names."""
    found: dict[str, list] = {}
    for path in wheelhouse.glob("*.whl"):
        name, version, _, _ = parse_wheel_filename(path.name)
        found.setdefault(str(name), []).append(version)
    return {name: [str(v) for v in sorted(vs, reverse=True)] for name, vs in found.items()}


def test_versions_and_dependencies_through_pypiserver(pypi_server, wheelhouse, tmp_path):
    settings = SettingsManager(index_url=pypi_server, cache_dir=str(tmp_path), retries=0)

    async def scenario():
        async with PackageIndexClient(settings) as client:
            return (
                await client.get_versions("urllib3"),
                await client.get_versions("IDNA"),
                await client.get_versions("not-in-the-wheelhouse"),
                await client.get_dependencies("Requests", "2.32.3"),
            )

    urllib3, idna, missing, deps = asyncio.run(scenario())
    assert urllib3 == offered(wheelhouse)["urllib3"] and len(urllib3) == 2
    assert idna == offered(wheelhouse)["idna"] and len(idna) == 2
    assert missing == []
    by_name = {canonicalize_name(d["name"]): d for d in deps}
    assert by_name["urllib3"] == {
        "name": "urllib3",
        "version_spec": "<3,>=1.21.1",
        "markers": "",
        "extras": [],
    }
    assert by_name["pysocks"]["markers"] == 'extra == "socks"'
    assert {"idna", "certifi", "charset-normalizer", "chardet"} <= set(by_name)
    # pypiserver offers no metadata files but answers range requests: no wheel was downloaded.
    assert not list(tmp_path.glob("*.whl"))


def test_whole_resolve_through_pypiserver(pypi_server, wheelhouse, tmp_path):
    from tarnwel_master.business_layer.dependency_resolver import DependencyResolver, PackageSpec

    settings = SettingsManager(
        index_url=pypi_server, cache_dir=str(tmp_path), environment_paths=[], retries=0
    )

    async def scenario():
        resolver = DependencyResolver(settings, PackageCache(tmp_path))
        try:
            specs = [PackageSpec(name="requests", version="2.32.3", extras=["socks"])]
            return await resolver.resolve(specs)
        finally:
            await resolver.client.aclose()

    result = asyncio.run(scenario())
    assert result.success, result.errors
    # The cache is asked before a package's wheel is fetched: on this first run it is empty.
    assert [p.path for p in result.packages] == [None] * len(result.packages)
    newest = {name: versions[0] for name, versions in offered(wheelhouse).items()}
    got = {canonicalize_name(p.spec.name): p.spec.version for p in result.packages}
    assert got == {name: newest[name] for name in got}
    assert set(got) == {"requests", "charset-normalizer", "idna", "urllib3", "certifi", "pysocks"}
    # Metadata came by range requests, so nothing was downloaded; wheels put in the download
    # cache are found there by a second resolution.
    assert not list(tmp_path.glob("*.whl"))
    for wheel in wheelhouse.glob("*.whl"):
        (tmp_path / wheel.name).write_bytes(wheel.read_bytes())
    again = asyncio.run(scenario())
    assert [p.spec.version for p in again.packages] == [p.spec.version for p in result.packages]
    for package in again.packages:
        assert package.path is not None and Path(package.path).parent == tmp_path


def pip_picks(requirements: list[str], wheelhouse: Path, pip_env: dict) -> dict[str, str]:
    proc = subprocess.run(
        [sys.executable, "-m", "pip", "install", "--dry-run", "--ignore-installed", "--quiet"]
        + ["--report", "-", "--no-index", "--find-links", str(wheelhouse), *requirements],
        capture_output=True,
        text=True,
        env=pip_env,
        timeout=300,
        check=True,
    )
    report = json.loads(proc.stdout)
    return {
        str(canonicalize_name(item["metadata"]["name"])): item["metadata"]["version"]
        for item in report["install"]
    }


def cli_picks(requirements: list[str], source: list[str], tmp_path: Path) -> dict[str, str]:
    proc = subprocess.run(
        [sys.executable, "-m", "tarnwel_master", "resolve", *requirements, *source]
        + ["--json", "--ignore-installed", "--cache-dir", str(tmp_path / "cache")],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    data = json.loads(proc.stdout)
    assert data["success"] and not data["errors"]
    return {
        str(canonicalize_name(p["spec"]["name"])): p["spec"]["version"] for p in data["packages"]
    }


@pytest.mark.parametrize(
    "requirements",
    [
        ["requests"],
        ["requests[socks]"],
        ["requests", "requests[socks]"],  # the extra met later is expanded too
        ["urllib3<2", "requests"],
        ["requests", "idna<3.7"],
        ["idna==3.6", "urllib3>=1.26,<2", "certifi"],
    ],
)
@pytest.mark.parametrize("via", ["find-links", "pypiserver"])
def test_command_line_agrees_with_pip(
    requirements, via, wheelhouse, pypi_server, pip_env, tmp_path
):
    source = (
        ["--find-links", str(wheelhouse)] if via == "find-links" else ["--index-url", pypi_server]
    )
    assert cli_picks(requirements, source, tmp_path) == pip_picks(requirements, wheelhouse, pip_env)


@pytest.mark.parametrize("ranges", [True, False], ids=["ranges", "ranges-refused"])
def test_command_line_shows_wheels_downloaded_in_the_same_run(
    fault_server, dist_builders, json_page_of, tmp_path, ranges
):
    b = dist_builders
    name, wheel = b.wheel("idna", "3.6")
    entry = {"filename": name, "url": f"/files/{name}", "hashes": {"sha256": b.digest(wheel)}}
    fault_server.route(
        "/simple/idna/",
        b.Reply(json_page_of([entry]), content_type="application/vnd.pypi.simple.v1+json"),
    )
    fault_server.route(f"/files/{name}", b.Reply(wheel, ranges=ranges))
    proc = subprocess.run(
        [sys.executable, "-m", "tarnwel_master", "resolve", "idna==3.6"]
        + [
            "--index-url",
            fault_server.url + "/simple/",
            "--ignore-installed",
            "--cache-dir",
            "cache",
        ],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        timeout=300,
    )
    assert proc.returncode == 0, proc.stderr
    [_header, row] = proc.stdout.splitlines()
    # With ranges the metadata is read in place and nothing is downloaded; without, the
    # whole wheel is, and the table shows it.
    shown = "-" if ranges else f"cache/{name}"
    assert row.split()[:5] == ["idna", "3.6", "direct", "no", shown]
    assert (tmp_path / "cache" / name).is_file() is not ranges
