"""PackageSpec: identity by lower-cased name, version and extras in any order."""

import dataclasses
import operator

import pytest
from tarnwel_master.business_layer import dependency_resolver as dr

PackageSpec = dr.PackageSpec


def spec(name="requests", version="2.0", extras=None, from_dist=False):
    return PackageSpec(name, version, [] if extras is None else extras, from_dist)


IDENTITY_CASES = [
    pytest.param(spec("Requests"), spec("requests"), True, id="case-folded"),
    pytest.param(spec("REQUESTS"), spec("requests"), True, id="upper-case"),
    pytest.param(spec("foo_bar"), spec("foo-bar"), False, id="separators-kept"),
    pytest.param(spec("foo.bar"), spec("foo-bar"), False, id="dots-kept"),
    pytest.param(spec(extras=["b", "a"]), spec(extras=["a", "b"]), True, id="extras-order"),
    pytest.param(spec(extras=["a", "a"]), spec(extras=["a"]), False, id="extras-duplicates"),
    pytest.param(spec(extras=["A"]), spec(extras=["a"]), False, id="extras-case-kept"),
    pytest.param(spec(extras=("b", "a")), spec(extras=["a", "b"]), True, id="extras-any-iterable"),
    pytest.param(spec(version="1.0"), spec(version="1.0.0"), False, id="version-as-text"),
    pytest.param(spec(version="1.0"), spec(version="1.0"), True, id="same-version"),
    pytest.param(spec(from_dist=True), spec(from_dist=False), True, id="from-dist-ignored"),
    pytest.param(spec(), spec(name="other"), False, id="other-name"),
]


@pytest.mark.parametrize(("a", "b", "equal"), IDENTITY_CASES)
def test_identity(a, b, equal):
    assert (a == b) is equal
    assert (b == a) is equal
    assert (a != b) is (not equal)
    if equal:
        assert hash(a) == hash(b)
        assert len({a, b}) == 1


def test_hash_is_the_hash_of_the_identity_key():
    s = spec("Foo_Bar", "1.0", ["z", "a"])
    assert hash(s) == hash(("foo_bar", "1.0", ("a", "z")))
    assert s.extras == ["z", "a"], "hashing must not reorder the stored extras"


def test_equality_does_not_reorder_extras():
    a, b = spec(extras=["z", "a"]), spec(extras=["a", "z"])
    assert a == b
    assert a.extras == ["z", "a"]


def test_set_keeps_first_of_records_differing_in_from_dist():
    first, second = spec(from_dist=False), spec(from_dist=True)
    kept = {first, second}
    assert len(kept) == 1
    assert next(iter(kept)) is first


@pytest.mark.parametrize("other", ["requests", ("requests", "2.0", [], False), None, 1, object()])
def test_other_types_compare_unequal(other):
    s = spec()
    assert (s == other) is False
    assert (other == s) is False
    assert (s != other) is True
    assert PackageSpec.__eq__(s, other) is False  # never NotImplemented


def test_subclass_instances_compare_by_identity_key():
    class Sub(PackageSpec):
        pass

    assert spec() == Sub("Requests", "2.0")
    assert Sub("Requests", "2.0") == spec()


def test_comparison_returns_first_false_result():
    class Falsy:
        def __eq__(self, other):
            return 0

        __hash__ = object.__hash__

    unorderable = [1, "a"]  # never sorted: the version comparison decides first
    assert (spec(version=Falsy(), extras=unorderable) == spec(extras=unorderable)) == 0
    result = PackageSpec.__eq__(spec(version=Falsy()), spec())
    assert result == 0 and result is not False


def test_hash_is_computed_afresh():
    s = spec()
    before = hash(s)
    table = {s: "x"}

    def twin():  # a lookup by the very object could succeed by identity alone
        return PackageSpec(s.name, s.version, list(s.extras))

    s.name = "other"
    assert hash(s) != before
    assert twin() not in table
    s.name = "requests"
    s.version = "3.0"
    assert twin() not in table
    s.version = "2.0"
    s.extras.append("security")
    assert hash(s) == hash(twin()) != before
    assert twin() not in table
    s.extras.clear()
    assert hash(s) == before
    assert table[twin()] == "x"


