"""The dependency record: one requirement of a release as the resolver reads it."""

from __future__ import annotations

import functools
from collections.abc import Iterable, Mapping
from typing import TYPE_CHECKING, Any, NamedTuple, TypedDict

from tarnwel_master.business_layer.packages.names import normalize_extra

# Off: each record's extras are normalized afresh (the fast-path tests compare both).
kept_extras = True

if TYPE_CHECKING:
    from tarnwel_master.business_layer.packages.requirement_text import ParsedRequirement


class DependencyRecord(TypedDict):
    """A plain dict to the resolver, which reads these four keys."""

    name: str
    version_spec: str  # "" for any version
    markers: str  # only its first ``extra == "..."`` is compared
    extras: list[str]  # normalized, sorted, each once


def dependency_record(
    name: str, version_spec: str = "", markers: str = "", extras: Iterable[str] = ()
) -> DependencyRecord:
    return DependencyRecord(
        name=name,
        version_spec=version_spec,
        markers=markers,
        extras=sorted({normalize_extra(extra) for extra in extras}),
    )


class RequirementParts(NamedTuple):
    """What the records take from one parsed requirement, as texts that can be kept."""

    name: str
    specifier: str  # "" for any version
    extras: tuple[str, ...]  # as written, sorted
    marker: str | None  # the parsed marker's text

    @classmethod
    def of(cls, req: ParsedRequirement) -> RequirementParts:
        marker = None if req.marker is None else str(req.marker)
        return cls(req.name, str(req.specifier), tuple(sorted(req.extras)), marker)


def requirement_record(
    req: ParsedRequirement | RequirementParts, markers: str = ""
) -> DependencyRecord:
    """The record of a requirement, its marker given apart."""
    extras = req.extras
    if kept_extras and type(extras) is tuple:  # a few distinct tuples among thousands
        return DependencyRecord(
            name=req.name,
            version_spec=str(req.specifier),
            markers=markers,
            extras=list(_normal_extras(extras)),
        )
    return dependency_record(req.name, str(req.specifier), markers, extras)


@functools.lru_cache(maxsize=1 << 12)
def _normal_extras(extras: tuple[str, ...]) -> tuple[str, ...]:
    return tuple(sorted({normalize_extra(extra) for extra in extras}))


def record_from_mapping(entry: Mapping[str, Any]) -> DependencyRecord:
    """A record from a mapping with the record's keys; only "name" is required.

    The values are as the settings checks let them through (any mapping of the keys).
    """
    return dependency_record(
        entry["name"],
        entry.get("version_spec", ""),
        entry.get("markers", ""),
        entry.get("extras") or (),
    )


def copy_record(record: DependencyRecord) -> DependencyRecord:
    """A copy the caller may change without changing what is kept."""
    return {**record, "extras": list(record["extras"])}
