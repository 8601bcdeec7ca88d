"""Requirement strings read into their parts without ``packaging``'s parser where plain.

Nearly every Requires-Dist is a name, perhaps extras, a few ``op version`` clauses and a
marker.  Those are read here with one regular expression, giving the parts exactly as
``packaging`` would; anything else (a URL, tabs, ``===``, a repeated operator, a version
outside the common canonical forms) goes to ``packaging.requirements.Requirement``, which
then also words every refusal.  Marker texts are normalized by ``packaging.markers`` once
per distinct text.
"""

from __future__ import annotations

import functools
import re
from typing import TYPE_CHECKING, Protocol, TypeVar

from tarnwel_master.business_layer.packages.dependency_records import RequirementParts

if TYPE_CHECKING:
    from packaging.markers import Marker
    from packaging.requirements import Requirement
    from packaging.specifiers import SpecifierSet

# Off: every text goes to packaging (the fast-path tests compare both).
fast = True
# Off: a marker written otherwise than packaging writes it is parsed again from that text.
reuse_parsed = True

_NAME = r"[A-Za-z0-9](?:[A-Za-z0-9._-]*[A-Za-z0-9])?"
# The canonical forms of a version: release, then a, b or rc, .post and .dev numbers.
_SUFFIXES = r"(?:(?:a|b|rc)[0-9]+)?(?:\.post[0-9]+)?(?:\.dev[0-9]+)?"
_VERSION = rf"[0-9]+(?:\.[0-9]+)*{_SUFFIXES}"
_CLAUSE = rf"""
    (?:==|!=)\ *[0-9]+(?:\.[0-9]+)*\.\*
  | (?:==|!=|<=|>=|<|>)\ *{_VERSION}
  | ~=\ *[0-9]+(?:\.[0-9]+)+{_SUFFIXES}
"""
_CLAUSES = rf"(?:{_CLAUSE})(?:\ *,\ *(?:{_CLAUSE}))*"
# Spaces only: packaging's rules for tabs and for spaces in odd places moved between
# releases.
_HEAD = re.compile(
    rf"""\ *(?P<name>{_NAME})\ *
    (?:\[\ *(?P<extras>{_NAME}(?:\ *,\ *{_NAME})*)?\ *\]\ *)?
    (?:\(\ *(?P<enclosed>{_CLAUSES})\ *\)|(?P<bare>{_CLAUSES}))?\ *""",
    re.VERBOSE | re.ASCII,
)
_SPLIT = re.compile(r" *, *")
_CLAUSE_PARTS = re.compile(r"([=!<>~]+)([0-9.]*[0-9])(.*)")
_NUMBER = re.compile(r"[0-9]+")

# Marker texts repeat across a run's requirements; a few thousand distinct ones at most.
_MEMO_ENTRIES = 1 << 14
_markers: dict[str, str | None] = {}  # raw text -> normalized; None where refused
_parsed: dict[str, Marker] = {}  # text -> packaging's parsed marker
_T = TypeVar("_T")


class InvalidRequirementText(ValueError):
    """A requirement string that ``packaging`` refuses, with its reason."""

    def __init__(self, reason: str) -> None:
        super().__init__(reason)
        self.reason = reason  # the first line of packaging's message ("" when it has none)


class ParsedRequirement(Protocol):
    """What is read of a requirement: packaging's ``Requirement`` or a ``PlainRequirement``."""

    @property
    def name(self) -> str: ...
    @property
    def url(self) -> str | None: ...
    @property
    def extras(self) -> set[str]: ...
    @property
    def specifier(self) -> SpecifierSet: ...
    @property
    def marker(self) -> Marker | None: ...


class PlainRequirement:
    """A plain requirement with the attributes of packaging's ``Requirement`` and the same
    text; only its marker, when it has one, needs ``packaging.markers``."""

    __slots__ = ("extras", "marker", "name", "specifier", "url")

    def __init__(self, parts: RequirementParts, marker_text: str) -> None:
        from packaging.specifiers import SpecifierSet

        self.name = parts.name
        self.url: str | None = None
        self.extras = set(parts.extras)
        self.specifier = SpecifierSet(parts.specifier)
        self.marker: Marker | None = None
        if parts.marker is not None:
            from packaging.markers import Marker

            # From the text as written: older packaging's normalized text can read apart.
            self.marker = Marker(marker_text)

    def __str__(self) -> str:
        extras = f"[{','.join(sorted(self.extras))}]" if self.extras else ""
        marker = "" if self.marker is None else f"; {self.marker}"
        return f"{self.name}{extras}{self.specifier}{marker}"

    def __repr__(self) -> str:
        return f"<Requirement({str(self)!r})>"


