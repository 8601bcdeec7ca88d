"""The shortcuts of page parsing agree with the full checks they stand for."""

from __future__ import annotations

import json
import platform

import pytest
from packaging.utils import InvalidWheelFilename, parse_wheel_filename
from tarnwel_master.business_layer.packages import page_files
from tarnwel_master.business_layer.packages.file_names import DistFile, parse_filename
from tarnwel_master.business_layer.packages.parsed_pages import groups_from_bytes, groups_to_bytes
from tarnwel_master.business_layer.packages.simple_pages import group_json_page, parse_json_page
from tarnwel_master.business_layer.packages.target import Target
from tarnwel_master.business_layer.packages.wheel_names import parse_wheel_name

here = f"cp{platform.python_version_tuple()[0]}{platform.python_version_tuple()[1]}"
NAMES = [
    "demo-1.0-py3-none-any.whl",
    "Demo.Pkg-2.0.post1+local-py2.py3-none-any.whl",
    "demo-1.0-7build-py3-none-any.whl",
    f"demo-1.0-{here}-{here}-manylinux_2_17_x86_64.manylinux2014_x86_64.whl",
    f"demo-1.0-{here.upper()}-none-ANY.whl",
    "demo-1.0-cp27-cp27m-win32.whl",
    "demo-1.0-py3-none-macosx_11_0_arm64.whl",
    "demo__x-1.0-py3-none-any.whl",
    "demo-1.0-build-py3-none-any.whl",
    "demo-not.a.version!-py3-none-any.whl",
    "demo-1.0-py3--any.whl",
    "-1.0-py3-none-any.whl",
    "demo-1.0-py3-none.whl",
    "demo-1-2-3-4-5-6.whl",
    "demo-1.0.tar.gz",
    "demo-1.0.zip",
    "demo.tar.gz",
]


@pytest.mark.parametrize("filename", NAMES)
def test_wheel_names_parse_as_packaging_parses_them(filename):
    try:
        name, version, _build, tags = parse_wheel_filename(filename)
        expected = (str(name), version, frozenset(tags))
    except InvalidWheelFilename:
        expected = None
    assert parse_wheel_name(filename) == expected


@pytest.mark.parametrize("filename", NAMES)
@pytest.mark.parametrize("requires_python", [None, ">=4", ">=3"])
def test_early_filter_refuses_only_what_the_full_check_refuses(filename, requires_python):
    target = Target()
    parsed = parse_filename(filename)
    # Yanked files are kept in listings (a pin may name them), so the filter ignores yanking.
    usable = parsed is not None and target.usable(
        DistFile(filename, "https://x/" + filename, parsed, {}, requires_python, True),
        yanked=True,
    )
    if usable:
        assert target.may_use(filename, requires_python)
    if parsed is not None and not usable:  # and for files it could tell, it does
        assert not target.may_use(filename, requires_python)


PAGE = "https://x/simple/demo/"


def page_of(names: list[str]) -> bytes:
    files = [
        {"filename": name, "url": f"/f/{name}", "hashes": {"sha256": "ab"}, "yanked": i % 3 == 0}
        for i, name in enumerate(names)
    ]
    return json.dumps({"meta": {"api-version": "1.0"}, "files": files}).encode()


# Names that group under a version yet fail a later check, and one spelling of a version
# that another spells longer.
OTHERS = [
    "other-1.0.tar.gz",
    "demo-1.0.0.tar.gz",
    "demo-1.0.exe",
    "x-1.0-py3-none-any.whl",
    "demo-2.0.zip",
    "demo-3.0-py3-none-any.whl",
]


def test_grouped_entries_check_to_the_files_a_full_parse_gives():
    body = page_of(NAMES + OTHERS + ["../demo-1.0.tar.gz"])
    eager = parse_json_page(PAGE, body, "demo")
    groups = group_json_page(PAGE, body, "demo", lambda *_: True)
    versions = {f.parsed.version for f in eager}
    assert set(groups.versions()) >= versions and len(versions) >= 3
    for version in groups.versions():
        assert list(groups.files(version)) == [f for f in eager if f.parsed.version == version]
        unyanked = [f for f in eager if f.parsed.version == version and not f.yanked]
        assert list(groups.files(version, yanked=False)) == unyanked


