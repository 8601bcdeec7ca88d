"""Runs a coroutine on a new event loop of a named kind: asyncio's own or uvloop."""

from __future__ import annotations

import asyncio
from typing import Any

import pytest


def new_loop(kind: str) -> asyncio.AbstractEventLoop:
    if kind == "uvloop":
        uvloop = pytest.importorskip("uvloop")
        return uvloop.new_event_loop()
    return asyncio.new_event_loop()


def run_on_loop(kind: str, awaitable: Any) -> Any:
    """Runs `awaitable` to completion on a new event loop of the given kind.

    Ends as `asyncio.run` does: the default executor is shut down and its threads
    joined before the loop closes.  `loop.close()` alone leaves the worker threads
    to finish on their own, and a reference count taken meanwhile (the refleak
    runner's, on a loaded machine) counts what they still hold.
    """
    loop = new_loop(kind)
    try:
        asyncio.set_event_loop(loop)
        return loop.run_until_complete(awaitable)
    finally:
        try:
            loop.run_until_complete(loop.shutdown_asyncgens())
            loop.run_until_complete(loop.shutdown_default_executor())
        finally:
            asyncio.set_event_loop(None)
            loop.close()
