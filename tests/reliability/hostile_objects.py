"""Hypothesis strategies for hostile inputs: wrong types, raising dunders, bad awaitables.

Every object here behaves the same way every time it is touched, so a case built
twice from one drawn description behaves twice alike.
"""

from __future__ import annotations

import asyncio
from typing import Any

from hypothesis import strategies as st


class CustomBaseError(BaseException):
    """A BaseException subclass outside Exception, as a host might define one."""


class CustomError(Exception):
    pass


class StrSubclass(str):
    pass


class ListSubclass(list):
    pass


EXCEPTION_TYPES = [
    ValueError,
    TypeError,
    KeyError,
    RuntimeError,
    AttributeError,
    CustomError,
    StopIteration,
    StopAsyncIteration,
    RecursionError,
    MemoryError,
    GeneratorExit,
    KeyboardInterrupt,
    SystemExit,
    asyncio.CancelledError,
    CustomBaseError,
]
exception_types = st.sampled_from(EXCEPTION_TYPES)
exceptions = st.builds(lambda t, text: t(text), exception_types, st.text(max_size=8))

HUGE_TEXT = "x" * 200_000
texts = st.one_of(
    st.text(max_size=12),
    st.sampled_from(["", " ", "requests", "Foo_Bar", "==1.0", ">=1,<2", "1.0", "extra == 'a'"]),
    st.just(HUGE_TEXT),
)

HOSTILE_DUNDERS = [
    "__eq__",
    "__ne__",
    "__hash__",
    "__bool__",
    "__str__",
    "__repr__",
    "__format__",
    "__len__",
    "__iter__",
    "__lt__",
    "__contains__",
    "__getitem__",
    "__getattr__",
    "__await__",
]


def hostile(dunders: frozenset[str], error: BaseException) -> Any:
    """An object whose listed special methods raise `error` (a fresh copy each time)."""

    def raiser(*args: Any, **kwargs: Any) -> Any:
        raise type(error)(*error.args)

    namespace: dict[str, Any] = {name: raiser for name in dunders}
    if "__hash__" not in dunders and "__eq__" in dunders:
        namespace["__hash__"] = object.__hash__
    cls = type("Hostile", (), namespace)
    return cls()


hostile_objects = st.builds(
    hostile,
    st.frozensets(st.sampled_from(HOSTILE_DUNDERS), min_size=1, max_size=4),
    exceptions,
)


class Awaitable:
    """An awaitable scripted by `steps`: each step is ("yield", value), ("return", value)
    or ("raise", exception); after the script it returns None.  `await_error` makes
    __await__ itself raise; `iterator` replaces the iterator it returns."""

    def __init__(self, steps: list[tuple[str, Any]], await_error: BaseException | None = None):
        self.steps = steps
        self.await_error = await_error

    def __await__(self) -> Any:
        if self.await_error is not None:
            raise type(self.await_error)(*self.await_error.args)
        return ScriptedIterator(self.steps)


class ScriptedIterator:
    def __init__(self, steps: list[tuple[str, Any]]):
        self.steps = list(steps)

    def __iter__(self) -> ScriptedIterator:
        return self

    def __next__(self) -> Any:
        return self.send(None)

    def send(self, value: Any) -> Any:
        if not self.steps:
            raise StopIteration(None)
        kind, payload = self.steps.pop(0)
        if kind == "yield":
            return payload
        if kind == "return":
            self.steps.clear()
            raise StopIteration(payload)
        self.steps.clear()
        raise type(payload)(*payload.args)


class NonIteratorAwaitable:
    def __await__(self) -> Any:
        return 42


class CoroutineAwaitable:
    def __await__(self) -> Any:
        async def inner() -> None:
            return None

        return inner()


class NextOnlyAwaitable:
    """Its iterator has __next__ but no send(): fine until a value is sent in."""

    def __init__(self, value: Any):
        self.value = value

    def __await__(self) -> Any:
        return iter([None, None])


class GeneratorAwaitable:
    def __init__(self, value: Any):
        self.value = value

    def __await__(self) -> Any:
        yield None
        return self.value


def finished_coroutine() -> Any:
    async def done() -> None:
        return None

    coro = done()
    try:
        coro.send(None)
    except StopIteration:
        pass
    return coro


def awaitables(values: st.SearchStrategy[Any]) -> st.SearchStrategy[Any]:
    """Objects handed to `await`: good ones delivering `values`, and misbehaving ones."""
    step = st.one_of(
        st.tuples(st.just("yield"), st.none()),
        st.tuples(st.just("raise"), exceptions),
    )
    scripted = st.builds(
        lambda pre, end: Awaitable(pre + [end]),
        st.lists(step.filter(lambda s: s[0] == "yield"), max_size=3),
        st.one_of(st.tuples(st.just("return"), values), st.tuples(st.just("raise"), exceptions)),
    )
    return st.one_of(
        scripted,
        st.builds(lambda e: Awaitable([], await_error=e), exceptions),
        st.just(NonIteratorAwaitable()),
        st.just(CoroutineAwaitable()),
        st.builds(NextOnlyAwaitable, values),
        st.builds(GeneratorAwaitable, values),
        st.builds(finished_coroutine),
        values,  # not awaitable at all
    )


def plain_values(children: st.SearchStrategy[Any]) -> st.SearchStrategy[Any]:
    return st.one_of(
        st.lists(children, max_size=4),
        st.tuples(children, children),
        st.dictionaries(texts, children, max_size=3),
        st.builds(ListSubclass, st.lists(children, max_size=3)),
    )


leaves = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(),
    st.floats(allow_nan=True),
    texts,
    st.binary(max_size=4),
    st.builds(StrSubclass, st.text(max_size=6)),
    st.just(object()),
    st.just(NotImplemented),
    st.just(Ellipsis),
    hostile_objects,
)

anything = st.recursive(leaves, plain_values, max_leaves=6)
