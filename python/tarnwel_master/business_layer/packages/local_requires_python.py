"""The Requires-Python of local archives, remembered across runs while each is unchanged.

A local index lists files without their Requires-Python, so every run would open each
archive that may be chosen to read it.  What was read is kept in the HTTP cache, one
entry per project and directory, each file under its path with what ``stat`` says of it
(size, modification and change times, inode, device): any write to the file or its
replacement changes the change time or the inode, and the file is read again.  The
limits an archive is read under are part of the key.
"""

from __future__ import annotations

import dataclasses
import functools
import os
from pathlib import Path

from tarnwel_master.business_layer.packages.archives import read_requires_python
from tarnwel_master.business_layer.packages.errors import DistributionError
from tarnwel_master.business_layer.packages.file_names import FileName
from tarnwel_master.business_layer.packages.http_cache import HttpCache
from tarnwel_master.business_layer.packages.metadata import Limits
from tarnwel_master.logging_config import get_logger

logger = get_logger(__name__)

FORMAT = 1


@functools.lru_cache(maxsize=8)
def _asked(limits: Limits) -> str:
    bounds = ",".join(str(getattr(limits, field.name)) for field in dataclasses.fields(limits))
    return f"requires-python:{FORMAT}:{bounds}"


def _identity(path: Path) -> list[int] | None:
    try:
        info = os.stat(path)
    except OSError:
        return None
    return [info.st_size, info.st_mtime_ns, info.st_ctime_ns, info.st_ino, info.st_dev]


def _still(row: object, identity: list[int] | None) -> str | None:
    """The kept Requires-Python of a file that ``stat`` still sees the same, else None."""
    if identity is None or not isinstance(row, list) or len(row) != 6:
        return None
    kept = row[5]
    return kept if row[:5] == identity and isinstance(kept, str) else None


def local_requires_python(
    cache: HttpCache | None, project: str, files: list[tuple[Path, FileName]], limits: Limits
) -> list[str | None]:
    """Each archive's Requires-Python ("" when it states none); None where it cannot be
    read (the fault is reported when its dependencies are asked for).  Blocking."""
    if not files:
        return []
    key = None
    kept: dict[str, object] = {}
    if cache is not None:
        key = HttpCache.key(f"{files[0][0].parent}#{project}", _asked(limits))
        kept = cache.load_object(key)
    found: list[str | None] = []
    rows: dict[str, list[object]] = {}
    for path, parsed in files:
        identity = _identity(path)
        requires_python = _still(kept.get(str(path)), identity)
        if requires_python is None:
            try:
                requires_python = read_requires_python(path, parsed, limits) or ""
            except DistributionError as exc:
                logger.debug(f"cannot read Requires-Python: {exc}")
                found.append(None)
                continue
            if identity != _identity(path):
                identity = None  # written meanwhile: read it again next time
        found.append(requires_python)
        if identity is not None:
            rows[str(path)] = [*identity, requires_python]
    if cache is not None and rows != kept:
        cache.store_object(key, rows)
    return found
