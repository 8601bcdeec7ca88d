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
    candidates: Sequence[str], fits: Callable[[str], Awaitable[bool | None]], width: int = 8
) -> str | None:
    """The first of ``candidates`` (newest first) for which ``fits`` holds, or None.

    ``fits`` answers None for a release it cannot judge (its metadata cannot be read):
    such a release is never the answer and tells nothing about the order.
    """
    known: dict[str, bool | None] = {}

    async def judge(versions: Sequence[str]) -> list[bool | None]:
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
        judged = [
            (at, answer) for at, answer in zip(picks, answers, strict=True) if answer is not None
        ]
        first = next((n for n, (_, answer) in enumerate(judged) if answer), None)
        if first is None:
            if not judged:
                return await _in_turn(rest, judge, width)
            if judged[-1][0] == len(rest) - 1 or len(rest) <= width:
                return None  # not even the oldest fits
            rest = rest[judged[-1][0] + 1 :]  # the oldest could not be judged: look there
            continue
        if not all(answer for _, answer in judged[first:]):
            return await _in_turn(rest, judge, width)
        at = judged[first][0]
        low = judged[first - 1][0] + 1 if first > 0 else 0
        if low == at:
            return rest[at]
        if len(rest) <= width:  # every release between was read and could not be judged
            return rest[at]
        rest = rest[low : at + 1]
    return None


async def _in_turn(
    versions: list[str],
    judge: Callable[[Sequence[str]], Awaitable[list[bool | None]]],
    width: int,
) -> str | None:
    for start in range(0, len(versions), width):
        batch = versions[start : start + width]
        for version, answer in zip(batch, await judge(batch), strict=True):
            if answer:
                return version
    return None
