"""Distribution files: safe file names, the target interpreter, and static metadata.

Nothing here builds a distribution or runs code from one: metadata is read out of the
archive as text (a wheel's ``METADATA``, an sdist's ``PKG-INFO``).
"""

from __future__ import annotations

import functools
import hashlib
import re
import tarfile
import zipfile
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from tarnwel_master.display import shown
from tarnwel_master.logging_config import get_logger

logger = get_logger(__name__)

SDIST_SUFFIXES = (".tar.gz", ".zip")
# Resolution reads only the header section of core metadata (the description that
# may follow is not needed); a header section larger than this is not metadata.
MAX_HEADER_SECTION = 1024 * 1024
# An extra named in a marker, on either side of "==".
_MARKER_EXTRA = re.compile(r"""\bextra\s*==\s*(['"])(.*?)\1|(['"])(.*?)\3\s*==\s*extra\b""")
_EXTRA_SEPARATORS = re.compile(r"[-_.]+")
_TAR_HEADER_TYPES = frozenset(
    {
        tarfile.GNUTYPE_LONGNAME,
        tarfile.GNUTYPE_LONGLINK,
        tarfile.XHDTYPE,
        tarfile.XGLTYPE,
        tarfile.SOLARIS_XHDTYPE,
    }
)
_ZIP_END = b"PK\x05\x06"
_ZIP64_LOCATOR = b"PK\x06\x07"
_ZIP64_END = b"PK\x06\x06"
_ZIP_CENTRAL = b"PK\x01\x02"


class _NotASet(Exception):
    """A marker whose extras cannot be read as a set (another operator on extra)."""


_ALL: tuple[bool, frozenset] = (True, frozenset())
_NONE: tuple[bool, frozenset] = (False, frozenset())


def _intersection(a: tuple, b: tuple) -> tuple[bool, frozenset]:
    (a_not, a_names), (b_not, b_names) = a, b
    if a_not and b_not:
        return (True, a_names | b_names)
    if a_not:
        return (False, b_names - a_names)
    if b_not:
        return (False, a_names - b_names)
    return (False, a_names & b_names)


def _union(a: tuple, b: tuple) -> tuple[bool, frozenset]:
    (a_not, a_names), (b_not, b_names) = a, b
    if a_not and b_not:
        return (True, a_names & b_names)
    if a_not:
        return (True, a_names - b_names)
    if b_not:
        return (True, b_names - a_names)
    return (False, a_names | b_names)


@dataclass(frozen=True)
class Limits:
    """Bounds on what one distribution file may make the client read or keep."""

    max_archive_members: int = 100_000  # entries of a zip, members of a tar scanned
    max_tar_header_bytes: int = 1024 * 1024  # one long-name or pax header record
    max_metadata_bytes: int = 16 * 1024 * 1024  # a METADATA, PKG-INFO or .metadata file
    max_requirements: int = 2_000  # distinct Requires-Dist entries of one release

    @classmethod
    def from_settings(cls, settings: Any) -> Limits:
        defaults = cls()
        values = {}
        for name in defaults.__dataclass_fields__:
            value = settings.get(name, None)
            values[name] = getattr(defaults, name) if value is None else int(value)
        return cls(**values)


def normalize_extra(name: str) -> str:
    """An extra's name as PEP 685 compares it."""
    return _EXTRA_SEPARATORS.sub("-", name).lower()


class DistributionError(Exception):
    """A distribution file or its metadata cannot be used."""


class BoundExceeded(DistributionError):
    """A file is over one of the bounds: reading it another way would be refused as well."""


class NotStaticError(DistributionError):
    """The dependencies are not declared statically, and building is never done."""


def unsafe_filename(filename: Any) -> bool:
    """Whether a name is no plain file name: a separator, a ``..``, a control or non-ASCII
    character, a leading dot."""
    return (
        not isinstance(filename, str)
        or not filename
        or "/" in filename
        or "\\" in filename
        or ".." in filename
        or not filename.isascii()
        or not filename.isprintable()
        or filename.startswith(".")
    )


