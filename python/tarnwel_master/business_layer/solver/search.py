"""The search around the module's first-wins walk.

Each run of ``resolve`` is one attempt.  What stops an attempt (a conflict whose kept
release fails a requirer, a dependency that no release matches, a release that cannot be
used here) names a package to back off; the releases found to fail are then left out of
what the client lists, and the walk runs again.  Every run leaves out at least one
release, so the search ends; it is also bounded by a number of runs and a deadline.
"""

from __future__ import annotations

import time
from collections.abc import Awaitable, Callable, Sequence
from typing import TYPE_CHECKING, NamedTuple

from packaging.specifiers import SpecifierSet
from packaging.utils import canonicalize_name
from packaging.version import InvalidVersion, Version

from tarnwel_master.business_layer.dependency_resolver import ResolutionResult
from tarnwel_master.business_layer.packages.errors import DistributionError
from tarnwel_master.business_layer.solver.release_search import newest_fitting
from tarnwel_master.business_layer.solver.troubles import Trouble, find_troubles, requirement_on
from tarnwel_master.resolution_trace import ConflictVerdict, TracingResolver, judge_conflicts
from tarnwel_master.settings_schema import default

if TYPE_CHECKING:
    from tarnwel_master.business_layer.packages.requirement_text import ParsedRequirement

DEFAULT_MAX_RUNS: int = default("max_resolution_runs")
DEFAULT_DEADLINE: float = default("resolution_timeout")  # seconds
SEARCH_WIDTH = 16  # releases whose metadata is read at once while backing off


class LeftOut(NamedTuple):
    """Releases of a project that the search stopped listing, and why."""

    name: str
    versions: tuple[str, ...]
    reason: str
    run: int  # the run whose outcome taught it

    def to_dict(self) -> dict[str, object]:
        return {
            "name": self.name,
            "versions": list(self.versions),
            "reason": self.reason,
            "run": self.run,
        }


class Attempt(NamedTuple):
    """One run's raw outcome."""

    result: ResolutionResult
    problems: list[str]  # direct requests that got no version
    unchosen: list[ParsedRequirement]  # those requests themselves


class Solution:
    """The last run's outcome and what the search learned on the way."""

    __slots__ = ("result", "problems", "runs", "left_out", "explanation", "solved")

    def __init__(
        self, result: ResolutionResult, problems: list[str], runs: int, left_out: list[LeftOut]
    ) -> None:
        self.result = result
        self.problems = problems
        self.runs = runs
        self.left_out = left_out
        self.explanation: list[str] = []
        self.solved = False


Walk = Callable[[], Awaitable[Attempt]]


