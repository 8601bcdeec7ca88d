"""The module's coroutine objects driven by hand against small awaitables.  Cases
that the interpreter's own coroutines share run against both (the `kind` fixture):
the `async def` twin is the reference for the protocol."""

from __future__ import annotations

import asyncio
import contextlib
import copy
import gc
import inspect
import pickle
import sys
import traceback
import types
import warnings

import pytest
from module_support import (
    MODULE,
    RESOLVER,
    Bare,
    FakeClient,
    NativeResolver,
    Recorder,
    Suspend,
    dr,
    make_resolver,
    run_async,
)
from tarnwel_master.settings_manager import SettingsManager

REUSE = "cannot reuse already awaited coroutine"
EXECUTING = "coroutine already executing"


async def ready(value):
    return value


def started(coro):
    """Runs `coro` to its first suspension; returns what it yielded."""
    return coro.send(None)


@contextlib.contextmanager
def legacy_throw():
    """throw(type, value[, traceback]), which interpreters from 3.12 on deprecate."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        yield


def finish(coro, value=None):
    with pytest.raises(StopIteration) as stop:
        coro.send(value)
    return stop.value.value


# ---- states and driving ------------------------------------------------------


def test_runs_through_suspension_and_returns(await_client):
    coro = await_client(lambda name: Suspend("tick"))
    assert coro.cr_await is None and not coro.cr_running
    assert started(coro) == "tick"
    assert coro.cr_await.gi_code is Suspend.__await__.__code__
    assert not coro.cr_running
    assert finish(coro, ["1.0"]) == ["1.0"]
    assert coro.cr_await is None and not coro.cr_running


def test_first_send_must_be_none(await_client):
    coro = await_client(lambda name: ready(["1"]))
    with pytest.raises(TypeError) as info:
        coro.send(1)
    assert str(info.value) == "can't send non-None value to a just-started coroutine"
    assert finish(coro) == ["1"]  # still not started: it can run normally


@pytest.mark.parametrize("how", ["returned", "raised", "closed", "thrown-at-start"])
def test_finished_coroutine_refuses_resumption(await_client, how):
    def fail(name):
        raise LookupError(name)

    coro = await_client(fail if how == "raised" else (lambda name: ready(["1"])))
    if how == "returned":
        assert finish(coro) == ["1"]
    elif how == "raised":
        with pytest.raises(LookupError):
            coro.send(None)
    elif how == "closed":
        coro.close()
    else:
        with pytest.raises(KeyError):
            coro.throw(KeyError("start"))
    for resume in (lambda: coro.send(None), lambda: coro.throw(ValueError)):
        with pytest.raises(RuntimeError) as info:
            resume()
        assert str(info.value) == REUSE
    with pytest.raises(RuntimeError, match=REUSE):
        run_async(wrap(coro))
    assert coro.close() is None


async def wrap(awaitable):
    return await awaitable


def test_send_goes_to_the_awaited_object(await_client):
    recorder = Recorder(yields=2, result=["r"])
    coro = await_client(lambda name: recorder)
    assert started(coro) == "bare-yield"
    assert coro.send("x") == "bare-yield"
    assert finish(coro) == ["r"]
    assert recorder.calls == [("next",), ("send", "x"), ("next",)]


# (the awaited object, what throw(ValueError("t")) does, the calls it saw)
THROW_CASES = {
    "delegate-reraises": (lambda: Recorder(yields=1), ValueError, [("throw", ValueError)]),
    "delegate-yields": (
        lambda: Recorder(yields=1, on_throw=lambda typ: "caught"),
        "caught",
        [("throw", ValueError)],
    ),
    "delegate-returns": (
        lambda: Recorder(yields=1, on_throw=_stop_with(["2.0"])),
        ["2.0"],
        [("throw", ValueError)],
    ),
    "delegate-without-throw": (lambda: Bare(yields=1), ValueError, None),
}


def _stop_with(value):
    def on_throw(typ):
        raise StopIteration(value)

    return on_throw


@pytest.mark.parametrize("case", THROW_CASES)
def test_throw_reaches_the_awaited_object_first(await_client, case):
    make, outcome, calls = THROW_CASES[case]
    awaited = make()
    coro = await_client(lambda name: awaited)
    started(coro)
    if outcome is ValueError:
        with pytest.raises(ValueError, match="t"):
            coro.throw(ValueError("t"))
    elif isinstance(outcome, list):
        with pytest.raises(StopIteration) as stop, legacy_throw():
            coro.throw(ValueError, ValueError("t"))
        assert stop.value.value == outcome
    else:
        with legacy_throw():
            assert coro.throw(ValueError, ValueError("t"), None) == outcome
        coro.close()
    if calls is not None:
        assert awaited.calls[1 : 1 + len(calls)] == calls


def test_throw_checks_its_arguments_like_the_interpreter(await_client):
    coro = await_client(lambda name: Bare())
    started(coro)
    with pytest.raises(TypeError, match="exceptions must be classes or instances"):
        coro.throw(1)
    with pytest.raises(TypeError, match="instance exception may not have a separate value"):
        with legacy_throw():
            coro.throw(ValueError("a"), "b")
    with pytest.raises(TypeError, match="third argument must be a traceback"), legacy_throw():
        coro.throw(ValueError, None, 1)
    coro.close()


def test_generator_exit_closes_the_awaited_object_first(await_client):
    recorder = Recorder(yields=1)
    coro = await_client(lambda name: recorder)
    started(coro)
    with pytest.raises(GeneratorExit):
        coro.throw(GeneratorExit)
    assert recorder.calls == [("next",), ("close",)]


@pytest.mark.parametrize("close_error", [None, KeyError("close")], ids=["clean", "close-raises"])
def test_close_closes_the_awaited_object_then_the_body(await_client, close_error):
    recorder = Recorder(yields=1, close_error=close_error)
    coro = await_client(lambda name: recorder)
    started(coro)
    if close_error is None:
        assert coro.close() is None
    else:  # the error is raised in the body, which does not catch it
        with pytest.raises(KeyError):
            coro.close()
    assert recorder.calls == [("next",), ("close",)]
    with pytest.raises(RuntimeError, match=REUSE):
        coro.send(None)


def test_close_fails_when_the_body_suspends_again(caplog):
    """resolve records a failed fetch and goes on: an error from closing the awaited
    fetch lets its body reach the next await instead of ending."""
    fetches = []

    def get_dependencies(name, version):
        fetches.append(Recorder(yields=1, close_error=KeyError("close")))
        return fetches[-1]

    resolver = make_resolver()
    resolver.client.get_dependencies = get_dependencies
    specs = [dr.PackageSpec("a", "1", [], False), dr.PackageSpec("b", "1", [], False)]
    coro = resolver.resolve(specs)
    started(coro)
    with pytest.raises(RuntimeError) as info:
        coro.close()
    assert str(info.value) == "coroutine ignored GeneratorExit"
    assert len(fetches) == 2
    fetches[1].close_error = None
    coro.close()


@pytest.mark.parametrize("action", ["send", "throw", "close"])
def test_resuming_from_inside_its_own_execution(await_client, kind, action):
    seen = {}

    class Reentrant(Bare):
        def __next__(self):
            seen["running"] = coro.cr_running
            seen["await"] = coro.cr_await
            try:
                {
                    "send": lambda: coro.send(None),
                    "throw": lambda: coro.throw(KeyError),
                    "close": coro.close,
                }[action]()
            except ValueError as exc:
                seen["error"] = str(exc)
            return super().__next__()

    coro = await_client(lambda name: Reentrant(yields=0, result=["r"]))
    assert finish(coro) == ["r"]
    assert seen == {"running": True, "await": None, "error": EXECUTING}


@pytest.mark.parametrize("action", ["send", "throw", "close"])
def test_awaited_from_async_def_passes_everything_through(action):
    """`await` in an async def drives the module's coroutine through __await__'s
    iterator: send, throw and close reach the object the module's body awaits."""
    recorder = Recorder(yields=2, result=["r"])
    outer = wrap(make_resolver(lambda name: recorder)._get_all_versions("x"))
    assert started(outer) == "bare-yield"
    if action == "send":
        assert outer.send("v") == "bare-yield"
        assert finish(outer) == ["r"]
        assert recorder.calls[1:] == [("send", "v"), ("next",)]
    elif action == "throw":
        with pytest.raises(KeyError):
            outer.throw(KeyError("k"))
        assert recorder.calls[1:] == [("throw", KeyError)]
    else:
        outer.close()
        assert recorder.calls[1:] == [("close",)]


