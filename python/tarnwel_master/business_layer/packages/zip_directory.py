"""A zip archive seen with its central directory narrowed to the records of one member.

Wheels list thousands of members, and ``zipfile`` builds an object for each; only the
``*/METADATA`` (or ``*/PKG-INFO``) records are ever asked for.  The directory is walked
record by record, looking only at the name's last bytes, and ``zipfile`` is handed a
view of the same archive whose directory holds just the records with that name: it
reads those records, the member's local header and data as it always does, with its
own checks (the CRC among them).  A member written the plain way is read without
``zipfile`` (``zip_member``), with the same checks.
"""

from __future__ import annotations

import struct
import zipfile
from types import TracebackType
from typing import Protocol

from tarnwel_master.business_layer.packages.byte_views import ByteView
from tarnwel_master.business_layer.packages.zip_member import (
    Member,
    plain_member_bytes,
    plain_members,
)

_END = b"PK\x05\x06"
_CENTRAL = b"PK\x01\x02"
_ZIP64_LOCATOR = b"PK\x06\x07"
_END_SIZE = 22
_RECORD_SIZE = 46
# A record's signature, then its name, extra field and comment lengths (at 28).
_HEAD = struct.Struct("<4s24xHHH")


class Seekable(Protocol):
    """A binary file read at any place: a local file, or one fetched in ranges."""

    def seek(self, offset: int, whence: int = ..., /) -> int: ...
    def read(self, size: int = ..., /) -> bytes: ...
    def tell(self) -> int: ...


class _NarrowedView(ByteView):
    """The archive's bytes before its directory, then the narrowed directory and end."""

    def __init__(self, stream: Seekable, directory_start: int, tail: bytes) -> None:
        super().__init__(directory_start + len(tail))
        self._stream = stream
        self._start = directory_start
        self._tail = tail

    def read(self, n: int | None = -1) -> bytes:
        end = self._end_of_read(n)
        if self._pos >= end:
            return b""
        parts = []
        if self._pos < self._start:
            self._stream.seek(self._pos)
            parts.append(self._stream.read(min(end, self._start) - self._pos))
        if end > self._start:
            first = max(self._pos, self._start) - self._start
            parts.append(self._tail[first : end - self._start])
        self._pos = end
        return b"".join(parts)


def _narrowed_records(
    stream: Seekable, size: int, suffix: bytes
) -> tuple[int, int, list[bytes]] | None:
    """(where the directory starts, where its end record says it starts, the records
    kept); None for an archive this does not narrow (zip64, a comment, no end record
    where expected)."""
    if size < _END_SIZE:
        return None
    stream.seek(size - _END_SIZE)
    end = stream.read(_END_SIZE)
    if not end.startswith(_END) or end[20:22] != b"\0\0":
        return None
    disk, directory_disk, _, count = struct.unpack_from("<HHHH", end, 4)
    directory_size, directory_offset = struct.unpack_from("<II", end, 12)
    if count == 0xFFFF or directory_size == 0xFFFFFFFF or directory_offset == 0xFFFFFFFF:
        return None
    start = size - _END_SIZE - directory_size
    if disk or directory_disk or start < 0:
        return None
    if size >= _END_SIZE + 20:
        stream.seek(size - _END_SIZE - 20)
        if stream.read(4) == _ZIP64_LOCATOR:
            return None  # zipfile takes the zip64 record's values
    stream.seek(start)
    directory = stream.read(directory_size)
    kept = []
    position = 0
    last = directory_size - _RECORD_SIZE
    # Wheels list thousands of records: one unpack each, the checks in zipfile's order.
    unpack, ends = _HEAD.unpack_from, directory.endswith
    while position < directory_size:
        if position > last:
            raise zipfile.BadZipFile("Truncated central directory")
        signature, name, extra, comment = unpack(directory, position)
        if signature != _CENTRAL:
            raise zipfile.BadZipFile("Bad magic number for central directory")
        name_end = position + _RECORD_SIZE + name
        record_end = name_end + extra + comment
        if ends(suffix, position + _RECORD_SIZE, name_end):
            kept.append(directory[position:record_end])
        position = record_end
    return start, directory_offset, kept


def _narrowed_tail(directory_offset: int, kept: list[bytes]) -> bytes:
    """The kept records and an end record that lists only them."""
    records = b"".join(kept)
    narrowed_end = _END + struct.pack(
        "<HHHHIIH", 0, 0, len(kept), len(kept), len(records), directory_offset, 0
    )
    return records + narrowed_end


class MemberDirectory:
    """The central directory records of the members named ``*/member_name``, walked once.

    ``members`` lists them when each is plainly written (None otherwise), to be read
    with ``read_plain``; ``archive()`` is ``zipfile.ZipFile`` over the archive narrowed
    to them (the whole archive when it cannot be narrowed)."""

    def __init__(self, stream: Seekable, size: int, member_name: str) -> None:
        self._stream = stream
        self._narrowed = _narrowed_records(stream, size, b"/" + member_name.encode("ascii"))
        self._archive: zipfile.ZipFile | None = None
        self.members: list[Member] | None = None
        # An archive with bytes before it (its offsets shifted) is left to zipfile.
        if self._narrowed is not None and self._narrowed[0] == self._narrowed[1]:
            self.members = plain_members(self._narrowed[2])

    def read_plain(self, member: Member) -> bytes | None:
        """The member's bytes, checked; None when zipfile is to read it."""
        if self._narrowed is None:
            return None
        return plain_member_bytes(self._stream, member, self._narrowed[0])

    def archive(self) -> zipfile.ZipFile:
        if self._archive is None:
            if self._narrowed is None:
                self._archive = zipfile.ZipFile(self._stream)
            else:
                start, offset, kept = self._narrowed
                tail = _narrowed_tail(offset, kept)
                self._archive = zipfile.ZipFile(_NarrowedView(self._stream, start, tail))
        return self._archive

    def close(self) -> None:
        if self._archive is not None:
            self._archive.close()

    def __enter__(self) -> MemberDirectory:
        return self

    def __exit__(
        self,
        kind: type[BaseException] | None,
        value: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        self.close()
