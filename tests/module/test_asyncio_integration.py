"""The module's coroutines under a real asyncio loop: run, tasks, gather, time-outs
and cancellation reaching the awaited client."""

from __future__ import annotations

import asyncio
import io

import pytest
from module_support import make_resolver


class SlowClient:
    """get_versions sleeps `delay` seconds (forever when None) and records how the
    await ended."""

    def __init__(self, delay=0.0, versions=("1.0",)):
        self.delay = delay
        self.versions = list(versions)
        self.ended = []

    async def get_versions(self, package_name):
        try:
            if self.delay is None:
                await asyncio.get_running_loop().create_future()
            await asyncio.sleep(self.delay)
        except asyncio.CancelledError:
            self.ended.append("cancelled")
            raise
        self.ended.append("answered")
        return [f"{package_name}-{v}" for v in self.versions]


def resolver_with(client):
    resolver = make_resolver()
    resolver.client = client
    return resolver


@pytest.mark.parametrize("method", ["_get_all_versions", "_get_latest_version"])
def test_asyncio_run(method):
    resolver = resolver_with(SlowClient(versions=["1.0"]))
    result = asyncio.run(getattr(resolver, method)("p"))
    assert result == (["p-1.0"] if method == "_get_all_versions" else "p-1.0")


def test_tasks_and_gather_interleave():
    async def main():
        client = SlowClient(delay=0.01)
        resolver = resolver_with(client)
        task = asyncio.create_task(resolver._get_all_versions("a"))
        together = await asyncio.gather(
            resolver._get_all_versions("b"), resolver._get_latest_version("c")
        )
        return await task, together, client.ended

    first, together, ended = asyncio.run(main())
    assert first == ["a-1.0"]
    assert together == [["b-1.0"], "c-1.0"]
    assert ended == ["answered"] * 3


def test_wait_for_times_out_and_cancels_the_client():
    client = SlowClient(delay=None)

    async def main():
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(resolver_with(client)._get_latest_version("p"), 0.01)

    asyncio.run(main())
    assert client.ended == ["cancelled"]


def test_wait_for_in_time():
    async def main():
        return await asyncio.wait_for(resolver_with(SlowClient(delay=0))._get_all_versions("p"), 5)

    assert asyncio.run(main()) == ["p-1.0"]


def test_task_cancellation():
    client = SlowClient(delay=None)

    async def main():
        task = asyncio.create_task(resolver_with(client)._get_latest_version("p"))
        await asyncio.sleep(0)
        assert asyncio.iscoroutine(task.get_coro())
        assert task.get_coro().cr_await is not None
        # what a host's logs and debugger show of a pending task
        assert "_get_latest_version() running at" in repr(task)
        stack = io.StringIO()
        task.print_stack(file=stack)
        assert "in _get_latest_version" in stack.getvalue()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return task

    task = asyncio.run(main())
    assert task.cancelled()
    assert client.ended == ["cancelled"]
    assert task.get_coro().cr_await is None


def test_errors_reach_the_task():
    class Failing:
        async def get_versions(self, package_name):
            await asyncio.sleep(0)
            raise LookupError(package_name)

    async def main():
        task = asyncio.create_task(resolver_with(Failing())._get_all_versions("p"))
        with pytest.raises(LookupError, match="p"):
            await task

    asyncio.run(main())
