"""A page's file entries: the checks each passes, and the page's files grouped by
version, each group checked only when it is first asked about.

Large projects list thousands of files, and a resolution looks at a few of their
versions; grouping an entry costs a split of its name, checking it a full parse.
"""

from __future__ import annotations

import re
from collections.abc import Callable, Container, Iterable, Iterator
from typing import TYPE_CHECKING

from tarnwel_master.business_layer.packages.errors import DistributionError
from tarnwel_master.business_layer.packages.file_names import (
    DistFile,
    NameParts,
    checked_parts,
    file_name,
    version_text,
)
from tarnwel_master.business_layer.packages.wheel_names import version_part
from tarnwel_master.display import redact, shown
from tarnwel_master.logging_config import get_logger

if TYPE_CHECKING:
    from packaging.version import Version

logger = get_logger(__name__)

# (filename, location, hashes, requires-python, yank reason (None: not yanked),
# core-metadata hashes (None: no such file), size, upload time)
Entry = tuple[
    str, str, dict[str, str], str | None, str | None, dict[str, str] | None, int | None, str | None
]

_SCHEME = re.compile(r"([A-Za-z][A-Za-z0-9+.-]*):")


def url_scheme(url: str) -> str:
    """A URL's scheme, lower case ("" for none); stricter than urlsplit about blanks."""
    if url.startswith("https://"):  # nearly every file's
        return "https"
    match = _SCHEME.match(url)
    return match.group(1).lower() if match else ""


def allowed_schemes(page: str) -> tuple[str, ...]:
    """The URL schemes a page's files may have: a remote page must not send us to read
    local files; only a local index may."""
    return ("file",) if url_scheme(page) == "file" else ("http", "https")


def checked_file(
    page: str, project: str, entry: Entry, allowed: tuple[str, ...] | None = None
) -> DistFile | None:
    """The entry as a file, when it passes the checks every page entry must: a name safe
    to write under that is the project's wheel or sdist, a location of an allowed scheme
    (``allowed``, when the caller knows them)."""
    parts = entry_parts(project, entry, allowed or allowed_schemes(page))
    if isinstance(parts, str):
        logger.debug(f"{shown(redact(page))}: skipping {parts}")
        return None
    filename, location, hashes, requires_python, yank_reason, metadata_hashes = entry[:6]
    return DistFile(
        filename,
        location,
        file_name(parts),
        hashes,
        requires_python,
        yank_reason is not None,
        metadata_hashes,
        yank_reason or "",
        entry[6],
        entry[7],
    )


def entry_parts(project: str, entry: Entry, allowed: tuple[str, ...]) -> NameParts | str:
    """The entry's name parts when it passes the checks of ``checked_file``; otherwise
    why not."""
    filename = entry[0]
    try:
        parts = checked_parts(filename)
    except DistributionError as exc:
        return shown(exc)
    if parts[0] != project:
        return f"{shown(filename)}, not a file of {project}"
    scheme = url_scheme(entry[1])
    if scheme not in allowed:
        return f"{shown(filename)}, its URL scheme {shown(scheme)!r} is not allowed"
    return parts


def _by_version(entries: list[Entry]) -> dict[Version, list[Entry]]:
    groups: dict[Version, list[Entry]] = {}
    for entry in entries:
        text = version_text(entry[0])
        version = None if text is None else version_part(text)
        if version is not None:
            groups.setdefault(version, []).append(entry)
    return groups


_UNCHECKED = object()

# Off: the listing builds and judges each version's files as ``first`` does.
QUICK_LISTING = True

# A version text that ``str(Version(text))`` gives back unchanged: numbers without
# leading zeros, a pre-release, post- and dev-release spelled the normal way.
_NUMBER = r"(?:0|[1-9][0-9]*)"
_SHOWN_AS_WRITTEN = re.compile(
    rf"{_NUMBER}(?:\.{_NUMBER})*(?:(?:a|b|rc){_NUMBER})?(?:\.post{_NUMBER})?(?:\.dev{_NUMBER})?"
)


