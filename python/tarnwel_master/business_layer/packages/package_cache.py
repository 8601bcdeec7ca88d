"""The package cache: directories of wheels that the resolver looks packages up in."""

from __future__ import annotations

import os
from pathlib import Path

from tarnwel_master.business_layer.packages.package_index_client import (
    _canonical,
    default_cache_dir,
)
from tarnwel_master.logging_config import get_logger

logger = get_logger(__name__)


class PackageCache:
    """Finds a wheel for a name and version that the target interpreter can install.

    ``directories`` are searched in order; with none given, the index client's default
    download cache is used.  Only wheels count: an sdist would have to be built first.
    """

    def __init__(self, *directories: str | os.PathLike) -> None:
        self.directories = [Path(d) for d in directories] or [default_cache_dir()]
        self._target = None

    def __repr__(self) -> str:
        return f"PackageCache({', '.join(repr(str(d)) for d in self.directories)})"

    def get_cached_package(self, package_name: str, version: str, extras_key: str) -> str | None:
        """The path of a compatible wheel of that release, or None.

        Extras change nothing about which file is installed, so ``extras_key`` does not
        take part in the lookup.
        """
        from packaging.version import InvalidVersion, Version

        from tarnwel_master.business_layer.packages.distributions import Target, parse_filename

        if self._target is None:
            self._target = Target()
        wanted = _canonical(package_name)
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
                if rank >= 0 and entry.is_file() and (best is None or rank > best[0]):
                    best = (rank, entry)
            if best is not None:
                return str(best[1].resolve())
        return None
