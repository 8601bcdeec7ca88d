"""The module's function objects: metadata, code objects, defaults that cannot be
changed, descriptor binding, and what inspect, asyncio and unittest.mock make of them."""

from __future__ import annotations

import asyncio
import asyncio.coroutines
import inspect
import pickle
from unittest import mock

import pytest
from module_support import MODULE, RESOLVER, FunctionType, dr, make_resolver, run_python
from tarnwel_master.settings_manager import SettingsManager

# name: (coroutine, parameters, __defaults__, __annotations__, signature text)
RESOLVER_METHODS = {
    "__init__": (
        False,
        ("self", "settings_manager", "package_cache"),
        (None,),
        {},
        "(self, settings_manager, package_cache=None)",
    ),
    "resolve": (
        True,
        ("self", "package_specs"),
        None,
        {"package_specs": "List[PackageSpec]", "return": "ResolutionResult"},
        "(self, package_specs: 'List[PackageSpec]') -> 'ResolutionResult'",
    ),
    "get_package_dependencies": (
        True,
        ("self", "package_name", "version", "extras", "from_dist"),
        (None, False),
        {
            "package_name": "str",
            "version": "str",
            "extras": "List[str]",
            "from_dist": "bool",
            "return": "List[PackageSpec]",
        },
        "(self, package_name: 'str', version: 'str', extras: 'List[str]' = None, "
        "from_dist: 'bool' = False) -> 'List[PackageSpec]'",
    ),
    "_resolve_best_version": (
        True,
        ("self", "package_name", "version_spec", "extras"),
        (None,),
        {
            "package_name": "str",
            "version_spec": "str",
            "extras": "List[str]",
            "return": "Tuple[Optional[str], bool]",
        },
        "(self, package_name: 'str', version_spec: 'str', extras: 'List[str]' = None)"
        " -> 'Tuple[Optional[str], bool]'",
    ),
    "_get_latest_version": (
        True,
        ("self", "package_name"),
        None,
        {"package_name": "str", "return": "Optional[str]"},
        "(self, package_name: 'str') -> 'Optional[str]'",
    ),
    "_get_all_versions": (
        True,
        ("self", "package_name"),
        None,
        {"package_name": "str", "return": "List[str]"},
        "(self, package_name: 'str') -> 'List[str]'",
    ),
    "_normalize_name": (
        False,
        ("self", "name"),
        None,
        {"name": "str", "return": "str"},
        "(self, name: 'str') -> 'str'",
    ),
}
CO_COROUTINE = inspect.CO_COROUTINE


def all_functions():
    """(class, name, function) for every method the module defines."""
    for cls in (dr.PackageSpec, dr.ResolvedPackage, dr.ResolutionResult, RESOLVER):
        for name, value in vars(cls).items():
            if type(value) is FunctionType:
                yield pytest.param(cls, name, value, id=f"{cls.__name__}.{name}")


def test_every_record_method_is_a_module_function():
    names = {p.id for p in all_functions()}
    assert {
        "PackageSpec.__hash__",
        "PackageSpec.__eq__",
        "PackageSpec.to_dict",
        "ResolvedPackage.__init__",
        "ResolvedPackage.to_dict",
        "ResolutionResult.to_dict",
    } | {f"DependencyResolver.{name}" for name in RESOLVER_METHODS} <= names


@pytest.mark.parametrize(("cls", "name", "func"), list(all_functions()))
def test_common_metadata(cls, name, func):
    assert func.__name__ == name
    assert func.__qualname__ == f"{cls.__name__}.{name}"
    assert func.__module__ == MODULE
    assert func.__kwdefaults__ is None
    assert func.__globals__ is vars(dr)
    assert all(type(v) is str for v in func.__annotations__.values())
    code = func.__code__
    assert code.co_name == name
    assert code.co_varnames[: code.co_argcount] == tuple(inspect.signature(func).parameters)
    assert func.__doc__.startswith(f"{cls.__name__}.{name}(")
    # coroutine methods carry the flag and asyncio's marker; plain ones neither
    is_coroutine = bool(code.co_flags & CO_COROUTINE)
    assert func._is_coroutine is (asyncio.coroutines._is_coroutine if is_coroutine else False)
    assert asyncio.iscoroutinefunction(func) is is_coroutine