def _entry_judge(
    fits: Callable[[DistFile], bool],
) -> Callable[[str | None, str | None], bool] | None:
    """The target's judge of a file by its Requires-Python and tag part when ``fits`` is
    that target's own ``offers``: the same answer without a file built."""
    from tarnwel_master.business_layer.packages.target import Target, plain_target_of

    owner = plain_target_of(fits, Target.offers)
    return None if owner is None else owner.offers_entry


class FileGroups:
    """One page's entries by version, in page order; each entry is checked once, when its
    version's files are first asked for."""

    __slots__ = ("page", "project", "groups", "_allowed", "_checked", "_listed")

    def __init__(self, page: str, project: str, groups: dict[Version, list[Entry]]) -> None:
        self.page = page
        self.project = project
        self.groups = groups
        self._allowed = allowed_schemes(page)
        self._checked: dict[Version, list[object]] = {}
        # (target identity, {version: listed text}): what ``listed`` gives that target
        self._listed: tuple[str, dict[Version, str]] | None = None

    @classmethod
    def of_entries(cls, page: str, project: str, entries: Iterable[Entry]) -> FileGroups:
        """Entries whose name shows no version are left out: no check would pass them."""
        entries = entries if isinstance(entries, list) else list(entries)
        # By the version's text first: a text is hashed in C, a Version in Python.
        by_text: dict[str, list[Entry]] = {}
        for entry in entries:
            text = version_text(entry[0])
            if text is not None:
                group = by_text.get(text)
                if group is None:
                    by_text[text] = [entry]
                else:
                    group.append(entry)
        groups: dict[Version, list[Entry]] = {}
        for text, group in by_text.items():
            version = version_part(text)
            if version is None:
                continue
            if version in groups:  # spelled two ways ("1.0", "1.0.0"): keep page order
                groups = _by_version(entries)
                break
            groups[version] = group
        # Newest first, as listings want them: their sort then has nothing left to do.
        newest = sorted(groups, reverse=True)
        return cls(page, project, {version: groups[version] for version in newest})

    @classmethod
    def of_files(cls, files: Iterable[DistFile]) -> FileGroups:
        """Files already checked (a local directory's, an HTML page's) by version."""
        groups = cls("", "", {})
        for file in files:
            version = file.parsed.version
            entry = (
                file.filename,
                file.location,
                file.hashes,
                file.requires_python,
                file.yank_reason if file.yanked else None,
                file.metadata_hashes,
                file.size,
                file.upload_time,
            )
            groups.groups.setdefault(version, []).append(entry)
            groups._checked.setdefault(version, []).append(file)
        return groups

    def versions(self) -> Iterable[Version]:
        return self.groups.keys()

    def files(self, version: Version, *, yanked: bool = True) -> Iterator[DistFile]:
        """The version's files that pass the checks, in page order; yanked ones only with
        ``yanked``."""
        entries = self.groups.get(version)
        return self._checked_files(version, entries, yanked) if entries else iter(())

    def listed(
        self, fits: Callable[[DistFile], bool], skip: Container[object] = (), identity: str = ""
    ) -> Iterator[tuple[Version, str]]:
        """Each version not in ``skip`` that its first file not yanked passing the checks
        and ``fits`` lists, with that file's version text, in page order; its later files
        are not checked.  ``identity`` names the target ``fits`` judges for: an answer
        kept for it stands for the checks."""
        answer = self.listed_answer(fits, identity)
        for version, text in answer.items():
            if not (skip and version in skip):
                yield version, text

    def first_listed(
        self, version: Version, fits: Callable[[DistFile], bool], identity: str = ""
    ) -> str | None:
        """The version text ``listed`` gives the version; None when it is not listed."""
        kept = self._kept_listing(identity)
        if kept is not None:
            return kept.get(version)
        file = self.first(version, fits)
        return None if file is None else str(file.parsed.version)

    def listed_answer(
        self, fits: Callable[[DistFile], bool], identity: str = ""
    ) -> dict[Version, str]:
        """Every version ``listed`` gives, worked out once for the target ``identity``
        names (every time without one)."""
        kept = self._kept_listing(identity)
        if kept is not None:
            return kept
        first = self._first
        judge = _entry_judge(fits) if QUICK_LISTING else None
        checked = self._checked
        answer: dict[Version, str] = {}
        for version, entries in self.groups.items():
            if judge is not None and version not in checked:
                text = self._quick_listed(version, entries, judge)
                if text is not _UNCHECKED:
                    if isinstance(text, str):
                        answer[version] = text
                    continue
            file = first(version, entries, fits)
            if file is not None:
                answer[version] = str(file.parsed.version)
        if identity:
            self._listed = (identity, answer)
        return answer

    def _quick_listed(
        self,
        version: Version,
        entries: list[Entry],
        judge: Callable[[str | None, str | None], bool],
    ) -> str | None | object:
        """What the listing gives the version, from the entries' names alone: no file is
        built, nothing is kept.  ``_UNCHECKED`` when an entry fails a check, so that the
        full pass says why, once."""
        allowed = self._allowed
        project = self.project
        for entry in entries:
            if entry[4] is not None:
                continue
            parts = entry_parts(project, entry, allowed)
            if isinstance(parts, str):
                return _UNCHECKED
            found = parts[2]
            if found is not version and found != version:
                return _UNCHECKED
            if judge(entry[3], parts[3]):
                text = parts[1]
                return text if _SHOWN_AS_WRITTEN.fullmatch(text) else str(found)
        return None

    def keep_listed(self, identity: str, answer: dict[Version, str]) -> None:
        """Take ``answer`` as what ``listed`` gives the target ``identity`` names."""
        self._listed = (identity, answer)

    def has_listed(self, identity: str) -> bool:
        return self._kept_listing(identity) is not None

    def _kept_listing(self, identity: str) -> dict[Version, str] | None:
        kept = self._listed
        return kept[1] if identity and kept is not None and kept[0] == identity else None

    def first(self, version: Version, fits: Callable[[DistFile], bool]) -> DistFile | None:
        """The version's first file not yanked that passes the checks and ``fits``."""
        entries = self.groups.get(version)
        return self._first(version, entries, fits) if entries else None

    def _first(
        self, version: Version, entries: list[Entry], fits: Callable[[DistFile], bool]
    ) -> DistFile | None:
        for file in self._checked_files(version, entries, yanked=False):
            if fits(file):
                return file
        return None

    def _checked_files(
        self, version: Version, entries: list[Entry], yanked: bool
    ) -> Iterator[DistFile]:
        """The group's files that pass the checks, each entry checked the first time it
        is reached; yanked ones only with ``yanked``."""
        done = self._checked.get(version)
        if done is None:
            done = self._checked[version] = [_UNCHECKED] * len(entries)
        for i, entry in enumerate(entries):
            if not yanked and entry[4] is not None:
                continue
            file = done[i]
            if file is _UNCHECKED:
                file = done[i] = self._check(version, entry)
            if file is not None:
                yield file  # type: ignore[misc]  # a DistFile once checked

    def all_files(self) -> Iterator[DistFile]:
        for version in self.groups:
            yield from self.files(version)

    def locations(self) -> Iterator[str]:
        for entries in self.groups.values():
            for entry in entries:
                yield entry[1]

    def _check(self, version: Version, entry: Entry) -> DistFile | None:
        file = checked_file(self.page, self.project, entry, self._allowed)
        # Kept groups come from the cache: a file counts only under its own version.
        if file is None or file.parsed.version is version or file.parsed.version == version:
            return file
        return None
