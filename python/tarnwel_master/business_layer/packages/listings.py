"""A project's offer as the resolver sees it: versions newest first, files by version,
and which versions a search still admits.

``packaging`` is optional here: without it only the memory index answers, its versions
in the order it gives them.
"""

from __future__ import annotations

from collections.abc import Callable, Container, Iterable, Iterator, Sequence
from typing import TYPE_CHECKING

from tarnwel_master.business_layer.packages.environment import canonical_name
from tarnwel_master.business_layer.packages.requirement_text import requirement_parts
from tarnwel_master.business_layer.packages.wheel_names import version_part

if TYPE_CHECKING:
    from tarnwel_master.business_layer.packages.file_names import DistFile
    from tarnwel_master.business_layer.packages.page_files import FileGroups
    from tarnwel_master.business_layer.packages.sources import Source

try:
    from packaging.specifiers import InvalidSpecifier, SpecifierSet
    from packaging.version import InvalidVersion, Version
except ImportError:
    HAVE_PACKAGING = False
else:
    HAVE_PACKAGING = True

# (source, file) as the client pairs them
Offer = tuple["Source", "DistFile"]


def newest_first(versions: Iterable[str]) -> list[str]:
    """PEP 440 order, newest first; versions that do not parse keep their order, last."""
    versions = list(versions)
    if not HAVE_PACKAGING:
        return versions
    parsed, unparsable = [], []
    for text in versions:
        try:
            parsed.append((Version(text), text))
        except InvalidVersion:
            unparsable.append(text)
    parsed.sort(key=lambda pair: pair[0], reverse=True)
    return [text for _, text in parsed] + unparsable


def version_key(text: str) -> Version | str:
    """The parsed version, for comparing with file versions; the text when it does not parse."""
    if not HAVE_PACKAGING:
        return text
    version = version_part(text)
    return text if version is None else version


def likely_version(versions: Iterable[str], version_spec: str) -> str | None:
    """The version the resolver will most likely pick from a newest-first listing: the
    highest stable release the specifier admits, else its highest pre-release (the newest
    for no specifier)."""
    versions = list(versions)
    specifier = None
    if version_spec.strip():
        try:
            specifier = SpecifierSet(version_spec)
        except InvalidSpecifier:
            pass
    pre_release = None
    for text in versions:
        version = version_part(text)
        if version is None:
            continue
        if version.is_prerelease or version.is_devrelease:
            if pre_release is None and specifier is not None:
                if specifier.contains(version, prereleases=True):
                    pre_release = text
            continue
        if specifier is None or version in specifier:
            return text
    if specifier is None:
        return versions[0] if versions else None
    return pre_release  # taken when no stable release fits


def _admits(specifier: SpecifierSet, text: str) -> bool:
    try:
        return bool(specifier.contains(text, prereleases=True))
    except InvalidVersion:
        return False


class Offers:
    """Every source's files of a project by version, in the sources' order.  A version's
    files are checked, and judged for the target, only when it is first asked about."""

    __slots__ = ("_answers", "_fits", "_identity", "_releases")

    def __init__(
        self,
        answers: Sequence[tuple[Source, FileGroups]],
        fits: Callable[[DistFile], bool],
        identity: str = "",
    ) -> None:
        self._answers = answers
        self._fits = fits  # whether the target can use a file, yanked or not
        self._identity = identity  # names the target ``fits`` judges for ("": none)
        self._releases: dict[object, list[Offer]] = {}

    def listed(self, skip: Container[object]) -> Iterator[tuple[Version, str]]:
        """Each version not in ``skip`` that a file usable here and not yanked lists, with
        the version text of the first such file in the sources' order."""
        fits, identity = self._fits, self._identity
        if len(self._answers) == 1:
            yield from self._answers[0][1].listed(fits, skip, identity)
            return
        for version in self.versions():
            if version in skip:
                continue
            for _source, groups in self._answers:
                text = groups.first_listed(version, fits, identity)
                if text is not None:
                    yield version, text
                    break

    def versions(self) -> Iterable[Version]:
        return dict.fromkeys(v for _, groups in self._answers for v in groups.versions())

    def release(self, version: Version | str) -> list[Offer]:
        """Every file of the version the target can use, yanked ones too."""
        if not isinstance(version, Version):
            return []  # no file has a version that does not parse
        found = self._releases.get(version)
        if found is None:
            fits = self._fits
            found = self._releases[version] = [
                (source, file)
                for source, groups in self._answers
                for file in groups.files(version)
                if fits(file)
            ]
        return found


class Listing:
    """One project's offer, worked out once: versions newest first, files by version."""

    __slots__ = ("versions", "offers")

    def __init__(self, memory_versions: Iterable[str], offers: Offers | None) -> None:
        versions = list(memory_versions)
        self.offers = offers
        if offers is None:
            self.versions = tuple(newest_first(versions))
            return
        # Groups carry parsed versions: sort those rather than parse their texts again.
        parsed, unparsable = [], []
        seen = set()
        for text in versions:
            key = version_key(text)
            if isinstance(key, str):
                unparsable.append(text)
            else:
                parsed.append((key, text))
            seen.add(key)
        # A yanked file stays for a pin that names it, but lists no version.
        parsed += offers.listed(seen)
        parsed.sort(key=lambda pair: pair[0], reverse=True)
        self.versions = tuple([text for _, text in parsed] + unparsable)

    def release_files(self, version: str) -> list[Offer]:
        """The files of one release; a yanked release only when it has nothing else (a
        yanked release is listed to nobody, but one that was pinned can be expanded)."""
        if self.offers is None:
            return []
        files = self.offers.release(version_key(version))
        return [pair for pair in files if not pair[1].yanked] or files


class Admission:
    """What a search narrows: releases left out, and constraints every choice obeys."""

    def __init__(self, marker_environment: dict[str, str] | None = None) -> None:
        self._environment = marker_environment  # where constraints' markers are judged
        # project -> {version text: why it is left out}; what a search learned to avoid
        self._left_out: dict[str, dict[str, str]] = {}
        # project -> the specifier texts every chosen version must also satisfy
        self._constraints: dict[str, list[str]] = {}

    def leave_out(self, package_name: str, versions: Iterable[str], reason: str) -> None:
        left = self._left_out.setdefault(canonical_name(package_name), {})
        for version in versions:
            left.setdefault(version, reason)

    def left_out(self) -> dict[str, dict[str, str]]:
        return {project: dict(versions) for project, versions in self._left_out.items()}

    def add_constraint(self, requirement: str) -> None:
        """Limit the versions of a project that may be chosen (pip's constraints: a
        constraint adds nothing to what is resolved).  A marker that does not hold here
        makes the constraint apply to nothing."""
        from packaging.markers import Marker

        req = requirement_parts(requirement)
        if req.marker is not None and not Marker(req.marker).evaluate(self._environment):
            return
        if req.specifier:
            self._constraints.setdefault(canonical_name(req.name), []).append(req.specifier)

    def constraints(self) -> dict[str, list[str]]:
        return {project: list(texts) for project, texts in self._constraints.items()}

    def admitted(self, project: str, versions: Iterable[str]) -> list[str]:
        left = self._left_out.get(project)
        texts = self._constraints.get(project)
        if not left and not texts:
            return list(versions)
        kept = [v for v in versions if not left or v not in left]
        if texts:
            specifier = SpecifierSet(",".join(texts))
            kept = [v for v in kept if _admits(specifier, v)]
        return kept
