"""Resolving the command line's requests: each direct choice, then the search."""

from __future__ import annotations

import os
from collections.abc import Mapping
from typing import TYPE_CHECKING, NamedTuple

from tarnwel_master.business_layer.packages.dependency_records import requirement_record
from tarnwel_master.cli.console import Console
from tarnwel_master.cli.requirements_files import is_exact_pin
from tarnwel_master.settings_manager import SettingsManager
from tarnwel_master.settings_schema import value

if TYPE_CHECKING:
    from tarnwel_master.business_layer.dependency_resolver import ResolutionResult
    from tarnwel_master.business_layer.packages.package_index_client import PackageIndexClient
    from tarnwel_master.business_layer.packages.requirement_text import ParsedRequirement
    from tarnwel_master.business_layer.solver.search import Solution
    from tarnwel_master.resolution_trace import Ask, TracingResolver


class Outcome(NamedTuple):
    result: ResolutionResult
    problems: list[str]  # direct requests that got no version
    asks: list[Ask]  # in the order the resolver queued them
    extras: dict[
        tuple[str, str], set[str]
    ]  # (canonical name, version) -> the extras it was expanded with
    names: dict[str, str]  # canonical name -> the project's own spelling
    solution: Solution | None = None  # what the search learned; None for a single first-wins walk
    client: PackageIndexClient | None = None  # closed; it may be used again (for a lock)


async def _direct_choice(
    resolver: TracingResolver, req: ParsedRequirement, extras: list[str], console: Console
) -> tuple[str | None, bool]:
    """A direct request's version, as the resolver would pick it; an exact pin of a yanked
    release (which nothing else may choose) is honoured with a warning."""
    from tarnwel_master.resolution_trace import Ask

    client = resolver.client
    spec = str(req.specifier)
    if is_exact_pin(req.specifier) and not client.check_specifier_in_dist(req.name, spec, extras):
        yanked = await client.yanked_release(req.name, spec)
        if yanked is not None:
            version, reason = yanked
            why = f"yanked: {reason}" if reason else "yanked (no reason given)"
            console.warn(f"{req.name} {version} is {why}; used because {req} pins it")
            resolver.record(Ask(None, req.name, spec, version, False))
            return version, False
    return await resolver.choose_version(req.name, spec, extras)


async def resolve_requirements(
    requirements: list[ParsedRequirement],
    settings: SettingsManager,
    find_links: list[str],
    console: Console,
    first_wins: bool = False,
    hashes: Mapping[str, tuple[str, tuple[str, ...]]] | None = None,
) -> Outcome:
    """Pick each request's version as the resolver does, then resolve; unless
    ``first_wins``, run again with what each run teaches until the outcome holds.
    ``hashes`` (canonical name -> where, hashes) turns on pip's hash-checking mode."""
    from packaging.utils import canonicalize_name

    from tarnwel_master.business_layer.packages.client_setup import default_cache_dir, local_dirs
    from tarnwel_master.business_layer.packages.package_cache import PackageCache
    from tarnwel_master.business_layer.solver.search import Solver
    from tarnwel_master.business_layer.solver.walk import walk_once
    from tarnwel_master.resolution_trace import TracingResolver

    download_dir = os.path.expanduser(settings.get("cache_dir") or default_cache_dir())
    resolver = TracingResolver(settings)
    client = resolver.client
    # Asked once the pages are read: cached wheels are checked against what the index
    # publishes, and a wheel fetched for its metadata during the search is found too.
    cache = PackageCache(download_dir, *local_dirs(find_links), index=client)
    for project, (where, allowed) in (hashes or {}).items():
        client.require_hashes(project, allowed, where)

    async def choose(req: ParsedRequirement, extras: list[str]) -> tuple[str | None, bool]:
        return await _direct_choice(resolver, req, extras, console)

    try:
        # The direct requests' pages and likely releases, all at once rather than in turn.
        client.fetch_ahead(requirement_record(r) for r in requirements)
        solution = None
        if first_wins:
            attempt = await walk_once(resolver, requirements, choose)
            result, problems = attempt.result, attempt.problems
        else:
            console.seen = set()  # a further run meets the same things again: warn once
            solver = Solver(
                resolver,
                max_runs=value(settings, "max_resolution_runs"),
                deadline=value(settings, "resolution_timeout"),
            )
            solution = await solver.solve(
                lambda: walk_once(resolver, requirements, choose), requirements
            )
            result, problems = solution.result, solution.problems
    finally:
        await client.aclose()
    names = {}
    for pkg in result.packages:
        own = client.project_name(pkg.spec.name, pkg.spec.version)
        names[str(canonicalize_name(pkg.spec.name))] = own or pkg.spec.name
        extras_key = ",".join(sorted(pkg.spec.extras or ()))
        pkg.path = cache.get_cached_package(pkg.spec.name, pkg.spec.version, extras_key)
    if hashes:
        # As pip's hash-checking mode: nothing is installed that no --hash names.
        problems += [
            f"{names[project]} {pkg.spec.version} has no --hash, which every package needs "
            "once a requirement gives one"
            for pkg in result.packages
            if (project := str(canonicalize_name(pkg.spec.name))) not in hashes
        ]
    return Outcome(result, problems, resolver.asks, resolver.extras, names, solution, client)
