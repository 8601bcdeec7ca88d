"""The native version engine against the installed packaging release: the same
answer to "parses? pre-release? development release? ordering? in this set?"."""

from __future__ import annotations

import os
import re
import sys
from pathlib import Path

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

packaging = pytest.importorskip("packaging")
from packaging.specifiers import InvalidSpecifier, SpecifierSet  # noqa: E402
from packaging.version import InvalidVersion, Version  # noqa: E402

sys.path.insert(0, str(Path(__file__).parent))
from strategies import SPECIFIERS, VERSIONS, WELL_FORMED  # noqa: E402

RELEASE = packaging.__version__
EXAMPLES = settings(
    max_examples=int(os.environ.get("TARNWEL_VERSION_EXAMPLES", "400")), deadline=None
)
CORPUS = Path(__file__).with_name("corpus.txt")


@pytest.fixture(autouse=True)
def claimed_release(probe):
    if not probe.known(RELEASE):
        pytest.skip(f"no native rules for packaging {RELEASE}: the Python-level path runs")


def packaging_parse(text):
    try:
        return Version(text)
    except InvalidVersion:
        return None


def check_version(probe, text):
    """The engine refuses (leaves to packaging) or gives packaging's answer."""
    try:
        native = probe.parse(text)
    except LookupError:
        assert any(ord(c) > 127 and not c.isspace() for c in text) or re.search(r"\d{641}", text)
        return None
    parsed = packaging_parse(text)
    assert native == (None if parsed is None else (parsed.is_prerelease, parsed.is_devrelease)), (
        text
    )
    return parsed


def check_order(probe, a, b):
    pa, pb = Version(a), Version(b)
    assert probe.compare(a, b) == (pa > pb) - (pa < pb), (a, b)


def check_contains(probe, spec, version):
    try:
        specifier = SpecifierSet(spec)
    except InvalidSpecifier:
        specifier = None
    parsed = Version(version)  # the resolver tests Version objects, as packaging makes them
    for prereleases in (False, True):
        try:
            native = probe.contains(RELEASE, spec, version, prereleases)
        except LookupError:
            return
        if specifier is None:
            assert native == "invalid", spec
            return
        try:
            expected = (
                specifier.contains(parsed, prereleases=True) if prereleases else parsed in specifier
            )
        except Exception:
            expected = "raises"
        assert native == expected, (spec, version, prereleases)


@EXAMPLES
@given(VERSIONS)
def test_parse_and_classify(probe, text):
    check_version(probe, text)


@EXAMPLES
@given(WELL_FORMED, WELL_FORMED)
def test_order(probe, a, b):
    if check_version(probe, a) and check_version(probe, b):
        check_order(probe, a, b)


@EXAMPLES
@given(SPECIFIERS, st.lists(st.one_of(WELL_FORMED, VERSIONS), min_size=1, max_size=4))
def test_contains(probe, spec, versions):
    for version in versions:
        if check_version(probe, version):
            check_contains(probe, spec, version)


@pytest.mark.parametrize(
    ("spec", "version"),
    [
        (">=1.0,<2.0", "1.5"),
        ("~=1.4.5", "1.4.9"),
        ("~=1.4.5", "1.5"),
        ("~=1.0a1", "1.0"),
        ("~=v1.0", "1.5"),  # never matches from 24.0 on: the "v" stays in the prefix
        ("~=1!1.0", "1!1.5"),
        ("==1.0.*", "1.0.0.0+local"),
        ("==1.*", "1!1.0"),
        ("!=1.0.*", "1.0.post1"),
        ("==1.0", "1.0+local"),
        ("==1.0+local", "1.0"),
        ("<1.0", "1.0.dev1"),
        ("<1.0rc1", "1.0b1"),
        (">1.0", "1.0.post1"),
        (">1.0", "1.0+local"),
        (">1.0.post1", "1.0.post2"),
        ("===1.0", "1.0"),
        ("===1.0.0", "1.0"),
        ("===foo", "1.0"),
        ("===foo,>=1.0a1", "1.0"),  # packaging's answer depends on frozenset order
        ("<=2.0,>=1.0a1", "1.5b1"),
        (">1.0a1", "1.5b1"),
        (",", "1.0a1"),
        ("> 1.0 ,  ,<\u30002", "1.5"),
        ("==1.0.*", "1.0rc1"),
        ("==1.0", "1.0.0"),
        ("==01.0", "1"),
        (">=1.0.0.0.0.0.0.0.0.1", "1.0.0.0.0.0.0.0.0.10"),
        (">=1" + "0" * 40, "9" * 40),
    ],
)
def test_known_edges(probe, spec, version):
    check_contains(probe, spec, version)


@pytest.mark.parametrize(
    "text",
    [
        "1.0",
        "v1.0",
        " \t1.0\n",
        "\u30001.0\u2003",
        "1.0-1",
        "1.0-r",
        "1.0a-1",
        "1.0.a.1.post.1.dev.1",
        "1.0ar1",
        "1.0prev",
        "1!2.0+ubuntu-1.2",
        "1.0+",
        "1.0+a..b",
        "1.0 +a",
        "\u0661.0",  # an Arabic-Indic digit: not a digit to packaging's [0-9]
        "1.0\u017f",
        "1." + "9" * 700,
        "",
    ],
)
def test_known_version_edges(probe, text):
    check_version(probe, text)


def test_every_whitespace_character_and_only_those(probe):
    # Python's \s, str.isspace and str.strip agree; the engine reads exactly them as
    # whitespace, and refuses every other non-ASCII character.
    for code in range(0x110000):
        c = chr(code)
        assert bool(re.fullmatch(r"\s", c)) == c.isspace() == (c.strip() == "")
        try:
            answer = probe.parse(c + "1.0")
        except LookupError:
            assert code > 127 and not c.isspace()
            continue
        assert (answer is not None) == (
            c.isspace() or (code < 128 and packaging_parse(c + "1.0") is not None)
        )


def corpus():
    versions, specifiers = [], []
    for line in CORPUS.read_text(encoding="utf-8").splitlines():
        kind, _, text = line.partition(" ")
        (versions if kind == "v" else specifiers).append(text)
    return versions, specifiers


def test_real_world_corpus(probe):
    versions, specifiers = corpus()
    assert len(versions) > 1000 and len(specifiers) > 400
    parsed = [v for v in versions if check_version(probe, v)]
    ordered = sorted(parsed, key=Version)
    for a, b in zip(ordered, ordered[1:], strict=False):
        check_order(probe, a, b)
    for i, spec in enumerate(specifiers):
        for version in parsed[i % 97 :: 97][:12]:
            check_contains(probe, spec, version)
