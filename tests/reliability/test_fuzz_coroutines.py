"""Any sequence of send, throw and close on the module's coroutine objects.

The interpreter's own coroutines are the reference: the same two-level await chain
(`_get_latest_version` awaiting `_get_all_versions` awaiting the client) is written
as `async def` methods, both are driven by one drawn sequence of operations, and
every answer (value yielded, value returned, exception type and text), the awaited
state after each operation and what the awaited object saw must be the same.  The
awaited object and the client may operate on the coroutine from inside its own
execution.  The native side runs in a forked child, so a crash fails the example.
"""

from __future__ import annotations

import gc
import inspect
import sys
import types
import warnings
from typing import Any

import hostile_objects as h
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from packaging.version import Version
from tarnwel_master.business_layer import dependency_resolver as dr
from tarnwel_master.settings_manager import SettingsManager

pytestmark = pytest.mark.fuzz
FUZZ = settings(settings.get_profile("tarnwel-fuzz"))

STASH: list = []  # coroutines kept alive by what they await, until the case ends
LISTINGS = [None, [], ["1.0", "2.0rc1", "1.5"], ["2.0.dev1"], [1], ("1.0",), "1.0"]


# ---- the reference: the same methods as the interpreter's own coroutines ------


class ReferenceResolver:
    def __init__(self, client: Any):
        self.client = client

    async def _get_all_versions(self, package_name: str) -> Any:
        value = await self.client.get_versions(package_name)
        if value is not None and type(value) is not list:
            raise TypeError(f"Expected list, got {type(value).__name__}")
        return value

    async def _get_latest_version(self, package_name: str) -> Any:
        versions = await self._get_all_versions(package_name)
        if not versions:
            return None
        candidates = []
        for text in versions:
            try:
                parsed = Version(text)
                if not parsed.is_prerelease and not parsed.is_devrelease:
                    candidates.append((parsed, text))
            except Exception:  # noqa: BLE001, S112 - unparsable entries are skipped
                continue
        if candidates:
            candidates.sort(key=lambda pair: pair[0], reverse=True)
            latest = candidates[0][1]
        else:
            latest = versions[0]
        if latest is not None and type(latest) is not str:
            raise TypeError(f"Expected str, got {type(latest).__name__}")
        return latest


# ---- the scripted collaborators ------------------------------------------------


def summary(value: Any) -> str:
    if isinstance(value, (type(None), bool, int, str, list, tuple)):
        return repr(value)[:80]
    return type(value).__name__


def answer_of(operation: Any) -> tuple:
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            return ("yielded", summary(operation()))
    except StopIteration as stop:
        return ("stopped", summary(stop.value))
    except BaseException as exc:  # noqa: BLE001 - every ending is an answer
        return ("raised", type(exc).__name__, str(exc))


class Case:
    """One run: the coroutine under test, what its collaborators do, and a log."""

    def __init__(self, actions: list, client_reentry: Any, has_throw: bool, has_close: bool):
        self.actions = list(actions)
        self.client_reentry = client_reentry
        self.has_throw = has_throw
        self.has_close = has_close
        self.log: list = []
        self.outer: Any = None
        self.inner: Any = None
        self.reference = False
        self.returns = "awaitable"

    def operate(self, target_name: str, op: tuple) -> tuple:
        target = self.outer if target_name == "outer" else self.inner
        if target is None:
            return ("no target",)
        if self.reference and target.cr_running and op[0] not in ("send", "collect"):
            # While executing a throw(), the interpreter's coroutine still passes a
            # throw() or close() on to what it awaits; the rule is to refuse.
            return refusal_of_running(op)
        return answer_of(lambda: apply(target, op))

    def act(self, called: str) -> Any:
        self.log.append(("awaited object", called))
        if not self.actions:
            raise StopIteration(["1.0"])
        kind, payload = self.actions.pop(0)
        if kind == "reenter":
            (target_name, op), then = payload
            self.log.append(("reentry", target_name, op[0], self.operate(target_name, op)))
            kind, payload = then
        if kind == "stash":  # keeps the coroutines alive, even from their finalizer
            STASH.append((self.outer, self.inner))
            return None
        if kind == "yield":
            return payload
        if kind == "return":
            raise StopIteration(payload)
        raise type(payload)(*payload.args)

    # the client
    def get_versions(self, package_name: str) -> Any:
        self.log.append(("client", package_name))
        if self.client_reentry is not None:
            target_name, op = self.client_reentry
            self.log.append(("client reentry", op[0], self.operate(target_name, op)))
        if self.returns == "outer":
            return self.outer  # the coroutine awaiting this very call
        return CaseAwaitable(self)


class CaseAwaitable:
    def __init__(self, case: Case):
        self.case = case

    def __await__(self) -> Any:
        return CaseIterator(self.case)


class CaseIterator:
    def __init__(self, case: Case):
        self.case = case
        if case.has_throw:
            self.throw = self._throw
        if case.has_close:
            self.close = self._close

    def __iter__(self) -> CaseIterator:
        return self

    def __next__(self) -> Any:
        return self.case.act("next")

    def send(self, value: Any) -> Any:
        return self.case.act(f"send {summary(value)}")

    def _throw(self, *args: Any) -> Any:
        return self.case.act(f"throw {type(args[0]).__name__}")

    def _close(self) -> None:
        try:
            self.case.act("close")
        except StopIteration:
            pass


