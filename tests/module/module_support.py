"""Helpers of the module tests: the module, resolvers with a fake client, small
awaitables, a tiny driver loop and a runner for start-up subprocesses."""

from __future__ import annotations

import subprocess
import sys
import textwrap
import types

from tarnwel_master.business_layer import dependency_resolver as dr
from tarnwel_master.settings_manager import SettingsManager

MODULE = "tarnwel_master.business_layer.dependency_resolver"
RESOLVER = dr.DependencyResolver
FunctionType = type(RESOLVER.resolve)


class FakeClient:
    """Stands in for the index client: `get_versions` returns answer(name)."""

    def __init__(self, answer=None):
        self.answer = answer
        self.asked = []

    def get_versions(self, package_name):
        self.asked.append(package_name)
        return self.answer(package_name)


class NativeResolver:
    """The same awaits written as `async def`, named as the module names them."""

    async def _get_all_versions(self, package_name):
        return await self.client.get_versions(package_name)

    async def _get_latest_version(self, package_name):
        versions = await self._get_all_versions(package_name)
        return versions[0] if versions else None


NativeResolver.__qualname__ = "DependencyResolver"
for _method in vars(NativeResolver).values():
    if isinstance(_method, types.FunctionType):
        _method.__qualname__ = f"DependencyResolver.{_method.__name__}"
        _method.__code__ = _method.__code__.replace(co_name=_method.__name__)


def make_resolver(answer=None):
    resolver = RESOLVER(SettingsManager())
    resolver.client = FakeClient(answer)
    return resolver


# ---- small awaitables ---------------------------------------------------------


class Suspend:
    """Yields `value` once, then returns `result`, or what the resumer sent."""

    _unset = object()

    def __init__(self, value="tick", result=_unset):
        self.value = value
        self.result = result

    def __await__(self):
        sent = yield self.value
        return sent if self.result is Suspend._unset else self.result


class Bare:
    """An iterator awaited through __await__ with only __next__: no send, throw or
    close, so the coroutine must handle those itself."""

    def __init__(self, yields=1, result="bare"):
        self.left = yields
        self.result = result

    def __await__(self):
        return self

    def __iter__(self):
        return self

    def __next__(self):
        if self.left == 0:
            raise StopIteration(self.result)
        self.left -= 1
        return "bare-yield"


class Recorder(Bare):
    """Like Bare, with send, throw and close that record their calls; `throw`
    answers with `on_throw(exception)` (a yielded value, or raising)."""

    def __init__(self, yields=1, result="recorded", on_throw=None, close_error=None):
        super().__init__(yields, result)
        self.calls = []
        self.on_throw = on_throw
        self.close_error = close_error

    def __next__(self):
        self.calls.append(("next",))
        return super().__next__()

    def send(self, value):
        self.calls.append(("send", value))
        return super().__next__()

    def throw(self, typ, val=None, tb=None):
        self.calls.append(("throw", typ if isinstance(typ, type) else type(typ)))
        if self.on_throw is None:
            raise typ if val is None else val
        return self.on_throw(typ)

    def close(self):
        self.calls.append(("close",))
        if self.close_error is not None:
            raise self.close_error


def run_async(coro):
    """Drives `coro` by hand: returns (yielded values, result)."""
    yielded = []
    while True:
        try:
            yielded.append(coro.send(None))
        except StopIteration as stop:
            return yielded, stop.value


# ---- start-up in a fresh interpreter -----------------------------------------


def run_python(code, *args, check=True):
    """Runs `code` in a fresh interpreter of this environment."""
    proc = subprocess.run(
        [sys.executable, *args, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=60,
    )
    if check and proc.returncode != 0:
        raise AssertionError(f"child failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc
