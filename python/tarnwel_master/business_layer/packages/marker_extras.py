"""Markers judged for one interpreter, with the extras they name kept apart.

The resolver only compares the first ``extra == "..."`` of a marker with the requested
extras, so the rest of each marker is decided here, once per distinct marker.
"""

from __future__ import annotations

import functools
import re
from collections.abc import Callable, Mapping, Sequence
from typing import TYPE_CHECKING, Protocol

from tarnwel_master.business_layer.packages.dependency_records import (
    DependencyRecord,
    RequirementParts,
    requirement_record,
)
from tarnwel_master.business_layer.packages.errors import DistributionError
from tarnwel_master.business_layer.packages.names import normalize_extra
from tarnwel_master.business_layer.packages.requirement_text import parsed_marker
from tarnwel_master.display import shown

if TYPE_CHECKING:
    from packaging.markers import Marker

    from tarnwel_master.business_layer.packages.requirement_text import ParsedRequirement

# An extra named in a marker, on either side of "==".
_MARKER_EXTRA = re.compile(r"""\bextra\s*==\s*(['"])(.*?)\1|(['"])(.*?)\3\s*==\s*extra\b""")


class _NotASet(Exception):
    """A marker whose extras cannot be read as a set (another operator on extra)."""


# (negated, names): the extras named, or with negated every extra but those.
ExtraSet = tuple[bool, frozenset[str]]

_ALL: ExtraSet = (True, frozenset())
_NONE: ExtraSet = (False, frozenset())


class _Node(Protocol):
    """A variable, value or operator of packaging's parsed marker."""

    def serialize(self) -> str: ...


def _intersection(a: ExtraSet, b: ExtraSet) -> ExtraSet:
    (a_not, a_names), (b_not, b_names) = a, b
    if a_not and b_not:
        return (True, a_names | b_names)
    if a_not:
        return (False, b_names - a_names)
    if b_not:
        return (False, a_names - b_names)
    return (False, a_names & b_names)


def _union(a: ExtraSet, b: ExtraSet) -> ExtraSet:
    (a_not, a_names), (b_not, b_names) = a, b
    if a_not and b_not:
        return (True, a_names & b_names)
    if a_not:
        return (True, a_names - b_names)
    if b_not:
        return (True, b_names - a_names)
    return (False, a_names | b_names)


# Off: each comparison of a marker is judged afresh (the fast-path tests compare both).
kept_clauses = True

# Releases repeat the same few extras across all their requirements.
_normal = functools.lru_cache(maxsize=1 << 12)(normalize_extra)


def _set_answer(negated: bool, names: frozenset[str]) -> Callable[[str], bool]:
    def answer(extra: str) -> bool:
        return (extra in names) != negated

    return answer


