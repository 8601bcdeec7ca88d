"""The target environment's installed distributions, read once and looked up by name.

The resolver asks about the installed version once for every dependency record it
meets; scanning every distribution's metadata each time grows with the environment, so
the environment is read once (per client) into a map from the normalized name to what
those questions need: the version and the extras it provides.
"""

from __future__ import annotations

import enum
import functools
import re
from collections.abc import Iterable
from typing import TYPE_CHECKING, NamedTuple

if TYPE_CHECKING:
    from packaging.specifiers import SpecifierSet

_SEPARATORS = re.compile(r"[-_.]+")


@functools.lru_cache(maxsize=16384)
def canonical_name(name: str) -> str:
    try:
        from packaging.utils import canonicalize_name
    except ImportError:
        return _SEPARATORS.sub("-", name).lower()
    return str(canonicalize_name(name))


class Installed(NamedTuple):
    name: str  # as its metadata spells it
    version: str
    provides_extra: frozenset[str]  # normalized extra names


class Environment:
    """Installed distributions on ``paths`` (None: the running interpreter's ``sys.path``)."""

    def __init__(self, paths: Iterable[str] | None) -> None:
        self._paths = None if paths is None else list(paths)
        self._by_name: dict[str, Installed] | None = None

    def _read(self) -> dict[str, Installed]:
        if self._paths == []:
            return {}  # what is installed is ignored: no need for importlib.metadata
        import importlib.metadata

        found = (
            importlib.metadata.distributions()
            if self._paths is None
            else importlib.metadata.distributions(path=self._paths)
        )
        by_name: dict[str, Installed] = {}
        for dist in found:
            metadata = dist.metadata
            name = metadata["Name"]
            if not name:
                continue
            key = canonical_name(name)
            if key in by_name:
                continue  # the first on the path is the one imported, as the scan found it
            extras = frozenset(canonical_name(e) for e in metadata.get_all("Provides-Extra") or ())
            by_name[key] = Installed(name, metadata["Version"], extras)
        return by_name

    def get(self, name: str) -> Installed | None:
        if self._by_name is None:
            self._by_name = self._read()
        return self._by_name.get(canonical_name(name))

    def satisfying_version(
        self, name: str, version_spec: str, extras: Iterable[str] | None
    ) -> str | None:
        """The installed version when it satisfies the specifier and provides the extras."""
        dist = self.get(name)
        if dist is None:
            return None
        version = dist.version
        spec = version_spec.strip()
        if spec:
            specifier = _specifier(spec)
            if specifier is None:
                if spec != f"=={version}":
                    return None
            elif specifier is _INVALID or not specifier.contains(version, prereleases=True):
                return None
        if extras and any(canonical_name(extra) not in dist.provides_extra for extra in extras):
            return None
        return version


class _Invalid(enum.Enum):
    SPECIFIER = enum.auto()


_INVALID = _Invalid.SPECIFIER


@functools.lru_cache(maxsize=4096)
def _specifier(text: str) -> SpecifierSet | _Invalid | None:
    """The parsed specifier; None without ``packaging``; ``_INVALID`` when it does not parse."""
    try:
        from packaging.specifiers import InvalidSpecifier, SpecifierSet
    except ImportError:
        return None
    try:
        return SpecifierSet(text)
    except InvalidSpecifier:
        return _INVALID
