"""Where a coroutine was made (`cr_origin`, recorded while the thread tracks it with
sys.set_coroutine_origin_tracking_depth) and the never-awaited warning that reports
it, against the same call of an `async def` twin."""

from __future__ import annotations

import gc
import sys
import warnings

import pytest
from module_support import FakeClient, NativeResolver, make_resolver


@pytest.fixture
def tracking():
    """set(depth): tracks that many frames for the rest of the test."""
    before = sys.get_coroutine_origin_tracking_depth()
    yield sys.set_coroutine_origin_tracking_depth
    sys.set_coroutine_origin_tracking_depth(before)


def owner(kind):
    resolver = make_resolver() if kind == "module" else NativeResolver()
    resolver.client = FakeClient(lambda name: [])
    return resolver


def made_here(resolver):
    """One call site for both kinds, so their origins can be compared entry by entry."""
    return resolver._get_all_versions("pkg")


def made_deeper(resolver):
    return made_here(resolver)


def origin_and_warning(kind):
    coro = made_deeper(owner(kind))
    origin = coro.cr_origin
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        del coro
        gc.collect()
    assert [w.category for w in record] == [RuntimeWarning]
    return origin, str(record[0].message)


@pytest.mark.parametrize("depth", [1, 2, 50])
def test_origin_and_warning_match_async_def(tracking, depth):
    tracking(depth)
    # one line, so that even the deepest frames agree
    (module_origin, module_warning), (native_origin, native_warning) = map(
        origin_and_warning, ["module", "native"]
    )
    assert module_origin == native_origin
    assert [name for _, _, name in module_origin[:2]] == ["made_here", "made_deeper"][:depth]
    assert module_warning == native_warning
    assert module_warning.startswith(
        "coroutine 'DependencyResolver._get_all_versions' was never awaited\n"
        "Coroutine created at (most recent call last)\n"
    )
    assert 'in made_here\n    return resolver._get_all_versions("pkg")' in module_warning


def test_no_origin_while_untracked(tracking):
    tracking(3)
    tracked = made_here(owner("module"))
    tracking(0)
    untracked = made_here(owner("module"))
    assert len(tracked.cr_origin) == 3
    assert untracked.cr_origin is None
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        del untracked
        gc.collect()
    assert [str(w.message) for w in record] == [
        "coroutine 'DependencyResolver._get_all_versions' was never awaited"
    ]
    tracked.close()
    assert len(tracked.cr_origin) == 3  # kept after the coroutine has finished, as CPython does
