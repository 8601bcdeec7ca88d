"""Distribution file names: which are safe to write, and what they say."""

from __future__ import annotations

import functools
from typing import NamedTuple

from packaging.tags import Tag
from packaging.utils import InvalidSdistFilename, InvalidWheelFilename, parse_sdist_filename
from packaging.version import Version

from tarnwel_master.business_layer.packages.errors import DistributionError
from tarnwel_master.business_layer.packages.wheel_names import (
    version_part,
    wheel_name_parts,
    wheel_parts,
    wheel_tags,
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
    return file_name(checked_parts(filename))


def checked_parts(filename: str) -> NameParts:
    """``name_parts`` of a plain wheel or sdist name; ``DistributionError`` for any other
    name (see ``check_filename``)."""
    if unsafe_filename(filename):
        raise DistributionError(f"unsafe distribution file name {shown(repr(filename))}")
    parts = name_parts(filename)
    if parts is None:
        raise DistributionError(f"not a wheel or sdist file name: {shown(repr(filename))}")
    return parts


# Named tuples, not frozen dataclasses: one of each is made for every file a listing
# looks at, and a frozen dataclass takes three times as long to make.
class FileName(NamedTuple):
    """What a distribution file name says: project, version, kind and wheel tags."""

    name: str  # canonical project name
    version: Version
    kind: str  # "wheel" or "sdist"
    tags: frozenset[Tag] = frozenset()


# (canonical name, version text, version, a wheel's tag part or None for an sdist): what
# a name says before its tags are looked up
NameParts = tuple[str, str, Version, str | None]


def name_parts(filename: str) -> NameParts | None:
    """A wheel or sdist name split and each part checked; None when it is neither."""
    try:
        if filename.endswith(".whl"):
            return wheel_name_parts(filename)
        parts = sdist_parts(filename)
        if parts is not None:
            name, version = _sdist_name(parts[0]), version_part(parts[1])
            if name is None or version is None:
                return None
            return name, parts[1], version, None
    except InvalidWheelFilename:
        return None
    return None


def file_name(parts: NameParts) -> FileName:
    if parts[3] is None:
        return FileName(parts[0], parts[2], "sdist")
    tags = wheel_tags(parts[3])
    return FileName(parts[0], parts[2], "wheel", frozenset() if tags is None else tags)


# Pages of large projects list thousands of files, and several places ask about the same
# name (the page, the client, the package cache); the answer never changes.
@functools.lru_cache(maxsize=1 << 16)
def parse_filename(filename: str) -> FileName | None:
    """The parsed wheel or sdist name, or None when it is neither."""
    parts = name_parts(filename)
    return None if parts is None else file_name(parts)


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
