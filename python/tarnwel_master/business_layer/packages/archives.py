"""Metadata out of wheel and sdist archives, read as text within bounds.

Nothing here builds a distribution or runs code from one: a wheel's ``METADATA`` or
an sdist's ``PKG-INFO`` is read out of the archive.
"""

from __future__ import annotations

import tarfile
from pathlib import Path
from typing import IO

from packaging.utils import canonicalize_name

from tarnwel_master.business_layer.packages.errors import (
    BoundExceeded,
    DistributionError,
    beyond_limit,
)
from tarnwel_master.business_layer.packages.file_names import DistFile, FileName
from tarnwel_master.business_layer.packages.header_fields import header_fields
from tarnwel_master.business_layer.packages.metadata import (
    Limits,
    StaticMetadata,
    check_identity,
    header_section,
    parse_metadata,
)
from tarnwel_master.business_layer.packages.zip_directory import MemberDirectory, Seekable
from tarnwel_master.display import shown

_TAR_HEADER_TYPES = frozenset(
    {
        tarfile.GNUTYPE_LONGNAME,
        tarfile.GNUTYPE_LONGLINK,
        tarfile.XHDTYPE,
        tarfile.XGLTYPE,
        tarfile.SOLARIS_XHDTYPE,
    }
)
_ZIP_END = b"PK\x05\x06"
_ZIP64_LOCATOR = b"PK\x06\x07"
_ZIP64_END = b"PK\x06\x06"
_ZIP_CENTRAL = b"PK\x01\x02"
_MEMBERS = "max-archive-members"  # the setting that bounds entries and members


def _size_within(size: int, origin: str, limit: int) -> None:
    if size > limit:
        raise BoundExceeded(
            f"{shown(origin)}: "
            + beyond_limit(f"metadata file of {size} bytes", str(limit), "max-metadata-bytes")
        )


def _read_limited(member: IO[bytes], size: int, origin: str, limit: int) -> bytes:
    _size_within(size, origin, limit)
    data = member.read(limit + 1)
    if len(data) > limit:
        raise BoundExceeded(
            f"{shown(origin)}: " + beyond_limit("metadata file", str(limit), "max-metadata-bytes")
        )
    return data


def _pick_member(names: list[str], suffix: str, parsed: FileName, origin: str) -> str:
    """The one top-level ``<dir>/<suffix>`` entry, preferring the one named for the project."""
    candidates = [n for n in names if n.count("/") == 1 and n.endswith("/" + suffix)]
    if len(candidates) > 1:
        wanted = [
            n
            for n in candidates
            if canonicalize_name(n.split("/")[0].rsplit("-", 1)[0].removesuffix(".dist-info"))
            == parsed.name
        ]
        candidates = wanted or candidates
    if len(candidates) != 1:
        raise DistributionError(f"{shown(origin)}: expected one {suffix}, found {len(candidates)}")
    return candidates[0]


def zip_entry_count(path: Path, origin: str, limit: int) -> None:
    """Refuse a zip whose central directory holds more than ``limit`` entries.

    Read from the end record, before ``zipfile`` builds an object for every entry:
    the count the record states, and the central directory's own signatures (the
    directory, not the count, is what ``zipfile`` walks).
    """
    with path.open("rb") as stream:
        stream_entry_count(stream, path.stat().st_size, origin, limit)


def stream_entry_count(stream: Seekable, size: int, origin: str, limit: int) -> None:
    """``zip_entry_count`` over a seekable binary file of ``size`` bytes.

    The records are found where ``zipfile`` looks for them, and the directory counted
    is the one it will read: the stated size of bytes just before the end record (or
    before the zip64 end record that sits right before its locator).
    """
    # An archive without a comment ends with its end record: look there first, so that
    # a file read in ranges need not have the whole comment window.
    tail_size = min(size, 22)
    stream.seek(size - tail_size)
    tail = stream.read(tail_size)
    if not (tail.startswith(_ZIP_END) and tail[20:22] == b"\0\0"):
        tail_size = min(size, 22 + 0xFFFF)
        stream.seek(size - tail_size)
        tail = stream.read(tail_size)
    at = tail.rfind(_ZIP_END)
    if at < 0 or len(tail) - at < 22:
        return  # not a zip: zipfile says so in its own words
    count = int.from_bytes(tail[at + 10 : at + 12], "little")
    directory_size = int.from_bytes(tail[at + 12 : at + 16], "little")
    directory_end = size - tail_size + at
    if directory_end >= 76:
        stream.seek(directory_end - 76)
        record, locator = stream.read(56), stream.read(20)
        if locator.startswith(_ZIP64_LOCATOR) and record.startswith(_ZIP64_END):
            count = int.from_bytes(record[32:40], "little")
            directory_size = int.from_bytes(record[40:48], "little")
            directory_end -= 76
    if count > limit:
        raise BoundExceeded(
            f"{shown(origin)}: " + beyond_limit(f"archive of {count} entries", str(limit), _MEMBERS)
        )
    if directory_size > directory_end:
        return  # zipfile refuses the offset
    # Count the directory's entry signatures (a name that contains one only overcounts).
    stream.seek(directory_end - directory_size)
    seen, left, carry = 0, directory_size, b""
    while left > 0:
        chunk = stream.read(min(left, 1 << 20))
        if not chunk:
            break
        left -= len(chunk)
        block = carry + chunk
        seen += block.count(_ZIP_CENTRAL)
        carry = block[-3:]
        if seen > limit:
            raise BoundExceeded(
                f"{shown(origin)}: "
                + beyond_limit(f"archive of more than {limit} entries", str(limit), _MEMBERS)
            )


