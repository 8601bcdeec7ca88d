"""Client for the configured package indexes and the target environment.

The resolver awaits ``get_versions`` and ``get_dependencies`` and calls
``check_specifier_in_dist`` synchronously.  ``packaging`` is imported lazily: with only
the in-memory index the client keeps working (with exact-match semantics) in an
environment without it, and ``aiohttp`` is imported only when an index is first asked.

Sources, asked in this order: the in-memory index (setting ``memory_index``), local
directories of distributions (``find_links``), then the Simple API indexes
(``index_url``, then ``extra_index_urls``).
"""

from __future__ import annotations

import asyncio
import dataclasses
import os
from collections.abc import Awaitable, Callable, Iterable, Mapping
from pathlib import Path
from typing import Any

from tarnwel_master.business_layer.packages.dependency_records import (
    DependencyRecord,
    copy_record,
    record_from_mapping,
    requirement_record,
)
from tarnwel_master.business_layer.packages.environment import Environment, canonical_name
from tarnwel_master.business_layer.packages.file_urls import path_of
from tarnwel_master.business_layer.packages.required_hashes import RequiredHashes
from tarnwel_master.logging_config import get_logger

logger = get_logger(__name__)

_canonical = canonical_name


DEFAULT_HTTP_CACHE_BYTES = 512 * 1024 * 1024


class RequiresPythonError(LookupError):
    """A release chosen before its Requires-Python was known excludes the target."""


def default_cache_dir() -> Path:
    """Where downloaded wheels are kept unless the setting ``cache_dir`` says otherwise."""
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return Path(base) / "tarnwel_master" / "wheels"


def _dependency_record(dep: Any) -> DependencyRecord:
    """A memory-index entry as a record: a mapping with the record's keys, or a
    requirement string (which needs ``packaging``)."""
    if isinstance(dep, Mapping):
        return record_from_mapping(dep)
    from packaging.requirements import Requirement

    req = Requirement(dep)
    return requirement_record(req, str(req.marker) if req.marker is not None else "")


def _newest_first(versions: Iterable[str]) -> list[str]:
    """PEP 440 order, newest first; versions that do not parse keep their order, last."""
    versions = list(versions)
    try:
        from packaging.version import InvalidVersion, Version
    except ImportError:
        return versions
    parsed, unparsable = [], []
    for text in versions:
        try:
            parsed.append((Version(text), text))
        except InvalidVersion:
            unparsable.append(text)
    parsed.sort(key=lambda pair: pair[0], reverse=True)
    return [text for _, text in parsed] + unparsable


def _version_key(text: str) -> Any:
    """The parsed version, for comparing with file versions; the text when it does not parse."""
    from packaging.version import InvalidVersion, Version

    try:
        return Version(text)
    except InvalidVersion:
        return text


def _likely_version(versions: Iterable[str], version_spec: str) -> str | None:
    """The version the resolver will most likely pick from a newest-first listing: the
    highest stable release the specifier admits, else its highest pre-release (the newest
    for no specifier)."""
    from packaging.specifiers import InvalidSpecifier, SpecifierSet
    from packaging.version import InvalidVersion, Version

    versions = list(versions)
    specifier = None
    if version_spec.strip():
        try:
            specifier = SpecifierSet(version_spec)
        except InvalidSpecifier:
            pass
    pre_release = None
    for text in versions:
        try:
            version = Version(text)
        except InvalidVersion:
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


def _admits(specifier: Any, text: str) -> bool:
    from packaging.version import InvalidVersion

    try:
        return bool(specifier.contains(text, prereleases=True))
    except InvalidVersion:
        return False


def _local_dirs(entries: Iterable[Any]) -> list[str]:
    """find-links entries as directory paths; ``file:`` URLs become paths."""
    import urllib.parse

    dirs = []
    for entry in entries:
        text = os.fspath(entry)
        scheme = urllib.parse.urlsplit(text).scheme
        if scheme == "file":
            text = str(path_of(text))
        elif scheme in ("http", "https"):
            logger.warning(f"find-links page {text} is not supported; only directories are")
            continue
        dirs.append(os.path.expanduser(text))
    return dirs


def _mark_retrieved(task: asyncio.Future) -> None:
    """A prefetch nobody awaits must not be reported as an unretrieved exception."""
    if not task.cancelled():
        task.exception()


