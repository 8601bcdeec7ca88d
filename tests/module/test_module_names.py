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


class RecordsClient:
    """One release, "pkg" 1.0, that requires "dep"; nothing installed."""

    def check_specifier_in_dist(self, name, spec, extras):
        return None

    async def get_versions(self, name):
        return ["1.0"]

    async def get_dependencies(self, name, version):
        return (
            [{"name": "dep", "version_spec": "", "markers": "", "extras": []}]
            if name == "pkg"
            else []
        )


def with_records():
    resolver = dr.DependencyResolver(SettingsManager())
    resolver.client = RecordsClient()
    return resolver


def recording(kind):
    """A subclass of the module's ``kind`` that keeps the keywords of each instance."""

    class Recording(kind):
        made = []

        def __init__(self, *args, **kwargs):
            type(self).made.append(sorted(kwargs))
            super().__init__(*args, **kwargs)

    return Recording


def spec_factory():
    def factory(**kwargs):
        factory.made.append(kwargs)
        return ("spec", kwargs["name"])

    factory.made = []
    return factory


_PACKAGE_SPEC, _RESOLVED_PACKAGE = dr.PackageSpec, dr.ResolvedPackage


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
    "PackageSpec": (
        spec_factory,
        lambda fake: (
            run_async(with_records().get_package_dependencies("pkg", "1.0"))[1] == [("spec", "dep")]
            and fake.made == [{"name": "dep", "version": "1.0", "extras": [], "from_dist": False}]
        ),
    ),
    "ResolvedPackage": (
        lambda: recording(_RESOLVED_PACKAGE),
        lambda fake: (
            type(run_async(with_records().resolve([_PACKAGE_SPEC("pkg", "1.0")]))[1].packages[0])
            is fake
            and fake.made[0] == ["is_direct", "path", "source", "spec"]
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
