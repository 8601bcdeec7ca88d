"""The time one request may take: in all, to connect, and between two reads.

One timer per wait, on the loop's clock, in place of a task per wait: a request waits on
the network a few times, and a body of many chunks many times.
"""

from __future__ import annotations

import asyncio
from collections.abc import Awaitable
from dataclasses import dataclass
from typing import TypeVar

T = TypeVar("T")


@dataclass(frozen=True)
class Timeouts:
    total: float
    connect: float
    read: float


class Deadline:
    """The time-outs of one request, counted from its start."""

    def __init__(self, timeouts: Timeouts) -> None:
        self.loop = asyncio.get_running_loop()
        self.timeouts = timeouts
        self.end = self.loop.time() + timeouts.total
        self._expired = False

    async def connecting(self, awaitable: Awaitable[T]) -> T:
        return await self._within(awaitable, self.timeouts.connect)

    async def reading(self, awaitable: Awaitable[T]) -> T:
        return await self._within(awaitable, self.timeouts.read)

    async def _within(self, awaitable: Awaitable[T], seconds: float) -> T:
        loop = self.loop
        when = min(self.end, loop.time() + seconds)
        task = asyncio.current_task()
        assert task is not None
        if when <= loop.time():
            # The awaitable may be a coroutine: it must not be left unawaited.
            if asyncio.iscoroutine(awaitable):
                awaitable.close()
            raise asyncio.TimeoutError
        self._expired = False
        timer = loop.call_at(when, self._expire, task)
        try:
            return await awaitable
        except asyncio.CancelledError:
            if not self._expired:
                raise
            uncancel = getattr(task, "uncancel", None)  # 3.11 counts cancellations
            if uncancel is not None:
                uncancel()
            raise asyncio.TimeoutError from None
        finally:
            timer.cancel()

    def _expire(self, task: asyncio.Task[object]) -> None:
        self._expired = True
        task.cancel()
