"""Distribution files: safe file names, the target interpreter, and static metadata.

Nothing here builds a distribution or runs code from one: metadata is read out of the
archive as text (a wheel's ``METADATA``, an sdist's ``PKG-INFO``).
"""

from __future__ import annotations

import contextlib
import functools
import hashlib
import platform
import re
import tarfile
import zipfile
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from tarnwel_master.logging_config import get_logger

logger = get_logger(__name__)

SDIST_SUFFIXES = (".tar.gz", ".zip")
# A METADATA or PKG-INFO file larger than this is not metadata.
MAX_METADATA_BYTES = 16 * 1024 * 1024
_CONTROL = re.compile(r"[\x00-\x1f\x7f]")
# An extra named in a marker, on either side of "==".
_MARKER_EXTRA = re.compile(r"""\bextra\s*==\s*(['"])(.*?)\1|(['"])(.*?)\3\s*==\s*extra\b""")
_EXTRA_SEPARATORS = re.compile(r"[-_.]+")


def normalize_extra(name: str) -> str:
    """An extra's name as PEP 685 compares it."""
    return _EXTRA_SEPARATORS.sub("-", name).lower()


class DistributionError(Exception):
    """A distribution file or its metadata cannot be used."""


class NotStaticError(DistributionError):
    """The dependencies are not declared statically, and building is never done."""


def check_filename(filename: str) -> str:
    """Return ``filename`` when it is a plain wheel or sdist name; raise otherwise.

    Names come from indexes and are used to write into the cache, so a name with a
    separator, a ``..``, a control character or any other shape is refused.
    """
    if (
        not isinstance(filename, str)
        or not filename
        or "/" in filename
        or "\\" in filename
        or ".." in filename
        or _CONTROL.search(filename) is not None
        or filename.startswith(".")
    ):
        raise DistributionError(f"unsafe distribution file name {filename!r}")
    if parse_filename(filename) is None:
        raise DistributionError(f"not a wheel or sdist file name: {filename!r}")
    return filename


@dataclass(frozen=True)
class FileName:
    """What a distribution file name says: project, version, kind and wheel tags."""

    name: str  # canonical project name
    version: Any  # packaging.version.Version
    kind: str  # "wheel" or "sdist"
    tags: frozenset = field(default_factory=frozenset)


# Pages of large projects list thousands of files, and several places ask about the same
# name (the page, the client, the package cache); the answer never changes.
@functools.lru_cache(maxsize=1 << 16)
def parse_filename(filename: str) -> FileName | None:
    """The parsed wheel or sdist name, or None when it is neither."""
    from packaging.utils import InvalidSdistFilename, InvalidWheelFilename, parse_sdist_filename

    from tarnwel_master.business_layer.packages.wheel_names import parse_wheel_name

    try:
        if filename.endswith(".whl"):
            wheel = parse_wheel_name(filename)
            return None if wheel is None else FileName(wheel[0], wheel[1], "wheel", wheel[2])
        if filename.endswith(SDIST_SUFFIXES):
            name, version = parse_sdist_filename(filename)
            return FileName(str(name), version, "sdist")
    except (InvalidWheelFilename, InvalidSdistFilename):
        return None
    return None


@dataclass(frozen=True)
class DistFile:
    """One file of a release as a source offers it."""

    filename: str
    location: str  # URL for an index, a filesystem path for a local directory
    parsed: FileName
    hashes: dict = field(default_factory=dict)
    requires_python: str | None = None
    yanked: bool = False
    # None: no separate core-metadata file; a dict (maybe empty): its hashes.
    metadata_hashes: dict | None = None
    yank_reason: str = ""


