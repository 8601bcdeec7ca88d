"""The module on asyncio's own event loop and on uvloop: every test runs on both."""

from __future__ import annotations

import asyncio
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from typing import Any

import pytest
from tarnwel_master.business_layer import dependency_resolver as dr
from tarnwel_master.settings_manager import SettingsManager

INDEX = {
    "app": {"1.0": ["lib>=1.0", "tool==2.0", "extra-only; extra == 'dev'"]},
    "lib": {"1.0": [], "1.5": ["tool==1.0"], "2.0rc1": []},
    "tool": {"1.0": [], "2.0": []},
}


def resolver(**kwargs: Any) -> Any:
    return dr.DependencyResolver(
        SettingsManager(memory_index=INDEX, environment_paths=[]), **kwargs
    )


def test_end_to_end_with_the_host_client(run):
    result = run(resolver().resolve([dr.PackageSpec("app", "1.0")]))
    assert result.success is True
    assert [(p.spec.name, p.spec.version) for p in result.packages] == [
        ("app", "1.0"),
        ("lib", "1.5"),
        ("tool", "2.0"),
    ]
    assert result.conflicts == [
        {
            "package": "tool",
            "existing_version": "2.0",
            "requested_version": "1.0",
            "requested_by": "app",
        }
    ]


class LoopClient:
    """Suspends on the loop's own machinery: timers, futures and the executor."""

    def __init__(self, how: str):
        self.how = how
        self.started = asyncio.Event()
        self.cancelled = False

    async def _wait(self) -> None:
        loop = asyncio.get_running_loop()
        if self.how == "timer":
            await asyncio.sleep(0.001)
        elif self.how == "future":
            future = loop.create_future()
            loop.call_soon(future.set_result, None)
            await future
        elif self.how == "executor":
            await loop.run_in_executor(None, sum, [1, 2])
        else:  # forever, until cancelled
            self.started.set()
            try:
                await asyncio.Event().wait()
            except asyncio.CancelledError:
                self.cancelled = True
                raise

    async def get_dependencies(self, name: str, version: str) -> list:
        await self._wait()
        return [{"name": f"{name}-dep", "version_spec": "==1.0"}] if len(name) < 8 else []

    async def get_versions(self, name: str) -> list:
        await self._wait()
        return ["1.0", "0.9"]

    def check_specifier_in_dist(self, *args: Any) -> None:
        return None


@pytest.mark.parametrize("how", ["timer", "future", "executor"])
def test_awaits_on_the_loops_own_machinery(run, how):
    r = resolver()
    r.client = LoopClient(how)

    async def main():
        if how == "executor":
            # One worker, so every run starts the same threads: the default pool starts
            # one per call while none is idle, a count that depends on timing, and the
            # refleak runner counts the memory blocks of the threads' bookkeeping.
            asyncio.get_running_loop().set_default_executor(ThreadPoolExecutor(max_workers=1))
        return await asyncio.gather(
            r.resolve([dr.PackageSpec("a", "1.0")]),
            r._get_latest_version("x"),
            r._resolve_best_version("x", ">=0.5"),
            asyncio.ensure_future(r.get_package_dependencies("b", "1.0")),
        )

    resolved, latest, best, deps = run(main())
    assert [p.spec.name for p in resolved.packages] == ["a", "a-dep", "a-dep-dep"]
    assert (latest, best) == ("1.0", ("1.0", False))
    assert [d.name for d in deps] == ["b-dep"]


def test_the_runner_joins_the_executor_threads(run):
    # Threads still finishing after the run would be counted by the refleak runner.
    import threading

    before = threading.active_count()

    async def main():
        loop = asyncio.get_running_loop()
        await asyncio.gather(*(loop.run_in_executor(None, sum, [1, 2]) for _ in range(4)))

    run(main())
    assert threading.active_count() == before


def test_cancelling_a_pending_fetch_ends_resolve_with_the_cancellation(run):
    r = resolver()
    r.client = client = LoopClient("forever")

    async def main():
        task = asyncio.get_running_loop().create_task(r.resolve([dr.PackageSpec("a", "1.0")]))
        await client.started.wait()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return task

    task = run(main())
    assert task.cancelled()
    assert client.cancelled


def test_timeout_of_a_pending_fetch(run):
    r = resolver()
    r.client = client = LoopClient("forever")

    async def main():
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(r.resolve([dr.PackageSpec("a", "1.0")]), 0.01)

    run(main())
    assert client.cancelled


def test_errors_of_a_task_reach_its_awaiter(run):
    r = resolver()

    async def main():
        task = asyncio.ensure_future(r._get_all_versions("app"))
        assert await task == ["1.0"]
        r.client = None
        with pytest.raises(AttributeError) as info:
            await asyncio.ensure_future(r._get_all_versions("app"))
        return info

    info = run(main())
    names = [entry.name for entry in info.traceback]
    assert any("DependencyResolver._get_all_versions" in name for name in names), names


def test_uvloop_policy_plugin_puts_every_asyncio_run_on_uvloop(tmp_path):
    """The plugin that runs the other directories' asyncio tests under uvloop."""
    pytest.importorskip("uvloop")
    (tmp_path / "test_loop_kind.py").write_text(
        "import asyncio\n"
        "def test_kind():\n"
        "    async def kind():\n"
        "        return type(asyncio.get_running_loop()).__module__\n"
        "    assert asyncio.run(kind()).startswith('uvloop')\n"
    )
    done = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "uvloop_policy", str(tmp_path)],
        capture_output=True,
        text=True,
        timeout=120,
        cwd=tmp_path,
        env={**os.environ, "PYTHONPATH": os.path.dirname(__file__)},
    )
    assert done.returncode == 0, done.stdout + done.stderr
    assert "1 passed" in done.stdout
