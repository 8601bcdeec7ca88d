"""A small host program, type-checked with mypy --strict against the module's stub.

Run it too: python examples/typed_host.py prints the plan for an in-memory index.
"""

from __future__ import annotations

import asyncio
import json
from typing import TYPE_CHECKING

from tarnwel_master.business_layer.dependency_resolver import (
    DependencyResolver,
    PackageSpec,
    ResolutionResult,
    ResolvedPackage,
)
from tarnwel_master.business_layer.packages.package_cache import PackageCache
from tarnwel_master.settings_manager import SettingsManager

INDEX = {
    "app": {"1.0": ["lib>=1", "tool[fast]==2.0"]},
    "lib": {"1.0": [], "1.5": []},
    "tool": {"2.0": ["lib==1.0"]},
}


async def plan(requests: list[PackageSpec]) -> ResolutionResult:
    resolver = DependencyResolver(SettingsManager(memory_index=INDEX), PackageCache())
    return await resolver.resolve(requests)


def describe(package: ResolvedPackage) -> str:
    where = package.path or "index"
    origin = ", ".join(sorted(package.source))
    return f"{package.spec.name}=={package.spec.version} ({where}; for {origin})"


def main() -> int:
    result = asyncio.run(plan([PackageSpec("app", "1.0")]))
    for package in result.packages:
        print(describe(package))
    for conflict in result.conflicts:
        print("conflict:", conflict["package"], conflict["requested_version"])
    form = result.to_dict()
    print(json.dumps([p["spec"]["name"] for p in form["packages"]]))
    return 0 if result.success else 1


if TYPE_CHECKING:
    # What the stub promises; mypy fails here when it says otherwise.
    from typing_extensions import assert_type

    async def promised(resolver: DependencyResolver) -> None:
        assert_type(await resolver.resolve([]), ResolutionResult)
        assert_type(await resolver._get_latest_version("a"), str | None)
        assert_type(await resolver._resolve_best_version("a", ">=1"), tuple[str | None, bool])
        assert_type(resolver._normalize_name("A_b"), str)
        assert_type(PackageSpec("a", "1").to_dict()["extras"], list[str])
        assert_type(ResolvedPackage(PackageSpec("a", "1")).to_dict()["path"], str | None)


if __name__ == "__main__":
    raise SystemExit(main())
