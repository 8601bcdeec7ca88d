"""The time one request may take: in all, to connect, and between two reads.

One timer for a whole exchange, on the loop's clock, in place of a timer (or a task) per
wait: a request waits on the network a few times, and a body of many chunks many times.
The timer is set again only when it would fire too late for the wait at hand; firing
early, it looks at the wait of the moment and sets itself for when that one runs out.
"""

from __future__ import annotations

import asyncio
from collections.abc import Awaitable
from dataclasses import dataclass
from typing import TypeVar

from tarnwel_master.business_layer.packages.http_policy import CLOCK_SLACK

T = TypeVar("T")


@dataclass(frozen=True)
class Timeouts:
    total: float
    connect: float
    read: float


class Deadline:
    """The time-outs of one request, counted from its start; ``close`` when it is over."""

    def __init__(self, timeouts: Timeouts) -> None:
        self.loop = asyncio.get_running_loop()
        self.timeouts = timeouts
        self.end = self.loop.time() + timeouts.total
        self._timer: asyncio.TimerHandle | None = None
        self._timer_at = 0.0
        self._waiting: asyncio.Task[object] | None = None  # the task of the current wait
        self._until = 0.0  # when the current wait runs out
        self._expired = False

    def connecting(self, awaitable: Awaitable[T]) -> Awaitable[T]:
        return self._within(awaitable, self.timeouts.connect)

    def reading(self, awaitable: Awaitable[T]) -> Awaitable[T]:
        return self._within(awaitable, self.timeouts.read)

    async def _within(self, awaitable: Awaitable[T], seconds: float) -> T:
        loop = self.loop
        now = loop.time()
        until = min(self.end, now + seconds)
        if until <= now:
            # The awaitable may be a coroutine: it must not be left unawaited.
            if asyncio.iscoroutine(awaitable):
                awaitable.close()
            raise asyncio.TimeoutError
        task = asyncio.current_task()
        assert task is not None
        self._waiting, self._until, self._expired = task, until, False
        if self._timer is None or self._timer_at > until:
            self._set_timer(until)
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
            self._waiting = None

    def _set_timer(self, when: float) -> None:
        if self._timer is not None:
            self._timer.cancel()
        self._timer, self._timer_at = self.loop.call_at(when, self._fire), when

    def _fire(self) -> None:
        self._timer = None
        task = self._waiting
        if task is None:
            return  # between two waits: the next one sets the timer again
        # Timers fire a little early (some loops count milliseconds).
        if self._until - self.loop.time() > CLOCK_SLACK:
            self._set_timer(self._until)
            return
        self._expired = True
        task.cancel()

    def close(self) -> None:
        if self._timer is not None:
            self._timer.cancel()
            self._timer = None