# ---- awaitables ----------------------------------------------------------------


@types.coroutine
def generator_based(value):
    yield "gen-yield"
    return value


async def native_suspending(value):
    return await Suspend("native-yield", value)


AWAITABLES = {
    "native-coroutine-ready": (lambda: ready(["1"]), []),
    "native-coroutine-suspending": (lambda: native_suspending(["1"]), ["native-yield"]),
    "iterable-coroutine": (lambda: generator_based(["1"]), ["gen-yield"]),
    "__await__-iterator": (lambda: Suspend("tick", ["1"]), ["tick"]),
    "module-coroutine": (lambda: make_resolver(lambda n: ready(["1"]))._get_all_versions("x"), []),
}


@pytest.mark.parametrize("case", AWAITABLES)
def test_accepted_awaitables(await_client, case):
    make, yields = AWAITABLES[case]
    assert run_async(await_client(lambda name: make())) == (yields, ["1"])


def test_future():
    loop = asyncio.new_event_loop()
    try:
        for kind_coro in (make_resolver, _native_resolver):
            future = loop.create_future()
            coro = kind_coro(lambda name, f=future: f)._get_all_versions("x")
            assert started(coro) is future
            future.set_result(["1"])
            assert finish(coro) == ["1"]
    finally:
        loop.close()


