"""The narrowed central directory: the same members, read the same way, as zipfile's own;
and a plainly written member read without zipfile, or left to it."""

from __future__ import annotations

import io
import struct
import zipfile
import zlib

import pytest
from tarnwel_master.business_layer.packages.archives import zip_metadata_member
from tarnwel_master.business_layer.packages.file_names import parse_filename
from tarnwel_master.business_layer.packages.metadata import Limits
from tarnwel_master.business_layer.packages.zip_directory import MemberDirectory

METADATA = "demo-1.0.dist-info/METADATA"


def archive(comment: bytes = b"", prefix: bytes = b"") -> bytes:
    buffer = io.BytesIO()
    buffer.write(prefix)
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as out:
        for number in range(300):
            out.writestr(f"pkg/module_{number}.py", f"x = {number}\n" * 20)
        out.writestr("demo-1.0.dist-info/METADATA", "Name: demo\nVersion: 1.0\n")
        out.writestr("vendored/inner-2.0.dist-info/METADATA", "Name: inner\n")  # deeper
        out.writestr("démo-1.0.dist-info/METADATA", "Name: démo\n")  # a UTF-8 name
        out.writestr("demo-1.0.dist-info/METADATA.bak", "not this")
        out.comment = comment
    return buffer.getvalue()


def read_all(source: zipfile.ZipFile) -> list[tuple[str, bytes]]:
    return [(name, source.read(name)) for name in source.namelist() if name.endswith("/METADATA")]


@pytest.mark.parametrize(
    "data, listed, direct",
    [
        (archive(), 3, True),
        (archive(prefix=b"#!/bin/sh\nexit 0\n" * 10), 3, True),  # written after a prefix
        (b"#!/bin/sh\nexit 0\n" * 10 + archive(), 3, False),  # offsets shifted: zipfile's
        (archive(comment=b"a comment"), 304, False),  # not narrowed: read whole
    ],
    ids=["plain", "prepended", "concatenated", "comment"],
)
def test_lists_and_reads_what_zipfile_does(data, listed, direct):
    directory = MemberDirectory(io.BytesIO(data), len(data), "METADATA")
    narrowed = directory.archive()
    whole = read_all(zipfile.ZipFile(io.BytesIO(data)))
    assert read_all(narrowed) == whole
    assert len(narrowed.namelist()) == listed
    if listed == 3:
        assert all(name.endswith("/METADATA") for name in narrowed.namelist())
    # Plain members are read directly.
    assert (directory.members is not None) == direct
    if directory.members is not None:
        assert [(m.name, directory.read_plain(m)) for m in directory.members] == whole


def test_zip64_archives_are_read_whole(monkeypatch):
    monkeypatch.setattr(zipfile, "ZIP_FILECOUNT_LIMIT", 10)  # zip64 end records from 10
    data = archive()
    monkeypatch.undo()
    narrowed = MemberDirectory(io.BytesIO(data), len(data), "METADATA").archive()
    assert len(narrowed.namelist()) == 304
    assert read_all(narrowed) == read_all(zipfile.ZipFile(io.BytesIO(data)))


def test_a_damaged_member_fails_its_crc_as_with_zipfile():
    data = bytearray(archive())
    at = data.index(b"demo-1.0.dist-info/METADATA") + len("demo-1.0.dist-info/METADATA")
    data[at + 2] ^= 0xFF  # inside the member's compressed bytes, after its local header
    name = "demo-1.0.dist-info/METADATA"
    with pytest.raises(Exception) as whole:
        zipfile.ZipFile(io.BytesIO(bytes(data))).read(name)
    directory = MemberDirectory(io.BytesIO(bytes(data)), len(data), "METADATA")
    (member,) = [m for m in directory.members if m.name == name]
    assert directory.read_plain(member) is None  # zipfile reads it, and says why not
    with pytest.raises(type(whole.value)) as caught:
        directory.archive().read(name)
    assert str(caught.value) == str(whole.value)


def _cut_record(data: bytes) -> bytes:
    """Ten bytes more in the directory, the start of no whole record."""
    end = data.rindex(b"PK\x05\x06")
    (size,) = struct.unpack_from("<L", data, end + 12)
    tail = data[end : end + 12] + struct.pack("<L", size + 10) + data[end + 16 :]
    return data[:end] + b"X" * 10 + tail


def _bad_magic(data: bytes) -> bytes:
    directory = data.index(b"PK\x01\x02")
    return data[: directory + 1] + b"X" + data[directory + 2 :]


