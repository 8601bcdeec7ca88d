"""One zip member read from its directory record and local header, without ``zipfile``.

Building a ``zipfile.ZipFile`` and opening a member costs more than the member's few
kilobytes.  A member written the plain way (stored or deflated, no encryption, no zip64,
its name the same in both headers, its data before the directory) is read here with the
checks ``zipfile`` makes: the sizes and the CRC-32.  For anything else, and whenever a
check fails, the answer is None and ``zipfile`` reads it, with its own errors.
"""

from __future__ import annotations

import struct
import zlib
from dataclasses import dataclass
from typing import Protocol

_RECORD = struct.Struct("<4s4B4HL2L5H2L")  # a central directory record, before its name
_LOCAL = struct.Struct("<4s2B4HL2L2H")  # a local file header, before its name
_LOCAL_SIGNATURE = b"PK\x03\x04"
_MAX_EXTRACT_VERSION = 63  # what zipfile reads
_UTF8_NAME = 0x800
_NOT_PLAIN_FLAGS = 0x1 | 0x20 | 0x40  # encrypted, patched, strongly encrypted
_STORED, _DEFLATED = 0, 8
_ZIP64 = 0xFFFFFFFF
_ZIP64_EXTRA = 0x0001


class Readable(Protocol):
    def seek(self, offset: int, whence: int = ..., /) -> int: ...
    def read(self, size: int = ..., /) -> bytes: ...


@dataclass(frozen=True)
class Member:
    """What a central directory record says of its member."""

    name: str
    flags: int
    method: int
    crc: int
    compressed_size: int
    size: int
    offset: int


def _name(raw: bytes, flags: int) -> str:
    return raw.decode("utf-8" if flags & _UTF8_NAME else "cp437")


def _plain_extra(extra: bytes) -> bool:
    """Whether the extra field is well formed (as zipfile requires) and holds no zip64
    block (whose values zipfile would take instead of the record's)."""
    while len(extra) >= 4:
        kind, length = struct.unpack_from("<HH", extra)
        if length + 4 > len(extra) or kind == _ZIP64_EXTRA:
            return False
        extra = extra[length + 4 :]
    return True


def plain_members(records: list[bytes]) -> list[Member] | None:
    """The members of these whole central directory records; None unless each is one
    that zipfile reads without complaint and with the record's own values."""
    members = []
    for record in records:
        if len(record) < _RECORD.size:
            return None
        fields = _RECORD.unpack_from(record)
        extract_version, flags, method = fields[3], fields[5], fields[6]
        crc, compressed_size, size = fields[9:12]
        name_length, extra_length, comment_length = fields[12:15]
        offset = fields[18]
        name_end = _RECORD.size + name_length
        if len(record) != name_end + extra_length + comment_length:
            return None  # cut short by the directory's end
        raw = record[_RECORD.size : name_end]
        if extract_version > _MAX_EXTRACT_VERSION or b"\0" in raw:
            return None
        if _ZIP64 in (compressed_size, size, offset):
            return None
        if not _plain_extra(record[name_end : name_end + extra_length]):
            return None
        try:
            name = _name(raw, flags)
        except UnicodeDecodeError:
            return None
        members.append(Member(name, flags, method, crc, compressed_size, size, offset))
    return members


def plain_member_bytes(stream: Readable, member: Member, directory_start: int) -> bytes | None:
    """The member's bytes, checked by their size and CRC-32; None when it is not plain or
    a check fails.  Reads from ``stream`` raise through (a file read in ranges fetches
    what is missing)."""
    if member.flags & _NOT_PLAIN_FLAGS or member.method not in (_STORED, _DEFLATED):
        return None
    # Deflate grows what it cannot shrink by a few bytes a block; more is not plain.
    if member.compressed_size > member.size + member.size // 100 + 1024:
        return None
    stream.seek(member.offset)
    header = stream.read(_LOCAL.size)
    if len(header) != _LOCAL.size:
        return None
    fields = _LOCAL.unpack(header)
    signature, flags, name_length, extra_length = fields[0], fields[3], fields[10], fields[11]
    data_start = member.offset + _LOCAL.size + name_length + extra_length
    if signature != _LOCAL_SIGNATURE or data_start + member.compressed_size > directory_start:
        return None
    try:
        same_name = _name(stream.read(name_length), flags) == member.name
    except UnicodeDecodeError:
        return None
    if not same_name:
        return None
    stream.seek(data_start)
    data = stream.read(member.compressed_size)
    if len(data) != member.compressed_size:
        return None
    if member.method == _DEFLATED:
        try:
            data = zlib.decompressobj(-15).decompress(data, member.size + 1)
        except zlib.error:
            return None
    if len(data) != member.size or zlib.crc32(data) != member.crc:
        return None
    return data
