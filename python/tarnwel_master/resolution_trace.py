"""Who asked for what during a resolution.

The result keeps, for each package, only the root requests it came from, and for each
conflict only the two versions.  A ``TracingResolver`` also remembers every requirement
whose version it chose, so that the command line can name the package that brought each
one in and tell whether a conflict's kept version still satisfies the requirement that
asked for the other one.
"""

from __future__ import annotations

from collections.abc import Iterable
from typing import TYPE_CHECKING, NamedTuple

from packaging.specifiers import InvalidSpecifier, SpecifierSet
from packaging.utils import canonicalize_name
from packaging.version import InvalidVersion, Version

from tarnwel_master.business_layer.dependency_resolver import (
    DependencyResolver,
    PackageSpec,
    ResolvedPackage,
)

if TYPE_CHECKING:
    from tarnwel_master.business_layer.packages.package_cache import PackageCache
    from tarnwel_master.settings_manager import SettingsManager


class Ask(NamedTuple):
    """One requirement whose version was chosen, in the order the resolver queued them."""

    requirer: tuple[str, str] | None  # (name, version) of the requiring package; None: direct
    name: str
    specifier: str
    version: str | None  # the chosen version; None when none matched
    from_dist: bool

    @property
    def project(self) -> str:
        return canonicalize_name(self.name)


class Failure(NamedTuple):
    """A package whose expansion failed, with what failed it."""

    name: str
    version: str
    extras: tuple[str, ...]
    error: Exception
    unmatched: Ask | None  # the dependency for which no version matched, if that was it


class TracingResolver(DependencyResolver):
    """The resolver, recording each requirement it chose a version for."""

    def __init__(
        self, settings_manager: SettingsManager, package_cache: PackageCache | None = None
    ) -> None:
        super().__init__(settings_manager, package_cache)
        self.start_run()

    def start_run(self) -> None:
        """Forget what the last ``resolve`` recorded; the next one starts afresh."""
        self.asks: list[Ask] = []
        self.failures: list[Failure] = []
        # (project, version) -> every extra it was expanded with: a package met again with
        # other extras is expanded again, but its record keeps the first request's extras.
        self.extras: dict[tuple[str, str], set[str]] = {}
        self._asking: tuple[str, str] | None = None
        self._pending: list[Ask] | None = None

    async def get_package_dependencies(
        self,
        package_name: str,
        version: str,
        extras: list[str] | None = None,
        from_dist: bool = False,
    ) -> list[PackageSpec]:
        key = (canonicalize_name(package_name), version)
        self.extras.setdefault(key, set()).update(extras or ())
        outer = self._asking, self._pending
        self._asking, self._pending = (package_name, version), []
        try:
            deps = await super().get_package_dependencies(package_name, version, extras, from_dist)
            # Only an expansion that finished has its dependencies queued.
            self.asks += self._pending
            return deps
        except Exception as exc:
            # The module stops an expansion at the first dependency nothing matches.
            last = self._pending[-1] if self._pending else None
            unmatched = last if last is not None and last.version is None else None
            self.failures.append(
                Failure(package_name, version, tuple(extras or ()), exc, unmatched)
            )
            raise
        finally:
            self._asking, self._pending = outer

    async def _resolve_best_version(
        self, package_name: str, version_spec: str, extras: list[str] | None = None
    ) -> tuple[str | None, bool]:
        choice = await super()._resolve_best_version(package_name, version_spec, extras)
        version, from_dist = choice
        self.record(Ask(self._asking, package_name, version_spec, version, bool(from_dist)))
        return choice

    async def choose_version(
        self, package_name: str, version_spec: str, extras: list[str] | None = None
    ) -> tuple[str | None, bool]:
        """The version the resolver picks for a requirement (recorded as asked):
        ``(version or None, whether the environment's)``."""
        return await self._resolve_best_version(package_name, version_spec, extras)

    def record(self, ask: Ask) -> None:
        (self._pending if self._pending is not None else self.asks).append(ask)


def satisfies(version: str, specifier: str) -> bool:
    """Whether the version is admitted by the specifier; False when either does not parse."""
    try:
        return SpecifierSet(specifier).contains(Version(version), prereleases=True)
    except (InvalidSpecifier, InvalidVersion):
        return False


def first_requirers(asks: Iterable[Ask]) -> dict[str, tuple[str, str]]:
    """For each project, the package whose requirement was queued for it first.

    The resolver keeps the first queued request of a name, so that package is the one
    that brought the kept version in (direct requests come before every dependency).
    """
    first: dict[str, tuple[str, str]] = {}
    for ask in asks:
        if ask.requirer is not None and ask.version:
            first.setdefault(ask.project, ask.requirer)
    return first


class ConflictVerdict(NamedTuple):
    conflict: dict[str, str]
    compatible: bool
    ask: Ask | None  # the request the verdict is about: the first one that fails, else the first


def judge_conflicts(conflicts: Iterable[dict[str, str]], asks: list[Ask]) -> list[ConflictVerdict]:
    """Each conflict is compatible when the kept version satisfies every requirement that
    chose the other version (later requests of that version leave no record of their own)."""
    by_choice: dict[tuple[str, str | None], list[Ask]] = {}
    for ask in asks:
        by_choice.setdefault((ask.project, ask.version), []).append(ask)
    verdicts = []
    for conflict in conflicts:
        project = canonicalize_name(conflict["package"])
        kept = str(conflict["existing_version"])
        wanting = by_choice.get((project, conflict["requested_version"]), [])
        failing = [ask for ask in wanting if not satisfies(kept, ask.specifier)]
        verdicts.append(
            ConflictVerdict(
                conflict,
                compatible=bool(wanting) and not failing,
                ask=next(iter(failing or wanting), None),
            )
        )
    return verdicts


def prerelease_choices(
    packages: Iterable[ResolvedPackage], asks: list[Ask]
) -> list[tuple[ResolvedPackage, Ask]]:
    """The resolved packages whose chosen (not installed) version is a pre-release or a
    development release, each with the requirement it was chosen for."""
    found = []
    for package in packages:
        if package.spec.from_dist:
            continue
        try:
            if not Version(str(package.spec.version)).is_prerelease:
                continue
        except InvalidVersion:
            continue
        project = canonicalize_name(package.spec.name)
        for ask in asks:
            if ask.project == project and ask.version == package.spec.version:
                found.append((package, ask))
                break
    return found