@pytest.mark.parametrize("name", RESOLVER_METHODS)
def test_resolver_method_table(name):
    is_coroutine, params, defaults, annotations, signature = RESOLVER_METHODS[name]
    func = vars(RESOLVER)[name]
    assert func.__defaults__ == defaults
    assert list(func.__annotations__.items()) == list(annotations.items())
    assert func.__code__.co_argcount == len(params)
    assert func.__code__.co_varnames[: len(params)] == params
    assert bool(func.__code__.co_flags & CO_COROUTINE) is is_coroutine
    assert str(inspect.signature(func)) == signature
    assert func.__doc__.split("\n")[1] == ""
    # bound: self is gone from the signature, and asyncio still sees a coroutine function
    bound = getattr(make_resolver(), name)
    assert str(inspect.signature(bound)) == signature.replace("self, ", "")
    assert asyncio.iscoroutinefunction(bound) is is_coroutine


def test_descriptor_binding():
    resolver = make_resolver()
    func = vars(RESOLVER)["_normalize_name"]
    assert RESOLVER._normalize_name is func
    assert func.__get__(None, RESOLVER) is func
    bound = resolver._normalize_name
    assert bound.__func__ is func and bound.__self__ is resolver
    assert bound("A.b") == func(resolver, "A.b") == "a-b"
    # obj.method(...) is served without a bound method, with the same result
    assert inspect.ismethoddescriptor(func)


@pytest.mark.parametrize(
    ("attribute", "value"),
    [("__defaults__", ("cache",)), ("__defaults__", None), ("__kwdefaults__", {"x": 1})],
)
def test_assigning_defaults_warns_and_leaves_calls_alone(attribute, value):
    func = vars(RESOLVER)["__init__"]
    old = getattr(func, attribute)
    try:
        with pytest.warns(RuntimeWarning):
            setattr(func, attribute, value)
        assert getattr(func, attribute) == value
        assert RESOLVER(SettingsManager()).package_cache is None
    finally:
        with pytest.warns(RuntimeWarning):
            setattr(func, attribute, old)


@pytest.mark.parametrize(
    ("attribute", "value"), [("__defaults__", [None]), ("__kwdefaults__", ("x",))]
)
def test_assigning_defaults_of_wrong_type(attribute, value):
    func = vars(RESOLVER)["__init__"]
    with pytest.raises(TypeError):
        setattr(func, attribute, value)
    assert func.__defaults__ == (None,) and func.__kwdefaults__ is None


def test_is_coroutine_marker_is_imported_on_first_read():
    proc = run_python(
        """
        import sys
        import tarnwel_master.business_layer.dependency_resolver as m
        del sys.modules["asyncio.coroutines"]

        class Block:
            def find_spec(self, name, path=None, target=None):
                if name == "asyncio.coroutines":
                    raise ModuleNotFoundError(name)

        sys.meta_path.insert(0, Block())
        cls = m.DependencyResolver
        print(cls._get_all_versions._is_coroutine, cls._normalize_name._is_coroutine)
        """
    )
    assert proc.stdout.split() == ["True", "False"]


def test_functions_pickle_by_reference():
    func = RESOLVER.resolve
    assert pickle.loads(pickle.dumps(func)) is func


def test_autospec_gives_async_mocks():
    """What create_autospec makes of the class: coroutine methods become AsyncMock,
    plain ones MagicMock.  mock checks signatures only for Python functions, so the
    module's methods come out with a generic (*args, **kwargs) signature."""
    spec = mock.create_autospec(RESOLVER)
    instance = spec.return_value
    for name, (is_coroutine, *_rest) in RESOLVER_METHODS.items():
        if name == "__init__":
            continue
        expected = mock.AsyncMock if is_coroutine else mock.MagicMock
        for owner in (spec, instance):
            child = getattr(owner, name)
            assert isinstance(child, expected), name
            assert isinstance(child, mock.AsyncMock) is is_coroutine, name
    assert asyncio.iscoroutinefunction(instance.resolve)
    asyncio.run(instance.resolve([]))
    instance.resolve.assert_awaited_once_with([])
    assert str(inspect.signature(instance.resolve)) == "(*args, **kwargs)"
    # the constructor's signature is checked: it comes from the class
    with pytest.raises(TypeError):
        spec(1, 2, 3)
