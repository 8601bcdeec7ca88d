"""Random dependency graphs and a fast in-memory client for the load and scale tests.

Also run as a script by those tests, in a child interpreter of its own:
`python load_graphs.py soak N WARMUP` or `python load_graphs.py chain|wide N`.
"""

from __future__ import annotations

import asyncio
import gc
import json
import random
import sys
import threading
from typing import Any

from tarnwel_master.business_layer import dependency_resolver as dr
from tarnwel_master.settings_manager import SettingsManager

NAME_POOL = [f"pkg{i}" for i in range(150)] + ["Foo_Bar", "foo-bar", "FOO.bar"]
VERSION_POOL = ["1.0", "1.1", "2.0", "2.0rc1"]


def random_graph(rng: random.Random, size: int) -> dict[str, dict[str, list[tuple[str, str]]]]:
    """{name: {version: [(dependency, specifier)]}} with cycles, conflicts and misses."""
    names = rng.sample(NAME_POOL, size)
    graph: dict[str, dict[str, list[tuple[str, str]]]] = {}
    for name in names:
        versions = rng.sample(VERSION_POOL, rng.randint(1, 3))
        graph[name] = {
            version: [
                (rng.choice(names + ["missing"]), rng.choice(["", "==1.0", ">=1.1", "==2.0", "<2"]))
                for _ in range(rng.randint(0, 4))
            ]
            for version in versions
        }
    return graph


def random_requests(rng: random.Random, graph: dict) -> list:
    names = list(graph)
    return [
        dr.PackageSpec(name, rng.choice(list(graph[name])))
        for name in rng.sample(names, rng.randint(1, min(3, len(names))))
    ]


class GraphClient:
    """The index client's three calls over a graph; optionally suspends on every await."""

    def __init__(self, graph: dict, suspend: int = 0, seed: int = 0):
        self.graph = graph
        self.suspend = suspend
        self.seed = seed

    async def _pause(self, *key: str) -> None:
        if self.suspend:
            rounds = random.Random(f"{self.seed}{key}").randint(0, self.suspend)
            for _ in range(rounds):
                await asyncio.sleep(0)

    async def get_dependencies(self, name: str, version: str) -> list[dict]:
        await self._pause(name, version)
        releases = self.graph.get(name)
        if releases is None or version not in releases:
            raise LookupError(f"{name}=={version} is not in the index")
        return [{"name": dep, "version_spec": spec} for dep, spec in releases[version]]

    async def get_versions(self, name: str) -> list[str]:
        await self._pause(name)
        return list(self.graph.get(name, ()))

    def check_specifier_in_dist(self, name: str, version_spec: str, extras: Any) -> None:
        return None


def resolver_for(graph: dict, suspend: int = 0, seed: int = 0) -> Any:
    resolver = dr.DependencyResolver(SettingsManager(memory_index={}, environment_paths=[]))
    resolver.client = GraphClient(graph, suspend, seed)
    return resolver


def drive(coro: Any) -> Any:
    """Runs a coroutine that only ever yields None (a bare suspension) without a loop."""
    try:
        while True:
            coro.send(None)
    except StopIteration as stop:
        return stop.value


def summary(result: Any) -> dict:
    summary = result.to_dict()
    for package, resolved in zip(summary["packages"], result.packages, strict=True):
        package["source"] = sorted(resolved.source)
    return summary


# ---- child-process runs ----------------------------------------------------------


def resident_kib() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4


def soak(count: int, warmup: int) -> dict:
    rng = random.Random(1234)
    samples = {}
    for i in range(count):
        if i == warmup:
            gc.collect()
            samples["start"] = (resident_kib(), len(gc.get_objects()), sys.getallocatedblocks())
        graph = random_graph(rng, rng.randint(3, 25))
        drive(resolver_for(graph).resolve(random_requests(rng, graph))).to_dict()
    gc.collect()
    samples["end"] = (resident_kib(), len(gc.get_objects()), sys.getallocatedblocks())
    return samples


def scale(shape: str, count: int) -> dict:
    """A chain `count` deep, or a two-level fan-out of `count` packages, resolved on a
    thread with a small stack and a tight recursion limit."""
    if shape == "chain":
        graph = {f"p{i}": {"1.0": [(f"p{i + 1}", "")]} for i in range(count)}
        graph[f"p{count - 1}"]["1.0"] = []
    else:
        width = int(count**0.5)
        graph = {"root": {"1.0": [(f"m{i}", "==1.0") for i in range(width)]}}
        for i in range(width):
            graph[f"m{i}"] = {"1.0": [(f"l{i}-{j}", "") for j in range(width)]}
            for j in range(width):
                graph[f"l{i}-{j}"] = {"1.0": []}
    first = "p0" if shape == "chain" else "root"
    outcome: dict = {}

    def work() -> None:
        sys.setrecursionlimit(200)
        result = asyncio.run(resolver_for(graph).resolve([dr.PackageSpec(first, "1.0")]))
        names = [p.spec.name for p in result.packages]
        outcome.update(
            count=len(names),
            unique=len(set(names)),
            first=names[:3],
            last=names[-1],
            errors=result.errors,
            dict_packages=len(result.to_dict()["packages"]),
        )

    threading.stack_size(512 * 1024)
    thread = threading.Thread(target=work)
    thread.start()
    thread.join()
    return outcome


if __name__ == "__main__":
    import logging

    logging.getLogger(dr.__name__).addHandler(logging.NullHandler())
    kind = sys.argv[1]
    if kind == "soak":
        print(json.dumps(soak(int(sys.argv[2]), int(sys.argv[3]))))
    else:
        print(json.dumps(scale(kind, int(sys.argv[2]))))
