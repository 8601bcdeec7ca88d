"""Fixtures of the resolver tests; the helpers they use live in resolver_support.py."""

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))

import resolver_support as support  # noqa: E402


@pytest.fixture
def log(monkeypatch):
    """The module logger rebound to a recorder: (level, message) pairs in order."""
    recorder = support.LogRecorder()
    monkeypatch.setattr(support.dr, "logger", recorder)
    return recorder.records


@pytest.fixture
def client():
    return support.FakeClient()


@pytest.fixture
def resolver(client):
    return support.make_resolver(client)
