"""pip's hash-checking mode: the hashes a requirements file allows for each project.

A release's file counts when one of its digests is among the hashes given for its
project (several ``--hash`` options are alternatives).  Of a release's files, those whose
published hash is allowed are read first, as pip prefers them.  The file that is read
for a release must match: by the hash its index publishes (which a download of it is
verified against), else by the digest of the file itself, fetched for that.
"""

from __future__ import annotations

import asyncio
from collections.abc import Iterable, Sequence
from typing import TYPE_CHECKING, Any, TypeVar

from tarnwel_master.business_layer.packages.digests import file_digests
from tarnwel_master.display import shown

if TYPE_CHECKING:  # the client's facade imports this module without packaging
    from tarnwel_master.business_layer.packages.file_names import DistFile

Pair = TypeVar("Pair", bound="tuple[Any, DistFile]")


class HashMismatchError(Exception):
    """The file read for a release has none of the hashes its requirement allows."""


class RequiredHashes:
    """Canonical project name -> the hashes allowed, and the requirement that gave them."""

    def __init__(self) -> None:
        self._allowed: dict[str, tuple[str, frozenset[str]]] = {}

    def add(self, project: str, hashes: Iterable[str], where: str) -> None:
        """Allow ``hashes`` ("algorithm:hex") for ``project``, as given at ``where``."""
        known = self._allowed.get(project, (where, frozenset()))
        self._allowed[project] = (known[0], known[1] | {h.lower() for h in hashes})

    def prefer(self, project: str, files: Sequence[Pair]) -> list[Pair]:
        """The files whose published hash is allowed, when there are any; else all."""
        allowed = self._allowed.get(project)
        if allowed is None:
            return list(files)
        return [pair for pair in files if _published_match(pair[1], allowed[1])] or list(files)

    async def check(self, project: str, source: Any, file: DistFile) -> None:
        """Raise ``HashMismatchError`` unless the file matches an allowed hash."""
        allowed = self._allowed.get(project)
        if allowed is None or _published_match(file, allowed[1]):
            return
        where, hashes = allowed
        algorithms = sorted({h.partition(":")[0] for h in hashes})
        published = {a: d.lower() for a, d in file.hashes.items() if a in algorithms}
        if published:
            got = published
        else:  # nothing to compare with: the file itself decides, as for pip
            path = await source.fetch(file)
            got = await asyncio.to_thread(file_digests, path, algorithms)
        if any(f"{a}:{d}" in hashes for a, d in got.items()):
            return
        expected = ", ".join(sorted(hashes))
        found = ", ".join(f"{a}:{d}" for a, d in sorted(got.items()))
        raise HashMismatchError(
            f"{shown(file.filename)} does not match the hashes of its requirement at "
            f"{shown(where)}: expected {expected}; got {found}"
        )


def _published_match(file: DistFile, hashes: frozenset[str]) -> bool:
    return any(f"{a}:{str(d).lower()}" in hashes for a, d in file.hashes.items())
