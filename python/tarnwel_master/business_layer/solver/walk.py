"""One run: a version for each request, then the module's walk from them."""

from __future__ import annotations

from collections.abc import Awaitable, Callable, Sequence
from typing import TYPE_CHECKING

from tarnwel_master.business_layer.dependency_resolver import DependencyResolver, PackageSpec
from tarnwel_master.business_layer.packages.names import normalize_extra
from tarnwel_master.business_layer.solver.search import Attempt

if TYPE_CHECKING:
    from tarnwel_master.business_layer.packages.requirement_text import ParsedRequirement

# (requirement, normalized extras) -> (version or None, from the environment)
Choose = Callable[["ParsedRequirement", list[str]], Awaitable[tuple[str | None, bool]]]


async def walk_once(
    resolver: DependencyResolver, requests: Sequence[ParsedRequirement], choose: Choose
) -> Attempt:
    """Choose each request's version as the resolver would, then resolve from them."""
    client = resolver.client
    specs, problems, unchosen = [], [], []
    for req in requests:
        extras = sorted({normalize_extra(extra) for extra in req.extras})
        version, from_dist = await choose(req, extras)
        if version:
            specs.append(
                PackageSpec(name=req.name, version=version, extras=extras, from_dist=from_dist)
            )
        else:
            unchosen.append(req)
            why = await client.why_unavailable(req.name, str(req.specifier))
            problems.append(
                f"No version of {req} is available from "
                f"{', '.join(client.describe_sources()) or 'any source'}"
                + (f": {why}" if why else "")
            )
    result = await resolver.resolve(specs)
    return Attempt(result, problems, unchosen)