class Solver:
    """Runs the walk until it gives a solution, learning from each run."""

    def __init__(
        self,
        resolver: TracingResolver,
        *,
        max_runs: int = DEFAULT_MAX_RUNS,
        deadline: float = DEFAULT_DEADLINE,
    ) -> None:
        self.resolver = resolver
        self.client = resolver.client
        self.max_runs = max_runs
        self.deadline = deadline
        self.left_out: list[LeftOut] = []
        # project -> why none of its releases can be used (for the explanation)
        self.dead_ends: dict[str, str] = {}
        self._run = 0

    async def solve(self, walk: Walk, requests: Sequence[ParsedRequirement]) -> Solution:
        """Run ``walk`` (one ``resolve`` over the requests, versions chosen as the
        resolver chooses them) until its outcome holds together."""
        ends = time.monotonic() + self.deadline
        while True:
            self._run += 1
            self.resolver.start_run()
            attempt = await walk()
            solution = self._solution(attempt)
            verdicts = judge_conflicts(attempt.result.conflicts, self.resolver.asks)
            troubles, fatal = find_troubles(self.resolver.failures, verdicts, self.resolver.asks)
            if not troubles and not fatal and not attempt.problems:
                solution.solved = True
                return solution
            if fatal:
                return solution  # not a question of versions: reported as it stands
            if attempt.problems:
                solution.explanation = self._explain_unchosen(attempt.unchosen, verdicts)
                return solution
            if self._run >= self.max_runs:
                solution.explanation = [
                    f"no solution within {self.max_runs} runs (setting max-resolution-runs)"
                ]
                return solution
            if time.monotonic() >= ends:
                solution.explanation = [
                    f"no solution within {self.deadline:g} s (setting resolution-timeout)"
                ]
                return solution
            learned = await self._learn(troubles[0])
            if not learned:
                solution.explanation = [self._describe(troubles[0])]
                return solution

    def _solution(self, attempt: Attempt) -> Solution:
        return Solution(attempt.result, attempt.problems, self._run, list(self.left_out))

    # -- learning -----------------------------------------------------------------------

    async def _learn(self, trouble: Trouble) -> bool:
        """Leave out what ``trouble`` shows to fail; False when nothing is left to try."""
        if trouble.kind == "conflict":
            return await self._mend_conflict(trouble)
        assert trouble.package is not None
        name, version = trouble.package
        if trouble.kind == "unusable":
            return await self._back_off(name, version, None, [], trouble.reason)
        allowed = await self.client.get_versions(trouble.dependency)
        against = await self.client.why_unavailable(trouble.dependency, trouble.wanted) or (
            self._why_none(trouble.dependency)
            if not allowed
            else (f"no release of {trouble.dependency} matches")
        )
        return await self._back_off(name, version, trouble.dependency, allowed or [], against)

    async def _mend_conflict(self, trouble: Trouble) -> bool:
        dependency = canonicalize_name(trouble.dependency)
        kept = trouble.kept
        kept_spec = kept.specifier if kept is not None else ""
        listing = await self.client.get_versions(trouble.dependency) or []
        by_kept = [v for v in listing if _admits(kept_spec, v)]
        both = [v for v in by_kept if _admits(trouble.wanted, v)]
        asker = _describe_requirer(trouble.package)
        if both:
            # A release that satisfies both exists: the kept one was only chosen first.
            best = _newest(both)
            newer = [v for v in by_kept if _newer(v, best) and not _admits(trouble.wanted, v)]
            if kept is not None and kept.version and kept.version not in newer:
                newer.append(kept.version)
            self._leave_out(
                trouble.dependency, newer, f"{asker} requires {trouble.dependency}{trouble.wanted}"
            )
            return True
        kept_by = _describe_requirer(kept.requirer if kept else None)
        moves = []
        if trouble.package is not None:
            moves.append(
                (
                    trouble.package,
                    by_kept,
                    f"{trouble.dependency}{kept_spec} is required by {kept_by}",
                )
            )
        if kept is not None and kept.requirer is not None:
            by_wanted = [v for v in listing if _admits(trouble.wanted, v)]
            moves.append(
                (
                    kept.requirer,
                    by_wanted,
                    f"{trouble.dependency}{trouble.wanted} is required by {asker}",
                )
            )
            if (
                trouble.package is not None
                and self._is_direct(trouble.package[0])
                and not (self._is_direct(kept.requirer[0]))
            ):
                moves.reverse()  # keep the newest release of what was asked for directly
        for (name, version), allowed, why in moves:
            if await self._back_off(name, version, dependency, allowed, why, give_up=False):
                return True
        if trouble.package is None:
            self.dead_ends[dependency] = (
                f"{trouble.dependency}{kept_spec} and {trouble.dependency}{trouble.wanted} "
                "were both requested"
            )
            return False
        name, version = trouble.package
        return await self._back_off(name, version, dependency, by_kept, moves[0][2])

    async def _back_off(
        self,
        name: str,
        version: str,
        dependency: str | None,
        allowed: list[str],
        against: str,
        *,
        give_up: bool = True,
    ) -> bool:
        """Leave out ``name`` ``version`` and the releases after it down to the newest one
        whose requirement on ``dependency`` admits one of ``allowed`` (``against`` says
        what limits those).  When none does, leave them all out (``give_up``), so that
        whoever asks for the package backs off in turn; False when none fits and not
        ``give_up``."""
        project = canonicalize_name(name)
        candidates = await self._candidates(name, version)
        extras = self.resolver.extras.get((project, version), set())
        target = canonicalize_name(dependency) if dependency else None
        parsed_allowed = [v for v in (_parse(a) for a in allowed) if v is not None]
        unusable: dict[str, str] = {}
        needs: dict[str, str] = {}

        async def fits(candidate: str) -> bool | None:
            try:
                records = await self.client.requirements_of(name, candidate)
            except (LookupError, DistributionError) as exc:
                unusable[candidate] = str(exc)
                return None
            if target is None:
                return True
            spec = requirement_on(records, target, extras)
            if spec is None:
                return True
            needs[candidate] = spec
            specifier = _specifier(spec)
            return specifier is None or any(
                specifier.contains(v, prereleases=True) for v in parsed_allowed
            )

        await fits(version)
        # The resolver takes a pre-release only where no stable release is admitted.
        stable = [c for c in candidates if not _is_prerelease(c)]
        pre = [c for c in candidates if _is_prerelease(c)]
        found = await newest_fitting(stable, fits, SEARCH_WIDTH)
        if found is None:
            found = await newest_fitting(pre, fits, SEARCH_WIDTH)
        if found is None and not give_up:
            return False
        failing = [version]
        for candidate in stable if found in stable else [*stable, *pre]:
            if candidate == found:
                break
            failing.append(candidate)
        if found is None:
            requested = ",".join(
                dict.fromkeys(
                    a.specifier
                    for a in self.resolver.asks
                    if a.project == project and (a.requirer is None or a.version == version)
                )
            )
            tried = _tried(failing, needs, unusable)
            self.dead_ends[project] = (
                f"{name}{requested} needs {_needs_range(dependency, failing, needs)} "
                f"in every release ({tried}); {against}"
                if dependency
                else f"no release of {name}{requested} can be used here ({tried}): {against}"
            )
        for candidate in failing:
            reason = unusable.get(candidate)
            if reason is None and dependency:
                need = needs.get(candidate)
                # A release not read lies between read ones that fail alike.
                reason = (
                    f"needs {dependency}{need}; {against}"
                    if need is not None
                    else f"not read: it lies between releases that fail alike; {against}"
                )
            reason = reason or against
            self._leave_out(name, [candidate], reason)
        return True

    async def _candidates(self, name: str, version: str) -> list[str]:
        """The releases that may replace ``version``: older ones that every request of
        the package in this run admits, newest first."""
        project = canonicalize_name(name)
        asks = [a for a in self.resolver.asks if a.project == project]
        # The command line's requests hold in every run; of the others, the one that
        # chose this release (what asks later may change when their requirers do).
        chose = next((a for a in asks if a.version == version), None)
        specs = [a.specifier for a in asks if a.requirer is None or a is chose]
        listing = await self.client.get_versions(name) or []
        older = [v for v in listing if v != version and not _newer(v, version)]
        return [v for v in older if all(_admits(spec, v) for spec in specs)]

    def _leave_out(self, name: str, versions: Sequence[str], reason: str) -> None:
        versions = [v for v in versions if v]
        if not versions:
            return
        self.client.leave_out(name, versions, reason)
        last = self.left_out[-1] if self.left_out else None
        if last and (last.name, last.reason, last.run) == (name, reason, self._run):
            versions = [*last.versions, *versions]
            self.left_out.pop()
        self.left_out.append(LeftOut(name, tuple(versions), reason, self._run))

    def _is_direct(self, name: str) -> bool:
        project = canonicalize_name(name)
        return any(a.requirer is None and a.project == project for a in self.resolver.asks)

    # -- explaining ---------------------------------------------------------------------

    def _explain_unchosen(
        self, unchosen: Sequence[ParsedRequirement], verdicts: Sequence[ConflictVerdict]
    ) -> list[str]:
        """Why the requests that got no version have none; nothing for a request that
        no source ever offered (its error says so)."""
        lines = []
        for req in unchosen:
            project = canonicalize_name(req.name)
            line = self.dead_ends.get(project)
            if line is None and self.client.left_out().get(project):
                line = self._why_none(req.name, str(req))
            if line is not None:
                lines.append(line)
        return lines

    def _why_none(self, name: str, shown: str | None = None) -> str:
        project = canonicalize_name(name)
        reasons = self.client.left_out().get(project)
        text = shown or name
        if not reasons:
            return f"no release of {text} is available"
        why = sorted(set(reasons.values()))
        return f"no release of {text} is left: {'; '.join(why[:3])}"

    def _describe(self, trouble: Trouble) -> str:
        return (
            f"{_describe_requirer(trouble.package)} requires {trouble.dependency}"
            f"{trouble.wanted}, and no release of it fits"
        )


