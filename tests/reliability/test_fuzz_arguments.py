"""Any arguments and keywords to every method of every class.

The reference is the method's own reported signature (`inspect.signature`) plus the
table of typed and truth parameters: a call binds exactly when the signature binds,
a truth test that raises propagates, a refused type is a TypeError at the call, and
otherwise the body runs (a coroutine method returns a coroutine, which is then driven
to its end).  Each call runs in a forked child, so a crash is a failing example.
"""

from __future__ import annotations

import inspect
from typing import Any

import hostile_objects as h
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from tarnwel_master.business_layer import dependency_resolver as dr
from tarnwel_master.settings_manager import SettingsManager

# Thirteen methods: fewer examples each keeps the file within a minute.
pytestmark = pytest.mark.fuzz
_PROFILE = settings.get_profile("tarnwel-fuzz")
FUZZ = settings(_PROFILE, max_examples=max(1, _PROFILE.max_examples // 3))

# class name, method name, typed parameters {name: (type, None accepted)}, truth parameters
METHODS = [
    ("PackageSpec", "__hash__", {}, ()),
    ("PackageSpec", "__eq__", {}, ()),
    ("PackageSpec", "to_dict", {}, ()),
    ("ResolvedPackage", "__init__", {"path": (str, True), "source": (set, True)}, ("is_direct",)),
    ("ResolvedPackage", "to_dict", {}, ()),
    ("ResolutionResult", "to_dict", {}, ()),
    ("DependencyResolver", "__init__", {}, ()),
    ("DependencyResolver", "resolve", {"package_specs": (list, False)}, ()),
    (
        "DependencyResolver",
        "get_package_dependencies",
        {"package_name": (str, False), "version": (str, False), "extras": (list, True)},
        ("from_dist",),
    ),
    (
        "DependencyResolver",
        "_resolve_best_version",
        {"package_name": (str, False), "version_spec": (str, False), "extras": (list, True)},
        (),
    ),
    ("DependencyResolver", "_get_latest_version", {"package_name": (str, False)}, ()),
    ("DependencyResolver", "_get_all_versions", {"package_name": (str, False)}, ()),
    ("DependencyResolver", "_normalize_name", {"name": (str, False)}, ()),
]


def settings_manager(index: dict | None = None) -> SettingsManager:
    return SettingsManager(
        memory_index=index or {"a": {"1.0": ["b>=1"]}, "b": {"1.0": []}}, environment_paths=[]
    )


def instances(cls_name: str) -> st.SearchStrategy[Any]:
    spec = st.one_of(
        st.builds(dr.PackageSpec, h.texts, h.texts, st.lists(h.texts, max_size=2)),
        st.builds(dr.PackageSpec, h.anything, h.anything, h.anything, h.anything),
    )
    return {
        "PackageSpec": spec,
        "ResolvedPackage": st.builds(dr.ResolvedPackage, st.one_of(spec, h.anything)),
        "ResolutionResult": st.builds(
            dr.ResolutionResult, st.booleans(), st.lists(st.builds(dr.ResolvedPackage, spec))
        )
        | st.builds(dr.ResolutionResult, h.anything, h.anything, h.anything, h.anything),
        "DependencyResolver": st.builds(lambda: dr.DependencyResolver(settings_manager())),
    }[cls_name]


good_values = st.one_of(
    st.sampled_from(["a", "b", "1.0", "", ">=1", "Foo_Bar"]),
    st.lists(st.sampled_from(["a", "x"]), max_size=2),
    st.builds(lambda: [dr.PackageSpec("a", "1.0")]),
    st.builds(lambda: settings_manager()),
    st.builds(set),
    st.none(),
)
arguments = st.one_of(good_values, h.anything)


def expected_call_error(func: Any, typed: dict, truth: tuple, args: list, kwargs: dict):
    """The exception type and message start the call itself must raise, or None."""
    try:
        bound = inspect.signature(func).bind(*args, **kwargs)
    except TypeError:
        return TypeError, ""
    bound.apply_defaults()
    for name in truth:
        try:
            bool(bound.arguments[name])
        except BaseException as exc:  # noqa: BLE001 - the call must raise the same
            return type(exc), ""
    for name, (expected, none_ok) in typed.items():
        value = bound.arguments[name]
        if type(value) is expected or (none_ok and value is None):
            continue
        return TypeError, (
            f"Argument '{name}' has incorrect type "
            f"(expected {expected.__name__}, got {type(value).__name__})"
        )
    return None


def drive(coro: Any, steps: int = 50) -> tuple[str, str]:
    """Runs a coroutine object by hand, with None for every value it yields."""
    try:
        for _ in range(steps):
            coro.send(None)
    except StopIteration as stop:
        return ("returned", type(stop.value).__name__)
    except BaseException as exc:  # noqa: BLE001
        return ("raised", type(exc).__name__)
    coro.close()
    return ("suspended", "")


def call_and_summarize(func: Any, args: list, kwargs: dict, coroutine: bool):
    try:
        value = func(*args, **kwargs)
    except BaseException as exc:  # noqa: BLE001
        return ("call raised", type(exc).__name__, str(exc)[:300])
    if not coroutine:
        return ("call returned", type(value).__name__, "")
    kind = type(value).__name__
    return ("coroutine", kind, drive(value))


@pytest.mark.parametrize(
    ("cls_name", "name", "typed", "truth"), METHODS, ids=[f"{c}.{n}" for c, n, *_ in METHODS]
)
@FUZZ
@given(data=st.data())
def test_any_arguments(isolated, cls_name, name, typed, truth, data):
    func = getattr(dr, cls_name).__dict__[name]
    params = list(inspect.signature(func).parameters)
    self_arg = data.draw(st.one_of(instances(cls_name), h.anything), label="self")
    args = [self_arg] + data.draw(st.lists(arguments, max_size=6), label="args")
    keyword = st.one_of(
        st.sampled_from(params + ["specs", "spec", "x"]),
        st.builds(h.StrSubclass, st.sampled_from(params)),
    )
    kwargs = data.draw(st.dictionaries(keyword, arguments, max_size=3), label="kwargs")
    if data.draw(st.booleans(), label="self by keyword") and "self" not in kwargs:
        kwargs = {"self": args.pop(0), **kwargs}
    coroutine = inspect.iscoroutinefunction(func)

    outcome = isolated(lambda: call_and_summarize(func, args, kwargs, coroutine))
    assert outcome[0] == "returned", outcome
    summary = outcome[1]
    expected = expected_call_error(func, typed, truth, args, kwargs)
    if expected is not None:
        error_type, message = expected
        assert summary[:2] == ("call raised", error_type.__name__), summary
        assert summary[2].startswith(message), summary
    elif coroutine:
        assert summary[:2] == ("coroutine", "coroutine"), summary
