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
    """Runs `awaitable` to completion on a new event loop of the given kind."""
    loop = new_loop(kind)
    try:
        asyncio.set_event_loop(loop)
        return loop.run_until_complete(awaitable)
    finally:
        try:
            loop.run_until_complete(loop.shutdown_asyncgens())
        finally:
            asyncio.set_event_loop(None)
            loop.close()
