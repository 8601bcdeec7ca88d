"""Client for the configured package indexes and the target environment.

The resolver awaits ``get_versions`` and ``get_dependencies`` and calls
``check_specifier_in_dist`` synchronously.  The module imports this at start-up, so it
imports without ``packaging``: with only the in-memory index the client keeps working
(with exact-match semantics) without it; the sources, which need it, are loaded when one
is first asked.

Sources, asked in this order: the in-memory index (setting ``memory_index``), local
directories of distributions (``find_links``), then the Simple API indexes
(``index_url``, then ``extra_index_urls``).
"""

from __future__ import annotations

import asyncio
from collections.abc import Iterable, Mapping, Sequence
from typing import TYPE_CHECKING, Any

from tarnwel_master.business_layer.packages.client_setup import ClientSetup, default_cache_dir
from tarnwel_master.business_layer.packages.dependency_records import (
    DependencyRecord,
    copy_record,
    record_from_mapping,
)
from tarnwel_master.business_layer.packages.environment import Environment, canonical_name
from tarnwel_master.business_layer.packages.errors import RequiresPythonError
from tarnwel_master.business_layer.packages.listings import Admission, Listing, Offer, version_key
from tarnwel_master.business_layer.packages.memory_index import MemoryIndex
from tarnwel_master.business_layer.packages.prefetch import Prefetcher
from tarnwel_master.business_layer.packages.required_hashes import RequiredHashes
from tarnwel_master.display import redact, shown

if TYPE_CHECKING:
    from tarnwel_master.business_layer.packages.release_finder import ReleaseFinder
    from tarnwel_master.business_layer.packages.target import Target
    from tarnwel_master.settings_schema import SettingsSource

__all__ = ["PackageIndexClient", "RequiresPythonError", "default_cache_dir"]


