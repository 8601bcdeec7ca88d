"""Reading one member of a remote zip archive through HTTP range requests.

A wheel's ``METADATA`` is a few kilobytes at a known place: the end record and the
central directory sit at the end of the archive and give the member's offset.  The
archive is read (``zip_directory``, with ``zipfile`` for what is not plainly written)
over a file object that holds only the byte ranges fetched so far; a read outside them
stops the parse with ``_Missing``, the range is fetched, and the parse starts again (a
handful of rounds: the tail, maybe the rest of the central directory, the member).
"""

from __future__ import annotations

import bisect
import re
from collections.abc import Awaitable, Callable
from typing import TypeVar

from tarnwel_master.business_layer.packages.byte_views import ByteView

# The first request: the end record, and for most wheels the whole central directory.
TAIL_BYTES = 64 * 1024
# A miss fetches at least this much, so a member usually comes in one request.
MIN_FETCH = 64 * 1024
MAX_ROUNDS = 8

T = TypeVar("T")

_CONTENT_RANGE = re.compile(r"bytes ([0-9]{1,15})-([0-9]{1,15})/([0-9]{1,15})")


class RangesRefused(Exception):
    """The server does not answer range requests for this URL; read the whole file."""


def content_range(status: int, value: str | None) -> tuple[int, int, int]:
    """``(first, last, total)`` of a 206 answer's ``Content-Range``; ``RangesRefused`` for
    any other answer, or for a range that cannot be part of a file."""
    match = _CONTENT_RANGE.fullmatch(value or "") if status == 206 else None
    if match is None:
        raise RangesRefused(f"HTTP {status} to a range request")
    first, last, total = (int(group) for group in match.groups())
    if not first <= last < total:
        raise RangesRefused(f"an impossible Content-Range {value!r}")
    return first, last, total


class _Missing(Exception):  # not an OSError: zipfile must let it through
    def __init__(self, start: int, end: int) -> None:
        super().__init__(start, end)
        self.start = start
        self.end = end


class SparseFile(ByteView):
    """A read-only, seekable file of known size of which only some ranges are present."""

    def __init__(self, size: int) -> None:
        super().__init__(size)
        self._starts: list[int] = []
        self._chunks: list[bytes] = []

    def add(self, start: int, data: bytes) -> None:
        """Put ``data`` at ``start``, merging it with the ranges it overlaps or touches."""
        end = start + len(data)
        merged_start, pieces = start, []
        keep_starts, keep_chunks = [], []
        for s, chunk in zip(self._starts, self._chunks, strict=True):
            e = s + len(chunk)
            if e < start or s > end:
                keep_starts.append(s)
                keep_chunks.append(chunk)
            else:
                pieces.append((s, chunk))
        if pieces:
            merged_start = min(start, pieces[0][0])
            merged_end = max(end, max(s + len(c) for s, c in pieces))
            buffer = bytearray(merged_end - merged_start)
            for s, chunk in pieces:
                buffer[s - merged_start : s - merged_start + len(chunk)] = chunk
            buffer[start - merged_start : end - merged_start] = data
            data = bytes(buffer)
        index = bisect.bisect(keep_starts, merged_start)
        keep_starts.insert(index, merged_start)
        keep_chunks.insert(index, data)
        self._starts, self._chunks = keep_starts, keep_chunks

    def next_present(self, position: int) -> int:
        """Where the first present range after ``position`` begins (the size if none)."""
        index = bisect.bisect_right(self._starts, position)
        return self._starts[index] if index < len(self._starts) else self.size

    def read(self, n: int = -1) -> bytes:
        start = self._pos
        end = self._end_of_read(n)
        if start >= end:
            return b""
        index = bisect.bisect_right(self._starts, start) - 1
        if index >= 0:
            s, chunk = self._starts[index], self._chunks[index]
            if s + len(chunk) >= end:
                self._pos = end
                return chunk[start - s : end - s]
        raise _Missing(start, end)


async def read_remote_member(
    fetch: Callable[[int | None, int], Awaitable[tuple[bytes, int, int]]],
    read: Callable[[SparseFile], T],
) -> T:
    """Run ``read`` over the remote archive, fetching the ranges it needs.

    ``fetch(start, end)`` returns ``(data, start, total size)`` for bytes ``start`` to
    ``end`` (exclusive); ``fetch(None, n)`` asks for the last ``n`` bytes.  It raises
    ``RangesRefused`` when the server does not do ranges; ``read`` gets the sparse file
    (a fresh parse each round) and returns the result.  Answers that do not fit one file
    (a tail that does not end it, another size) mean reading the whole file.
    """
    data, start, size = await fetch(None, TAIL_BYTES)
    if not data or start + len(data) != size:
        raise RangesRefused("the tail answer does not end the file")
    sparse = SparseFile(size)
    sparse.add(start, data)
    for _ in range(MAX_ROUNDS):
        try:
            return read(sparse)
        except _Missing as missing:
            begin = missing.start
            end = min(max(missing.end, begin + MIN_FETCH), sparse.next_present(begin), size)
            data, got, total = await fetch(begin, max(end, missing.end))
            if got != begin or not data or total != size:
                raise RangesRefused("the server answered another range") from None
            sparse.add(got, data)
    raise RangesRefused(f"more than {MAX_ROUNDS} range requests needed")