@pytest.mark.parametrize("damage", [_bad_magic, _cut_record], ids=["magic", "truncated"])
def test_a_broken_directory_record_is_refused_in_zipfiles_words(damage):
    data = damage(archive())
    with pytest.raises(zipfile.BadZipFile) as whole:
        zipfile.ZipFile(io.BytesIO(data))
    with pytest.raises(zipfile.BadZipFile) as narrowed:
        MemberDirectory(io.BytesIO(data), len(data), "METADATA")
    assert str(narrowed.value) == str(whole.value)


def _one_member(compression=zipfile.ZIP_DEFLATED, flags=0, extra=b"", text=b"Name: demo\n"):
    info = zipfile.ZipInfo(METADATA)
    info.compress_type = compression
    info.extra = extra
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as out:
        out.writestr(info, text * 50)
    data = bytearray(buffer.getvalue())
    record = data.index(b"PK\x01\x02")
    data[record + 8 : record + 10] = struct.pack("<H", flags)  # the directory's flags
    return bytes(data)


def _renamed_locally(data: bytes) -> bytes:
    return data.replace(METADATA.encode(), b"demo-1.0.dist-info/METADATB", 1)


def _flipped_size(data: bytes) -> bytes:
    record = data.index(b"PK\x01\x02")
    (size,) = struct.unpack_from("<L", data, record + 24)
    return data[: record + 24] + struct.pack("<L", size - 1) + data[record + 28 :]


def _stretched(data: bytes) -> bytes:
    """Its sizes (stored) made to run into the central directory."""
    record = data.index(b"PK\x01\x02")
    compressed, size = struct.unpack_from("<LL", data, record + 20)
    return (
        data[: record + 20] + struct.pack("<LL", compressed + 99, size + 99) + data[record + 28 :]
    )


def _outcome(directory: MemberDirectory) -> object:
    parsed = parse_filename("demo-1.0-py3-none-any.whl")
    try:
        return zip_metadata_member(directory, parsed, "demo.whl", Limits())
    except Exception as exc:
        return type(exc), str(exc)


@pytest.mark.parametrize(
    "data, plain",
    [
        (_one_member(), True),
        (_one_member(zipfile.ZIP_STORED), True),
        (_one_member(extra=b"UT\x05\x00\x01\x00\x00\x00\x00"), True),  # a timestamp block
        (_one_member(zipfile.ZIP_BZIP2), False),
        (_one_member(zipfile.ZIP_LZMA), False),
        (_one_member(flags=0x1), False),  # encrypted: zipfile asks for a password
        (_one_member(flags=0x800), True),  # an ASCII name read as UTF-8 is the same
        (_one_member(extra=b"\x01\x00\x08\x00" + bytes(8)), False),  # a zip64 block
        (_one_member(extra=b"UT\x09\x00\x01"), False),  # a block longer than the field
        (_renamed_locally(_one_member()), False),  # the two headers name two members
        (_flipped_size(_one_member()), False),  # the sizes disagree
        (_stretched(_one_member(zipfile.ZIP_STORED)), False),
    ],
    ids=[
        "deflated",
        "stored",
        "extra",
        "bzip2",
        "lzma",
        "encrypted",
        "utf8-flag",
        "zip64-extra",
        "corrupt-extra",
        "renamed",
        "size",
        "into-the-directory",
    ],
)
def test_the_member_read_directly_is_zipfiles_or_left_to_it(data, plain):
    directory = MemberDirectory(io.BytesIO(data), len(data), "METADATA")
    members = directory.members or []
    assert bool([m for m in members if directory.read_plain(m) is not None]) == plain
    found = _outcome(directory)
    directory.members = None  # as zipfile alone reads it
    assert found == _outcome(directory)
    assert plain <= isinstance(found, bytes)


def test_a_member_that_runs_into_the_directory_is_left_to_zipfile():
    """Its CRC made to fit the real directory's bytes: zipfile reads the narrowed one."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_STORED) as out:
        for number in range(20):
            out.writestr(f"pkg/module_{number}.py", "x = 1\n")
        out.writestr(METADATA, "Name: demo\nVersion: 1.0\n")  # last: the directory follows
    data = bytearray(buffer.getvalue())
    record = data.rindex(b"PK\x01\x02")  # the last record is METADATA's
    size, offset = struct.unpack_from("<L", data, record + 24)[0], data.index(b"Name: demo")
    directory = data.index(b"PK\x01\x02")
    stretched = bytes(data[offset : directory + 99])
    assert len(stretched) == size + 99
    struct.pack_into("<LLL", data, record + 16, zlib.crc32(stretched), size + 99, size + 99)
    members = MemberDirectory(io.BytesIO(bytes(data)), len(data), "METADATA")
    (member,) = members.members
    assert members.read_plain(member) is None
    found = _outcome(members)
    members.members = None
    assert found == _outcome(members)
