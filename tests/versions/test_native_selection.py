"""The resolver's version selection with the native engine against the same
methods with it switched off (the module's `Version` rebound to a subclass)."""

from __future__ import annotations

import asyncio
import os
import sys
from pathlib import Path

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

pytest.importorskip("packaging")
import packaging  # noqa: E402
import packaging.version  # noqa: E402

sys.path.insert(0, str(Path(__file__).parent))
sys.path.insert(0, str(Path(__file__).parents[1] / "resolver"))
import resolver_support as support  # noqa: E402
from strategies import SPECIFIERS, VERSIONS, WELL_FORMED  # noqa: E402

dr = support.dr
EXAMPLES = settings(
    max_examples=int(os.environ.get("TARNWEL_VERSION_EXAMPLES", "400")), deadline=None
)


class OffVersion(packaging.version.Version):
    """packaging's Version under another class: the module takes the Python-level path."""


@pytest.fixture(autouse=True)
def claimed_release(probe):
    if not probe.known(packaging.__version__):
        pytest.skip(f"no native rules for packaging {packaging.__version__}")


class Listing(support.FakeClient):
    def __init__(self, versions):
        super().__init__()
        self.listing = versions

    async def get_versions(self, package_name):
        return self.listing


def select(versions, spec, native):
    """Results and log lines of both methods, with the native path on or off."""
    saved = dr.Version, dr.logger
    recorder = support.LogRecorder()
    dr.logger = recorder
    if not native:
        dr.Version = OffVersion
    try:
        resolver = support.make_resolver(Listing(versions))
        best = support.run(resolver._resolve_best_version("pkg", spec))
        latest = support.run(resolver._get_latest_version("pkg"))
    finally:
        dr.Version, dr.logger = saved
    return best, latest, recorder.records


def same_selection(versions, spec):
    native, python = select(versions, spec, True), select(versions, spec, False)
    assert native == python
    # The listed string itself, never a re-rendered one.
    for ours, theirs in zip(native[:2], python[:2], strict=True):
        chosen, other = (ours[0], theirs[0]) if isinstance(ours, tuple) else (ours, theirs)
        assert chosen is other


@EXAMPLES
@given(SPECIFIERS, st.lists(st.one_of(WELL_FORMED, VERSIONS), max_size=8))
def test_same_choice_and_log_as_the_python_path(spec, versions):
    same_selection(versions, spec)


@pytest.mark.parametrize(
    ("spec", "versions"),
    [
        (">=1.0,<2.0", ["0.9", "1.0", "1.5", "2.0", "1.6b1"]),
        ("==1.0", ["1.0.0", "1.0"]),
        ("==1.0", ["1.0", "1.0.0", "v1.0", "1.0+local"]),
        (">=1", ["not-a-version", "latest", "1.2", " 1.3\n"]),
        (">=1", ["2.0rc1", "2.0.dev1"]),
        ("==2.0rc1", ["2.0rc1", "1.0"]),
        ("~=1.4", ["1.4", "1.9.post1", "2.0", "1.10"]),
        (">1.0", ["1.0.post1", "1.0+local", "1.0.1"]),
        ("===foo", ["1.0", "foo"]),
        ("1.0", ["1.0"]),  # packaging's own InvalidSpecifier message
        ("", ["1.0", "2.0"]),
        (",", ["1.0a1", "1.0"]),
        ("<3", ["1." + "9" * 30, "1." + "9" * 29, "01.2"]),
    ],
)
def test_known_selections(spec, versions):
    same_selection(versions, spec)


@pytest.fixture
def version_objects(monkeypatch):
    """How many packaging Version objects are made (the class itself stays packaging's)."""
    made = []
    original = packaging.version.Version.__init__

    def counting_init(self, version):
        made.append(version)
        original(self, version)

    monkeypatch.setattr(packaging.version.Version, "__init__", counting_init)
    return made


def test_native_path_makes_no_version_object(version_objects):
    best, latest, _ = select(["1.0", "2.0rc1", "1.5", "bad"], ">=1.0", True)
    assert (best, latest) == (("1.5", False), "1.5")
    assert version_objects == []


@pytest.mark.parametrize("name", ["Version", "InvalidVersion", "SpecifierSet", "InvalidSpecifier"])
def test_a_rebound_name_takes_the_python_path(monkeypatch, version_objects, name):
    original = getattr(dr, name)
    monkeypatch.setattr(dr, name, type(f"Other{name}", (original,), {}))
    resolver = support.make_resolver(Listing(["1.0", "1.5"]))
    assert support.run(resolver._resolve_best_version("pkg", ">=1.0")) == ("1.5", False)
    assert version_objects, "the listing was parsed by the module's Version"


@pytest.mark.parametrize(
    "listing",
    [
        ["1.0", 2.0, "1.5"],
        ["1.0", type("S", (str,), {})("0.7"), "1.5"],
        ["1.0", None, "1.5"],
        ["1.\u00df", "1.5"],
    ],
)
def test_entries_the_engine_does_not_take_go_the_python_way(version_objects, listing):
    best, latest, _ = select(listing, ">=1.0", True)
    assert (best, latest) == select(listing, ">=1.0", False)[:2]
    assert version_objects


def test_names_rebound_during_the_await_are_honoured(monkeypatch, version_objects):
    class Rebinding(Listing):
        async def get_versions(self, package_name):
            await asyncio.sleep(0)
            monkeypatch.setattr(dr, "Version", OffVersion)
            return self.listing

    resolver = support.make_resolver(Rebinding(["1.0", "1.5"]))
    assert support.run(resolver._resolve_best_version("pkg", "<1.2")) == ("1.0", False)
    assert {"1.0", "1.5"} <= set(version_objects)
