"""Throughput and memory of `resolve` on synthetic dependency graphs, and the cost
of `_normalize_name` against a plain Python method doing the same.

Each configuration runs in a fresh interpreter (so that `packaging` can be hidden
from the module before it starts, and peak memory is its own):

    python bench/bench_resolve.py                 # the table for N = 1,000 / 10,000 / 100,000
    python bench/bench_resolve.py --sizes 1000 5000 --fanout 4

Three configurations side by side: with `packaging` on the native version path,
with `packaging` on the Python-level path (the module's `Version` rebound to a
subclass, which switches the native path off), and without `packaging`.

The graph: packages p0..p{N-1}; p0 is requested directly; every package depends on
`fanout` others further along (so every package is reachable and many are met
more than once), with ">=" ranges, a share of exact pins that conflict with the
version already chosen, and version listings holding pre-releases, development
releases and entries that do not parse.  Every package lists its own version
strings (no string is shared between packages), as a real index does.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import random
import resource
import subprocess
import sys
import time

BLOCK_PACKAGING = """
import sys
class _Block:
    def find_spec(self, name, path=None, target=None):
        if name == "packaging" or name.startswith("packaging."):
            raise ModuleNotFoundError(f"No module named {name!r}")
sys.meta_path.insert(0, _Block())
for name in [m for m in sys.modules if m == "packaging" or m.startswith("packaging.")]:
    del sys.modules[name]
"""


def stable_versions(i, listing):
    """Package i's stable releases, oldest first; every string names i."""
    stable = [f"{major}.{minor}.{i}" for major in range(1, 4) for minor in range(listing)]
    return stable[: max(1, listing - 3)]


def make_graph(n, fanout, listing, conflict_share, seed=1):
    """{name: (versions newest first, [dependency records])}"""
    rng = random.Random(seed)
    graph = {}
    for i in range(n):
        stable = stable_versions(i, listing)
        versions = [f"9.0.{i}rc1", f"8.0.{i}.dev3", f"not-a-version-{i}"] + stable[::-1]
        deps = []
        for _ in range(fanout):
            if i + 1 >= n:
                break
            j = rng.randrange(i + 1, min(n, i + 1 + 4 * fanout))
            if rng.random() < conflict_share:
                spec = f"=={rng.choice(stable_versions(j, listing))}"
            else:
                spec = ">=1.0,<3"
            deps.append({"name": f"p{j}", "version_spec": spec, "markers": "", "extras": []})
        # every package is reachable: p{i} also requires p{2i+1} and p{2i+2}
        # (records without "extras", as some clients send them)
        for j in (2 * i + 1, 2 * i + 2):
            if j < n:
                deps.append({"name": f"p{j}", "version_spec": "", "markers": ""})
        graph[f"p{i}"] = (versions, deps)
    return graph


class MemoryClient:
    """An index held in memory; its coroutines finish without suspending."""

    def __init__(self, graph):
        self.graph = graph

    async def get_versions(self, package_name):
        return self.graph[package_name][0]

    async def get_dependencies(self, package_name, version):
        return self.graph[package_name][1]

    def check_specifier_in_dist(self, package_name, version_spec, extras):
        return None


def rss_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def child(n, fanout, listing, conflict_share, python_level=False):
    from tarnwel_master.business_layer import dependency_resolver as dr
    from tarnwel_master.settings_manager import SettingsManager

    if python_level:

        class PythonLevelVersion(dr.Version):
            """packaging's Version under another name: the native path is off."""

        dr.Version = PythonLevelVersion

    graph = make_graph(n, fanout, listing, conflict_share)
    resolver = dr.DependencyResolver(SettingsManager())
    resolver.client = MemoryClient(graph)
    dr.logger.disabled = True
    before = rss_kib()
    start = time.perf_counter()
    result = asyncio.run(resolver.resolve([dr.PackageSpec("p0", "1.0")]))
    elapsed = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(
        json.dumps(
            {
                "packaging": dr.PACKAGING_AVAILABLE and __import__("packaging").__version__,
                "n": n,
                "resolved": len(result.packages),
                "conflicts": len(result.conflicts),
                "errors": len(result.errors),
                "seconds": elapsed,
                "peak_delta_kib": max(0, peak - before),
            }
        )
    )