class Target:
    """The interpreter that the resolution is for: the running one."""

    @functools.cached_property
    def tags(self) -> list:
        from packaging.tags import sys_tags

        return list(sys_tags())

    @functools.cached_property
    def _tag_rank(self) -> dict:
        return {tag: rank for rank, tag in enumerate(reversed(self.tags))}

    @functools.cached_property
    def python_version(self) -> str:
        return platform.python_version()

    @functools.cached_property
    def marker_environment(self) -> dict:
        from packaging.markers import default_environment

        return dict(default_environment())

    def wheel_rank(self, parsed: FileName) -> int:
        """How well a wheel fits (higher is better); -1 when it cannot be installed."""
        rank = self._ranks.get(parsed.tags)
        if rank is None:
            ranks = [self._tag_rank[tag] for tag in parsed.tags if tag in self._tag_rank]
            rank = self._ranks[parsed.tags] = max(ranks, default=-1)
        return rank

    @functools.cached_property
    def _ranks(self) -> dict:
        return {}

    @functools.cached_property
    def identity(self) -> str:
        """Names what decides which files fit: the Python version and the supported tags."""
        text = "\n".join([self.python_version, *(str(tag) for tag in self.tags)])
        return hashlib.sha256(text.encode()).hexdigest()[:32]

    @functools.cached_property
    def _tag_texts(self) -> frozenset:
        return frozenset(str(tag) for tag in self.tags)

    def may_use(self, filename: str, requires_python: str | None) -> bool:
        """A cheap first look at a page's entry: False only for a file that ``usable``
        would refuse whether yanked or not (Requires-Python, a wheel's tags), before its
        name is parsed."""
        if not self.allows_python(requires_python):
            return False
        if not filename.endswith(".whl"):
            return True
        tags = filename[:-4].rsplit("-", 3)
        if len(tags) != 4:
            return True  # not a wheel name: parsing will say so
        key = "-".join(tags[1:]).lower()
        fits = self._tags_fit.get(key)
        if fits is None:
            interpreters, abis, platforms = (part.split(".") for part in tags[1:])
            texts = self._tag_texts
            fits = self._tags_fit[key] = any(
                f"{i}-{a}-{p}".lower() in texts
                for i in interpreters
                for a in abis
                for p in platforms
            )
        return fits

    @functools.cached_property
    def _tags_fit(self) -> dict:
        return {}

    def allows_python(self, requires_python: str | None) -> bool:
        if not requires_python or not requires_python.strip():
            return True
        # A project's files repeat a handful of Requires-Python texts thousands of times.
        allowed = self._python_answers.get(requires_python)
        if allowed is None:
            allowed = self._python_answers[requires_python] = self._allows(requires_python)
        return allowed

    @functools.cached_property
    def _python_answers(self) -> dict:
        return {}

    def _allows(self, requires_python: str) -> bool:
        from packaging.specifiers import InvalidSpecifier, SpecifierSet

        try:
            spec = SpecifierSet(requires_python)
        except InvalidSpecifier:
            # pip ignores a Requires-Python it cannot parse; so do we.
            logger.debug(f"ignoring invalid Requires-Python {requires_python!r}")
            return True
        return spec.contains(self.python_version, prereleases=True)

    def usable(self, file: DistFile, *, yanked: bool = False) -> bool:
        """Whether the file counts for this interpreter: Python and tags fit, and it is not
        yanked unless ``yanked`` admits yanked files."""
        if (file.yanked and not yanked) or not self.allows_python(file.requires_python):
            return False
        return self.fits_tags(file)

    def fits_tags(self, file: DistFile) -> bool:
        return file.parsed.kind == "sdist" or self.wheel_rank(file.parsed) >= 0

    def requirement_records(self, req: Any, provided_extras: list[str]) -> list[dict]:
        """The resolver's records for one requirement, its marker judged for this interpreter.

        The resolver only compares the first ``extra == "..."`` of a marker with the
        requested extras, so the rest of the marker is decided here: a marker that holds
        without any extra becomes no marker, one that holds only for some extras becomes one
        record per such extra (names normalized), and one that never holds here is dropped.
        """
        record = dependency_record(req)
        if req.marker is None:
            return [record]
        env = self.marker_environment
        if req.marker.evaluate({**env, "extra": ""}):
            return [record]
        named = [a or b for _, a, _, b in _MARKER_EXTRA.findall(str(req.marker))]
        extras = dict.fromkeys(normalize_extra(e) for e in (*named, *provided_extras) if e)
        return [
            dict(record, markers=f'extra == "{extra}"')
            for extra in extras
            if req.marker.evaluate({**env, "extra": extra})
        ]


def dependency_record(req: Any) -> dict:
    """The resolver's record for one ``packaging.requirements.Requirement``, no marker."""
    return {
        "name": req.name,
        "version_spec": str(req.specifier),
        "markers": "",
        "extras": sorted({normalize_extra(extra) for extra in req.extras}),
    }


@dataclass
class StaticMetadata:
    """The parts of core metadata that resolution needs."""

    name: str
    version: str
    requires_dist: list[str]
    provides_extra: list[str]
    requires_python: str | None

    def records(self, target: Target, origin: str) -> list[dict]:
        from packaging.requirements import InvalidRequirement, Requirement

        records = []
        for text in self.requires_dist:
            try:
                req = Requirement(text)
            except InvalidRequirement as exc:
                raise DistributionError(f"{origin}: invalid Requires-Dist {text!r}: {exc}") from exc
            records += target.requirement_records(req, self.provides_extra)
        return records


