"""Cost of the module's call frame against the same methods written in Python.

Rows: a plain method called through an instance, a coroutine method called and
awaited to completion from an ``async def`` (its client answers without
suspending), the same driven by ``send(None)`` as an event loop's task does, and a
call that fails argument binding.  Each row times the native method and a Python class with
the same body side by side in one run; the ratio is Python time / native time.  Last, the
client's coroutine awaited by itself: both sides await it, so no method that does can
take less than that share of the Python method's time.

    python bench/bench_callframe.py [--repeat N]
"""

from __future__ import annotations

import argparse
import re
import time

from tarnwel_master.business_layer import dependency_resolver as native
from tarnwel_master.settings_manager import SettingsManager

VERSIONS = ["1.0", "1.1", "2.0"]


class ImmediateClient:
    """Answers without suspending, so the await finishes in one send."""

    async def get_versions(self, package_name):
        return VERSIONS


class PythonResolver:
    """The same methods as plain Python, for comparison."""

    def __init__(self, client):
        self.client = client

    def _normalize_name(self, name: str) -> str:
        return re.sub(r"[-_.]+", "-", name.lower())

    async def _get_all_versions(self, package_name: str) -> list:
        return await self.client.get_versions(package_name)


class ClientAlone:
    """Awaits the client's coroutine with no method around it."""

    def __init__(self, client):
        self._get_all_versions = client.get_versions


def run_to_completion(coro):
    try:
        coro.send(None)
    except StopIteration as stop:
        return stop.value
    raise RuntimeError("the coroutine suspended")


async def await_many(resolver, n):
    for _ in range(n):
        await resolver._get_all_versions("pkg")


def plain_call(resolver, n):
    method_name = "Foo_Bar.baz"
    start = time.perf_counter_ns()
    for _ in range(n):
        resolver._normalize_name(method_name)
    return time.perf_counter_ns() - start


def coroutine_call(resolver, n):
    driver = await_many(resolver, n)
    start = time.perf_counter_ns()
    run_to_completion(driver)
    return time.perf_counter_ns() - start


def coroutine_sent(resolver, n):
    start = time.perf_counter_ns()
    for _ in range(n):
        run_to_completion(resolver._get_all_versions("pkg"))
    return time.perf_counter_ns() - start


def argument_error(resolver, n):
    start = time.perf_counter_ns()
    for _ in range(n):
        try:
            resolver._normalize_name()
        except TypeError:
            pass
    return time.perf_counter_ns() - start


ROWS = [
    ("plain method (_normalize_name)", plain_call, 200_000),
    ("coroutine method awaited (_get_all_versions)", coroutine_call, 200_000),
    ("coroutine method driven by send()", coroutine_sent, 200_000),
    ("argument error (_normalize_name())", argument_error, 200_000),
]


def best_of(fn, resolver, n, repeat):
    return min(fn(resolver, n) for _ in range(repeat)) / n


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()

    ours = native.DependencyResolver(SettingsManager())
    ours.client = ImmediateClient()
    theirs = PythonResolver(ImmediateClient())
    print(f"{'row':48} {'native ns':>10} {'python ns':>10} {'ratio':>7}")
    for label, fn, n in ROWS:
        # interleave the two sides so drift affects both alike
        native_ns = python_ns = float("inf")
        for _ in range(args.repeat):
            native_ns = min(native_ns, best_of(fn, ours, n, 1))
            python_ns = min(python_ns, best_of(fn, theirs, n, 1))
        print(f"{label:48} {native_ns:10.1f} {python_ns:10.1f} {python_ns / native_ns:7.2f}")
    alone = ClientAlone(ImmediateClient())
    python_await_ns = alone_ns = float("inf")
    for _ in range(args.repeat):
        alone_ns = min(alone_ns, best_of(coroutine_call, alone, 200_000, 1))
        python_await_ns = min(python_await_ns, best_of(coroutine_call, theirs, 200_000, 1))
    print()  # the table ends here (compare_builds.py reads up to this line)
    print(
        f"the client's coroutine awaited alone: {alone_ns:.1f} ns, "
        f"{alone_ns / python_await_ns:.2f} of the Python method's time"
    )


if __name__ == "__main__":
    main()
