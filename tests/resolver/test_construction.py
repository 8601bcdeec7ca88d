"""DependencyResolver construction and PEP 503 name normalization."""

import itertools
import re

import pytest
from resolver_support import dr
from tarnwel_master.business_layer.packages.package_index_client import PackageIndexClient
from tarnwel_master.settings_manager import SettingsManager

DependencyResolver = dr.DependencyResolver


def test_construction_stores_collaborators_and_builds_the_client():
    settings = SettingsManager(memory_index={"a": {"1.0": []}})
    r = DependencyResolver(settings)
    assert list(vars(r)) == ["settings_manager", "package_cache", "client"]
    assert r.settings_manager is settings and r.package_cache is None
    assert type(r.client) is PackageIndexClient
    assert r.client.settings_manager is settings


@pytest.mark.parametrize(
    ("args", "kwargs"),
    [
        (("S", "C"), {}),
        (("S",), {"package_cache": "C"}),
        ((), {"settings_manager": "S", "package_cache": "C"}),
        ((), {"package_cache": "C", "settings_manager": "S"}),
    ],
)
def test_arguments_by_position_or_keyword(monkeypatch, args, kwargs):
    calls = []
    monkeypatch.setattr(dr, "PackageIndexClient", lambda *a, **k: calls.append((a, k)) or "cl")
    r = DependencyResolver(*args, **kwargs)
    assert vars(r) == {"settings_manager": "S", "package_cache": "C", "client": "cl"}
    assert calls == [(("S",), {})]


@pytest.mark.parametrize(
    ("args", "kwargs", "message"),
    [
        ((), {}, "__init__() takes at least 2 positional arguments (1 given)"),
        ((1, 2, 3), {}, "__init__() takes at most 3 positional arguments (4 given)"),
        ((), {"package_cache": None}, "__init__() takes at least 2 positional arguments (1 given)"),
        ((1,), {"cache": None}, "__init__() got an unexpected keyword argument 'cache'"),
    ],
)
def test_construction_argument_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        DependencyResolver(*args, **kwargs)
    assert str(info.value) == message


def test_failing_client_leaves_the_first_attributes_set(monkeypatch):
    def broken(settings):
        raise OSError("no index")

    monkeypatch.setattr(dr, "PackageIndexClient", broken)
    r = object.__new__(DependencyResolver)
    with pytest.raises(OSError, match="no index"):
        r.__init__("S", "C")
    assert vars(r) == {"settings_manager": "S", "package_cache": "C"}


NORMALIZATION = [
    ("Foo_Bar", "foo-bar"),
    ("ruamel.yaml", "ruamel-yaml"),
    ("A--B__C..D", "a-b-c-d"),
    ("_x_", "-x-"),
    ("-._", "-"),
    ("", ""),
    ("Django", "django"),
    ("zope.interface", "zope-interface"),
    ("my__pkg", "my-pkg"),
    ("already-normal", "already-normal"),
    ("a-_.b", "a-b"),
    ("ÄÖ_x", "äö-x"),
    ("İstanbul._Pkg", "i\u0307stanbul-pkg"),  # a lower case longer than the letter
    ("\u212a-\U0001d400_x", "k-\U0001d400-x"),
]


def test_normalize_name_is_lower_then_the_pattern():
    # Every string of up to three characters over separators, ASCII and letters whose
    # lower case differs in length or width.
    alphabet = "aZ9 -_.\u0130\u212a\u00df\u00c0\U0001d400"
    for length in range(4):
        for chars in itertools.product(alphabet, repeat=length):
            name = "".join(chars)
            expected = re.sub("[-_.]+", "-", name.lower())
            assert DependencyResolver._normalize_name(None, name) == expected, name


@pytest.mark.parametrize(("name", "expected"), NORMALIZATION)
def test_normalize_name(resolver, name, expected):
    result = resolver._normalize_name(name)
    assert type(result) is str and result == expected
    assert DependencyResolver._normalize_name(None, name) == expected, "self is not used"


class StrSub(str):
    pass


@pytest.mark.parametrize(
    ("value", "got", "subclass"),
    [(None, "NoneType", False), (b"x", "bytes", False), (StrSub("x"), "StrSub", True)],
)
def test_normalize_name_refuses_non_str(resolver, value, got, subclass):
    with pytest.raises(TypeError) as info:
        resolver._normalize_name(value)
    prefix = f"Argument 'name' has incorrect type (expected str, got {got})"
    assert str(info.value).startswith(prefix)
    assert (str(info.value) != prefix) is subclass


def test_normalize_name_uses_the_module_re_at_each_call(monkeypatch, resolver):
    calls = []

    class FakeRe:
        @staticmethod
        def sub(*args):
            calls.append(args)
            return answers.pop(0)

    answers = ["rebound", None, 42]
    monkeypatch.setattr(dr, "re", FakeRe)
    assert resolver._normalize_name("Foo.Bar") == "rebound"
    assert calls == [("[-_.]+", "-", "foo.bar")]
    assert resolver._normalize_name("x") is None
    with pytest.raises(TypeError, match="^Expected str, got int$"):
        resolver._normalize_name("x")
