"""pytest plugin: every event loop the session makes through asyncio's policy is a
uvloop loop, so the tests that run the module under asyncio run under uvloop too.

    PYTHONPATH=tests/reliability python -m pytest -p uvloop_policy tests/module tests/resolver
"""

from __future__ import annotations

import asyncio

import pytest
import uvloop


def pytest_configure(config: pytest.Config) -> None:
    asyncio.set_event_loop_policy(uvloop.EventLoopPolicy())


def pytest_report_header(config: pytest.Config) -> str:
    return f"event loop policy: {type(asyncio.get_event_loop_policy()).__module__}"


def pytest_unconfigure(config: pytest.Config) -> None:
    asyncio.set_event_loop_policy(None)