def refusal_of_running(op: tuple) -> tuple:
    """What resuming a running coroutine answers: a throw() checks its arguments first."""
    name, *args = op
    if name.endswith("throw"):
        if not 1 <= len(args) <= 3:
            bound = "at least 1 argument" if not args else "at most 3 arguments"
            return ("raised", "TypeError", f"throw expected {bound}, got {len(args)}")
        kind, value, tb = (args + [None, None])[:3]
        if tb is not None:
            return ("raised", "TypeError", "throw() third argument must be a traceback object")
        if isinstance(kind, BaseException) and value is not None:
            return ("raised", "TypeError", "instance exception may not have a separate value")
        if not isinstance(kind, BaseException) and not (
            isinstance(kind, type) and issubclass(kind, BaseException)
        ):
            return (
                "raised",
                "TypeError",
                "exceptions must be classes or instances deriving from BaseException, "
                f"not {type(kind).__name__}",
            )
    return ("raised", "ValueError", "coroutine already executing")


def apply(coro: Any, op: tuple) -> Any:
    name, *args = op
    if name == "collect":
        return gc.collect(1) * 0  # the young generations: where the case's objects are
    if (
        name in ("next", "await send", "await throw", "await close")
        and isinstance(coro, types.CoroutineType)
        and inspect.getcoroutinestate(coro) == inspect.CORO_SUSPENDED
    ):
        # The module refuses __await__ of a suspended coroutine, as `await` of one
        # is refused; the interpreter's own __await__ does not check.
        raise RuntimeError("coroutine is being awaited already")
    if name == "send":
        return coro.send(args[0])
    if name == "throw":
        return coro.throw(*args)
    if name == "close":
        return coro.close()
    if name == "next":
        return next(coro.__await__())
    if name == "await send":
        return coro.__await__().send(args[0])
    if name == "await throw":
        return coro.__await__().throw(*args)
    return coro.__await__().close()


# ---- strategies ----------------------------------------------------------------

listings = st.sampled_from(LISTINGS)
exception_instances = st.builds(lambda t: t("boom"), h.exception_types)
throw_arguments = st.one_of(
    st.tuples(h.exception_types),
    st.tuples(exception_instances),
    st.tuples(h.exception_types, st.just("value")),
    st.tuples(h.exception_types, st.none(), st.none()),
    st.tuples(st.just(ValueError), st.just(ValueError("x"))),
    st.tuples(exception_instances, st.just("separate")),
    st.tuples(st.just(ValueError), st.none(), st.just("not a traceback")),
    st.tuples(st.just(1)),
    st.tuples(),
    st.tuples(st.just(ValueError), st.none(), st.none(), st.none()),
)
operations = st.one_of(
    st.tuples(st.just("send"), st.sampled_from([None, 1])),
    st.builds(lambda args: ("throw", *args), throw_arguments),
    st.just(("close",)),
    st.just(("next",)),
    st.tuples(st.just("await send"), st.sampled_from([None, "v"])),
    st.builds(lambda args: ("await throw", *args), throw_arguments),
    st.just(("await close",)),
    st.just(("collect",)),  # a collection while the coroutines run or wait
)
targets = st.sampled_from(["outer", "inner"])
plain_actions = st.one_of(
    st.tuples(st.just("yield"), st.sampled_from([None, "tick", 7])),
    st.just(("stash", None)),
    st.tuples(st.just("return"), listings),
    st.tuples(st.just("raise"), exception_instances),
)
actions = st.one_of(
    plain_actions,
    st.tuples(st.just("reenter"), st.tuples(st.tuples(targets, operations), plain_actions)),
)


def run_case(factory: Any, description: dict) -> list:
    """Drives one coroutine through the drawn operations; returns everything observed."""
    with warnings.catch_warnings():
        hook = sys.unraisablehook
        try:
            return observe(factory, description)
        finally:
            sys.unraisablehook = hook


def observe(factory: Any, description: dict) -> list:
    case = Case(
        description["actions"],
        description["client_reentry"],
        description["has_throw"],
        description["has_close"],
    )
    warnings.simplefilter("ignore", RuntimeWarning)  # never awaited: both sides alike
    gc.collect()  # what earlier cases left in cycles reports to their own hook
    unraisable: list = []
    sys.unraisablehook = lambda report: unraisable.append(type(report.exc_value).__name__)
    case.reference = factory is ReferenceResolver
    case.returns = description["client_returns"]
    resolver = factory(case)
    case.outer = resolver._get_latest_version("pkg")
    observed: list = []
    for op in description["operations"]:
        observed.append((op[0], answer_of(lambda op=op: apply(case.outer, op))))
        observed.append(("awaiting", case.outer.cr_await is None))
        if case.inner is None and case.outer.cr_await is not None:
            case.inner = case.outer.cr_await
    before_drop = len(case.log)
    if not description["cycle"]:
        case.outer = case.inner = None
        gc.collect()
        STASH.clear()  # finalized once already: not closed again
        gc.collect()
        return [observed, case.log, unraisable]
    # Left in a cycle with what they await: the collector finalizes them in an order
    # of its own, so only what happened before is compared.
    case = resolver = None
    gc.collect()
    STASH.clear()
    gc.collect()
    return [observed, before_drop]


def native_resolver(case: Case) -> Any:
    resolver = dr.DependencyResolver(SettingsManager(memory_index={}, environment_paths=[]))
    resolver.client = case
    return resolver


@FUZZ
@given(
    description=st.fixed_dictionaries(
        {
            "actions": st.lists(actions, max_size=6),
            "client_reentry": st.none() | st.tuples(targets, operations),
            "has_throw": st.booleans(),
            "has_close": st.booleans(),
            "cycle": st.booleans(),
            "client_returns": st.sampled_from(["awaitable", "awaitable", "outer"]),
            "operations": st.lists(operations, min_size=1, max_size=8),
        }
    )
)
def test_any_send_throw_close_sequence(isolated, description):
    expected = run_case(ReferenceResolver, description)
    outcome = isolated(lambda: run_case(native_resolver, description))
    assert outcome == ("returned", expected)
