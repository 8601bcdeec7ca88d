"""ResolvedPackage and ResolutionResult: the outcome of a resolution."""

import dataclasses
import pathlib

import pytest
from tarnwel_master.business_layer import dependency_resolver as dr

PackageSpec, ResolvedPackage, ResolutionResult = (
    dr.PackageSpec,
    dr.ResolvedPackage,
    dr.ResolutionResult,
)


class StrSub(str):
    pass


class SetSub(set):
    pass


class BadBool:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


def test_resolved_package_class():
    assert ResolvedPackage.__annotations__ == {
        "spec": "PackageSpec",
        "path": "Optional[str]",
        "is_direct": "bool",
        "source": "set",
    }
    ns = ResolvedPackage.__dict__
    assert ns["path"] is None and ns["is_direct"] is False and ns["is_error"] is False
    assert type(ns["source"]) is set and ns["source"] == set()
    assert not dataclasses.is_dataclass(ResolvedPackage)
    assert ResolvedPackage.__doc__ == "A resolved package with its spec and metadata."
    init = ns["__init__"]
    assert init.__qualname__ == "ResolvedPackage.__init__"
    assert init.__defaults__ == (None, False, None)
    assert init.__annotations__ == {
        "spec": "PackageSpec",
        "path": "Optional[str]",
        "is_direct": "bool",
        "source": "Set[str]",
    }
    assert init.__doc__ == (
        "ResolvedPackage.__init__(self, spec: PackageSpec, str path: Optional[str] = None, "
        "bool is_direct: bool = False, set source: Set[str] = None)"
    )


def test_defaults():
    s = PackageSpec("a", "1")
    one, two = ResolvedPackage(s), ResolvedPackage(s)
    assert vars(one) == {"spec": s, "path": None, "is_direct": False, "source": set()}
    assert one.spec is s and one.is_error is False
    assert one.source is not two.source
    assert one.source is not ResolvedPackage.source
    one.source.add("a")
    assert two.source == set() and ResolvedPackage.source == set()


@pytest.mark.parametrize(
    ("given", "stored"),
    [(True, True), (1, True), ([0], True), ("x", True), (0, False), ("", False), (None, False)],
)
def test_is_direct_is_reduced_to_truth(given, stored):
    assert ResolvedPackage(None, is_direct=given).is_direct is stored
    assert ResolvedPackage(None, None, given).is_direct is stored


@pytest.mark.parametrize(
    ("kwargs", "argument", "expected", "got", "subclass"),
    [
        ({"path": pathlib.PurePosixPath("/p")}, "path", "str", "PurePosixPath", False),
        ({"path": b"/p"}, "path", "str", "bytes", False),
        ({"path": 1}, "path", "str", "int", False),
        ({"path": StrSub("/p")}, "path", "str", "StrSub", True),
        ({"source": ["a"]}, "source", "set", "list", False),
        ({"source": ("a",)}, "source", "set", "tuple", False),
        ({"source": frozenset("a")}, "source", "set", "frozenset", False),
        ({"source": SetSub("a")}, "source", "set", "SetSub", True),
        ({"path": b"/p", "source": ["a"]}, "path", "str", "bytes", False),
    ],
)
def test_initializer_refusals(kwargs, argument, expected, got, subclass):
    obj = object.__new__(ResolvedPackage)
    with pytest.raises(TypeError) as info:
        obj.__init__(PackageSpec("a", "1"), **kwargs)
    message = str(info.value)
    prefix = f"Argument '{argument}' has incorrect type (expected {expected}, got {got})"
    assert message.startswith(prefix)
    assert (message != prefix) is subclass
    assert vars(obj) == {}, "no attribute is set before the checks pass"


def test_truth_test_runs_before_type_tests():
    with pytest.raises(ZeroDivisionError, match="no truth"):
        ResolvedPackage(None, path=b"bad", is_direct=BadBool())


def test_accepted_values_are_stored_themselves():
    source = {"a"}
    spec = object()  # the `spec` argument is not type-tested
    pkg = ResolvedPackage(spec, "/cache/a.whl", "yes", source)
    assert pkg.spec is spec and pkg.path == "/cache/a.whl" and pkg.is_direct is True
    assert pkg.source is source
    source.add("b")
    assert pkg.source == {"a", "b"}


def test_plain_object_identity():
    s = PackageSpec("a", "1")
    one, two = ResolvedPackage(s), ResolvedPackage(s)
    assert one != two and one == one
    assert len({one, two}) == 2
    assert repr(one).startswith(f"<{dr.__name__}.ResolvedPackage object at 0x")


@pytest.mark.parametrize("from_dist", [False, True])
def test_resolved_package_to_dict(from_dist):
    s = PackageSpec("a", "1", ["x"], from_dist)
    pkg = ResolvedPackage(s, "/p", True, {"a"})
    pkg.is_error = True
    d = pkg.to_dict()
    assert list(d) == ["spec", "path", "is_direct", "from_dist"]
    assert d == {"spec": s.to_dict(), "path": "/p", "is_direct": True, "from_dist": from_dist}
    assert d["spec"]["extras"] is s.extras


