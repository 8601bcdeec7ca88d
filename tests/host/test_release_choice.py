"""What the client lets the resolver choose: markers, Requires-Python and yanked releases."""

from __future__ import annotations

import asyncio
import json
import os
import subprocess
import sys

import pytest
from packaging.requirements import Requirement
from tarnwel_master.business_layer.packages import local_requires_python
from tarnwel_master.business_layer.packages.package_index_client import PackageIndexClient
from tarnwel_master.business_layer.packages.target import Target
from tarnwel_master.settings_manager import SettingsManager

JSON = "application/vnd.pypi.simple.v1+json"


@pytest.mark.parametrize(
    ("requirement", "provided", "markers"),
    [
        ("dep>=1", [], [""]),
        ('dep; python_version >= "3"', [], [""]),
        ('dep; python_version >= "3" or extra == "a"', ["a"], [""]),
        ('dep; python_version < "3"', [], []),
        ('dep; python_version < "3" and extra == "a"', ["a"], []),
        ('dep; sys_platform == "nowhere" or extra == "a"', ["a"], ['extra == "a"']),
        # Every extra that makes the marker hold gets its own record, not just the first.
        ('dep; extra == "a" or extra == "b"', ["a", "b"], ['extra == "a"', 'extra == "b"']),
        ("dep; extra=='a'", [], ['extra == "a"']),  # the resolver's filter needs the spaces
        ('dep; "a" == extra', [], ['extra == "a"']),
        ('dep; extra == "Fast_Mode"', ["Fast.Mode"], ['extra == "fast-mode"']),
        ('dep; python_version >= "3" and extra == "Test"', ["other"], ['extra == "test"']),
        ('dep; extra != "minimal"', ["minimal"], [""]),
    ],
)
def test_markers_become_what_the_resolver_judges_correctly(requirement, provided, markers):
    records = Target().requirement_records(Requirement(requirement), provided)
    assert [r["markers"] for r in records] == markers
    assert all(r["name"] == "dep" for r in records)


def test_dependency_extras_are_normalized():
    [record] = Target().requirement_records(Requirement("dep[Fast_Mode,fast.mode,B]>=2"), [])
    assert record == {
        "name": "dep",
        "version_spec": ">=2",
        "markers": "",
        "extras": ["b", "fast-mode"],
    }


def _client(**settings) -> PackageIndexClient:
    return PackageIndexClient(SettingsManager(retries=0, environment_paths=[], **settings))


async def _ask(client, *calls):
    try:
        return [await getattr(client, name)(*args) for name, *args in calls]
    finally:
        await client.aclose()


def _lib_releases(find_links):
    """lib 1.0 for any Python 3, lib 2.0 only for Python 4, stated in the metadata alone."""
    return find_links(
        {
            ("lib", "1.0"): (["six"], "Requires-Python: >=3\n"),
            ("lib", "2.0"): (["six"], "Requires-Python: >=4\n"),
        }
    )


@pytest.mark.parametrize("kind", ["find-links", "file index"])
def test_local_files_tell_their_requires_python(find_links, dist_builders, tmp_path, kind):
    directory = _lib_releases(find_links)
    if kind == "find-links":
        settings = {"find_links": [str(directory)]}
    else:
        page = tmp_path / "simple" / "lib"
        page.mkdir(parents=True)
        links = [f'<a href="{p.as_uri()}">{p.name}</a>' for p in sorted(directory.iterdir())]
        (page / "index.html").write_text("".join(links))
        settings = {"index_url": (tmp_path / "simple").as_uri()}
    client = _client(cache_dir=str(tmp_path / "cache"), **settings)
    versions, deps = asyncio.run(
        _ask(client, ("get_versions", "lib"), ("get_dependencies", "lib", "1.0"))
    )
    assert versions == ["1.0"]
    assert [d["name"] for d in deps] == ["six"]


def test_local_requires_python_is_read_again_only_for_a_changed_file(
    find_links, dist_builders, tmp_path, monkeypatch
):
    directory = _lib_releases(find_links)
    page = tmp_path / "simple" / "lib"
    page.mkdir(parents=True)
    links = [f'<a href="{p.as_uri()}">{p.name}</a>' for p in sorted(directory.iterdir())]
    (page / "index.html").write_text("".join(links))
    opened: list[str] = []
    read = local_requires_python.read_requires_python

    def counted(path, *args):
        opened.append(path.name)
        return read(path, *args)

    monkeypatch.setattr(local_requires_python, "read_requires_python", counted)

    def versions() -> list[str]:
        settings = {"index_url": (tmp_path / "simple").as_uri(), "cache_dir": str(tmp_path / "c")}
        return asyncio.run(_ask(_client(**settings), ("get_versions", "lib")))[0]

    assert versions() == ["1.0"] and len(opened) == 2
    opened.clear()
    assert versions() == ["1.0"] and not opened
    # Rebuilt in place for any Python 3: the same size and modification time.
    [new] = [p for p in directory.iterdir() if "2.0" in p.name]
    before = new.stat()
    _, data = dist_builders.wheel("lib", "2.0", ["six"], extra_headers="Requires-Python: >=3\n")
    assert len(data) == before.st_size
    new.write_bytes(data)
    os.utime(new, ns=(before.st_atime_ns, before.st_mtime_ns))
    assert versions() == ["2.0", "1.0"] and opened == [new.name]


