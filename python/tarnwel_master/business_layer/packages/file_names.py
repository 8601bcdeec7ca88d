"""Distribution file names: which are safe to write, and what they say."""

from __future__ import annotations

import functools
from typing import NamedTuple

from packaging.tags import Tag
from packaging.utils import InvalidSdistFilename, InvalidWheelFilename, parse_sdist_filename
from packaging.version import Version

from tarnwel_master.business_layer.packages.errors import DistributionError
from tarnwel_master.business_layer.packages.wheel_names import (
    parse_wheel_name,
    version_part,
    wheel_parts,
)
from tarnwel_master.display import shown

SDIST_SUFFIXES = (".tar.gz", ".zip")


def unsafe_filename(filename: object) -> bool:
    """Whether a name is no plain file name: a separator, a ``..``, a control or non-ASCII
    character, a leading dot."""
    return (
        not isinstance(filename, str)
        or not filename
        or "/" in filename
        or "\\" in filename
        or ".." in filename
        or not filename.isascii()
        or not filename.isprintable()
        or filename.startswith(".")
    )


def check_filename(filename: str) -> str:
    """Return ``filename`` when it is a plain wheel or sdist name; raise otherwise.

    Names come from indexes and are used to write into the cache, so a name with a
    separator, a ``..``, a control character or any other shape is refused.
    """
    checked_name(filename)
    return filename


def checked_name(filename: str) -> FileName:
    """What a plain wheel or sdist name says; ``DistributionError`` for any other name
    (see ``check_filename``)."""
    if unsafe_filename(filename):
        raise DistributionError(f"unsafe distribution file name {shown(repr(filename))}")
    parsed = parse_filename(filename)
    if parsed is None:
        raise DistributionError(f"not a wheel or sdist file name: {shown(repr(filename))}")
    return parsed


# Named tuples, not frozen dataclasses: one of each is made for every file a listing
# looks at, and a frozen dataclass takes three times as long to make.
class FileName(NamedTuple):
    """What a distribution file name says: project, version, kind and wheel tags."""

    name: str  # canonical project name
    version: Version
    kind: str  # "wheel" or "sdist"
    tags: frozenset[Tag] = frozenset()


# Pages of large projects list thousands of files, and several places ask about the same
# name (the page, the client, the package cache); the answer never changes.
@functools.lru_cache(maxsize=1 << 16)
def parse_filename(filename: str) -> FileName | None:
    """The parsed wheel or sdist name, or None when it is neither."""

    try:
        if filename.endswith(".whl"):
            wheel = parse_wheel_name(filename)
            return None if wheel is None else FileName(wheel[0], wheel[1], "wheel", wheel[2])
        parts = sdist_parts(filename)
        if parts is not None:
            name, version = _sdist_name(parts[0]), version_part(parts[1])
            if name is None or version is None:
                return None
            return FileName(name, version, "sdist")
    except InvalidWheelFilename:
        return None
    return None


def sdist_parts(filename: str) -> tuple[str, str] | None:
    """An sdist file name split into its name and version parts; None for a name of
    another shape."""
    for suffix in SDIST_SUFFIXES:
        if filename.endswith(suffix):
            name, dash, version = filename[: -len(suffix)].rpartition("-")
            return (name, version) if dash else None
    return None


def version_text(filename: str) -> str | None:
    """The version part of a wheel or sdist name, split as their parsers split it; None
    for a name of neither shape."""
    wheel = wheel_parts(filename)
    if wheel is not None:
        return wheel[1]
    sdist = sdist_parts(filename)
    return None if sdist is None else sdist[1]


@functools.lru_cache(maxsize=4096)
def _sdist_name(part: str) -> str | None:
    """The canonical name of an sdist's name part, as ``packaging`` judges it."""
    try:
        return str(parse_sdist_filename(f"{part}-0.tar.gz")[0])
    except InvalidSdistFilename:
        return None


class DistFile(NamedTuple):
    """One file of a release as a source offers it (its dicts are never changed: the
    default is one shared empty dict)."""

    filename: str
    location: str  # URL for an index, a filesystem path for a local directory
    parsed: FileName
    hashes: dict[str, str] = {}
    requires_python: str | None = None
    yanked: bool = False
    # None: no separate core-metadata file; a dict (maybe empty): its hashes.
    metadata_hashes: dict[str, str] | None = None
    yank_reason: str = ""
    size: int | None = None  # bytes, as the index states it
    upload_time: str | None = None  # as the index states it (RFC 3339), unchecked