def test_resolved_package_to_dict_propagates_errors():
    with pytest.raises(AttributeError, match="to_dict"):
        ResolvedPackage(object()).to_dict()
    pkg = ResolvedPackage(PackageSpec("a", "1"))
    del pkg.spec
    with pytest.raises(AttributeError, match="spec"):
        pkg.to_dict()


def test_result_data_class():
    fields = dataclasses.fields(ResolutionResult)
    assert [(f.name, f.type) for f in fields] == [
        ("success", "bool"),
        ("packages", "List[ResolvedPackage]"),
        ("conflicts", "List[Dict[str, str]]"),
        ("errors", "List[str]"),
    ]
    assert all(f.default_factory is list for f in fields[1:])
    assert ResolutionResult.__annotations__ == {f.name: f.type for f in fields}
    for name in ("packages", "conflicts", "errors"):
        assert name not in ResolutionResult.__dict__
    assert ResolutionResult.__doc__ == "Result of dependency resolution."
    assert ResolutionResult.__dict__["to_dict"].__qualname__ == "ResolutionResult.to_dict"

    r = ResolutionResult(True)
    assert repr(r) == "ResolutionResult(success=True, packages=[], conflicts=[], errors=[])"
    lists = [r.packages, r.conflicts, r.errors]
    assert len({id(x) for x in lists}) == 3
    other = ResolutionResult(True)
    others = [other.packages, other.conflicts, other.errors]
    assert all(a is not b for a, b in zip(lists, others, strict=True))
    given = ["e"]
    assert ResolutionResult(False, errors=given).errors is given
    assert dataclasses.replace(r, success=False).success is False


def test_result_equality_and_hashing():
    s = PackageSpec("a", "1")
    pkg = ResolvedPackage(s)
    assert ResolutionResult(True, [pkg], [{"a": "b"}], ["e"]) == ResolutionResult(
        True, [pkg], [{"a": "b"}], ["e"]
    )
    assert ResolutionResult(True, [pkg]) != ResolutionResult(True, [ResolvedPackage(s)])
    assert ResolutionResult(True) != ResolutionResult(False)
    assert ResolutionResult(True).__eq__((True, [], [], [])) is NotImplemented

    class Sub(ResolutionResult):
        pass

    assert ResolutionResult(True) != Sub(True)
    with pytest.raises(TypeError):
        hash(ResolutionResult(True))
    with pytest.raises(TypeError):
        {ResolutionResult(True)}  # noqa: B018
    with pytest.raises(TypeError):
        {ResolutionResult(True): 1}  # noqa: B018
    with pytest.raises(TypeError):
        ResolutionResult(True) < ResolutionResult(True)  # noqa: B015


def test_result_to_dict():
    s = PackageSpec("a", "1", ["x"])
    pkg = ResolvedPackage(s, None, True)
    r = ResolutionResult(False, [pkg], [{"package": "a"}], ["boom"])
    d = r.to_dict()
    assert list(d) == ["success", "packages", "conflicts", "errors"]
    assert d["success"] is False
    assert d["packages"] == [pkg.to_dict()] and d["packages"] is not r.packages
    assert d["conflicts"] is r.conflicts and d["errors"] is r.errors
    assert d["packages"][0]["spec"]["extras"] is s.extras

    empty = ResolutionResult(True)
    d = empty.to_dict()
    assert d == {"success": True, "packages": [], "conflicts": [], "errors": []}
    assert d["conflicts"] is empty.conflicts and d["errors"] is empty.errors
    d["errors"].append("late")
    assert empty.errors == ["late"]


def test_result_to_dict_propagates_errors():
    with pytest.raises(AttributeError, match="to_dict"):
        ResolutionResult(True, [ResolvedPackage(PackageSpec("a", "1")), object()]).to_dict()
    with pytest.raises(TypeError, match="not iterable"):
        ResolutionResult(True, None).to_dict()


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda: ResolvedPackage(), "__init__() takes at least 2 positional arguments (1 given)"),
        (
            lambda: ResolvedPackage(1, 2, 3, 4, 5),
            "__init__() takes at most 5 positional arguments (6 given)",
        ),
        (
            lambda: ResolvedPackage(path=None),
            "__init__() takes at least 2 positional arguments (1 given)",
        ),
        (
            lambda: ResolvedPackage(1, spec=1),
            "__init__() got multiple values for keyword argument 'spec'",
        ),
        (
            lambda: ResolvedPackage(1).to_dict(1),
            "to_dict() takes exactly 1 positional argument (2 given)",
        ),
        (
            lambda: ResolutionResult.to_dict(),
            "to_dict() takes exactly 1 positional argument (0 given)",
        ),
    ],
)
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message
