"""Files and dependency records of releases from local directories and indexes.

Every page and metadata file is fetched once per client; later questions, and the
fetch-ahead, share the same answer (or failure).
"""

from __future__ import annotations

import asyncio
from collections.abc import Awaitable, Coroutine, Iterable, Sequence
from typing import Any, TypeVar

from packaging.specifiers import SpecifierSet

from tarnwel_master.business_layer.packages.client_setup import ClientSetup, http_client
from tarnwel_master.business_layer.packages.dependency_records import DependencyRecord
from tarnwel_master.business_layer.packages.environment import canonical_name
from tarnwel_master.business_layer.packages.errors import RequiresPythonError
from tarnwel_master.business_layer.packages.file_names import DistFile
from tarnwel_master.business_layer.packages.http_session import HttpClient
from tarnwel_master.business_layer.packages.kept_markers import (
    load_answer_sets,
    store_answer_sets,
)
from tarnwel_master.business_layer.packages.listings import Offer, Offers, version_key
from tarnwel_master.business_layer.packages.local_directory import LocalDirectory
from tarnwel_master.business_layer.packages.local_requires_python import local_requires_python
from tarnwel_master.business_layer.packages.metadata import Limits, StaticMetadata
from tarnwel_master.business_layer.packages.page_files import FileGroups
from tarnwel_master.business_layer.packages.required_hashes import RequiredHashes
from tarnwel_master.business_layer.packages.simple_index import SimpleIndex
from tarnwel_master.business_layer.packages.sources import Source
from tarnwel_master.business_layer.packages.target import Target
from tarnwel_master.business_layer.packages.unavailable import why_unavailable
from tarnwel_master.display import redact, shown
from tarnwel_master.logging_config import get_logger
from tarnwel_master.settings_schema import SettingsSource

logger = get_logger(__name__)

K = TypeVar("K")
T = TypeVar("T")