class PackageIndexClient:
    """Answers the resolver's questions from the sources the settings name."""

    def __init__(self, settings_manager: SettingsSource) -> None:
        self.settings_manager = settings_manager
        setup = self._setup = ClientSetup.from_settings(settings_manager)
        self._memory = MemoryIndex(setup.memory_index)
        self._environment = Environment(setup.environment_paths)
        self.find_links = setup.find_links
        self.index_urls = setup.index_urls
        self.download_dir = setup.download_dir
        self._finder: ReleaseFinder | None = None
        self._listings: dict[str, Listing] = {}
        self._prefetcher = Prefetcher(self)
        self._admission = Admission(
            None if setup.interpreter.is_running else setup.interpreter.marker_environment
        )
        self._hashes = RequiredHashes()
        for text in setup.constraints:
            self.add_constraint(text)

    # -- the resolver's calls -------------------------------------------------------

    async def get_versions(self, package_name: str) -> list[str]:
        """Every version any source offers, newest first; [] when none does."""
        project = canonical_name(package_name)
        listing = await self.listing(project)
        self._report("versions", package_name)
        return self.admitted(project, listing.versions)

    async def get_dependencies(self, package_name: str, version: str) -> list[DependencyRecord]:
        project = canonical_name(package_name)
        if self._memory.has(project, version):
            self._report("dependencies", package_name)
            return self._memory.records(project, version)
        if not self._has_sources():
            if not self._memory.knows(project):
                raise LookupError(f"package {package_name!r} is not in any configured index")
            raise LookupError(f"{package_name} has no release {version!r} in any configured index")
        files = (await self.listing(project)).release_files(version)
        if not files:
            raise LookupError(
                f"{package_name} {version} is not offered by any configured source "
                f"({', '.join(self.describe_sources())})"
            )
        records = await self.release_records(project, files)
        if self._fetching_ahead():
            self._prefetcher.start(records)
        self._report("dependencies", package_name)
        return [copy_record(record) for record in records]

    def check_specifier_in_dist(
        self, package_name: str, version_spec: str, extras: list[str] | None
    ) -> str | None:
        """The installed version of the package when it satisfies the specifier and extras."""
        version = self._environment.satisfying_version(package_name, version_spec, extras)
        if version is None or not self.admitted(canonical_name(package_name), [version]):
            return None
        return version

    # -- what a search narrows ----------------------------------------------------------

    def leave_out(self, package_name: str, versions: Iterable[str], reason: str) -> None:
        """List these releases to nobody from now on (known to fail for ``reason``)."""
        self._admission.leave_out(package_name, versions, reason)
        self._prefetcher.forget()  # what is likely to be chosen has changed

    def left_out(self) -> dict[str, dict[str, str]]:
        """Project -> {version: reason} of every release left out so far."""
        return self._admission.left_out()

    def add_constraint(self, requirement: str) -> None:
        """Limit the versions of a project that may be chosen (pip's constraints: a
        constraint adds nothing to what is resolved).  A marker that does not hold here
        makes the constraint apply to nothing."""
        self._admission.add_constraint(requirement)

    def require_hashes(self, package_name: str, hashes: Iterable[str], where: str) -> None:
        """pip's hash-checking mode for the project: the file read for any of its releases
        must have one of ``hashes`` ("algorithm:hex", as ``--hash`` gives them)."""
        self._hashes.add(canonical_name(package_name), hashes, where)

    def constraints(self) -> dict[str, list[str]]:
        return self._admission.constraints()

    async def requirements_of(self, package_name: str, version: str) -> list[DependencyRecord]:
        """A release's dependency records, as ``get_dependencies`` gives them, without
        fetching ahead for them (a search looks at many releases it will not take)."""
        project = canonical_name(package_name)
        if self._memory.has(project, version):
            return self._memory.records(project, version)
        if not self._has_sources():
            raise LookupError(f"{package_name} has no release {version!r} in any configured index")
        files = (await self.listing(project)).release_files(version)
        if not files:
            raise LookupError(f"{package_name} {version} is not offered by any configured source")
        records = await self.release_records(project, files)
        return [copy_record(record) for record in records]

    def fetch_ahead(self, records: Iterable[Mapping[str, Any]]) -> None:
        """Start fetching what questions about these requirements will need (the records'
        keys as ``get_dependencies`` returns them); the answers do not change."""
        if self._fetching_ahead():
            self._prefetcher.start([record_from_mapping(r) for r in records])

    async def yanked_release(self, package_name: str, version_spec: str) -> tuple[str, str] | None:
        """(version, yank reason) of the highest yanked release that the exact pin
        ``version_spec`` (``==`` or ``===``) names, when only yanked files offer it."""
        if not self._has_sources():
            return None
        project = canonical_name(package_name)
        finder = self._get_finder()
        return await finder.yanked_release(project, version_spec, self._memory.versions(project))

    async def why_unavailable(self, package_name: str, version_spec: str) -> str | None:
        """Why the releases that ``version_spec`` admits are offered to nobody here (their
        Requires-Python, their wheels' tags), when the sources have them; else None."""
        if not self._has_sources():
            return None
        return await self._get_finder().why_unavailable(package_name, version_spec)

    async def release_files(self, package_name: str, version: str) -> list[Offer]:
        """(source, file) for every file of the release that the target can install, in
        the sources' order; its yanked files only when nothing else offers it."""
        if not self._has_sources():
            return []
        return (await self.listing(canonical_name(package_name))).release_files(version)

    @property
    def target(self) -> Target:
        """The interpreter whose files, markers and Requires-Python count."""
        return self._get_finder().target

    def project_name(self, package_name: str, version: str) -> str | None:
        """The project's own spelling of its name, where this client has seen it."""
        project = canonical_name(package_name)
        name = self._memory.name(project)
        if name is None and self._finder is not None:
            name = self._finder.known_name(project, version)
        if name is None:
            dist = self._environment.get(package_name)
            if dist is not None and str(version_key(dist.version)) == str(version_key(version)):
                name = dist.name
        return name

    # -- life cycle -------------------------------------------------------------------

    async def aclose(self) -> None:
        """Close the HTTP session, if one was opened; the client may be used again."""
        pending = self._prefetcher.stop()
        if self._finder is not None:
            pending += self._finder.pending()
        if pending:
            await asyncio.gather(*pending, return_exceptions=True)
        if self._finder is not None:
            await self._finder.aclose()

    async def __aenter__(self) -> PackageIndexClient:
        return self

    async def __aexit__(self, *exc_info: object) -> None:
        await self.aclose()

    def describe_sources(self) -> list[str]:
        names = ["memory index"] if self._memory else []
        names += [f"find-links {shown(p)}" for p in self.find_links]
        return names + [f"index {shown(redact(u))}" for u in self.index_urls]

    def published_hashes(
        self, package_name: str, version: str, filename: str
    ) -> dict[str, str] | None:
        """The hashes an index publishes for that file of the release, as far as known.

        ``{}`` when an index lists the file without a hash; None when no index page
        read so far lists it.  Never fetches: the package cache asks synchronously.
        """
        if self._finder is None:
            return None
        return self._finder.published_hashes(canonical_name(package_name), version, filename)

    # -- for fetching ahead ------------------------------------------------------------

    async def listing(self, project: str) -> Listing:
        """The project's offer from every source, worked out once."""
        listing = self._listings.get(project)
        if listing is None:
            offers = None
            if self._has_sources():
                offers = await self._get_finder().project_files(project)
            listing = self._listings.get(project)
            if listing is None:
                listing = self._listings[project] = Listing(self._memory.versions(project), offers)
        return listing

    def admitted(self, project: str, versions: Iterable[str]) -> list[str]:
        """The versions a search still admits, in their order."""
        return self._admission.admitted(project, versions)

    def in_memory(self, project: str, version: str) -> bool:
        return self._memory.has(project, version)

    async def release_records(self, project: str, files: Sequence[Offer]) -> list[DependencyRecord]:
        """A release's records, kept for this client: callers get copies."""
        return await self._get_finder().release_records(project, files)

    # -- inner working ------------------------------------------------------------------

    def _has_sources(self) -> bool:
        return bool(self.find_links or self.index_urls)

    def _fetching_ahead(self) -> bool:
        return self._setup.prefetch and bool(self.index_urls)

    def _report(self, kind: str, name: str) -> None:
        if self._setup.progress is not None:
            self._setup.progress(kind, name)

    def _get_finder(self) -> ReleaseFinder:
        if self._finder is None:
            # Only now: the sources need packaging.
            from tarnwel_master.business_layer.packages.release_finder import ReleaseFinder

            self._finder = ReleaseFinder(self.settings_manager, self._setup, self._hashes)
        return self._finder