def _bounded_tarinfo(origin: str, limit: int) -> type[tarfile.TarInfo]:
    class BoundedTarInfo(tarfile.TarInfo):
        """Refuses a long-name or pax header record larger than the limit before reading it."""

        def _proc_member(self, archive: tarfile.TarFile) -> tarfile.TarInfo:
            if self.type in _TAR_HEADER_TYPES and self.size > limit:
                raise BoundExceeded(
                    f"{shown(origin)}: "
                    + beyond_limit(
                        f"archive header record of {self.size} bytes",
                        str(limit),
                        "max-tar-header-bytes",
                    )
                )
            # tarfile's hook for each header (every version since 2.x); typeshed leaves it out.
            member: tarfile.TarInfo = super()._proc_member(archive)  # type: ignore[misc]
            return member

    return BoundedTarInfo


def _read_zip(path: Path, parsed: FileName, origin: str, limits: Limits) -> bytes:
    zip_entry_count(path, origin, limits.max_archive_members)
    member = "METADATA" if parsed.kind == "wheel" else "PKG-INFO"
    with path.open("rb") as stream:
        with MemberDirectory(stream, path.stat().st_size, member) as directory:
            return zip_metadata_member(directory, parsed, origin, limits)


def _metadata_name(names: list[str], parsed: FileName, origin: str) -> str:
    suffix = "METADATA" if parsed.kind == "wheel" else "PKG-INFO"
    names = [n for n in names if not n.endswith("/")]
    if parsed.kind == "wheel":
        names = [n for n in names if n.split("/")[0].endswith(".dist-info")]
    return _pick_member(names, suffix, parsed, origin)


def zip_metadata_member(
    directory: MemberDirectory, parsed: FileName, origin: str, limits: Limits
) -> bytes:
    """A wheel's ``METADATA`` or a zip sdist's ``PKG-INFO`` out of the archive's directory
    of such members (whose entry count the caller has checked); what the archive raises
    passes through."""
    limit = limits.max_metadata_bytes
    if directory.members is not None:
        name = _metadata_name([m.name for m in directory.members], parsed, origin)
        member = {m.name: m for m in directory.members}[name]  # the last of a name, as zipfile
        _size_within(member.size, origin, limit)
        data = directory.read_plain(member)
        if data is not None:
            return data
    archive = directory.archive()
    info = archive.getinfo(_metadata_name(archive.namelist(), parsed, origin))
    # Before opening: a member read in ranges is not fetched to be refused.
    _size_within(info.file_size, origin, limit)
    with archive.open(info) as stream:
        return _read_limited(stream, info.file_size, origin, limit)


def _read_tar(path: Path, origin: str, limits: Limits) -> bytes:
    """The first top-level ``*/PKG-INFO``, scanning members one by one, each forgotten."""
    tarinfo = _bounded_tarinfo(origin, limits.max_tar_header_bytes)
    with tarfile.open(path, "r:gz", tarinfo=tarinfo) as archive:
        for _ in range(limits.max_archive_members):
            info = archive.next()
            if info is None:
                raise DistributionError(f"{shown(origin)}: expected one PKG-INFO, found 0")
            # The archive keeps every member it has read; none is needed again.
            archive.members.clear()  # type: ignore[attr-defined]  # typeshed leaves it out
            if info.isfile() and info.name.count("/") == 1 and info.name.endswith("/PKG-INFO"):
                stream = archive.extractfile(info)
                assert stream is not None  # a regular file always has a stream
                return _read_limited(stream, info.size, origin, limits.max_metadata_bytes)
        raise DistributionError(
            f"{shown(origin)}: no PKG-INFO among the first {limits.max_archive_members} members "
            f"(setting {_MEMBERS})"
        )


def read_archive_metadata(
    path: Path, parsed: FileName, origin: str, limits: Limits | None = None
) -> StaticMetadata:
    """Metadata of a wheel (``*.dist-info/METADATA``) or an sdist (``*/PKG-INFO``)."""
    data = _archive_metadata_bytes(path, parsed, origin, limits)
    return parse_metadata(data, origin, sdist=parsed.kind == "sdist")


def read_requires_python(path: Path, parsed: FileName, limits: Limits | None = None) -> str | None:
    """The Requires-Python of a local wheel or sdist (any metadata version); None when it
    states none."""
    data = header_section(_archive_metadata_bytes(path, parsed, str(path), limits))
    try:
        raw = header_fields(data)
    except (ValueError, UnicodeError) as exc:
        raise DistributionError(f"{shown(path)}: malformed metadata: {shown(exc)}") from exc
    return raw.get("requires_python")


def _archive_metadata_bytes(
    path: Path, parsed: FileName, origin: str, limits: Limits | None = None
) -> bytes:
    limits = limits or Limits()
    try:
        if parsed.kind == "wheel" or str(path).endswith(".zip"):
            data = _read_zip(path, parsed, origin, limits)
        else:
            data = _read_tar(path, origin, limits)
    except DistributionError:
        raise
    except Exception as exc:  # zipfile, tarfile, zlib and the OS raise many kinds
        what = shown(exc) or type(exc).__name__
        raise DistributionError(f"{shown(origin)}: unreadable archive: {what}") from exc
    return data


def checked_archive_metadata(path: Path, file: DistFile, limits: Limits) -> StaticMetadata:
    """The file's archive metadata, refused unless it names the file's project and version."""
    meta = read_archive_metadata(path, file.parsed, file.location, limits)
    check_identity(meta, file.parsed, file.location)
    return meta