def test_unorderable_extras_raise_only_when_sorted():
    mixed = spec(extras=["a", 1])
    with pytest.raises(TypeError):
        hash(mixed)
    with pytest.raises(TypeError):
        mixed == spec(extras=["a", 1])  # noqa: B015
    assert (mixed == spec(name="other", extras=["a", 1])) is False
    assert (mixed == spec(version="9", extras=["a", 1])) is False


def test_errors_propagate_self_first():
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'lower'"):
        PackageSpec(None, "1") == PackageSpec(1, "1")  # noqa: B015
    with pytest.raises(AttributeError, match="'int' object has no attribute 'lower'"):
        hash(PackageSpec(1, "1"))
    with pytest.raises(TypeError, match="'int' object is not iterable"):
        PackageSpec("a", "1", 5) == PackageSpec("a", "1", None)  # noqa: B015


def test_default_extras_are_fresh_and_given_lists_stored():
    a, b = PackageSpec("a", "1"), PackageSpec("a", "1")
    assert a.extras == [] and a.extras is not b.extras
    a.extras.append("x")
    assert b.extras == []
    given = ["x"]
    assert PackageSpec("a", "1", given).extras is given


def test_to_dict_shares_extras():
    s = spec(extras=["x"], from_dist=True)
    d = s.to_dict()
    assert list(d.items()) == [
        ("name", "requests"),
        ("version", "2.0"),
        ("extras", ["x"]),
        ("from_dist", True),
    ]
    assert d["extras"] is s.extras
    d["extras"].append("y")
    assert s.extras == ["x", "y"]
    assert s.to_dict() is not d


def test_data_class_machinery():
    fields = dataclasses.fields(PackageSpec)
    assert [(f.name, f.type) for f in fields] == [
        ("name", "str"),
        ("version", "str"),
        ("extras", "List[str]"),
        ("from_dist", "bool"),
    ]
    assert fields[2].default_factory is list
    assert fields[3].default is False
    assert PackageSpec.__annotations__ == {
        "name": "str",
        "version": "str",
        "extras": "List[str]",
        "from_dist": "bool",
    }
    assert PackageSpec.from_dist is False
    assert "extras" not in PackageSpec.__dict__

    s = PackageSpec(name="Foo", version="1.0", extras=["x"])
    assert repr(s) == "PackageSpec(name='Foo', version='1.0', extras=['x'], from_dist=False)"
    assert dataclasses.asdict(s) == s.to_dict()
    changed = dataclasses.replace(s, version="2.0")
    assert (changed.name, changed.version, changed.extras) == ("Foo", "2.0", ["x"])
    assert changed.extras is s.extras
    assert s.version == "1.0"
    for compare in (operator.lt, operator.le, operator.gt, operator.ge):
        with pytest.raises(TypeError):
            compare(s, changed)


@pytest.mark.parametrize(
    ("args", "kwargs"),
    [
        (("a",), {}),
        (("a", "1", [], False, "extra"), {}),
        (("a", "1"), {"extra": 1}),
        ((), {"version": "1"}),
    ],
)
def test_generated_initializer_refuses_wrong_arguments(args, kwargs):
    with pytest.raises(TypeError):
        PackageSpec(*args, **kwargs)


def test_initializer_stores_values_unchecked():
    s = PackageSpec(1, None, "xy", "yes")
    assert (s.name, s.version, s.extras, s.from_dist) == (1, None, "xy", "yes")


def test_own_methods():
    ns = PackageSpec.__dict__
    assert ns["__hash__"].__qualname__ == "PackageSpec.__hash__"
    assert ns["__eq__"].__qualname__ == "PackageSpec.__eq__"
    assert ns["to_dict"].__qualname__ == "PackageSpec.to_dict"
    assert ns["__hash__"].__doc__ == (
        "PackageSpec.__hash__(self)\n\nMake PackageSpec hashable for use in sets/dicts."
    )
    assert ns["__eq__"].__doc__ == (
        "PackageSpec.__eq__(self, other)\n\n"
        "Compare PackageSpecs by normalized name, version, and extras."
    )
    assert ns["to_dict"].__doc__ == (
        "PackageSpec.to_dict(self) -> dict\n\nConvert to dictionary for serialization."
    )
    assert ns["to_dict"].__annotations__ == {"return": "dict"}
    assert PackageSpec.__doc__ == "Specification for a package with version and extras."
    assert PackageSpec.__module__ == "tarnwel_master.business_layer.dependency_resolver"
    assert PackageSpec.__bases__ == (object,)