def _native_resolver(answer):
    owner = NativeResolver()
    owner.client = FakeClient(answer)
    return owner


class NoAwait:
    pass


class AwaitRaises:
    def __await__(self):
        raise OSError("await failed")


class AwaitReturns:
    made = []  # what __await__ returned, closed by the test that made it

    def __init__(self, make):
        self.make = make

    def __await__(self):
        AwaitReturns.made.append(self.make())
        return AwaitReturns.made[-1]


BAD_AWAITABLES = {
    "no-__await__": (NoAwait, "object NoAwait can't be used in 'await' expression"),
    "int": (lambda: 5, "object int can't be used in 'await' expression"),
    "returns-native-coroutine": (
        lambda: AwaitReturns(lambda: ready(1)),
        "__await__() returned a coroutine",
    ),
    "returns-module-coroutine": (
        lambda: AwaitReturns(lambda: make_resolver()._get_all_versions("x")),
        "__await__() returned a coroutine",
    ),
    "returns-non-iterator": (
        lambda: AwaitReturns(lambda: 5),
        "__await__() returned non-iterator of type 'int'",
    ),
}


@pytest.mark.parametrize("case", BAD_AWAITABLES)
def test_bad_awaitables(await_client, kind, case):
    make, message = BAD_AWAITABLES[case]
    if kind == "native" and case == "returns-module-coroutine":
        pytest.skip("the interpreter knows only its own coroutine types")
    coro = await_client(lambda name: make())
    with pytest.raises(TypeError) as info:
        coro.send(None)
    assert str(info.value) == message
    while AwaitReturns.made:
        getattr(AwaitReturns.made.pop(), "close", lambda: None)()


