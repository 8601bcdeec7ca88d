"""Fetching ahead: what the resolver will ask about next, fetched while it works on.

The resolver asks one question at a time; for each new requirement the project page and
the metadata of the release it will most likely pick are fetched meanwhile, and from
that metadata the next requirements, and so on (within the per-host bound).  Everything
lands in the caches the resolver's own questions read, so answers are the same as
without it.  A failure stays in the cache and reaches whoever asks for that page or
release.
"""

from __future__ import annotations

import asyncio
from collections.abc import Iterable, Sequence
from typing import Any, Protocol

from tarnwel_master.business_layer.packages.dependency_records import DependencyRecord
from tarnwel_master.business_layer.packages.environment import canonical_name
from tarnwel_master.business_layer.packages.listings import Listing, Offer, likely_version


class Client(Protocol):
    """What fetching ahead asks of the index client."""

    def check_specifier_in_dist(
        self, package_name: str, version_spec: str, extras: list[str] | None
    ) -> str | None: ...

    async def listing(self, project: str) -> Listing: ...

    def admitted(self, project: str, versions: Iterable[str]) -> list[str]: ...

    def in_memory(self, project: str, version: str) -> bool: ...

    async def release_records(
        self, project: str, files: Sequence[Offer]
    ) -> list[DependencyRecord]: ...


def _mark_retrieved(task: asyncio.Future[Any]) -> None:
    """A prefetch nobody awaits must not be reported as an unretrieved exception."""
    if not task.cancelled():
        task.exception()


class Prefetcher:
    def __init__(self, client: Client) -> None:
        self.client = client
        self._started: set[tuple[str, str]] = set()
        self._tasks: set[asyncio.Future[None]] = set()

    def start(self, records: Iterable[DependencyRecord]) -> None:
        """Fetch ahead for each record not yet seen that applies without an extra."""
        for record in records:
            if "extra ==" in record["markers"]:
                continue  # needed only when the extra is requested
            key = (canonical_name(record["name"]), record["version_spec"])
            if key in self._started:
                continue
            self._started.add(key)
            if self.client.check_specifier_in_dist(
                record["name"], record["version_spec"], record["extras"]
            ):
                continue  # the installed one will be taken and not expanded
            task = asyncio.ensure_future(self._release(*key))
            task.add_done_callback(_mark_retrieved)
            self._tasks.add(task)
            task.add_done_callback(self._tasks.discard)

    def forget(self) -> None:
        """What is likely to be chosen has changed: fetch ahead again when asked."""
        self._started.clear()

    def stop(self) -> list[asyncio.Future[None]]:
        """Cancel what is in flight; the cancelled tasks."""
        tasks = list(self._tasks)
        for task in tasks:
            task.cancel()
        self._started.clear()
        return tasks

    async def _release(self, project: str, version_spec: str) -> None:
        client = self.client
        listing = await client.listing(project)
        version = likely_version(client.admitted(project, listing.versions), version_spec)
        if version is None or client.in_memory(project, version):
            return
        files = listing.release_files(version)
        if files:
            self.start(await client.release_records(project, files))
