"""Finding the newest release that fits, without reading every release's metadata.

Where a requirement moves with the release (each boto3 release pins a newer botocore),
the releases that fit form one run at the old end of the listing, so the boundary can be
found by sampling: each round reads a handful of releases at once and keeps the stretch
between the last one that does not fit and the first one that does.  The samples must
show that shape; where they do not, every release is read in turn, newest first.
"""

from __future__ import annotations

import asyncio
from collections.abc import Awaitable, Callable, Sequence


async def newest_fitting(
    candidates: Sequence[str], fits: Callable[[str], Awaitable[bool]], width: int = 8
) -> str | None:
    """The first of ``candidates`` (newest first) for which ``fits`` holds, or None."""
    known: dict[str, bool] = {}

    async def judge(versions: Sequence[str]) -> list[bool]:
        todo = [v for v in dict.fromkeys(versions) if v not in known]
        for version, answer in zip(todo, await asyncio.gather(*map(fits, todo)), strict=True):
            known[version] = answer
        return [known[v] for v in versions]

    # Most often the answer lies just below the release that failed.
    head = list(candidates[:width])
    for version, answer in zip(head, await judge(head), strict=True):
        if answer:
            return version
    rest = list(candidates[width:])
    while rest:
        if len(rest) <= width:
            picks = list(range(len(rest)))
        else:
            step = (len(rest) - 1) / (width - 1)
            picks = sorted({round(i * step) for i in range(width)})
        answers = await judge([rest[i] for i in picks])
        first = next((n for n, answer in enumerate(answers) if answer), None)
        if first is None:
            return None  # not even the oldest fits
        if not all(answers[first:]):
            return await _in_turn(rest, judge, width)
        if picks[first] == 0 or (first > 0 and picks[first - 1] + 1 == picks[first]):
            return rest[picks[first]]
        low = picks[first - 1] + 1 if first > 0 else 0
        rest = rest[low : picks[first] + 1]
    return None


async def _in_turn(
    versions: list[str], judge: Callable[[Sequence[str]], Awaitable[list[bool]]], width: int
) -> str | None:
    for start in range(0, len(versions), width):
        batch = versions[start : start + width]
        for version, answer in zip(batch, await judge(batch), strict=True):
            if answer:
                return version
    return None