def check_filename(filename: str) -> str:
    """Return ``filename`` when it is a plain wheel or sdist name; raise otherwise.

    Names come from indexes and are used to write into the cache, so a name with a
    separator, a ``..``, a control character or any other shape is refused.
    """
    if unsafe_filename(filename):
        raise DistributionError(f"unsafe distribution file name {shown(repr(filename))}")
    if parse_filename(filename) is None:
        raise DistributionError(f"not a wheel or sdist file name: {shown(repr(filename))}")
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
    """The interpreter that the resolution is for: the running one unless another is named."""

    def __init__(self, interpreter: Any = None) -> None:
        from tarnwel_master.business_layer.packages.interpreter import Interpreter

        self.interpreter = interpreter if interpreter is not None else Interpreter()

    @functools.cached_property
    def tags(self) -> list:
        return list(self.interpreter.tags)

    @functools.cached_property
    def _tag_rank(self) -> dict:
        return {tag: rank for rank, tag in enumerate(reversed(self.tags))}

    @functools.cached_property
    def python_version(self) -> str:
        return str(self.interpreter.full_version)

    @functools.cached_property
    def marker_environment(self) -> dict:
        return dict(self.interpreter.marker_environment)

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
        holds = self._extra_answers(req.marker)
        if holds(""):
            return [record]
        named = [a or b for _, a, _, b in _MARKER_EXTRA.findall(str(req.marker))]
        extras = dict.fromkeys(normalize_extra(e) for e in (*named, *provided_extras) if e)
        return [dict(record, markers=f'extra == "{extra}"') for extra in extras if holds(extra)]

    @functools.cached_property
    def _marker_answers(self) -> dict:
        return {}

    def _extra_answers(self, marker: Any) -> Callable[[str], bool]:
        """For a marker, a test of whether it holds here with a given (normalized) extra.

        Each distinct marker is evaluated once: its comparisons without ``extra`` are
        decided for this interpreter, and those with ``extra`` become the set of extras
        that satisfy them, so asking for thousands of extras costs a lookup each.
        """
        text = str(marker)
        answer = self._marker_answers.get(text)
        if answer is None:
            try:
                negated, names = self._extra_set(marker._markers, text)
            except (_NotASet, AttributeError, TypeError, ValueError):
                answer = self._per_extra(marker, text)  # an unusual marker: asked each time
            else:

                def answer(extra: str) -> bool:
                    return (extra in names) != negated

            self._marker_answers[text] = answer
        return answer

    def _extra_set(self, markers: list, text: str) -> tuple[bool, frozenset]:
        """The extras for which a parsed marker holds: (False, names) for exactly those
        names, (True, names) for every extra but those."""
        groups: list[list] = [[]]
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

    def _atom_set(self, atom: tuple, text: str) -> tuple[bool, frozenset]:
        lhs, op, rhs = atom
        is_extra = [
            type(side).__name__ == "Variable" and str(side) == "extra" for side in (lhs, rhs)
        ]
        if any(is_extra):
            other = rhs if is_extra[0] else lhs
            if all(is_extra) or type(other).__name__ != "Value" or str(op) not in ("==", "!="):
                raise _NotASet
            return (str(op) == "!=", frozenset({normalize_extra(str(other))}))
        from packaging.markers import Marker

        clause = " ".join(part.serialize() for part in atom)
        return _ALL if self._evaluate(Marker(clause), text, "") else _NONE

    def _per_extra(self, marker: Any, text: str) -> Callable[[str], bool]:
        return lambda extra: self._evaluate(marker, text, extra)

    def _evaluate(self, marker: Any, text: str, extra: str) -> bool:
        try:
            return bool(marker.evaluate({**self.marker_environment, "extra": extra}))
        except Exception as exc:  # packaging's comparison errors have no common base
            raise DistributionError(
                f"marker {shown(text)!r} cannot be evaluated: {shown(exc)}"
            ) from exc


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

    def records(self, target: Target, origin: str, limits: Limits | None = None) -> list[dict]:
        """The requirements that can apply here, each once, in the order declared."""
        from packaging.requirements import InvalidRequirement, Requirement

        limit = (limits or Limits()).max_requirements
        texts = list(dict.fromkeys(self.requires_dist))
        if len(texts) > limit:
            raise BoundExceeded(
                f"{shown(origin)}: declares {len(texts)} distinct requirements, "
                f"more than the limit of {limit}"
            )
        records, seen = [], set()
        for text in texts:
            try:
                req = Requirement(text)
            except InvalidRequirement as exc:
                reason = str(exc).splitlines()[0] if str(exc) else type(exc).__name__
                raise DistributionError(
                    f"{shown(origin)}: invalid Requires-Dist {shown(text)!r}: {shown(reason)}"
                ) from exc
            try:
                found = target.requirement_records(req, self.provides_extra)
            except DistributionError as exc:
                raise DistributionError(f"{shown(origin)}: {exc}") from exc
            for record in found:
                key = (record["name"], record["version_spec"], record["markers"])
                key += tuple(record["extras"])
                if key not in seen:
                    seen.add(key)
                    records.append(record)
            if len(records) > limit:
                raise BoundExceeded(
                    f"{shown(origin)}: its requirements make more than {limit} records "
                    "(one per extra that a marker names)"
                )
        return records


