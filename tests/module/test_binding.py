"""Argument binding of every method: counts, keywords, defaults, truth and type
tests, result tests; every binding error is raised at the call, before a
coroutine exists."""

from __future__ import annotations

import ctypes
import gc

import pytest
from module_support import RESOLVER, dr, make_resolver, run_async

PackageSpec, ResolvedPackage, ResolutionResult = (
    dr.PackageSpec,
    dr.ResolvedPackage,
    dr.ResolutionResult,
)


class Text(str):
    pass


class Items(list):
    pass


class Names(set):
    pass


class Unbool:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


def count(name, bound, n, given):
    s = "" if n == 1 else "s"
    return f"{name}() takes {bound} {n} positional argument{s} ({given} given)"


def wrong_type(param, expected, got):
    return f"Argument '{param}' has incorrect type (expected {expected}, got {got})"


R = make_resolver()
SPEC = PackageSpec("a", "1.0", [], False)
RESULT = ResolutionResult(success=True)
PACKAGE = ResolvedPackage(SPEC)
C = RESOLVER

# (callable, args, kwargs, expected TypeError message)
ERRORS = [
    # step 1: too many positional arguments
    (R._normalize_name, ("a", "b"), {}, count("_normalize_name", "exactly", 2, 3)),
    (
        R.get_package_dependencies,
        (1, 2, 3, 4, 5, 6),
        {},
        count("get_package_dependencies", "at most", 5, 7),
    ),
    (R._resolve_best_version, (1, 2, 3, 4), {}, count("_resolve_best_version", "at most", 4, 5)),
    (C.__init__, (1, 2, 3, 4), {}, count("__init__", "at most", 3, 4)),
    (R._get_all_versions, ("a", "b"), {}, count("_get_all_versions", "exactly", 2, 3)),
    (SPEC.to_dict, (1,), {}, count("to_dict", "exactly", 1, 2)),
    (SPEC.__eq__, (1, 2), {}, count("__eq__", "exactly", 2, 3)),
    (ResolvedPackage.__init__, (1, 2, 3, 4, 5, 6), {}, count("__init__", "at most", 5, 6)),
    (RESULT.to_dict, (1,), {}, count("to_dict", "exactly", 1, 2)),
    # counts come before keywords
    (R.resolve, ([], []), {"package_specs": []}, count("resolve", "exactly", 2, 3)),
    # step 2: keywords
    (
        R.resolve,
        ([],),
        {"package_specs": []},
        "resolve() got multiple values for keyword argument 'package_specs'",
    ),
    (C.resolve, (R,), {"self": R}, "resolve() got multiple values for keyword argument 'self'"),
    (R.resolve, (), {"specs": []}, "resolve() got an unexpected keyword argument 'specs'"),
    (C.__init__, (), {"x": 1, "self": R}, "__init__() got an unexpected keyword argument 'x'"),
    (
        R.get_package_dependencies,
        ("a", "1"),
        {Text("version"): "2"},
        "get_package_dependencies() got multiple values for keyword argument 'version'",
    ),
    # step 3: missing arguments, counted up to the first unfilled parameter
    (R._normalize_name, (), {}, count("_normalize_name", "exactly", 2, 1)),
    (C._normalize_name, (), {}, count("_normalize_name", "exactly", 2, 0)),
    (SPEC.to_dict.__func__, (), {}, count("to_dict", "exactly", 1, 0)),
    (PackageSpec.__hash__, (), {}, count("__hash__", "exactly", 1, 0)),
    (C.__init__, (), {}, count("__init__", "at least", 2, 0)),
    (R.resolve, (), {}, count("resolve", "exactly", 2, 1)),
    (C.resolve, (), {"package_specs": []}, count("resolve", "exactly", 2, 0)),
    (R.get_package_dependencies, ("a",), {}, count("get_package_dependencies", "at least", 3, 2)),
    (
        R.get_package_dependencies,
        (),
        {"version": "1"},
        count("get_package_dependencies", "at least", 3, 1),
    ),
    (
        C.get_package_dependencies,
        (),
        {"package_name": "a", "version": "1"},
        count("get_package_dependencies", "at least", 3, 0),
    ),
    (
        C.get_package_dependencies,
        (R,),
        {"extras": [], "package_name": "a"},
        count("get_package_dependencies", "at least", 3, 2),
    ),
    (
        R._resolve_best_version,
        ("a",),
        {"extras": None},
        count("_resolve_best_version", "at least", 3, 2),
    ),
    (R._get_latest_version, (), {}, count("_get_latest_version", "exactly", 2, 1)),
    (ResolvedPackage.__init__, (PACKAGE,), {"path": None}, count("__init__", "at least", 2, 1)),
    # step 6: typed parameters, in parameter order, after the truth tests
    (R.resolve, ((),), {}, wrong_type("package_specs", "list", "tuple")),
    (R.resolve, (None,), {}, wrong_type("package_specs", "list", "NoneType")),
    (R._normalize_name, (None,), {}, wrong_type("name", "str", "NoneType")),
    (R._normalize_name, (b"a",), {}, wrong_type("name", "str", "bytes")),
    (R.get_package_dependencies, (1, 2), {}, wrong_type("package_name", "str", "int")),
    (R.get_package_dependencies, ("a", None), {}, wrong_type("version", "str", "NoneType")),
    (R.get_package_dependencies, ("a", "1", ()), {}, wrong_type("extras", "list", "tuple")),
    (
        R.get_package_dependencies,
        ("a", "1"),
        {"extras": {}, "from_dist": 1},
        wrong_type("extras", "list", "dict"),
    ),
    (R._resolve_best_version, ("a", None), {}, wrong_type("version_spec", "str", "NoneType")),
    (R._resolve_best_version, ("a", ">=1", "x"), {}, wrong_type("extras", "list", "str")),
    (R._get_latest_version, (1.5,), {}, wrong_type("package_name", "str", "float")),
    (R._get_all_versions, (None,), {}, wrong_type("package_name", "str", "NoneType")),
    (ResolvedPackage, (SPEC, 1), {}, wrong_type("path", "str", "int")),
    (ResolvedPackage, (SPEC,), {"source": frozenset()}, wrong_type("source", "set", "frozenset")),
]
SUBCLASS_ERRORS = [
    (R.resolve, (Items(),), {}, wrong_type("package_specs", "list", "Items")),
    (R._normalize_name, (Text("a"),), {}, wrong_type("name", "str", "Text")),
    (R.get_package_dependencies, ("a", Text("1")), {}, wrong_type("version", "str", "Text")),
    (
        R._get_all_versions,
        (),
        {"package_name": Text("a")},
        wrong_type("package_name", "str", "Text"),
    ),
    (R._resolve_best_version, ("a", "1", Items()), {}, wrong_type("extras", "list", "Items")),
    (ResolvedPackage, (SPEC,), {"source": Names()}, wrong_type("source", "set", "Names")),
]


