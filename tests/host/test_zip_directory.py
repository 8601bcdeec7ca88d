"""The narrowed central directory: the same members, read the same way, as zipfile's own."""

from __future__ import annotations

import io
import zipfile

import pytest
from tarnwel_master.business_layer.packages.zip_directory import member_archive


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
    "data, listed",
    [
        (archive(), 3),
        (archive(prefix=b"#!/bin/sh\nexit 0\n" * 10), 3),  # offsets shifted by the prefix
        (archive(comment=b"a comment"), 304),  # not narrowed: read whole
    ],
    ids=["plain", "prepended", "comment"],
)
def test_lists_and_reads_what_zipfile_does(data, listed):
    narrowed = member_archive(io.BytesIO(data), len(data), "METADATA")
    assert read_all(narrowed) == read_all(zipfile.ZipFile(io.BytesIO(data)))
    assert len(narrowed.namelist()) == listed
    if listed == 3:
        assert all(name.endswith("/METADATA") for name in narrowed.namelist())


def test_zip64_archives_are_read_whole(monkeypatch):
    monkeypatch.setattr(zipfile, "ZIP_FILECOUNT_LIMIT", 10)  # zip64 end records from 10
    data = archive()
    monkeypatch.undo()
    narrowed = member_archive(io.BytesIO(data), len(data), "METADATA")
    assert len(narrowed.namelist()) == 304
    assert read_all(narrowed) == read_all(zipfile.ZipFile(io.BytesIO(data)))


def test_a_damaged_member_fails_its_crc_as_with_zipfile():
    data = bytearray(archive())
    at = data.index(b"demo-1.0.dist-info/METADATA") + len("demo-1.0.dist-info/METADATA")
    data[at + 2] ^= 0xFF  # inside the member's compressed bytes, after its local header
    name = "demo-1.0.dist-info/METADATA"
    with pytest.raises(Exception) as whole:
        zipfile.ZipFile(io.BytesIO(bytes(data))).read(name)
    narrowed = member_archive(io.BytesIO(bytes(data)), len(data), "METADATA")
    with pytest.raises(type(whole.value)) as caught:
        narrowed.read(name)
    assert str(caught.value) == str(whole.value)


def test_a_broken_directory_record_is_refused():
    data = bytearray(archive())
    directory = data.index(b"PK\x01\x02")
    data[directory + 1] = ord("X")
    with pytest.raises(zipfile.BadZipFile):
        member_archive(io.BytesIO(bytes(data)), len(data), "METADATA")
    with pytest.raises(zipfile.BadZipFile):
        zipfile.ZipFile(io.BytesIO(bytes(data)))