def parse_metadata(data: bytes, origin: str, *, sdist: bool = False) -> StaticMetadata:
    """Parse core metadata text; for an sdist, insist that Requires-Dist is static."""
    from packaging.metadata import parse_email
    from packaging.version import InvalidVersion, Version

    headers = _header_section(data)
    if len(headers) > MAX_HEADER_SECTION:
        raise BoundExceeded(
            f"{shown(origin)}: metadata headers of {len(headers)} bytes exceed "
            f"the limit of {MAX_HEADER_SECTION}"
        )
    try:
        raw, _unparsed = parse_email(headers)
    except (ValueError, UnicodeError) as exc:
        raise DistributionError(f"{shown(origin)}: malformed metadata: {shown(exc)}") from exc
    name, version = raw.get("name"), raw.get("version")
    if not name or not version:
        raise DistributionError(f"{shown(origin)}: metadata has no Name or Version")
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


def _header_section(data: bytes) -> bytes:
    """The header lines of an email-style metadata file, up to the first blank line."""
    ends = [i for i in (data.find(b"\n\n"), data.find(b"\r\n\r\n")) if i >= 0]
    return data[: min(ends) + 1] if ends else data


def _size_within(size: int, origin: str, limit: int) -> None:
    if size > limit:
        raise BoundExceeded(
            f"{shown(origin)}: metadata file of {size} bytes exceeds the limit of {limit}"
        )


def _read_limited(member: Any, size: int, origin: str, limit: int) -> bytes:
    _size_within(size, origin, limit)
    data = member.read(limit + 1)
    if len(data) > limit:
        raise BoundExceeded(f"{shown(origin)}: metadata file exceeds the limit of {limit}")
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
        raise DistributionError(f"{shown(origin)}: expected one {suffix}, found {len(candidates)}")
    return candidates[0]


def zip_entry_count(path: Path, origin: str, limit: int) -> None:
    """Refuse a zip whose central directory holds more than ``limit`` entries.

    Read from the end record, before ``zipfile`` builds an object for every entry:
    the count the record states, and the central directory's own signatures (the
    directory, not the count, is what ``zipfile`` walks).
    """
    with path.open("rb") as stream:
        stream_entry_count(stream, path.stat().st_size, origin, limit)


def stream_entry_count(stream: Any, size: int, origin: str, limit: int) -> None:
    """``zip_entry_count`` over a seekable binary file of ``size`` bytes.

    The records are found where ``zipfile`` looks for them, and the directory counted
    is the one it will read: the stated size of bytes just before the end record (or
    before the zip64 end record that sits right before its locator).
    """
    # An archive without a comment ends with its end record: look there first, so that
    # a file read in ranges need not have the whole comment window.
    tail_size = min(size, 22)
    stream.seek(size - tail_size)
    tail = stream.read(tail_size)
    if not (tail.startswith(_ZIP_END) and tail[20:22] == b"\0\0"):
        tail_size = min(size, 22 + 0xFFFF)
        stream.seek(size - tail_size)
        tail = stream.read(tail_size)
    at = tail.rfind(_ZIP_END)
    if at < 0 or len(tail) - at < 22:
        return  # not a zip: zipfile says so in its own words
    count = int.from_bytes(tail[at + 10 : at + 12], "little")
    directory_size = int.from_bytes(tail[at + 12 : at + 16], "little")
    directory_end = size - tail_size + at
    if directory_end >= 76:
        stream.seek(directory_end - 76)
        record, locator = stream.read(56), stream.read(20)
        if locator.startswith(_ZIP64_LOCATOR) and record.startswith(_ZIP64_END):
            count = int.from_bytes(record[32:40], "little")
            directory_size = int.from_bytes(record[40:48], "little")
            directory_end -= 76
    if count > limit:
        raise BoundExceeded(
            f"{shown(origin)}: archive of {count} entries exceeds the limit of {limit}"
        )
    if directory_size > directory_end:
        return  # zipfile refuses the offset
    # Count the directory's entry signatures (a name that contains one only overcounts).
    stream.seek(directory_end - directory_size)
    seen, left, carry = 0, directory_size, b""
    while left > 0:
        chunk = stream.read(min(left, 1 << 20))
        if not chunk:
            break
        left -= len(chunk)
        block = carry + chunk
        seen += block.count(_ZIP_CENTRAL)
        carry = block[-3:]
        if seen > limit:
            raise BoundExceeded(
                f"{shown(origin)}: archive of more than {limit} entries exceeds the limit"
            )


