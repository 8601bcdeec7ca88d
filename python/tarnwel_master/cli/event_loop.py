"""How the command line runs its one coroutine: the event loop and the collector.

A run allocates millions of objects that live to its end (page entries, versions, file
records).  The cyclic collector would walk all of them again in every full collection,
though hardly any is part of a cycle; so what start-up made is frozen out of its reach,
and collections of the older generations come far more rarely.  Young collections still
run, so cyclic garbage made in a run is still freed.  uvloop, when installed (the
``fast`` extra), runs the loop and its sockets in C.
"""

from __future__ import annotations

import asyncio
import contextlib
import gc
from collections.abc import Coroutine, Iterator
from types import ModuleType
from typing import Any, Protocol, TypeVar

# A young collection every 20,000 net allocations, a middle one every million, a full
# one every hundred million: none in a run of the largest sets, a few in a long search.
THRESHOLDS = (20_000, 50, 100)


@contextlib.contextmanager
def few_collections() -> Iterator[None]:
    """Freeze what exists and raise the thresholds; both undone on leaving."""
    before = gc.get_threshold()
    gc.freeze()
    gc.set_threshold(*THRESHOLDS)
    try:
        yield
    finally:
        # Frozen again first: with the old thresholds back, the next allocation would
        # otherwise start a full collection of all that the run made.
        gc.freeze()
        gc.set_threshold(*before)
        gc.unfreeze()


T = TypeVar("T")


class _Runner(Protocol):
    def __call__(self, main: Coroutine[Any, Any, T], /) -> T: ...


def _uvloop() -> ModuleType | None:
    try:
        import uvloop
    except ImportError:
        return None
    return uvloop


def run(coroutine: Coroutine[Any, Any, T], fast_loop: bool = True) -> T:
    """``asyncio.run`` with uvloop's loop when there is one (and ``fast_loop``)."""
    uvloop = _uvloop() if fast_loop else None
    runner: _Runner = asyncio.run if uvloop is None else uvloop.run
    with few_collections():
        return runner(coroutine)
