"""A solved set as the lock writers read it: plain data, no index client behind it."""

from __future__ import annotations

from dataclasses import dataclass, field


@dataclass(frozen=True)
class LockedFile:
    """One file of a chosen release that the target can install."""

    filename: str
    kind: str  # "wheel" or "sdist"
    url: str | None  # where an installer fetches it, without credentials; None: local
    path: str | None  # a local file's absolute path; None: fetched from ``url``
    hashes: dict[str, str] = field(default_factory=dict)  # algorithm -> hex digest
    size: int | None = None
    upload_time: str | None = None  # RFC 3339, UTC, as the index stated it


@dataclass(frozen=True)
class LockedPackage:
    """One chosen release."""

    name: str  # the canonical project name
    version: str
    required_by: tuple[str, ...] = ()  # requirers' names, and "-r FILE" for a direct request
    files: tuple[LockedFile, ...] = ()
    index: str | None = None  # the Simple API URL that offers it, without credentials


@dataclass(frozen=True)
class SolvedSet:
    """Everything a lock says: the releases, the target, and how it was made."""

    packages: tuple[LockedPackage, ...]  # in the order a lock lists them
    created_by: str  # the tool's name
    tool_version: str
    command: str  # the command line that made it, without credentials
    target: str  # "CPython 3.12.0 on manylinux_2_28_x86_64"
    environment: str  # a marker that holds where the lock applies
    python_version: str  # the target's X.Y.Z
    index_urls: tuple[str, ...] = ()  # without credentials; the first is the main index
    find_links: tuple[str, ...] = ()
