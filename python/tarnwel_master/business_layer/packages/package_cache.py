"""The package cache: directories of wheels that the resolver looks packages up in."""

from __future__ import annotations

import os
import stat
from pathlib import Path
from typing import TYPE_CHECKING

from tarnwel_master.business_layer.packages.client_setup import default_cache_dir
from tarnwel_master.business_layer.packages.environment import canonical_name
from tarnwel_master.display import shown
from tarnwel_master.logging_config import get_logger

if TYPE_CHECKING:
    from tarnwel_master.business_layer.packages.file_names import FileName
    from tarnwel_master.business_layer.packages.package_index_client import PackageIndexClient
    from tarnwel_master.business_layer.packages.target import Target

logger = get_logger(__name__)


class PackageCache:
    """Finds a wheel for a name and version that the target interpreter can install.

    ``directories`` are searched in order; with none given, the index client's default
    download cache is used.  Only wheels count: an sdist would have to be built first.

    A file's name is not trusted: a wheel is used when it has the hash that the
    current index publishes for that file (``index``, a ``PackageIndexClient``), or,
    when no hash is published, when its own metadata reads back as that release.
    """

    def __init__(
        self, *directories: str | os.PathLike[str], index: PackageIndexClient | None = None
    ) -> None:
        self.directories = [Path(d) for d in directories] or [default_cache_dir()]
        self.index = index
        self._target: Target | None = None
        # (path, size, mtime, published hashes) -> whether the file is what its name says
        self._verdicts: dict[tuple[str, int, int, tuple[tuple[str, str], ...]], bool] = {}

    def __repr__(self) -> str:
        return f"PackageCache({', '.join(repr(str(d)) for d in self.directories)})"

    def get_cached_package(self, package_name: str, version: str, extras_key: str) -> str | None:
        """The path of a compatible wheel of that release, or None.

        Extras change nothing about which file is installed, so ``extras_key`` does not
        take part in the lookup.
        """
        from packaging.version import InvalidVersion, Version

        from tarnwel_master.business_layer.packages.file_names import parse_filename
        from tarnwel_master.business_layer.packages.target import Target

        if self._target is None:
            # The index client's target, when there is one: a cache may hold wheels for
            # other interpreters.
            self._target = self.index.target if self.index is not None else Target()
        wanted = canonical_name(package_name)
        try:
            wanted_version = Version(version)
        except InvalidVersion:
            return None
        best: tuple[int, Path] | None = None
        for directory in self.directories:
            try:
                entries = list(directory.iterdir())
            except OSError:
                continue
            for entry in entries:
                parsed = parse_filename(entry.name)
                if (
                    parsed is None
                    or parsed.kind != "wheel"
                    or parsed.name != wanted
                    or parsed.version != wanted_version
                ):
                    continue
                rank = self._target.wheel_rank(parsed)
                if (
                    rank >= 0
                    and (best is None or rank > best[0])
                    and self._sound(entry, package_name, version, parsed)
                ):
                    best = (rank, entry)
            if best is not None:
                return str(best[1].resolve())
        return None

    def _sound(self, entry: Path, package_name: str, version: str, parsed: FileName) -> bool:
        """Whether the file is what its name says (see the class)."""
        from tarnwel_master.business_layer.packages.archives import read_archive_metadata
        from tarnwel_master.business_layer.packages.digests import file_matches
        from tarnwel_master.business_layer.packages.errors import DistributionError
        from tarnwel_master.business_layer.packages.metadata import check_identity

        try:
            status = entry.stat()
        except OSError:
            return False
        if not stat.S_ISREG(status.st_mode):
            return False
        published = None
        if self.index is not None:
            published = self.index.published_hashes(package_name, version, entry.name)
        key = (
            str(entry),
            status.st_size,
            status.st_mtime_ns,
            tuple(sorted((published or {}).items())),
        )
        verdict = self._verdicts.get(key)
        if verdict is None:
            verdict = not published or file_matches(entry, published)
            if verdict:
                try:
                    check_identity(read_archive_metadata(entry, parsed, str(entry)), parsed, "")
                except DistributionError:
                    verdict = False
            if not verdict:
                logger.debug(f"{shown(entry)} is not the file its name says; not used")
            self._verdicts[key] = verdict
        return verdict