def run_child(n, args, mode):
    code = (BLOCK_PACKAGING if mode == "none" else "") + (
        "import importlib.util\n"
        f"spec = importlib.util.spec_from_file_location('bench_resolve', {__file__!r})\n"
        "bench = importlib.util.module_from_spec(spec)\n"
        "spec.loader.exec_module(bench)\n"
        f"bench.child({n}, {args.fanout}, {args.listing}, {args.conflicts!r}, "
        f"{mode == 'python'})\n"
    )
    out = subprocess.run(
        [sys.executable, "-c", code], check=True, capture_output=True, text=True
    ).stdout
    return json.loads(out.strip().splitlines()[-1])


NAMES_SETUP = """
import re
from tarnwel_master.business_layer import dependency_resolver as dr
from tarnwel_master.settings_manager import SettingsManager

class PythonResolver:
    def _normalize_name(self, name: str) -> str:
        return re.sub(r"[-_.]+", "-", name.lower())

native = dr.DependencyResolver(SettingsManager())
python = PythonResolver()
names = [f"Some_Package.Name-{i}" for i in range(1000)]
"""


def normalize_name_times(repeat=5):
    """Best time per call, in ns, of the native and the Python `_normalize_name`."""
    import timeit

    times = {}
    for side in ("native", "python"):
        stmt = f"for n in names: {side}._normalize_name(n)"
        best = min(timeit.repeat(stmt, NAMES_SETUP, number=200, repeat=repeat))
        times[side] = best / (200 * 1000) * 1e9
    return times


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[1_000, 10_000, 100_000])
    parser.add_argument("--fanout", type=int, default=3)
    parser.add_argument("--listing", type=int, default=10, help="stable versions per package")
    parser.add_argument("--conflicts", type=float, default=0.05, help="share of exact pins")
    parser.add_argument(
        "--modes", nargs="+", default=["native", "python", "none"], help="native python none"
    )
    args = parser.parse_args()

    print(
        f"{'packaging':>16} {'N':>8} {'resolved':>9} {'conflicts':>9} {'seconds':>8} "
        f"{'pkg/s':>9} {'us/pkg':>7} {'peak MiB':>9} {'KiB/pkg':>8}"
    )
    rows = {}
    for n in args.sizes:
        for mode in args.modes:
            row = rows[mode, n] = run_child(n, args, mode)
            label = f"{row['packaging']} {mode}" if row["packaging"] else "no"
            rate = row["resolved"] / row["seconds"]
            mib = row["peak_delta_kib"] / 1024
            print(
                f"{label:>16} {n:>8} {row['resolved']:>9} {row['conflicts']:>9} "
                f"{row['seconds']:>8.2f} {rate:>9.0f} {1e6 / rate:>7.1f} {mib:>9.1f} "
                f"{row['peak_delta_kib'] / max(1, row['resolved']):>8.2f}"
            )
    if set(args.modes) != {"native", "python", "none"}:
        return
    print()
    print(f"{'N':>8} {'native/python-level':>20} {'native/no packaging':>20}")
    for n in args.sizes:
        native = rows["native", n]["seconds"]
        python = rows["python", n]["seconds"]
        none = rows["none", n]["seconds"]
        print(f"{n:>8} {native / python:>20.3f} {native / none:>20.2f}")
    print()
    times = normalize_name_times()
    print(
        f"_normalize_name: native {times['native']:.0f} ns, Python method "
        f"{times['python']:.0f} ns, ratio {times['native'] / times['python']:.3f}"
    )


if __name__ == "__main__":
    main()
