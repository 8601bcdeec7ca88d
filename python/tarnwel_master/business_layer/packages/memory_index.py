"""The in-memory index (setting ``memory_index``): releases and their requirements as given.

It answers without ``packaging`` unless an entry is a requirement string with a marker
or beyond the plain form that the client reads itself.
"""

from __future__ import annotations

from collections.abc import Iterable, Mapping, Sequence
from typing import Any

from tarnwel_master.business_layer.packages.dependency_records import (
    DependencyRecord,
    record_from_mapping,
    requirement_record,
)
from tarnwel_master.business_layer.packages.environment import canonical_name
from tarnwel_master.business_layer.packages.requirement_text import requirement_parts

# A requirement string, or a mapping with the record's keys (as the settings check allows).
Entry = str | Mapping[str, Any]
# project -> {version -> its requirements}
Releases = Mapping[str, Mapping[str, Sequence[Entry] | None]]


def _record(entry: Entry) -> DependencyRecord:
    """An entry as a record: a mapping with the record's keys, or a requirement string."""
    if isinstance(entry, Mapping):
        return record_from_mapping(entry)
    req = requirement_parts(entry)
    return requirement_record(req, req.marker or "")


class MemoryIndex:
    """project -> {version -> requirement entries}, looked up by canonical name."""

    def __init__(self, index: Releases) -> None:
        self._releases = {canonical_name(name): releases for name, releases in index.items()}
        self._names = {canonical_name(name): name for name in index}

    def __bool__(self) -> bool:
        return bool(self._releases)

    def knows(self, project: str) -> bool:
        return project in self._releases

    def has(self, project: str, version: str) -> bool:
        releases = self._releases.get(project)
        return releases is not None and version in releases

    def versions(self, project: str) -> Iterable[str]:
        return self._releases.get(project) or ()

    def records(self, project: str, version: str) -> list[DependencyRecord]:
        return [_record(entry) for entry in self._releases[project][version] or ()]

    def name(self, project: str) -> str | None:
        """The project's name as the index spells it."""
        return self._names.get(project)
