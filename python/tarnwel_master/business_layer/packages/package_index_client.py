"""Client for the configured package indexes and the target environment.

The resolver awaits ``get_versions`` and ``get_dependencies`` and calls
``check_specifier_in_dist`` synchronously.  ``packaging`` is imported lazily: the
client keeps working (with exact-match semantics) in an environment without it.
"""

from __future__ import annotations

import importlib.metadata
import re
from collections.abc import Iterable, Mapping
from typing import Any

_SEPARATORS = re.compile(r"[-_.]+")


def _canonical(name: str) -> str:
    try:
        from packaging.utils import canonicalize_name
    except ImportError:
        return _SEPARATORS.sub("-", name).lower()
    return str(canonicalize_name(name))


def _dependency_record(dep: Any) -> dict:
    """One dependency as the resolver reads it: name, version_spec, markers, extras."""
    if isinstance(dep, Mapping):
        return {
            "name": dep["name"],
            "version_spec": dep.get("version_spec", ""),
            "markers": dep.get("markers", ""),
            "extras": list(dep.get("extras") or []),
        }
    from packaging.requirements import Requirement

    req = Requirement(dep)
    return {
        "name": req.name,
        "version_spec": str(req.specifier),
        "markers": str(req.marker) if req.marker is not None else "",
        "extras": sorted(req.extras),
    }


def _newest_first(versions: Iterable[str]) -> list[str]:
    """PEP 440 order, newest first; versions that do not parse keep their order, last."""
    versions = list(versions)
    try:
        from packaging.version import InvalidVersion, Version
    except ImportError:
        return versions
    parsed, unparsable = [], []
    for text in versions:
        try:
            parsed.append((Version(text), text))
        except InvalidVersion:
            unparsable.append(text)
    parsed.sort(key=lambda pair: pair[0], reverse=True)
    return [text for _, text in parsed] + unparsable


class PackageIndexClient:
    """Answers the resolver's questions from the sources the settings name."""

    def __init__(self, settings_manager: Any) -> None:
        self.settings_manager = settings_manager
        index = settings_manager.get("memory_index", None) or {}
        self._memory = {_canonical(name): releases for name, releases in index.items()}
        self._environment_paths = settings_manager.get("environment_paths", None)

    async def get_versions(self, package_name: str) -> list[str]:
        releases = self._memory.get(_canonical(package_name))
        if not releases:
            return []
        return _newest_first(releases)

    async def get_dependencies(self, package_name: str, version: str) -> list[dict]:
        releases = self._memory.get(_canonical(package_name))
        if releases is None:
            raise LookupError(f"package {package_name!r} is not in any configured index")
        if version not in releases:
            raise LookupError(f"{package_name} has no release {version!r} in any configured index")
        return [_dependency_record(dep) for dep in releases[version] or ()]

    def check_specifier_in_dist(
        self, package_name: str, version_spec: str, extras: list[str] | None
    ) -> str | None:
        """The installed version of the package when it satisfies the specifier and extras."""
        dist = self._installed(package_name)
        if dist is None:
            return None
        version = dist.version
        if version_spec.strip():
            try:
                from packaging.specifiers import InvalidSpecifier, SpecifierSet
            except ImportError:
                if version_spec.strip() != f"=={version}":
                    return None
            else:
                try:
                    if not SpecifierSet(version_spec).contains(version, prereleases=True):
                        return None
                except InvalidSpecifier:
                    return None
        if extras:
            provided = {_canonical(e) for e in dist.metadata.get_all("Provides-Extra") or ()}
            if any(_canonical(extra) not in provided for extra in extras):
                return None
        return version

    def _installed(self, package_name: str) -> importlib.metadata.Distribution | None:
        wanted = _canonical(package_name)
        paths = self._environment_paths
        found = (
            importlib.metadata.distributions()
            if paths is None
            else importlib.metadata.distributions(path=list(paths))
        )
        for dist in found:
            name = dist.metadata["Name"]
            if name and _canonical(name) == wanted:
                return dist
        return None