def _needs_range(dependency: str | None, failing: list[str], needs: dict[str, str]) -> str:
    """What the tried releases ask of the dependency: one specifier, or newest and oldest."""
    specs = [needs[v] for v in failing if v in needs]
    if not dependency or not specs:
        return "what cannot be had"
    if len(set(specs)) == 1:
        return f"{dependency}{specs[0]}"
    return f"{dependency}{specs[-1]} (up to {dependency}{specs[0]})"


def _tried(failing: list[str], needs: dict[str, str], unusable: dict[str, str]) -> str:
    read = [v for v in failing if v in needs or v in unusable]
    count = (
        f"{len(failing)} tried"
        if len(read) == len(failing)
        else (f"{len(failing)} left out, {len(read)} read")
    )
    return f"{count}: {failing[0]}" + (f" to {failing[-1]}" if len(failing) > 1 else "")


def _describe_requirer(requirer: tuple[str, str] | None) -> str:
    return "the command line" if requirer is None else f"{requirer[0]} {requirer[1]}"


def _parse(text: str) -> Version | None:
    try:
        return Version(text)
    except InvalidVersion:
        return None


def _specifier(text: str) -> SpecifierSet | None:
    try:
        return SpecifierSet(text)
    except Exception:  # an invalid specifier admits what the resolver then takes: anything
        return None


def _admits(spec: str, version: str) -> bool:
    specifier = _specifier(spec) if spec.strip() else None
    if specifier is None:
        return True
    parsed = _parse(version)
    return parsed is not None and specifier.contains(parsed, prereleases=True)


def _is_prerelease(version: str) -> bool:
    parsed = _parse(version)
    return parsed is not None and parsed.is_prerelease


def _newer(version: str, than: str) -> bool:
    a, b = _parse(version), _parse(than)
    return a is not None and b is not None and a > b


def _newest(versions: Sequence[str]) -> str:
    """The release the resolver would take of these: the newest stable one, if any."""
    parsed = [(v, _parse(v) or Version("0")) for v in versions]
    stable = [pair for pair in parsed if not pair[1].is_prerelease] or parsed
    return max(stable, key=lambda pair: pair[1])[0]