class MarkerExtras:
    """Marker answers for the interpreter described by ``environment``."""

    def __init__(self, environment: dict[str, str]) -> None:
        self.environment = environment
        self._marker_answers: dict[str, Callable[[str], bool]] = {}
        self._sets: dict[str, ExtraSet] = {}
        self._named: dict[str, list[str]] = {}  # the extras a marker's text names
        # Distinct markers share a few comparisons (python_version, sys_platform, ...).
        self._clauses: dict[str, ExtraSet] = {}

    def requirement_records(
        self, req: ParsedRequirement | RequirementParts, provided_extras: list[str]
    ) -> list[DependencyRecord]:
        """The resolver's records for one requirement, its marker judged for this interpreter.

        The resolver only compares the first ``extra == "..."`` of a marker with the
        requested extras, so the rest of the marker is decided here: a marker that holds
        without any extra becomes no marker, one that holds only for some extras becomes one
        record per such extra (names normalized), and one that never holds here is dropped.
        """
        parts = req if isinstance(req, RequirementParts) else RequirementParts.of(req)
        if parts.marker is None:
            return [requirement_record(parts)]
        holds = self._extra_answers(parts.marker)
        if holds(""):
            return [requirement_record(parts)]
        named = self._named.get(parts.marker)
        if named is None:
            found = (a or b for _, a, _, b in _MARKER_EXTRA.findall(parts.marker))
            named = self._named[parts.marker] = [_normal(e) for e in found if e]
        extras = dict.fromkeys((*named, *(_normal(e) for e in provided_extras if e)))
        return [
            requirement_record(parts, markers=f'extra == "{extra}"')
            for extra in extras
            if holds(extra)
        ]

    def _extra_answers(self, text: str) -> Callable[[str], bool]:
        """For a marker's text, a test of whether it holds here with a given (normalized)
        extra.

        Each distinct marker is parsed and evaluated once: its comparisons without
        ``extra`` are decided for this interpreter, and those with ``extra`` become the set
        of extras that satisfy them, so asking for thousands of extras costs a lookup each.
        """
        answer = self._marker_answers.get(text)
        if answer is None:
            try:
                marker = parsed_marker(text)
            except ValueError as exc:  # only a kept text that was not packaging's own
                raise DistributionError(f"invalid marker {shown(text)!r}: {shown(exc)}") from exc
            try:
                found = self._extra_set(marker._markers, text)
            except (_NotASet, AttributeError, TypeError, ValueError):
                answer = self._per_extra(marker, text)  # an unusual marker: asked each time
            else:
                answer = _set_answer(*found)
                self._sets[text] = found
            self._marker_answers[text] = answer
        return answer

    def answer_sets(self) -> dict[str, ExtraSet]:
        """The markers answered here as sets of extras, by their texts: what another run
        for the same environment may ``take``."""
        return dict(self._sets)

    def take(self, sets: Mapping[str, ExtraSet]) -> None:
        """Use answers found for the same environment (and packaging) before."""
        for text, found in sets.items():
            if text not in self._marker_answers:
                self._marker_answers[text] = _set_answer(*found)
                self._sets[text] = found

    def _extra_set(self, markers: Sequence[object], text: str) -> ExtraSet:
        """The extras for which a parsed marker holds: (False, names) for exactly those
        names, (True, names) for every extra but those."""
        groups: list[list[ExtraSet]] = [[]]
        for item in markers:
            if isinstance(item, list):
                groups[-1].append(self._extra_set(item, text))
            elif isinstance(item, tuple):
                groups[-1].append(self._atom_set(item, text))
            elif item == "or":
                groups.append([])
            elif item != "and":
                raise _NotASet
        result = _NONE
        for group in groups:  # "and" binds tighter than "or", as markers read
            both = _ALL
            for part in group:
                both = _intersection(both, part)
            result = _union(result, both)
        return result

    def _atom_set(self, atom: tuple[_Node, _Node, _Node], text: str) -> ExtraSet:
        clause = " ".join(part.serialize() for part in atom)
        found = self._clauses.get(clause) if kept_clauses else None
        if found is None:
            found = self._clauses[clause] = self._clause_set(atom, clause, text)
        return found

    def _clause_set(self, atom: tuple[_Node, _Node, _Node], clause: str, text: str) -> ExtraSet:
        lhs, op, rhs = atom
        is_extra = [
            type(side).__name__ == "Variable" and str(side) == "extra" for side in (lhs, rhs)
        ]
        if any(is_extra):
            other = rhs if is_extra[0] else lhs
            if all(is_extra) or type(other).__name__ != "Value" or str(op) not in ("==", "!="):
                raise _NotASet
            return (str(op) == "!=", frozenset({normalize_extra(str(other))}))
        return _ALL if self._evaluate(parsed_marker(clause), text, "") else _NONE

    def _per_extra(self, marker: Marker, text: str) -> Callable[[str], bool]:
        return lambda extra: self._evaluate(marker, text, extra)

    def _evaluate(self, marker: Marker, text: str, extra: str) -> bool:
        try:
            return bool(marker.evaluate({**self.environment, "extra": extra}))
        except Exception as exc:  # packaging's comparison errors have no common base
            raise DistributionError(
                f"marker {shown(text)!r} cannot be evaluated: {shown(exc)}"
            ) from exc
