"""Reference counts of argument objects, results and the module's types return to
their starting values after many calls, awaits, errors, closes and destructions."""

from __future__ import annotations

import gc
import sys
import warnings
import weakref

import pytest
from module_support import RESOLVER, Recorder, Suspend, make_resolver
from tarnwel_master.business_layer.dependency_resolver import PackageSpec as PACKAGE_SPEC

ROUNDS = 200


class Text(str):
    pass


class Client:
    """Answers with `result` through the awaitable `make(result)`; keeps nothing."""

    def __init__(self, make, result):
        self.make = make
        self.result = result

    def get_versions(self, package_name):
        return self.make(self.result)


async def ready(value):
    return value


def drive(coro, *values):
    """Starts `coro`, sends `values` one by one; returns the StopIteration value."""
    try:
        coro.send(None)
        for value in values:
            coro.send(value)
    except StopIteration as stop:
        return stop.value
    return None


def expect(error, thunk):
    try:
        thunk()
    except error:
        return
    raise AssertionError(f"{error.__name__} not raised")


def scenarios(resolver, name, versions):
    """Each uses `name` as the argument and `versions` as the client's result."""
    client = getattr(resolver, "client", None)

    def plain_call():
        assert resolver._normalize_name(name) == "pkg-name"

    def plain_call_by_keyword():
        RESOLVER._normalize_name(self=resolver, name=name)

    def await_ready():
        client.make = ready
        assert drive(resolver._get_all_versions(name)) is versions

    def await_suspending():
        client.make = lambda result: Suspend("tick", result)
        assert drive(resolver._get_latest_version(name), None) is not None

    def binding_errors():
        expect(TypeError, lambda: resolver._normalize_name(name, versions))
        expect(TypeError, lambda: resolver.resolve(versions, package_specs=versions))
        expect(TypeError, lambda: resolver._get_all_versions(Text(name)))
        expect(TypeError, lambda: resolver.get_package_dependencies(name, name, (name,)))

    def result_error():
        client.make = ready
        client.result = tuple(versions)
        expect(TypeError, lambda: drive(resolver._get_all_versions(name)))
        client.result = versions

    def body_error():
        client.make = lambda result: Suspend("tick", result)
        coro = resolver._get_all_versions(name)
        coro.send(None)
        expect(KeyError, lambda: coro.throw(KeyError(name)))

    def close_started():
        client.make = lambda result: Recorder(yields=1, result=result)
        coro = resolver._get_latest_version(name)
        coro.send(None)
        coro.close()

    def destroy_started():
        client.make = lambda result: Recorder(yields=1, result=result)
        coro = resolver._get_all_versions(name)
        coro.send(None)
        del coro

    def destroy_unstarted():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            coro = resolver._get_all_versions(name)
            del coro

    def reuse_error():
        client.make = ready
        coro = resolver._get_all_versions(name)
        drive(coro)
        expect(RuntimeError, lambda: coro.send(None))

    def bad_await():
        client.make = lambda result: result  # a list has no __await__
        expect(TypeError, lambda: drive(resolver._get_all_versions(name)))

    return {f.__name__: f for f in (
        plain_call, plain_call_by_keyword, await_ready, await_suspending, binding_errors,
        result_error, body_error, close_started, destroy_started, destroy_unstarted,
        reuse_error, bad_await,
    )}  # fmt: skip


SCENARIOS = list(scenarios(None, None, None))


@pytest.mark.parametrize("scenario", SCENARIOS)
def test_reference_counts_return(scenario):
    name = "".join(["Pkg", "_", "Name"])  # a new str object, not a shared constant
    versions = ["1.0", "2.0"]
    resolver = make_resolver()
    resolver.client = Client(ready, versions)
    run = scenarios(resolver, name, versions)[scenario]
    watched = {
        "name": name,
        "versions": versions,
        "resolver": resolver,
        "client": resolver.client,
        "class": RESOLVER,
        "function type": type(RESOLVER.resolve),
        "method": RESOLVER._get_all_versions,
    }
    coroutine = resolver._get_all_versions("x")
    watched["coroutine type"] = type(coroutine)
    watched["await iterator type"] = type(coroutine.__await__())
    coroutine.close()
    del coroutine

    run()  # warm-up: caches and first-use imports
    gc.collect()
    before = {key: sys.getrefcount(obj) for key, obj in watched.items()}
    for _ in range(ROUNDS):
        run()
    gc.collect()
    after = {key: sys.getrefcount(obj) for key, obj in watched.items()}
    assert after == before


class Pending:
    """Awaited forever; keeps a reference back to its client, as an in-flight
    request table of a networked client does."""

    def __init__(self, client):
        self.client = client

    def __await__(self):
        yield self
        return []


class CyclicClient:
    def get_versions(self, package_name):
        self.pending = Pending(self)
        return self.pending

    def get_dependencies(self, package_name, version):
        self.pending = Pending(self)
        return self.pending

    def check_specifier_in_dist(self, package_name, version_spec, extras):
        return None


@pytest.mark.parametrize(
    "start",
    [
        lambda r: r._get_all_versions("p"),
        lambda r: r._get_latest_version("p"),
        lambda r: r._resolve_best_version("p", ">=1"),
        lambda r: r.get_package_dependencies("p", "1"),
        lambda r: r.resolve([PACKAGE_SPEC("p", "1")]),
    ],
    ids=["versions", "latest", "best_version", "dependencies", "resolve"],
)
def test_abandoned_cycle_through_a_suspended_body_is_collected(start):
    resolver = make_resolver()
    client = resolver.client = CyclicClient()
    coro = start(resolver)
    coro.send(None)
    client.coroutine = coro  # client -> coroutine -> what its body holds -> client
    survivor = weakref.ref(client)
    del resolver, client, coro
    gc.collect()
    assert survivor() is None