def parse_metadata(data: bytes, origin: str, *, sdist: bool = False) -> StaticMetadata:
    """Parse core metadata text; for an sdist, insist that Requires-Dist is static."""
    from packaging.metadata import parse_email
    from packaging.version import InvalidVersion, Version

    try:
        raw, _unparsed = parse_email(data)
    except (ValueError, UnicodeError) as exc:
        raise DistributionError(f"{origin}: malformed metadata: {exc}") from exc
    name, version = raw.get("name"), raw.get("version")
    if not name or not version:
        raise DistributionError(f"{origin}: metadata has no Name or Version")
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
                f"{origin}: the dependencies are not declared statically ({why}); "
                "building the sdist to find them is not supported"
            )
    return StaticMetadata(
        name=name,
        version=version,
        requires_dist=list(raw.get("requires_dist", [])),
        provides_extra=list(raw.get("provides_extra", [])),
        requires_python=raw.get("requires_python"),
    )


def _read_limited(member: Any, size: int, origin: str) -> bytes:
    if size > MAX_METADATA_BYTES:
        raise DistributionError(f"{origin}: metadata file of {size} bytes is too large")
    data = member.read(MAX_METADATA_BYTES + 1)
    if len(data) > MAX_METADATA_BYTES:
        raise DistributionError(f"{origin}: metadata file is too large")
    return data


def _pick_member(names: list[str], suffix: str, parsed: FileName, origin: str) -> str:
    """The one top-level ``<dir>/<suffix>`` entry, preferring the one named for the project."""
    from packaging.utils import canonicalize_name

    candidates = [n for n in names if n.count("/") == 1 and n.endswith("/" + suffix)]
    if len(candidates) > 1:
        wanted = [
            n
            for n in candidates
            if canonicalize_name(n.split("/")[0].rsplit("-", 1)[0].removesuffix(".dist-info"))
            == parsed.name
        ]
        candidates = wanted or candidates
    if len(candidates) != 1:
        raise DistributionError(f"{origin}: expected one {suffix}, found {len(candidates)}")
    return candidates[0]


def read_archive_metadata(path: Any, parsed: FileName, origin: str) -> StaticMetadata:
    """Metadata of a wheel (``*.dist-info/METADATA``) or an sdist (``*/PKG-INFO``)."""
    data = read_metadata_member(path, parsed, origin)
    return parse_metadata(data, origin, sdist=parsed.kind == "sdist")


def read_requires_python(path: Path, parsed: FileName) -> str | None:
    """The Requires-Python of a local wheel or sdist (any metadata version); None when it
    states none."""
    from packaging.metadata import parse_email

    try:
        raw, _unparsed = parse_email(read_metadata_member(path, parsed, str(path)))
    except (ValueError, UnicodeError) as exc:
        raise DistributionError(f"{path}: malformed metadata: {exc}") from exc
    return raw.get("requires_python")


def read_metadata_member(path: Any, parsed: FileName, origin: str) -> bytes:
    """The bytes of a wheel's ``METADATA`` or an sdist's ``PKG-INFO``; ``path`` may also be
    a seekable binary file of a zip archive, or an open ``ZipFile`` (left open)."""
    try:
        if (
            isinstance(path, zipfile.ZipFile)
            or parsed.kind == "wheel"
            or str(path).endswith(".zip")
        ):
            opened = path if isinstance(path, zipfile.ZipFile) else zipfile.ZipFile(path)
            with contextlib.nullcontext(opened) if opened is path else opened as archive:
                suffix = "METADATA" if parsed.kind == "wheel" else "PKG-INFO"
                names = [n for n in archive.namelist() if not n.endswith("/")]
                if parsed.kind == "wheel":
                    names = [n for n in names if n.split("/")[0].endswith(".dist-info")]
                member = _pick_member(names, suffix, parsed, origin)
                info = archive.getinfo(member)
                with archive.open(info) as stream:
                    data = _read_limited(stream, info.file_size, origin)
        else:
            with tarfile.open(path, "r:gz") as archive:
                infos = {i.name: i for i in archive.getmembers() if i.isfile()}
                member = _pick_member(list(infos), "PKG-INFO", parsed, origin)
                stream = archive.extractfile(infos[member])
                assert stream is not None  # a regular file always has a stream
                data = _read_limited(stream, infos[member].size, origin)
    except (zipfile.BadZipFile, tarfile.TarError, EOFError, OSError) as exc:
        raise DistributionError(f"{origin}: unreadable archive: {exc}") from exc
    return data


def check_identity(meta: StaticMetadata, parsed: FileName, origin: str) -> None:
    """Refuse metadata that names another project or version than its file."""
    from packaging.utils import canonicalize_name
    from packaging.version import InvalidVersion, Version

    try:
        same_version = Version(meta.version) == parsed.version
    except InvalidVersion:
        same_version = False
    if canonicalize_name(meta.name) != parsed.name or not same_version:
        raise DistributionError(
            f"{origin}: metadata is for {meta.name} {meta.version}, "
            f"not {parsed.name} {parsed.version}"
        )