@pytest.mark.parametrize("fast", [True, False], ids=["msgpack", "json"])
def test_kept_groups_rebuild_the_same_files(fast):
    groups = group_json_page(PAGE, page_of(NAMES + OTHERS), "demo", lambda *_: True)
    found = groups_from_bytes(groups_to_bytes(groups, "5:ab", fast), PAGE, "demo", fast)
    assert found is not None and found[0] == "5:ab"
    assert found[1].groups == groups.groups
    assert list(found[1].all_files()) == list(groups.all_files())


@pytest.mark.parametrize("fast", [True, False], ids=["msgpack", "json"])
def test_a_kept_listing_stands_for_the_checks_of_its_own_target_page_and_project(fast, monkeypatch):
    target = Target()
    body = page_of(["demo-3.0.tar.gz", "demo-1.0.0.tar.gz", *NAMES, *OTHERS])
    data = groups_to_bytes(
        group_json_page(PAGE, body, "demo", lambda *_: True), "5:ab", fast, target
    )
    expected = list(group_json_page(PAGE, body, "demo", lambda *_: True).listed(target.offers))
    assert len(expected) >= 2 and "1.0.0" in dict(expected).values()  # spelled as its file

    def unchecked(*args):
        raise AssertionError("a file was checked")

    with monkeypatch.context() as patched:
        patched.setattr(page_files, "checked_file", unchecked)
        _, kept = groups_from_bytes(data, PAGE, "demo", fast, target.identity)
        assert list(kept.listed(target.offers, (), target.identity)) == expected
    for page, project, identity in [
        (PAGE, "demo", "another target"),
        ("https://y/simple/demo/", "demo", target.identity),
        (PAGE, "elsewhere", target.identity),
    ]:
        _, other = groups_from_bytes(data, page, project, fast, identity)
        assert not other.has_listed(identity)
        assert list(other.listed(target.offers, (), identity)) == (
            expected if project == "demo" else []
        )


def test_a_kept_listing_naming_another_version_is_not_taken():
    target = Target()
    groups = group_json_page(PAGE, page_of(NAMES), "demo", lambda *_: True)
    digest, scope, rows = json.loads(groups_to_bytes(groups, "5:ab", False, target))
    assert rows[-1][2] is not None
    rows[-1][2] = "9.9"
    data = json.dumps([digest, scope, rows]).encode()
    _, kept = groups_from_bytes(data, PAGE, "demo", False, target.identity)
    assert not kept.has_listed(target.identity)


ENTRY = ["demo-2.0.tar.gz", "https://x/f", {"sha256": "ab"}, None, None, None, 5, None]


@pytest.mark.parametrize("fast", [True, False], ids=["msgpack", "json"])
@pytest.mark.parametrize(
    "rows",
    [
        [[1, 2]],
        ["5:ab", "", [["2.0", [ENTRY[:7]], None]]],
        ["5:ab", "", [["2.0", [[*ENTRY[:2], {"sha256": 1}, *ENTRY[3:]]], None]]],
        ["5:ab", "", [["2.0", [[*ENTRY[:6], True, None]], None]]],
        ["5:ab", "", [["not a version", [ENTRY], None]]],
        ["5:ab", "", [["2.0", [ENTRY], None], ["2.0.0", [ENTRY], None]]],
        ["5:ab", "", [["2.0", [ENTRY], 2]]],
        ["5:ab", "", [["2.0", [ENTRY]]]],
        ["5:ab", 1, [["2.0", [ENTRY], None]]],
    ],
    ids=[
        "shape",
        "short-entry",
        "digest-type",
        "size-type",
        "version",
        "same-version-twice",
        "listed-type",
        "short-row",
        "scope-type",
    ],
)
def test_damaged_kept_groups_are_refused(rows, fast):
    if fast:
        # The fast path is msgspec's; without it the refusal is the JSON case's.
        data = pytest.importorskip("msgspec").msgpack.encode(rows)
    else:
        data = json.dumps(rows).encode()
    assert groups_from_bytes(data, PAGE, "demo", fast) is None


def test_a_kept_file_counts_only_under_its_own_version():
    data = json.dumps(["5:ab", "", [["1.0", [ENTRY], None]]]).encode()
    found = groups_from_bytes(data, PAGE, "demo", fast=False)
    assert found is not None and list(found[1].all_files()) == []
