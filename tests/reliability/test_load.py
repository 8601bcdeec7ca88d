"""Load and scale: long runs, many interleaved calls, very deep and very wide graphs,
and several threads with event loops of their own."""

from __future__ import annotations

import asyncio
import json
import os
import random
import subprocess
import sys
import threading

import load_graphs as g
import pytest
from loop_runner import run_on_loop

HERE = os.path.dirname(__file__)


def run_child(*args: str) -> dict:
    done = subprocess.run(
        [sys.executable, os.path.join(HERE, "load_graphs.py"), *args],
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout)


@pytest.mark.slow
def test_soak_memory_and_objects_flat_after_warmup():
    samples = run_child("soak", "4000", "800")
    (rss_start, objects_start, blocks_start) = samples["start"]
    (rss_end, objects_end, blocks_end) = samples["end"]
    # 3200 resolutions after warm-up: leaking even one object or block per call shows.
    assert objects_end - objects_start < 200, samples
    assert blocks_end - blocks_start < 400, samples
    assert rss_end - rss_start < 4096, samples  # KiB


@pytest.mark.slow
@pytest.mark.parametrize("shape", ["chain", "wide"])
def test_hundred_thousand_packages_without_deep_recursion(shape):
    outcome = run_child(shape, "100000")
    assert outcome["errors"] == []
    assert outcome["count"] == outcome["unique"] == outcome["dict_packages"]
    if shape == "chain":
        assert outcome["count"] == 100_000
        assert outcome["first"] == ["p0", "p1", "p2"]
        assert outcome["last"] == "p99999"
    else:
        assert outcome["count"] == 1 + 316 + 316 * 316
        assert outcome["first"] == ["root", "m0", "m1"]


def cases(count: int, seed: int) -> list[tuple[dict, list]]:
    rng = random.Random(seed)
    made = []
    for _ in range(count):
        graph = g.random_graph(rng, rng.randint(3, 20))
        made.append((graph, g.random_requests(rng, graph)))
    return made


def test_thousand_interleaved_resolves_match_one_by_one(run):
    made = cases(1000, seed=7)
    one_by_one = [g.summary(g.drive(g.resolver_for(gr).resolve(rq))) for gr, rq in made]

    async def interleaved():
        # One resolver per case but one shared too: calls share only collaborators.
        coros = [
            g.resolver_for(gr, suspend=3, seed=i).resolve(rq) for i, (gr, rq) in enumerate(made)
        ]
        return await asyncio.gather(*coros)

    results = run(interleaved())
    assert [g.summary(r) for r in results] == one_by_one


def test_interleaved_resolves_on_one_shared_resolver(run):
    rng = random.Random(11)
    graph = g.random_graph(rng, 60)
    requests = [g.random_requests(rng, graph) for _ in range(200)]
    resolver = g.resolver_for(graph, suspend=4)
    one_by_one = [g.summary(run(resolver.resolve(rq))) for rq in requests]

    async def interleaved():
        return await asyncio.gather(*(resolver.resolve(rq) for rq in requests))

    assert [g.summary(r) for r in run(interleaved())] == one_by_one


@pytest.mark.parametrize("shared", [False, True], ids=["resolver each", "one resolver"])
def test_threads_each_with_its_own_loop_share_the_resolver_class(loop_kind, shared):
    if shared:  # one resolver and its client, used by every thread at once
        rng = random.Random(21)
        graph = g.random_graph(rng, 80)
        made = [(graph, g.random_requests(rng, graph)) for _ in range(160)]
        one = g.resolver_for(graph, suspend=2)

        def resolver_of(i, gr):
            return one
    else:
        made = cases(400, seed=21)

        def resolver_of(i, gr):
            return g.resolver_for(gr, suspend=2, seed=i)

    expected = [g.summary(g.drive(g.resolver_for(gr).resolve(rq))) for gr, rq in made]
    threads_count = 8
    outcomes: dict[int, list] = {}
    errors: list[BaseException] = []
    barrier = threading.Barrier(threads_count)

    def worker(index: int) -> None:
        try:
            mine = made[index::threads_count]
            barrier.wait()

            async def all_of_mine():
                return await asyncio.gather(
                    *(resolver_of(i, gr).resolve(rq) for i, (gr, rq) in enumerate(mine))
                )

            outcomes[index] = [g.summary(r) for r in run_on_loop(loop_kind, all_of_mine())]
        except BaseException as exc:  # noqa: BLE001 - reported by the main thread
            errors.append(exc)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)  # switch threads often, mid-resolution
    try:
        workers = [threading.Thread(target=worker, args=(i,)) for i in range(threads_count)]
        for w in workers:
            w.start()
        for w in workers:
            w.join(timeout=300)
    finally:
        sys.setswitchinterval(interval)
    assert not errors, errors
    for index in range(threads_count):
        assert outcomes[index] == expected[index::threads_count]


DEEP_AWAITS = """
import asyncio, types
from tarnwel_master.business_layer import dependency_resolver as dr
from tarnwel_master.settings_manager import SettingsManager

async def versions(name):
    return ["1.0"]

client = types.SimpleNamespace(get_versions=versions)
for _ in range(100_000):
    resolver = dr.DependencyResolver(SettingsManager(memory_index={}, environment_paths=[]))
    resolver.client = client
    client = types.SimpleNamespace(get_versions=resolver._get_all_versions)
try:
    asyncio.run(resolver._get_all_versions("x"))
except RecursionError:
    print("RecursionError")
"""


def test_chain_of_module_coroutines_awaiting_each_other_hits_the_recursion_limit():
    """Each client's get_versions was the next resolver's own coroutine method, so the
    awaits nested with no Python frame between them: 100,000 deep, the C stack ran
    out (a segmentation fault) before the recursion limit was checked."""
    done = subprocess.run(
        [sys.executable, "-c", DEEP_AWAITS], capture_output=True, text=True, timeout=300
    )
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.split() == ["RecursionError"]
