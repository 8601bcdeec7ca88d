"""A directory of wheels and sdists, as pip's find-links reads it."""

from __future__ import annotations

import asyncio
from pathlib import Path

from tarnwel_master.business_layer.packages.archives import checked_archive_metadata
from tarnwel_master.business_layer.packages.errors import DistributionError, PackageIndexError
from tarnwel_master.business_layer.packages.file_names import (
    DistFile,
    check_filename,
    parse_filename,
)
from tarnwel_master.business_layer.packages.metadata import Limits, StaticMetadata
from tarnwel_master.business_layer.packages.target import Target
from tarnwel_master.logging_config import get_logger

logger = get_logger(__name__)


class LocalDirectory:
    """A directory of wheels and sdists, as pip's find-links reads it."""

    def __init__(self, path: str | Path, limits: Limits | None = None) -> None:
        self.path = Path(path)
        self.limits = limits or Limits()
        self._warned = False
        self._by_project: dict[str, list[DistFile]] | None = None

    def __repr__(self) -> str:
        return f"LocalDirectory({str(self.path)!r})"

    def all_files(self) -> list[DistFile]:
        try:
            entries = sorted(self.path.iterdir())
        except FileNotFoundError:
            if not self._warned:
                self._warned = True
                logger.warning(f"find-links directory {self.path} does not exist")
            return []
        except OSError as exc:
            raise PackageIndexError(str(self.path), f"cannot list directory: {exc}") from exc
        files = []
        for entry in entries:
            try:
                check_filename(entry.name)
            except DistributionError:
                continue
            parsed = parse_filename(entry.name)
            if parsed is not None and entry.is_file():
                files.append(DistFile(entry.name, str(entry), parsed))
        return files

    def _index(self) -> dict[str, list[DistFile]]:
        by_project: dict[str, list[DistFile]] = {}
        for file in self.all_files():
            by_project.setdefault(file.parsed.name, []).append(file)
        return by_project

    async def files(self, project: str, target: Target | None = None) -> list[DistFile] | None:
        # The directory is listed once per client: every project asks it.
        if self._by_project is None:
            by_project = await asyncio.to_thread(self._index)
            if self._by_project is None:
                self._by_project = by_project
        return list(self._by_project.get(project, ())) or None

    async def metadata(self, file: DistFile) -> StaticMetadata:
        return await asyncio.to_thread(
            checked_archive_metadata, Path(file.location), file, self.limits
        )

    def local_path(self, file: DistFile) -> Path:
        return Path(file.location)

    async def fetch(self, file: DistFile) -> Path:
        return Path(file.location)