def test_await_that_raises_is_a_type_error_from_it():
    coro = make_resolver(lambda name: AwaitRaises())._get_all_versions("x")
    with pytest.raises(TypeError) as info:
        coro.send(None)
    assert isinstance(info.value.__cause__, OSError)
    assert str(info.value.__cause__) == "await failed"


@pytest.mark.parametrize("inner_kind", ["module", "native"])
def test_awaiting_a_suspended_coroutine(await_client, inner_kind):
    owner = make_resolver() if inner_kind == "module" else _native_resolver(None)
    owner.client.answer = lambda name: Suspend()
    inner = owner._get_all_versions("inner")
    started(inner)
    coro = await_client(lambda name: inner)
    with pytest.raises(RuntimeError) as info:
        coro.send(None)
    assert str(info.value) == "coroutine is being awaited already"
    assert finish(inner, ["x"]) == ["x"]  # untouched by the refused await


def test_stop_iteration_leaving_a_body(await_client):
    def answer(name):
        raise StopIteration("leak")

    coro = await_client(answer)
    with pytest.raises(RuntimeError, match="coroutine raised StopIteration") as info:
        coro.send(None)
    assert isinstance(info.value.__cause__, StopIteration)


# ---- object behaviour ------------------------------------------------------------


def test_coroutine_attributes():
    coro = make_resolver()._get_all_versions("x")
    assert coro.__name__ == "_get_all_versions"
    assert coro.__qualname__ == "DependencyResolver._get_all_versions"
    assert coro.__module__ == MODULE
    assert coro.cr_code is RESOLVER._get_all_versions.__code__
    assert asyncio.iscoroutine(coro)
    assert inspect.isawaitable(coro)
    coro.close()


def test_inspect_reads_the_states(await_client):
    seen = []

    class Peek(Bare):
        def __next__(self):
            seen.append(inspect.getcoroutinestate(coro))
            return super().__next__()

    coro = await_client(lambda name: Peek(yields=1, result=["r"]))
    assert inspect.getcoroutinestate(coro) == inspect.CORO_CREATED
    started(coro)
    assert inspect.getcoroutinestate(coro) == inspect.CORO_SUSPENDED
    assert coro.cr_frame.f_lineno is not None
    assert finish(coro) == ["r"]
    assert inspect.getcoroutinestate(coro) == inspect.CORO_CLOSED
    assert coro.cr_frame is None
    assert seen == [inspect.CORO_RUNNING] * 2


def test_coroutines_cannot_be_pickled(await_client):
    coro = await_client(lambda name: ready([]))
    for dump in (pickle.dumps, copy.copy):
        with pytest.raises(TypeError):
            dump(coro)
    coro.close()


# Several in a row: a coroutine made in recycled memory must warn and close too.
ROUNDS = 5


def test_never_awaited_warns(await_client):
    with pytest.warns(RuntimeWarning) as record:
        for _ in range(ROUNDS):
            coro = await_client(lambda name: ready([]))
            del coro
            gc.collect()
    assert [str(w.message) for w in record] == [
        "coroutine 'DependencyResolver._get_all_versions' was never awaited"
    ] * ROUNDS


def test_closed_or_started_coroutines_do_not_warn(await_client, recwarn):
    recorders = []
    for _ in range(ROUNDS):
        closed = await_client(lambda name: ready([]))
        closed.close()
        recorders.append(Recorder(yields=1))
        suspended = await_client(lambda name: recorders[-1])
        started(suspended)
        del closed, suspended
        gc.collect()
    assert recwarn.list == []
    # destruction closed each of them
    assert [r.calls for r in recorders] == [[("next",), ("close",)]] * ROUNDS