def _bounded_tarinfo(origin: str, limit: int) -> type:
    class BoundedTarInfo(tarfile.TarInfo):
        """Refuses a long-name or pax header record larger than the limit before reading it."""

        def _proc_member(self, archive: Any) -> Any:
            if self.type in _TAR_HEADER_TYPES and self.size > limit:
                raise BoundExceeded(
                    f"{shown(origin)}: archive header record of {self.size} bytes "
                    f"exceeds the limit of {limit}"
                )
            return super()._proc_member(archive)

    return BoundedTarInfo


def _read_zip(path: Path, parsed: FileName, origin: str, limits: Limits) -> bytes:
    zip_entry_count(path, origin, limits.max_archive_members)
    with zipfile.ZipFile(path) as archive:
        return zip_metadata_member(archive, parsed, origin, limits)


def zip_metadata_member(
    archive: zipfile.ZipFile, parsed: FileName, origin: str, limits: Limits
) -> bytes:
    """A wheel's ``METADATA`` or a zip sdist's ``PKG-INFO`` out of an open archive (whose
    entry count the caller has checked); what the archive raises passes through."""
    suffix = "METADATA" if parsed.kind == "wheel" else "PKG-INFO"
    names = [n for n in archive.namelist() if not n.endswith("/")]
    if parsed.kind == "wheel":
        names = [n for n in names if n.split("/")[0].endswith(".dist-info")]
    member = _pick_member(names, suffix, parsed, origin)
    info = archive.getinfo(member)
    # Before opening: a member read in ranges is not fetched to be refused.
    _size_within(info.file_size, origin, limits.max_metadata_bytes)
    with archive.open(info) as stream:
        return _read_limited(stream, info.file_size, origin, limits.max_metadata_bytes)


def _read_tar(path: Path, origin: str, limits: Limits) -> bytes:
    """The first top-level ``*/PKG-INFO``, scanning members one by one, each forgotten."""
    tarinfo = _bounded_tarinfo(origin, limits.max_tar_header_bytes)
    with tarfile.open(path, "r:gz", tarinfo=tarinfo) as archive:
        for _ in range(limits.max_archive_members):
            info = archive.next()
            if info is None:
                raise DistributionError(f"{shown(origin)}: expected one PKG-INFO, found 0")
            # The archive keeps every member it has read; none is needed again.
            archive.members.clear()
            if info.isfile() and info.name.count("/") == 1 and info.name.endswith("/PKG-INFO"):
                stream = archive.extractfile(info)
                assert stream is not None  # a regular file always has a stream
                return _read_limited(stream, info.size, origin, limits.max_metadata_bytes)
        raise DistributionError(
            f"{shown(origin)}: no PKG-INFO among the first {limits.max_archive_members} members"
        )


def read_archive_metadata(
    path: Path, parsed: FileName, origin: str, limits: Limits | None = None
) -> StaticMetadata:
    """Metadata of a wheel (``*.dist-info/METADATA``) or an sdist (``*/PKG-INFO``)."""
    data = _archive_metadata_bytes(path, parsed, origin, limits)
    return parse_metadata(data, origin, sdist=parsed.kind == "sdist")


def read_requires_python(path: Path, parsed: FileName, limits: Limits | None = None) -> str | None:
    """The Requires-Python of a local wheel or sdist (any metadata version); None when it
    states none."""
    from packaging.metadata import parse_email

    data = _header_section(_archive_metadata_bytes(path, parsed, str(path), limits))
    try:
        raw, _unparsed = parse_email(data)
    except (ValueError, UnicodeError) as exc:
        raise DistributionError(f"{shown(path)}: malformed metadata: {shown(exc)}") from exc
    return raw.get("requires_python")


def _archive_metadata_bytes(
    path: Path, parsed: FileName, origin: str, limits: Limits | None = None
) -> bytes:
    limits = limits or Limits()
    try:
        if parsed.kind == "wheel" or str(path).endswith(".zip"):
            data = _read_zip(path, parsed, origin, limits)
        else:
            data = _read_tar(path, origin, limits)
    except DistributionError:
        raise
    except Exception as exc:  # zipfile, tarfile, zlib and the OS raise many kinds
        what = shown(exc) or type(exc).__name__
        raise DistributionError(f"{shown(origin)}: unreadable archive: {what}") from exc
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
            f"{shown(origin)}: metadata is for {shown(meta.name)} {shown(meta.version)}, "
            f"not {parsed.name} {parsed.version}"
        )
