"""The solved set of a resolution, with the files of each chosen release, for a lock."""

from __future__ import annotations

import asyncio
import re
from collections.abc import Iterable, Mapping, Sequence
from pathlib import Path
from typing import TYPE_CHECKING

from packaging.utils import canonicalize_name

from tarnwel_master.business_layer.locks.requirements_lock import STRONG_HASHES
from tarnwel_master.business_layer.locks.solved_set import LockedFile, LockedPackage, SolvedSet
from tarnwel_master.business_layer.packages.credentials import split_credentials
from tarnwel_master.business_layer.packages.digests import file_digest

if TYPE_CHECKING:
    from tarnwel_master.business_layer.dependency_resolver import ResolvedPackage
    from tarnwel_master.business_layer.packages.file_names import DistFile
    from tarnwel_master.business_layer.packages.interpreter import Interpreter
    from tarnwel_master.business_layer.packages.package_index_client import PackageIndexClient
    from tarnwel_master.business_layer.packages.sources import Source
    from tarnwel_master.resolution_trace import Ask

_ALGORITHM = re.compile(r"[a-z0-9_]+")
_HEX = re.compile(r"[0-9a-f]+")


def without_credentials(url: str) -> str:
    """The URL with no user information at all (a masked one would be used literally)."""
    return split_credentials(url)[0]


def _published(hashes: Mapping[str, object]) -> dict[str, str]:
    """The index's hashes that can be written into a lock as they are."""
    found = {}
    for algorithm, digest in hashes.items():
        name, text = str(algorithm).lower(), str(digest).lower()
        if _ALGORITHM.fullmatch(name) and _HEX.fullmatch(text):
            found[name] = text
    return found


async def _locked_file(source: Source, file: DistFile) -> LockedFile:
    """One offered file with a hash pip accepts: the index's, or one computed from the
    file itself (a local file, or one downloaded into the cache)."""
    hashes = _published(file.hashes)
    local = source.local_path(file)
    size = file.size
    if not any(algorithm in hashes for algorithm in STRONG_HASHES):
        path = Path(local) if local is not None else await source.fetch(file)
        hashes["sha256"] = await asyncio.to_thread(file_digest, path)
    if local is not None and size is None:
        size = (await asyncio.to_thread(Path(local).stat)).st_size
    remote = file.location if "://" in file.location else None
    return LockedFile(
        filename=file.filename,
        kind=file.parsed.kind,
        url=without_credentials(remote) if remote is not None else None,
        path=None if remote is not None else str(Path(file.location).resolve()),
        hashes=hashes,
        size=size,
        upload_time=file.upload_time,
    )


def requirers(asks: Iterable[Ask], project: str) -> list[str]:
    """The packages whose requirements brought ``project`` in, by canonical name."""
    return sorted(
        {str(canonicalize_name(a.requirer[0])) for a in asks if a.project == project and a.requirer}
    )


async def solved_set(
    packages: Sequence[ResolvedPackage],
    asks: Sequence[Ask],
    client: PackageIndexClient,
    interpreter: Interpreter,
    *,
    created_by: str,
    tool_version: str,
    command: str,
    origins: Mapping[str, Sequence[str]] | None = None,
) -> SolvedSet:
    """The lock's data for the resolved ``packages`` (``ResolvedPackage`` records):
    ``origins`` maps a direct request's canonical name to where it was asked
    ("-r FILE")."""
    locked = []
    for package in sorted(packages, key=lambda p: canonicalize_name(p.spec.name)):
        project = str(canonicalize_name(package.spec.name))
        version = str(package.spec.version)
        offered = await client.release_files(package.spec.name, version)
        files, seen = [], set()
        for source, file in offered:
            if file.filename not in seen:  # the first source's copy is the one fetched
                seen.add(file.filename)
                files.append(await _locked_file(source, file))
        index = next((source.url for source, _ in offered if hasattr(source, "url")), None)
        locked.append(
            LockedPackage(
                name=project,
                version=version,
                required_by=(*(origins or {}).get(project, ()), *requirers(asks, project)),
                files=tuple(files),
                index=without_credentials(index) if index else None,
            )
        )
    return SolvedSet(
        packages=tuple(locked),
        created_by=created_by,
        tool_version=tool_version,
        command=command,
        target=interpreter.describe(),
        environment=interpreter.environment_marker(),
        python_version=interpreter.full_version,
        index_urls=tuple(without_credentials(url) for url in client.index_urls),
        find_links=tuple(client.find_links),
    )
