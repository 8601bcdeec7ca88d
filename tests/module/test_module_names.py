"""Module-level names are looked up at each use: the module namespace first, then
builtins, else NameError; a rebinding takes effect at the next use."""

from __future__ import annotations

import builtins
import types

import pytest
from module_support import dr, make_resolver, run_async
from tarnwel_master.settings_manager import SettingsManager


class RecordingLogger:
    def __init__(self):
        self.lines = []

    def __getattr__(self, level):
        return lambda message: self.lines.append((level, message))


class FalseFlag:
    """A false PACKAGING_AVAILABLE that counts its truth tests."""

    def __init__(self):
        self.tests = 0

    def __bool__(self):
        self.tests += 1
        return False


def fake_re():
    fake = types.SimpleNamespace(tag=f"sub-{next(_tags)}")
    fake.sub = lambda pattern, repl, text: f"{fake.tag}({pattern},{repl},{text})"
    return fake


def fake_client_class():
    return type("RecordingClient", (), {"__init__": lambda self, settings: None})


async def _ready(value):
    return value


_tags = iter(range(1_000_000))

# name -> (a new, distinguishable replacement; use(replacement) -> it was used)
USES = {
    "re": (
        fake_re,
        lambda fake: make_resolver()._normalize_name("A_b") == f"{fake.tag}([-_.]+,-,a_b)",
    ),
    "PackageIndexClient": (
        fake_client_class,
        lambda fake: type(dr.DependencyResolver(SettingsManager()).client) is fake,
    ),
    "logger": (
        RecordingLogger,
        lambda fake: (
            run_async(make_resolver().resolve([])) is not None
            and fake.lines == [("info", "Resolved 0 packages (0 direct, 0 dependencies)")]
        ),
    ),
    "PACKAGING_AVAILABLE": (
        FalseFlag,
        # without packaging the first listed version is taken, whatever its order
        lambda fake: (
            run_async(make_resolver(lambda name: _ready(["0.9", "3.1"]))._get_latest_version("p"))[
                1
            ]
            == "0.9"
            and fake.tests == 1
        ),
    ),
}


@pytest.mark.parametrize("name", USES)
def test_rebinding_is_seen_at_next_use(monkeypatch, name):
    make, used = USES[name]
    first = make()
    monkeypatch.setattr(dr, name, first)
    assert used(first)
    second = make()
    monkeypatch.setattr(dr, name, second)
    assert used(second)


@pytest.mark.parametrize("name", USES)
def test_builtins_are_the_fallback(monkeypatch, name):
    make, used = USES[name]
    fake = make()
    monkeypatch.delattr(dr, name)
    monkeypatch.setattr(builtins, name, fake, raising=False)
    assert used(fake)


@pytest.mark.parametrize("name", USES)
def test_missing_name_raises_name_error(monkeypatch, name):
    make, used = USES[name]
    monkeypatch.delattr(dr, name)
    with pytest.raises(NameError) as info:
        used(None)
    assert str(info.value) == f"name '{name}' is not defined"
    assert type(info.value) is NameError