def test_destruction_reports_close_errors_as_unraisable(await_client, monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    for _ in range(ROUNDS):
        coro = await_client(lambda name: Recorder(yields=1, close_error=KeyError("close")))
        started(coro)
        del coro
        gc.collect()
    assert [type(r.exc_value) for r in reports] == [KeyError] * ROUNDS


# ---- traceback entries -----------------------------------------------------------


def entry_names(exc):
    return [frame.name for frame in traceback.extract_tb(exc.__traceback__)]


def failing(name):
    raise LookupError(name)


@pytest.mark.parametrize(
    ("method", "methods"),
    [
        ("_get_all_versions", ["_get_all_versions"]),
        ("_get_latest_version", ["_get_latest_version", "_get_all_versions"]),
    ],
)
def test_one_traceback_entry_per_method(method, methods):
    coro = getattr(make_resolver(failing), method)("x")
    with pytest.raises(LookupError) as info:
        coro.send(None)
    names = entry_names(info.value)
    for name in methods:
        assert names.count(f"{MODULE}.DependencyResolver.{name}") == 1
    ours = [n for n in names if n.startswith(MODULE)]
    assert ours == [f"{MODULE}.DependencyResolver.{name}" for name in methods]
    assert names[-1] == "failing"  # the original entries are kept, innermost last


def test_traceback_entry_after_resumption_and_for_plain_methods(monkeypatch):
    coro = make_resolver(lambda name: Suspend())._get_all_versions("x")
    started(coro)
    with pytest.raises(TypeError) as info:  # the result test fails at the end
        coro.send(("not", "a", "list"))
    assert entry_names(info.value).count(f"{MODULE}.DependencyResolver._get_all_versions") == 1

    class BrokenRe:
        def sub(self, *args):
            raise ValueError("sub")

    monkeypatch.setattr(dr, "re", BrokenRe())
    with pytest.raises(ValueError) as info:
        RESOLVER(SettingsManager())._normalize_name("x")
    assert entry_names(info.value).count(f"{MODULE}.DependencyResolver._normalize_name") == 1


class ThrowlessIterator:
    """Awaitable that is its own iterator and has no throw(): a thrown exception goes
    to the awaiting body itself."""

    def __await__(self):
        return self

    def __iter__(self):
        return self

    def __next__(self):
        return "tick"


async def throwless_twin():
    return await ThrowlessIterator()


def throw_outcome(coro, make_thrown, started):
    """How `coro` ends when a fresh `make_thrown()` is thrown in, after one send when
    `started` (a fresh exception each time, so no traceback is carried over)."""
    if started:
        assert coro.send(None) == "tick"
    try:
        coro.throw(make_thrown())
    except BaseException as exc:  # noqa: BLE001 - the ending is what is compared
        return type(exc), getattr(exc, "value", None), str(exc)
    return "suspended"


def stop_with_value():
    return StopIteration(["2.0"])


@pytest.mark.parametrize(
    "make_thrown, started",
    [
        (StopIteration, True),
        (stop_with_value, True),
        (StopIteration, False),
        (stop_with_value, False),
        (ValueError, False),
    ],
)
def test_exception_thrown_in_ends_as_async_def_does(make_thrown, started):
    resolver = make_resolver(lambda name: ThrowlessIterator())
    ours = throw_outcome(resolver._get_all_versions("p"), make_thrown, started)
    assert ours == throw_outcome(throwless_twin(), make_thrown, started)


def test_awaited_iterator_let_go_cannot_resume(await_client):
    """An exception thrown in makes the body let go of the iterator it awaited; that
    iterator's finaliser cannot resume the coroutine: it finds it still executing or
    already finished (interpreters differ in which; the module finishes first)."""
    seen = []

    class Finalising(ThrowlessIterator):
        def __del__(self):
            try:
                coro.send(None)
            except (ValueError, RuntimeError) as exc:
                seen.append(str(exc))

    coro = await_client(lambda name: Finalising())
    assert coro.send(None) == "tick"
    with pytest.raises(KeyError):
        coro.throw(KeyError)
    assert len(seen) == 1
    assert seen[0] in (EXECUTING, REUSE)
