"""Static core metadata: parsed from its text, checked against its file."""

from __future__ import annotations

from dataclasses import dataclass, field, fields
from typing import TYPE_CHECKING

from packaging.utils import canonicalize_name
from packaging.version import InvalidVersion, Version

from tarnwel_master.business_layer.packages.dependency_records import (
    DependencyRecord,
    RequirementParts,
)
from tarnwel_master.business_layer.packages.errors import (
    BoundExceeded,
    DistributionError,
    NotStaticError,
)
from tarnwel_master.business_layer.packages.file_names import FileName
from tarnwel_master.business_layer.packages.header_fields import header_fields
from tarnwel_master.business_layer.packages.names import valid_project_name
from tarnwel_master.business_layer.packages.requirement_text import (
    InvalidRequirementText,
    requirement_parts,
)
from tarnwel_master.display import shown
from tarnwel_master.settings_schema import SettingsSource, default, value

if TYPE_CHECKING:
    from tarnwel_master.business_layer.packages.target import Target

# Resolution reads only the header section of core metadata (the description that
# may follow is not needed); a header section larger than this is not metadata.
MAX_HEADER_SECTION = 1024 * 1024


@dataclass(frozen=True)
class Limits:
    """Bounds on what one project page or distribution file may make the client read
    or keep."""

    max_archive_members: int = default("max_archive_members")
    max_tar_header_bytes: int = default("max_tar_header_bytes")
    max_metadata_bytes: int = default("max_metadata_bytes")
    max_requirements: int = default("max_requirements")
    max_page_files: int = default("max_page_files")

    @classmethod
    def from_settings(cls, settings: SettingsSource) -> Limits:
        return cls(**{field.name: value(settings, field.name) for field in fields(cls)})


@dataclass
class StaticMetadata:
    """The parts of core metadata that resolution needs."""

    name: str
    version: str
    requires_dist: list[str]
    provides_extra: list[str]
    requires_python: str | None
    # Each distinct Requires-Dist parsed, in declared order, once all of them are.
    requirements: list[RequirementParts] | None = field(default=None, compare=False, repr=False)

    def parsed_requirements(self, origin: str) -> list[RequirementParts]:
        """Each distinct Requires-Dist as parsed, in declared order; raises on the first
        invalid one."""
        if self.requirements is None:
            self.requirements = [
                _requirement_parts(text, origin) for text in dict.fromkeys(self.requires_dist)
            ]
        return self.requirements

    def records(
        self, target: Target, origin: str, limits: Limits | None = None
    ) -> list[DependencyRecord]:
        """The requirements that can apply here, each once, in the order declared."""
        limit = (limits or Limits()).max_requirements
        texts = list(dict.fromkeys(self.requires_dist))
        if len(texts) > limit:
            raise BoundExceeded(
                f"{shown(origin)}: declares {len(texts)} distinct requirements, "
                f"more than the limit of {limit} (setting max-requirements)"
            )
        parsed = self.requirements
        records: list[DependencyRecord] = []
        seen = set()
        for i, text in enumerate(texts):
            # Parsed as it comes: an invalid one is reported after the faults before it.
            req = _requirement_parts(text, origin) if parsed is None else parsed[i]
            try:
                found = target.requirement_records(req, self.provides_extra)
            except DistributionError as exc:
                raise DistributionError(f"{shown(origin)}: {exc}") from exc
            for record in found:
                key: tuple[str, ...] = (record["name"], record["version_spec"], record["markers"])
                key += tuple(record["extras"])
                if key not in seen:
                    seen.add(key)
                    records.append(record)
            if len(records) > limit:
                raise BoundExceeded(
                    f"{shown(origin)}: its requirements make more than {limit} records "
                    "(one per extra that a marker names; setting max-requirements)"
                )
        return records


def _requirement_parts(text: str, origin: str) -> RequirementParts:
    try:
        return requirement_parts(text)
    except InvalidRequirementText as exc:
        reason = exc.reason or "InvalidRequirement"
        raise DistributionError(
            f"{shown(origin)}: invalid Requires-Dist {shown(text)!r}: {shown(reason)}"
        ) from exc


def parse_metadata(data: bytes, origin: str, *, sdist: bool = False) -> StaticMetadata:
    """Parse core metadata text; for an sdist, insist that Requires-Dist is static."""
    headers = header_section(data)
    if len(headers) > MAX_HEADER_SECTION:
        raise BoundExceeded(
            f"{shown(origin)}: metadata headers of {len(headers)} bytes exceed "
            f"the limit of {MAX_HEADER_SECTION}"
        )
    try:
        raw = header_fields(headers)
    except (ValueError, UnicodeError) as exc:
        raise DistributionError(f"{shown(origin)}: malformed metadata: {shown(exc)}") from exc
    name, version = raw.get("name"), raw.get("version")
    if not name or not version:
        raise DistributionError(f"{shown(origin)}: metadata has no Name or Version")
    if not valid_project_name(name):
        raise DistributionError(
            f"{shown(origin)}: metadata Name {shown(ascii(name))} is not a project name "
            "(ASCII letters, digits, and '.', '-' or '_' between them)"
        )
    if sdist:
        declared = raw.get("metadata_version", "1.0")
        try:
            new_enough = Version(declared) >= Version("2.2")
        except InvalidVersion:
            new_enough = False
        dynamic = {item.lower() for item in raw.get("dynamic", [])}
        if not new_enough or "requires-dist" in dynamic:
            why = (
                f"Metadata-Version {declared} predates 2.2"
                if not new_enough
                else "Requires-Dist is marked dynamic"
            )
            raise NotStaticError(
                f"{shown(origin)}: the dependencies are not declared statically ({shown(why)}); "
                "building the sdist to find them is not supported"
            )
    return StaticMetadata(
        name=name,
        version=version,
        requires_dist=list(raw.get("requires_dist", [])),
        provides_extra=list(raw.get("provides_extra", [])),
        requires_python=raw.get("requires_python"),
    )


def header_section(data: bytes) -> bytes:
    """The header lines of an email-style metadata file, up to the first blank line."""
    ends = [i for i in (data.find(b"\n\n"), data.find(b"\r\n\r\n")) if i >= 0]
    return data[: min(ends) + 1] if ends else data


def check_identity(meta: StaticMetadata, parsed: FileName, origin: str) -> None:
    """Refuse metadata that names another project or version than its file."""
    try:
        same_version = Version(meta.version) == parsed.version
    except InvalidVersion:
        same_version = False
    if canonicalize_name(meta.name) != parsed.name or not same_version:
        raise DistributionError(
            f"{shown(origin)}: metadata is for {shown(meta.name)} {shown(meta.version)}, "
            f"not {parsed.name} {parsed.version}"
        )
