"""The shortcuts of page parsing agree with the full checks they stand for."""

from __future__ import annotations

import platform

import pytest
from packaging.utils import InvalidWheelFilename, parse_wheel_filename
from tarnwel_master.business_layer.packages.file_names import DistFile, parse_filename
from tarnwel_master.business_layer.packages.parsed_pages import files_from_bytes, files_to_bytes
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


def test_parsed_page_rows_rebuild_the_same_files():
    files = [
        DistFile(
            name, f"https://x/{name}", parse_filename(name), {"sha256": "ab"}, ">=3", False, {}
        )
        for name in NAMES
        if parse_filename(name) is not None
    ]
    assert len(files) > 5
    assert files_from_bytes(files_to_bytes(files, "5:ab")) == ("5:ab", files)
    assert files_from_bytes(b"[[1, 2]]") is None
