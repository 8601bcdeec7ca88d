"""Wheel file names parsed part by part, each part's answer remembered.

A project's page repeats the same project name, versions and tag sets across thousands
of file names.  ``packaging`` checks each part of a wheel name on its own (name, version,
build number, tags), so each distinct part is checked once, by ``packaging`` itself on a
name made of that part and known-good others (the version by ``Version``, as the name
parser does), and the answers are combined.
"""

from __future__ import annotations

import functools
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from packaging.tags import Tag
    from packaging.utils import BuildTag, NormalizedName
    from packaging.version import Version

_GOOD_NAME, _GOOD_VERSION, _GOOD_TAGS = "x", "0", "py3-none-any"


def _parse(filename: str) -> tuple[NormalizedName, Version, BuildTag, frozenset[Tag]] | None:
    from packaging.utils import InvalidWheelFilename, parse_wheel_filename

    try:
        return parse_wheel_filename(filename)
    except InvalidWheelFilename:
        return None


@functools.lru_cache(maxsize=4096)
def _name(part: str) -> str | None:
    parsed = _parse(f"{part}-{_GOOD_VERSION}-{_GOOD_TAGS}.whl")
    return None if parsed is None else str(parsed[0])


@functools.lru_cache(maxsize=1 << 16)
def version_part(part: str) -> Version | None:
    """The version part of a wheel or sdist name (split off by the caller), or any version
    text, parsed; None when it is none.  Both of ``packaging``'s name parsers take it as
    ``Version`` does."""
    from packaging.version import InvalidVersion, Version

    try:
        return Version(part)
    except InvalidVersion:
        return None


@functools.lru_cache(maxsize=4096)
def _build_ok(part: str) -> bool:
    return _parse(f"{_GOOD_NAME}-{_GOOD_VERSION}-{part}-{_GOOD_TAGS}.whl") is not None


@functools.lru_cache(maxsize=4096)
def wheel_tags(part: str) -> frozenset[Tag] | None:
    """The tags a wheel name's tag part (``py3-none-any``) stands for; None when it is
    not one."""
    parsed = _parse(f"{_GOOD_NAME}-{_GOOD_VERSION}-{part}.whl")
    return None if parsed is None else frozenset(parsed[3])


def wheel_parts(filename: str) -> list[str] | None:
    """A wheel file name split as ``packaging`` splits it: name, version, the build
    number when there is one, and the tags; None for a name of another shape."""
    if not filename.endswith(".whl"):
        return None
    stem = filename[:-4]
    dashes = stem.count("-")
    if dashes not in (4, 5):
        return None
    return stem.split("-", dashes - 2)


def wheel_name_parts(filename: str) -> tuple[str, str, Version, str] | None:
    """(canonical name, version text, version, tag part) of a wheel file name; None when
    it is not one."""
    parts = wheel_parts(filename)
    if parts is None:
        return None
    name = _name(parts[0])
    version = version_part(parts[1])
    if name is None or version is None or wheel_tags(parts[-1]) is None:
        return None
    if len(parts) == 4 and not _build_ok(parts[2]):
        return None
    return name, parts[1], version, parts[-1]


def parse_wheel_name(filename: str) -> tuple[str, Version, frozenset[Tag]] | None:
    """(canonical name, version, tags) of a wheel file name; None when it is not one."""
    found = wheel_name_parts(filename)
    if found is None:
        return None
    tags = wheel_tags(found[3])
    return None if tags is None else (found[0], found[2], tags)