class _Listing:
    """One project's offer, worked out once: versions newest first, files by version."""

    __slots__ = ("versions", "files")

    def __init__(self, memory_versions: Iterable[str], files: list) -> None:
        versions = list(memory_versions)
        by_version: dict[Any, list] = {}
        if not files:
            self.versions = tuple(_newest_first(versions))
            self.files = by_version
            return
        # Files carry parsed versions: sort those rather than parse their texts again.
        parsed, unparsable = [], []
        seen = set()
        for text in versions:
            key = _version_key(text)
            if isinstance(key, str):
                unparsable.append(text)
            else:
                parsed.append((key, text))
            seen.add(key)
        for source, file in files:
            key = file.parsed.version
            group = by_version.get(key)
            if group is None:
                group = by_version[key] = []
            group.append((source, file))
            # A yanked file stays for a pin that names it, but lists no version.
            if not file.yanked and key not in seen:
                seen.add(key)
                parsed.append((key, str(key)))
        parsed.sort(key=lambda pair: pair[0], reverse=True)
        self.versions = tuple([text for _, text in parsed] + unparsable)
        self.files = by_version


class PackageIndexClient:
    """Answers the resolver's questions from the sources the settings name."""

    def __init__(self, settings_manager: Any) -> None:
        self.settings_manager = settings_manager
        get = settings_manager.get
        index = get("memory_index", None) or {}
        self._memory = {_canonical(name): releases for name, releases in index.items()}
        self._memory_names = {_canonical(name): name for name in index}
        self._environment = Environment(get("environment_paths", None))
        self.find_links = _local_dirs(get("find_links", None) or ())
        urls = [get("index_url", None), *(get("extra_index_urls", None) or ())]
        self.index_urls = list(dict.fromkeys(u for u in urls if u))
        self.download_dir = Path(get("cache_dir", None) or default_cache_dir()).expanduser()
        self._progress: Callable[[str, str], None] | None = get("progress", None)
        self._prefetch = bool(get("prefetch", True))
        self._http: Any = None
        self._sources: list | None = None
        self._target: Any = None
        self._limits: Any = None
        self._files_cache: dict[str, asyncio.Future] = {}
        self._metadata_cache: dict[tuple, asyncio.Future] = {}
        self._listings: dict[str, _Listing] = {}
        self._records: dict[tuple, list[dict]] = {}
        self._prefetched: set[tuple] = set()
        self._prefetch_tasks: set[asyncio.Future] = set()
        # project -> {version text: why it is left out}; what a search learned to avoid
        self._left_out: dict[str, dict[str, str]] = {}
        # project -> the specifier texts every chosen version must also satisfy
        self._constraints: dict[str, list[str]] = {}
        self._hashes = RequiredHashes()
        for text in get("constraints", None) or ():
            self.add_constraint(text)

    # -- the resolver's calls -------------------------------------------------------

    async def get_versions(self, package_name: str) -> list[str]:
        """Every version any source offers, newest first; [] when none does."""
        project = _canonical(package_name)
        listing = await self._listing(project)
        self._report("versions", package_name)
        return self._admitted(project, listing.versions)

    async def get_dependencies(self, package_name: str, version: str) -> list[dict]:
        project = _canonical(package_name)
        releases = self._memory.get(project)
        if releases is not None and version in releases:
            self._report("dependencies", package_name)
            return [_dependency_record(dep) for dep in releases[version] or ()]
        if not (self.find_links or self.index_urls):
            if releases is None:
                raise LookupError(f"package {package_name!r} is not in any configured index")
            raise LookupError(f"{package_name} has no release {version!r} in any configured index")
        listing = await self._listing(project)
        files = listing.files.get(_version_key(version)) or []
        # A yanked release is listed to nobody, but one that was pinned can be expanded.
        files = [pair for pair in files if not pair[1].yanked] or files
        if not files:
            raise LookupError(
                f"{package_name} {version} is not offered by any configured source "
                f"({', '.join(self.describe_sources())})"
            )
        records = await self._release_records(project, files)
        if self._prefetch and self.index_urls:
            self._start_prefetch(records)
        self._report("dependencies", package_name)
        return [copy_record(record) for record in records]

    def check_specifier_in_dist(
        self, package_name: str, version_spec: str, extras: list[str] | None
    ) -> str | None:
        """The installed version of the package when it satisfies the specifier and extras."""
        version = self._environment.satisfying_version(package_name, version_spec, extras)
        if version is None or not self._admitted(_canonical(package_name), [version]):
            return None
        return version

    # -- what a search narrows ----------------------------------------------------------

    def leave_out(self, package_name: str, versions: Iterable[str], reason: str) -> None:
        """List these releases to nobody from now on (known to fail for ``reason``)."""
        left = self._left_out.setdefault(_canonical(package_name), {})
        for version in versions:
            left.setdefault(version, reason)
        self._prefetched.clear()  # what is likely to be chosen has changed

    def left_out(self) -> dict[str, dict[str, str]]:
        """Project -> {version: reason} of every release left out so far."""
        return {project: dict(versions) for project, versions in self._left_out.items()}

    def add_constraint(self, requirement: str) -> None:
        """Limit the versions of a project that may be chosen (pip's constraints: a
        constraint adds nothing to what is resolved).  A marker that does not hold here
        makes the constraint apply to nothing."""
        from packaging.requirements import Requirement

        req = Requirement(requirement)
        if req.marker is not None and not req.marker.evaluate():
            return
        if str(req.specifier):
            self._constraints.setdefault(_canonical(req.name), []).append(str(req.specifier))

    def require_hashes(self, package_name: str, hashes: Iterable[str], where: str) -> None:
        """pip's hash-checking mode for the project: the file read for any of its releases
        must have one of ``hashes`` ("algorithm:hex", as ``--hash`` gives them)."""
        self._hashes.add(_canonical(package_name), hashes, where)

    def constraints(self) -> dict[str, list[str]]:
        return {project: list(texts) for project, texts in self._constraints.items()}

    def _admitted(self, project: str, versions: Iterable[str]) -> list[str]:
        left = self._left_out.get(project)
        texts = self._constraints.get(project)
        if not left and not texts:
            return list(versions)
        kept = [v for v in versions if not left or v not in left]
        if texts:
            from packaging.specifiers import SpecifierSet

            specifier = SpecifierSet(",".join(texts))
            kept = [v for v in kept if _admits(specifier, v)]
        return kept

    async def requirements_of(self, package_name: str, version: str) -> list[dict]:
        """A release's dependency records, as ``get_dependencies`` gives them, without
        fetching ahead for them (a search looks at many releases it will not take)."""
        project = _canonical(package_name)
        releases = self._memory.get(project)
        if releases is not None and version in releases:
            return [_dependency_record(dep) for dep in releases[version] or ()]
        if not (self.find_links or self.index_urls):
            raise LookupError(f"{package_name} has no release {version!r} in any configured index")
        listing = await self._listing(project)
        files = listing.files.get(_version_key(version)) or []
        files = [pair for pair in files if not pair[1].yanked] or files
        if not files:
            raise LookupError(f"{package_name} {version} is not offered by any configured source")
        records = await self._release_records(project, files)
        return [copy_record(record) for record in records]

    def fetch_ahead(self, records: Iterable[Mapping]) -> None:
        """Start fetching what questions about these requirements will need (the records'
        keys as ``get_dependencies`` returns them); the answers do not change."""
        if self._prefetch and self.index_urls:
            self._start_prefetch([record_from_mapping(r) for r in records])

    async def yanked_release(self, package_name: str, version_spec: str) -> tuple | None:
        """(version, yank reason) of the highest yanked release that the exact pin
        ``version_spec`` (``==`` or ``===``) names, when only yanked files offer it."""
        from packaging.specifiers import SpecifierSet

        spec = SpecifierSet(version_spec)
        project = _canonical(package_name)
        if not (self.find_links or self.index_urls) or any(
            spec.contains(text, prereleases=True) for text in self._memory.get(project) or ()
        ):
            return None
        offered: dict[Any, list] = {}
        for _source, file in await self._project_files(project):
            if spec.contains(file.parsed.version, prereleases=True):
                offered.setdefault(file.parsed.version, []).append(file)
        yanked = [
            (version, files) for version, files in offered.items() if all(f.yanked for f in files)
        ]
        if not yanked or len(yanked) < len(offered):
            return None
        version, files = max(yanked, key=lambda pair: pair[0])
        return str(version), next((f.yank_reason for f in files if f.yank_reason), "")

    async def why_unavailable(self, package_name: str, version_spec: str) -> str | None:
        """Why the releases that ``version_spec`` admits are offered to nobody here (their
        Requires-Python, their wheels' tags), when the sources have them; else None."""
        from tarnwel_master.business_layer.packages.unavailable import why_unavailable

        if not (self.find_links or self.index_urls):
            return None
        project = _canonical(package_name)
        # Unfiltered, unlike the listings: asked only after a request found nothing.
        answers = await asyncio.gather(*(s.files(project) for s in self._get_sources()))
        files = [file for answer in answers for file in answer or ()]
        return why_unavailable(package_name, files, version_spec, self._get_target())

    def project_name(self, package_name: str, version: str) -> str | None:
        """The project's own spelling of its name, where this client has seen it."""
        project = _canonical(package_name)
        if project in self._memory_names:
            return self._memory_names[project]
        task = self._metadata_cache.get((project, str(_version_key(version))))
        if task is not None and task.done() and not task.cancelled() and not task.exception():
            return task.result().name
        dist = self._environment.get(package_name)
        if dist is not None and str(_version_key(dist.version)) == str(_version_key(version)):
            return dist.name
        return None

    # -- life cycle -------------------------------------------------------------------

    async def aclose(self) -> None:
        """Close the HTTP session, if one was opened; the client may be used again."""
        pending = []
        for task in list(self._prefetch_tasks):
            task.cancel()
            pending.append(task)
        self._prefetched.clear()
        for cache in (self._files_cache, self._metadata_cache):
            for key, task in list(cache.items()):
                if not task.done():
                    task.cancel()
                    pending.append(task)
                    del cache[key]
        if pending:
            await asyncio.gather(*pending, return_exceptions=True)
        if self._http is not None:
            await self._http.aclose()

    async def __aenter__(self) -> PackageIndexClient:
        return self

    async def __aexit__(self, *exc_info: Any) -> None:
        await self.aclose()

    def describe_sources(self) -> list[str]:
        from tarnwel_master.display import redact, shown

        names = ["memory index"] if self._memory else []
        names += [f"find-links {shown(p)}" for p in self.find_links]
        return names + [f"index {shown(redact(u))}" for u in self.index_urls]

    def published_hashes(self, package_name: str, version: str, filename: str) -> dict | None:
        """The hashes an index publishes for that file of the release, as far as known.

        ``{}`` when an index lists the file without a hash; None when no index page
        read so far lists it.  Never fetches: the package cache asks synchronously.
        """
        task = self._files_cache.get(_canonical(package_name))
        if task is None or not task.done() or task.cancelled() or task.exception() is not None:
            return None
        from tarnwel_master.business_layer.packages.sources import SimpleIndex

        wanted = _version_key(version)
        for source, file in task.result():
            if (
                isinstance(source, SimpleIndex)
                and file.filename == filename
                and file.parsed.version == wanted
            ):
                return dict(file.hashes)
        return None

    # -- inner working ------------------------------------------------------------------

    def _report(self, kind: str, name: str) -> None:
        if self._progress is not None:
            self._progress(kind, name)

    def _start_prefetch(self, records: list[dict]) -> None:
        """Fetch what the resolver will ask about these records while it works on.

        The resolver asks one question at a time; for each new requirement the project
        page and the metadata of the release it will most likely pick are fetched
        meanwhile, and from that metadata the next requirements, and so on (within the
        per-host bound).  Everything lands in the caches the resolver's own questions
        read, so answers are the same as without it.  A failure stays in the cache and
        reaches whoever asks for that page or release.
        """
        for record in records:
            if "extra ==" in record["markers"]:
                continue  # needed only when the extra is requested
            key = (_canonical(record["name"]), record["version_spec"])
            if key in self._prefetched:
                continue
            self._prefetched.add(key)
            if self.check_specifier_in_dist(
                record["name"], record["version_spec"], record["extras"]
            ):
                continue  # the installed one will be taken and not expanded
            task = asyncio.ensure_future(self._prefetch_release(*key))
            task.add_done_callback(_mark_retrieved)
            self._prefetch_tasks.add(task)
            task.add_done_callback(self._prefetch_tasks.discard)

    async def _prefetch_release(self, project: str, version_spec: str) -> None:
        listing = await self._listing(project)
        version = _likely_version(self._admitted(project, listing.versions), version_spec)
        releases = self._memory.get(project)
        if version is None or (releases is not None and version in releases):
            return
        files = listing.files.get(_version_key(version))
        if files:
            files = [pair for pair in files if not pair[1].yanked] or files
            self._start_prefetch(await self._release_records(project, files))

    async def _release_records(self, project: str, files: list) -> list[dict]:
        """The dependency records of a release, from its best file (fetched once)."""
        source, file = self._best_file(self._hashes.prefer(project, files))
        key = (project, str(file.parsed.version))
        records = self._records.get(key)
        if records is None:
            await self._hashes.check(project, source, file)
            meta = await self._once(self._metadata_cache, key, source.metadata(file))
            target = self._get_target()
            if not target.allows_python(meta.requires_python):
                # The index did not say so (or said otherwise) before the release was chosen.
                from tarnwel_master.display import redact, shown

                raise RequiresPythonError(
                    f"{shown(meta.name)} {shown(meta.version)} requires Python "
                    f"{shown(repr(meta.requires_python))}, "
                    f"not {target.python_version} ({shown(redact(file.location))})"
                )
            records = self._records.get(key)
            if records is None:
                records = self._records[key] = meta.records(
                    target, file.location, self._get_limits()
                )
        return records

    def _get_target(self) -> Any:
        if self._target is None:
            from tarnwel_master.business_layer.packages.target import Target

            self._target = Target()
        return self._target

    def _get_limits(self) -> Any:
        if self._limits is None:
            from tarnwel_master.business_layer.packages.metadata import Limits

            self._limits = Limits.from_settings(self.settings_manager)
        return self._limits

    def _get_sources(self) -> list:
        if self._sources is None:
            from tarnwel_master.business_layer.packages.http_session import HttpClient, HttpOptions
            from tarnwel_master.business_layer.packages.sources import LocalDirectory, SimpleIndex

            limits = self._get_limits()
            sources: list = [LocalDirectory(p, limits) for p in self.find_links]
            if self.index_urls:
                self._http = HttpClient(
                    HttpOptions.from_settings(self.settings_manager), self._http_cache()
                )
                sources += [
                    SimpleIndex(u, self._http, self.download_dir, limits) for u in self.index_urls
                ]
            self._sources = sources
        return self._sources

    def _http_cache(self) -> Any:
        """The persistent HTTP cache in the download directory's ``http``, unless turned off."""
        get = self.settings_manager.get
        if not get("http_cache", True):
            return None
        from tarnwel_master.business_layer.packages.http_cache import HttpCache

        max_bytes = get("http_cache_max_bytes", None)
        max_age = get("http_cache_default_max_age", None)
        return HttpCache(
            self.download_dir / "http",
            DEFAULT_HTTP_CACHE_BYTES if max_bytes is None else int(max_bytes),
            refresh=bool(get("refresh", False)),
            default_max_age=600.0 if max_age is None else float(max_age),
        )

    async def _once(self, cache: dict, key: Any, work: Awaitable) -> Any:
        """Run ``work`` once per key for this client; later callers share its outcome."""
        task = cache.get(key)
        if task is None or (task.done() and task.cancelled()):
            task = asyncio.ensure_future(work)
            cache[key] = task
        elif asyncio.iscoroutine(work):
            work.close()
        # A caller's cancellation must not cancel the fetch that others wait for.
        return await asyncio.shield(task)

    async def _listing(self, project: str) -> _Listing:
        listing = self._listings.get(project)
        if listing is None:
            files = await self._project_files(project) if self.find_links or self.index_urls else []
            listing = self._listings.get(project)
            if listing is None:
                memory = self._memory.get(project) or ()
                listing = self._listings[project] = _Listing(memory, files)
        return listing

    async def _project_files(self, project: str) -> list:
        return await self._once(self._files_cache, project, self._fetch_project_files(project))

    async def _fetch_project_files(self, project: str) -> list:
        sources = self._get_sources()
        target = self._get_target()
        answers = await asyncio.gather(
            *(source.files(project, target) for source in sources),
            return_exceptions=True,
        )
        found = []
        for source, answer in zip(sources, answers, strict=True):
            if isinstance(answer, BaseException):
                raise answer
            files = list(answer or ())
            local = [
                i
                for i, file in enumerate(files)
                if file.requires_python is None
                and target.fits_tags(file)
                and source.local_path(file) is not None
            ]
            if local:  # archive reads: off the event loop, in one go
                read = await asyncio.to_thread(
                    lambda s=source, f=files, ix=local: [
                        self._with_local_requires_python(s, f[i]) for i in ix
                    ]
                )
                for i, file in zip(local, read, strict=True):
                    files[i] = file
            for file in files:
                # Yanked files stay in the list: a pin on the command line may name them.
                if target.usable(file, yanked=True):
                    found.append((source, file))
        return found

    def _with_local_requires_python(self, source: Any, file: Any) -> Any:
        """The file with the Requires-Python of its own metadata, when that lies on disk."""
        from tarnwel_master.business_layer.packages.archives import read_requires_python
        from tarnwel_master.business_layer.packages.errors import DistributionError

        path = source.local_path(file)
        if path is None:
            return file
        try:
            requires_python = read_requires_python(path, file.parsed, self._get_limits())
        except DistributionError as exc:
            # Listed anyway: fetching its dependencies reports the fault.
            logger.debug(f"cannot read Requires-Python: {exc}")
            return file
        return dataclasses.replace(file, requires_python=requires_python or "")

    def _best_file(self, files: list) -> tuple:
        """From the first source that has the version: its best wheel, else an sdist."""
        first = files[0][0]
        target = self._get_target()
        own = [(source, file) for source, file in files if source is first]
        return max(
            own,
            key=lambda pair: (pair[1].parsed.kind == "wheel", target.wheel_rank(pair[1].parsed)),
        )
