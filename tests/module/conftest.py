"""Fixtures of the module tests; the helpers they use live in module_support.py."""

from __future__ import annotations

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))

import module_support as support  # noqa: E402


@pytest.fixture
def resolver():
    return support.make_resolver()


@pytest.fixture(params=["module", "native"])
def kind(request):
    """Which implementation a protocol case runs against: the module's coroutine or
    the same body written as `async def`, the reference for protocol behaviour."""
    return request.param


@pytest.fixture
def await_client(kind):
    """make(answer) -> a fresh, unstarted `_get_all_versions("pkg")` coroutine whose
    client's `get_versions` returns answer(name)."""

    def make(answer, method="_get_all_versions"):
        owner = support.make_resolver() if kind == "module" else support.NativeResolver()
        owner.client = support.FakeClient(answer)
        return getattr(owner, method)("pkg")

    return make