def parsed_requirement(text: str) -> ParsedRequirement:
    """A requirement string read as ``packaging`` reads it, without its parser where the
    text is plain; raises ``InvalidRequirementText`` where it refuses the text."""
    parts = _plain_parts(text) if fast else None
    if parts is None:
        return packaging_requirement(text)
    return PlainRequirement(parts, text.partition(";")[2])


def requirement_parts(text: str) -> RequirementParts:
    """The parts of a requirement string as ``packaging`` gives them; raises
    ``InvalidRequirementText`` where it refuses the text, and ImportError without it
    where the text is not plain."""
    parts = _plain_parts(text) if fast else None
    if parts is None:
        return RequirementParts.of(packaging_requirement(text))
    return parts


def packaging_requirement(text: str) -> Requirement:
    """``packaging``'s own reading of a requirement, its refusal as
    ``InvalidRequirementText``."""
    from packaging.requirements import InvalidRequirement, Requirement

    try:
        return Requirement(text)
    except InvalidRequirement as exc:
        lines = str(exc).splitlines()
        raise InvalidRequirementText(lines[0] if lines else "") from exc


def _plain_parts(text: str) -> RequirementParts | None:
    head, semicolon, marker_text = text.partition(";")
    found = _HEAD.fullmatch(head)
    if found is None:
        return None
    marker = None
    if semicolon:
        if ";" in marker_text:
            return None  # packaging 22.0's marker parser let a second one through
        marker = _normalized_marker(marker_text)
        if marker is None:
            return None
    extras = found["extras"]
    clauses = found["enclosed"] or found["bare"]
    specifier = ""
    if clauses:
        items = sorted({item.replace(" ", "") for item in _SPLIT.split(clauses)})
        if len(items) > 1 and len({_equality_key(item) for item in items}) < len(items):
            return None  # equal clauses spelled apart: merged differently across releases
        specifier = ",".join(items)
    return RequirementParts(
        found["name"],
        specifier,
        tuple(sorted(set(_SPLIT.split(extras)))) if extras else (),
        marker,
    )


def _equality_key(clause: str) -> tuple[str, tuple[int, ...], str]:
    """The same for any two clauses that packaging takes as equal (and perhaps for a few
    more): the operator, the release without trailing zeros, the rest's numbers as
    numbers."""
    operator, release, rest = _CLAUSE_PARTS.fullmatch(clause).groups()  # type: ignore[union-attr]
    numbers = [int(part) for part in release.split(".")]
    while len(numbers) > 1 and numbers[-1] == 0:
        numbers.pop()
    return operator, tuple(numbers), _NUMBER.sub(lambda m: str(int(m[0])), rest)


def _normalized_marker(raw: str) -> str | None:
    """``str(Marker(raw))``, once per distinct text; None where ``packaging`` refuses it
    (the whole requirement is then handed over, to be refused in its own words)."""
    try:
        return _markers[raw]
    except KeyError:
        pass
    from packaging.markers import InvalidMarker, Marker

    normalized = None
    try:
        marker = Marker(raw)
    except InvalidMarker:
        pass
    else:
        # packaging 22 took a marker followed by anything: the requirement is its to read.
        if _whole_markers_checked():
            normalized = str(marker)
            # Before packaging 24, Marker(normalized) may read apart from this marker.
            if normalized == raw or (reuse_parsed and _reads_own_text()):
                _keep(_parsed, normalized, marker)
    _keep(_markers, raw, normalized)
    return normalized


def _packaging_major() -> int:
    from packaging import __version__

    return int(__version__.split(".")[0])


@functools.cache
def _whole_markers_checked() -> bool:
    return _packaging_major() >= 23


@functools.cache
def _reads_own_text() -> bool:
    return _packaging_major() >= 24


def parsed_marker(text: str) -> Marker:
    """packaging's ``Marker(text)``, parsed once per distinct text (most markers read
    here are parsed already)."""
    marker = _parsed.get(text)
    if marker is None:
        from packaging.markers import Marker

        marker = Marker(text)
        _keep(_parsed, text, marker)
    return marker


def _keep(memo: dict[str, _T], text: str, value: _T) -> None:
    if len(memo) < _MEMO_ENTRIES:
        memo[text] = value