def live_coroutines():
    gc.collect()
    return sum(
        type(o).__name__ == "coroutine" and type(o).__module__ != "builtins"
        for o in gc.get_objects()
    )


def case_id(case):
    func = case[0]
    return getattr(func, "__qualname__", getattr(func, "__name__", "call"))


@pytest.mark.parametrize(("func", "args", "kwargs", "message"), ERRORS, ids=map(case_id, ERRORS))
def test_binding_error(func, args, kwargs, message):
    before = live_coroutines()
    with pytest.raises(TypeError) as info:
        func(*args, **kwargs)
    assert str(info.value) == message
    assert live_coroutines() == before


@pytest.mark.parametrize(
    ("func", "args", "kwargs", "message"), SUBCLASS_ERRORS, ids=map(case_id, SUBCLASS_ERRORS)
)
def test_subclass_of_expected_type_gets_the_added_sentence(func, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        func(*args, **kwargs)
    head, sep, sentence = str(info.value).partition(". ")
    assert (head, sep) == (message, ". ")
    assert sentence and sentence == _first_sentence()


def _first_sentence():
    try:
        R._normalize_name(Text())
    except TypeError as exc:
        return str(exc).partition(". ")[2]


def test_truth_parameters_convert_and_propagate_errors():
    assert ResolvedPackage(SPEC, None, 1).is_direct is True
    assert ResolvedPackage(SPEC, is_direct=[]).is_direct is False
    assert ResolvedPackage(SPEC).is_direct is False
    # the truth test runs before the type tests, and its error is not replaced
    with pytest.raises(ZeroDivisionError, match="no truth"):
        R.get_package_dependencies(1, 2, None, Unbool())
    with pytest.raises(ZeroDivisionError):
        ResolvedPackage(SPEC, 1, Unbool())


ACCEPTED = [
    # every parameter, self included, by keyword; str subclass keywords by value
    (lambda: C._normalize_name(self=R, name="A.B__c"), "a-b-c"),
    (lambda: R._normalize_name(**{Text("name"): "X-Y"}), "x-y"),
    (lambda: C._normalize_name(object(), "Q"), "q"),  # self is not checked
    (lambda: ResolvedPackage(spec=SPEC, source=None, path="p").path, "p"),
    (lambda: ResolvedPackage(SPEC, None, 0, {"x"}).source, {"x"}),
]


@pytest.mark.parametrize(("thunk", "expected"), ACCEPTED)
def test_accepted_calls(thunk, expected):
    assert thunk() == expected


def test_coroutine_method_binds_defaults_and_none():
    resolver = make_resolver(lambda name: _now(["1.0"]))
    coroutine = resolver.get_package_dependencies("a", "1", None, 1)
    assert type(coroutine).__name__ == "coroutine"
    coroutine.close()
    assert run_async(C._get_all_versions(self=resolver, package_name="a")) == ([], ["1.0"])


async def _now(value):
    return value


# ---- the keyword test for non-str keywords ----------------------------------

VECTORCALL = ctypes.PYFUNCTYPE(
    ctypes.py_object,
    ctypes.py_object,
    ctypes.POINTER(ctypes.py_object),
    ctypes.c_size_t,
    ctypes.py_object,
)


def vectorcall(func, positional, keywords):
    """Calls `func` through its vectorcall entry, as C code calls it."""
    # PyTypeObject: the variable-size header, tp_name, tp_basicsize, tp_itemsize and
    # tp_dealloc come before tp_vectorcall_offset.
    ssize, pointer = ctypes.sizeof(ctypes.c_ssize_t), ctypes.sizeof(ctypes.c_void_p)
    field = object.__basicsize__ + ssize + pointer + 2 * ssize + pointer
    offset = ctypes.c_ssize_t.from_address(id(type(func)) + field).value
    assert offset > 0
    entry = VECTORCALL(ctypes.c_void_p.from_address(id(func) + offset).value)
    values = [*positional, *keywords.values()]
    argv = (ctypes.py_object * len(values))(*values)
    return entry(func, argv, len(positional), tuple(keywords))


def test_non_str_keyword():
    assert vectorcall(C._normalize_name, [R], {"name": "A_B"}) == "a-b"
    with pytest.raises(TypeError) as info:
        vectorcall(C._normalize_name, [R], {1: "A_B"})
    assert str(info.value) == "_normalize_name() keywords must be strings"
    before = live_coroutines()
    with pytest.raises(TypeError) as info:
        vectorcall(C.resolve, [R], {b"package_specs": []})
    assert str(info.value) == "resolve() keywords must be strings"
    assert live_coroutines() == before
    # From Python the interpreter refuses such a call before it reaches the method.
    for func in (R._normalize_name, R._normalize_name.__func__.__call__):
        with pytest.raises(TypeError, match="keywords must be strings"):
            func(**{1: 2})


# ---- result type tests ------------------------------------------------------


class FakeRe:
    def __init__(self, value):
        self.value = value

    def sub(self, *args):
        return self.value


@pytest.mark.parametrize(
    ("value", "message"),
    [
        (5, "Expected str, got int"),
        (Text("a"), "Expected str, got Text"),
        (None, None),
        ("ok", None),
    ],
)
def test_plain_result_type(monkeypatch, value, message):
    monkeypatch.setattr(dr, "re", FakeRe(value))
    if message is None:
        assert R._normalize_name("a") is value
    else:
        with pytest.raises(TypeError) as info:
            R._normalize_name("a")
        assert str(info.value) == message


@pytest.mark.parametrize(
    ("method", "versions", "message"),
    [
        ("_get_all_versions", ("1.0",), "Expected list, got tuple"),
        ("_get_all_versions", Items(["1.0"]), "Expected list, got Items"),
        ("_get_all_versions", None, None),
        ("_get_latest_version", ("1.0",), "Expected list, got tuple"),
        ("_get_latest_version", [Text("1.0")], "Expected str, got Text"),
        ("_get_latest_version", [7], "Expected str, got int"),
        ("_get_latest_version", [], None),
    ],
)
def test_coroutine_result_type(method, versions, message):
    resolver = make_resolver(lambda name: _now(versions))
    coroutine = getattr(resolver, method)("a")  # the test runs at the end of the await
    if message is None:
        result = run_async(coroutine)[1]
        assert result is (versions if method == "_get_all_versions" else None)
    else:
        with pytest.raises(TypeError) as info:
            run_async(coroutine)
        assert str(info.value) == message