def test_an_index_that_does_not_state_requires_python(
    fault_server, dist_builders, json_page_of, tmp_path
):
    b = dist_builders
    entries = []
    for version, python in (("1.0", ">=3"), ("2.0", ">=4")):
        name, data = b.wheel("lib", version, [], extra_headers=f"Requires-Python: {python}\n")
        entries.append({"filename": name, "url": name, "hashes": {"sha256": b.digest(data)}})
        fault_server.route(f"/simple/lib/{name}", b.Reply(data))
    fault_server.route("/simple/lib/", b.Reply(json_page_of(entries), content_type=JSON))
    client = _client(index_url=fault_server.url + "/simple/", cache_dir=str(tmp_path))
    [versions] = asyncio.run(_ask(client, ("get_versions", "lib")))
    assert versions == ["2.0", "1.0"]  # nothing tells the client before it fetches
    with pytest.raises(LookupError) as info:
        asyncio.run(_ask(client, ("get_dependencies", "lib", "2.0")))
    assert str(info.value).startswith("lib 2.0 requires Python '>=4', not 3.")


def _yanked_index(fault_server, dist_builders, json_page_of, page_format):
    """lib 1.0, lib 2.0 (yanked: "broken build") and app 1.0, which pins lib==2.0."""
    b = dist_builders
    wheels = {
        "lib": [b.wheel("lib", "1.0"), b.wheel("lib", "2.0")],
        "app": [b.wheel("app", "1.0", ["lib==2.0"])],
    }
    for project, files in wheels.items():
        entries = []
        for name, data in files:
            fault_server.route(f"/files/{name}", b.Reply(data))
            yanked = "broken build" if name.startswith("lib-2.0") else False
            entries.append(
                {"filename": name, "url": f"/files/{name}", "hashes": {}, "yanked": yanked}
            )
        if page_format == "json":
            page, content_type = json_page_of(entries), JSON
        else:
            page = "".join(
                f'<a href="{e["url"]}"'
                + (f' data-yanked="{e["yanked"]}"' if e["yanked"] else "")
                + f">{e['filename']}</a>"
                for e in entries
            )
            content_type = "text/html"
        fault_server.route(f"/simple/{project}/", b.Reply(page, content_type=content_type))
    return fault_server.url + "/simple/"


def _resolve(*args, cwd):
    return subprocess.run(
        [sys.executable, "-m", "tarnwel_master", "resolve", *args, "--ignore-installed"]
        + ["--cache-dir", str(cwd / "cache"), "--json"],
        capture_output=True,
        text=True,
        cwd=cwd,
        timeout=120,
    )


@pytest.mark.parametrize("page_format", ["json", "html"])
def test_only_an_exact_pin_takes_a_yanked_release(
    fault_server, dist_builders, json_page_of, tmp_path, page_format
):
    url = _yanked_index(fault_server, dist_builders, json_page_of, page_format)

    def picked(*requirements):
        proc = _resolve(*requirements, "--index-url", url, cwd=tmp_path)
        data = json.loads(proc.stdout)
        return proc, {p["spec"]["name"]: p["spec"]["version"] for p in data["packages"]}

    for pin in ("lib==2.0", "lib===2.0"):
        proc, versions = picked(pin)
        assert proc.returncode == 0 and versions == {"lib": "2.0"}
        assert proc.stderr == (
            "tarnwel_master: warning: "
            f"lib 2.0 is yanked: broken build; used because {pin} pins it\n"
        )
    proc, versions = picked("lib")
    assert proc.returncode == 0 and versions == {"lib": "1.0"} and proc.stderr == ""
    proc, versions = picked("lib>=2")
    assert proc.returncode == 1 and versions == {}
    # A dependency's pin is another choice: the yanked release stays out of it.
    proc, versions = picked("app", "--first-wins")
    assert proc.returncode == 1 and versions == {"app": "1.0"}
    assert json.loads(proc.stdout)["errors"] == [
        "Failed to fetch dependencies for app==1.0: No version of lib matches specifier '==2.0'"
    ]