class ReleaseFinder:
    """The sources a client's settings name, and what it has learned from them."""

    def __init__(
        self, settings: SettingsSource, setup: ClientSetup, hashes: RequiredHashes
    ) -> None:
        self.target = Target(setup.interpreter)
        self.hashes = hashes
        self.limits = Limits.from_settings(settings)
        self.sources: list[Source] = [LocalDirectory(p, self.limits) for p in setup.find_links]
        self.http: HttpClient | None = None
        if setup.index_urls:
            self.http = http_client(settings, setup.download_dir)
            self.sources += [
                SimpleIndex(url, self.http, setup.download_dir, self.limits)
                for url in setup.index_urls
            ]
        self.files_cache: dict[str, asyncio.Future[Offers]] = {}
        self.metadata_cache: dict[tuple[str, str], asyncio.Future[StaticMetadata]] = {}
        self._records: dict[tuple[str, str], list[DependencyRecord]] = {}
        self._kept_markers: dict[None, asyncio.Future[int]] = {}  # how many answers were kept

    async def project_files(self, project: str) -> Offers:
        return await _once(self.files_cache, project, self._fetch_project_files(project))

    async def release_records(self, project: str, files: Sequence[Offer]) -> list[DependencyRecord]:
        """The dependency records of a release, from its best file (fetched once)."""
        source, file = self._best_file(self.hashes.prefer(project, files))
        key = (project, str(file.parsed.version))
        records = self._records.get(key)
        if records is None:
            await self.hashes.check(project, source, file)
            meta = await _once(self.metadata_cache, key, source.metadata(file))
            target = self.target
            if not target.allows_python(meta.requires_python):
                # The index did not say so (or said otherwise) before the release was chosen.
                raise RequiresPythonError(
                    f"{shown(meta.name)} {shown(meta.version)} requires Python "
                    f"{shown(repr(meta.requires_python))}, "
                    f"not {target.python_version} ({shown(redact(file.location))})"
                )
            taken = self._kept_markers.get(None)
            if taken is None or not taken.done():
                await _once(self._kept_markers, None, self._take_kept_markers())
            records = self._records.get(key)
            if records is None:
                records = self._records[key] = meta.records(target, file.location, self.limits)
        return records

    async def yanked_release(
        self, project: str, version_spec: str, memory_versions: Iterable[str]
    ) -> tuple[str, str] | None:
        """(version, yank reason) of the highest yanked release that the exact pin
        ``version_spec`` names, when only yanked files offer it and the memory index
        has no release it names."""
        spec = SpecifierSet(version_spec)
        if any(spec.contains(text, prereleases=True) for text in memory_versions):
            return None
        offers = await self.project_files(project)
        offered: list[list[DistFile]] = []
        for version in offers.versions():
            if spec.contains(version, prereleases=True):
                files = [file for _source, file in offers.release(version)]
                if files:
                    offered.append(files)
        yanked = [files for files in offered if all(f.yanked for f in files)]
        if not yanked or len(yanked) < len(offered):
            return None
        files = max(yanked, key=lambda files: files[0].parsed.version)
        reason = next((f.yank_reason for f in files if f.yank_reason), "")
        return str(files[0].parsed.version), reason

    async def why_unavailable(self, package_name: str, version_spec: str) -> str | None:
        """See ``PackageIndexClient.why_unavailable``."""
        project = canonical_name(package_name)
        # Unfiltered, unlike the listings: asked only after a request found nothing.
        answers = await asyncio.gather(*(s.files(project) for s in self.sources))
        files = [
            file
            for answer in answers
            for file in (answer.all_files() if isinstance(answer, FileGroups) else answer or ())
        ]
        return why_unavailable(package_name, files, version_spec, self.target)

    def known_name(self, project: str, version: str) -> str | None:
        """The project's name as the release's metadata spells it, once that is read."""
        task = self.metadata_cache.get((project, str(version_key(version))))
        if task is not None and task.done() and not task.cancelled() and not task.exception():
            return task.result().name
        return None

    def published_hashes(self, project: str, version: str, filename: str) -> dict[str, str] | None:
        """The hashes an index publishes for that file of the release, as far as known
        (see ``PackageIndexClient.published_hashes``)."""
        task = self.files_cache.get(project)
        if task is None or not task.done() or task.cancelled() or task.exception() is not None:
            return None
        for source, file in task.result().release(version_key(version)):
            if isinstance(source, SimpleIndex) and file.filename == filename:
                return dict(file.hashes)
        return None

    def pending(self) -> list[asyncio.Future[Any]]:
        """Cancel the fetches still running and forget them; the cancelled tasks."""
        cancelled: list[asyncio.Future[Any]] = []
        caches: tuple[dict[Any, Any], ...] = (self.files_cache, self.metadata_cache)
        for cache in caches:
            for key, task in list(cache.items()):
                if not task.done():
                    task.cancel()
                    cancelled.append(task)
                    del cache[key]
        return cancelled

    async def aclose(self) -> None:
        await self._keep_markers()
        if self.http is not None:
            await self.http.aclose()

    async def _take_kept_markers(self) -> int:
        """Take the marker answers an earlier run kept; how many there were."""
        cache = None if self.http is None else self.http.cache
        if cache is None:
            return 0
        markers = self.target.markers
        sets = await asyncio.to_thread(load_answer_sets, cache, markers.environment)
        markers.take(sets)
        return len(sets)

    async def _keep_markers(self) -> None:
        """Keep the marker answers for later runs, when this run found new ones."""
        task = self._kept_markers.get(None)
        cache = None if self.http is None else self.http.cache
        if cache is None or task is None or not task.done() or task.cancelled():
            return
        if task.exception() is None:
            sets = self.target.markers.answer_sets()
            if len(sets) > task.result():
                await asyncio.to_thread(
                    store_answer_sets, cache, self.target.markers.environment, sets
                )

    async def _fetch_project_files(self, project: str) -> Offers:
        sources, target = self.sources, self.target
        answers = await asyncio.gather(
            *(source.files(project, target) for source in sources),
            return_exceptions=True,
        )

        def with_requires_python(source: Source, files: list[DistFile]) -> list[DistFile]:
            # The Requires-Python of their own metadata, as these lie on disk.
            paths = [(path, file.parsed) for file in files if (path := source.local_path(file))]
            cache = None if self.http is None else self.http.cache
            found = local_requires_python(cache, project, paths, self.limits)
            return [
                file if requires_python is None else file._replace(requires_python=requires_python)
                for file, requires_python in zip(files, found, strict=True)
            ]

        found = []
        for source, answer in zip(sources, answers, strict=True):
            if isinstance(answer, BaseException):
                raise answer
            if isinstance(answer, FileGroups):
                found.append((source, answer))  # a remote page: checked when asked about
                continue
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
                    with_requires_python, source, [files[i] for i in local]
                )
                for i, file in zip(local, read, strict=True):
                    files[i] = file
            found.append((source, FileGroups.of_files(files)))
        # Yanked files stay in the offer: a pin on the command line may name them.
        return Offers(found, target.offers, target.identity)

    def _best_file(self, files: Sequence[Offer]) -> Offer:
        """From the first source that has the version: its best wheel, else an sdist."""
        first = files[0][0]
        target = self.target
        own = [(source, file) for source, file in files if source is first]
        return max(
            own,
            key=lambda pair: (pair[1].parsed.kind == "wheel", target.wheel_rank(pair[1].parsed)),
        )


async def _once(
    cache: dict[K, asyncio.Future[T]], key: K, work: Awaitable[T] | Coroutine[Any, Any, T]
) -> T:
    """Run ``work`` once per key for this client; later callers share its outcome."""
    task = cache.get(key)
    if task is None or (task.done() and task.cancelled()):
        task = asyncio.ensure_future(work)
        cache[key] = task
    elif asyncio.iscoroutine(work):
        work.close()
    # A caller's cancellation must not cancel the fetch that others wait for.
    return await asyncio.shield(task)
