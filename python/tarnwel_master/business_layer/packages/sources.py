"""Where releases come from: what every source of distribution files answers."""

from __future__ import annotations

from pathlib import Path
from typing import Protocol

from tarnwel_master.business_layer.packages.file_names import DistFile
from tarnwel_master.business_layer.packages.metadata import StaticMetadata
from tarnwel_master.business_layer.packages.page_files import FileGroups
from tarnwel_master.business_layer.packages.target import Target


class Source(Protocol):
    """Which files a project offers, and the static metadata of one of them."""

    async def files(
        self, project: str, target: Target | None = None
    ) -> list[DistFile] | FileGroups | None:
        """The project's files; None when the source does not know the project.  With a
        ``target``, a source may give them by version, checked when first asked for."""
        ...

    async def metadata(self, file: DistFile) -> StaticMetadata: ...

    def local_path(self, file: DistFile) -> Path | None:
        """Where the file lies on this machine, if it does without fetching."""
        ...

    async def fetch(self, file: DistFile) -> Path:
        """The file on this machine, fetched if it must be."""
        ...
