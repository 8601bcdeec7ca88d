"""The shortcuts of page parsing agree with the full checks they stand for."""

from __future__ import annotations

import json
import platform

import pytest
from packaging.utils import InvalidWheelFilename, parse_wheel_filename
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


ENTRY = ["demo-2.0.tar.gz", "https://x/f", {"sha256": "ab"}, None, None, None, 5, None]


@pytest.mark.parametrize("fast", [True, False], ids=["msgpack", "json"])
@pytest.mark.parametrize(
    "rows",
    [
        [[1, 2]],
        ["5:ab", [["2.0", [ENTRY[:7]]]]],
        ["5:ab", [["2.0", [[*ENTRY[:2], {"sha256": 1}, *ENTRY[3:]]]]]],
        ["5:ab", [["2.0", [[*ENTRY[:6], True, None]]]]],
        ["5:ab", [["not a version", [ENTRY]]]],
        ["5:ab", [["2.0", [ENTRY]], ["2.0.0", [ENTRY]]]],
    ],
    ids=["shape", "short-entry", "digest-type", "size-type", "version", "same-version-twice"],
)
def test_damaged_kept_groups_are_refused(rows, fast):
    if fast:
        # The fast path is msgspec's; without it the refusal is the JSON case's.
        data = pytest.importorskip("msgspec").msgpack.encode(rows)
    else:
        data = json.dumps(rows).encode()
    assert groups_from_bytes(data, PAGE, "demo", fast) is None


def test_a_kept_file_counts_only_under_its_own_version():
    data = json.dumps(["5:ab", [["1.0", [ENTRY]]]]).encode()
    found = groups_from_bytes(data, PAGE, "demo", fast=False)
    assert found is not None and list(found[1].all_files()) == []
