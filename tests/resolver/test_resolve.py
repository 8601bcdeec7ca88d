"""resolve end to end over an in-memory index: tree shapes, conflicts, cache, failures."""

import asyncio
import logging
from types import SimpleNamespace

import pytest
from resolver_support import MODULE_LOGGER, FakeClient, dep, dr, make_resolver, run

PackageSpec = dr.PackageSpec


def spec(name, version="1.0", extras=None):
    return PackageSpec(name, version, extras or [])


def shape(result):
    """Each package as (name, version, is_direct, sorted source, path)."""
    return [
        (p.spec.name, p.spec.version, p.is_direct, sorted(p.source), p.path)
        for p in result.packages
    ]


def conflict(package, existing, requested, by):
    return {
        "package": package,
        "existing_version": existing,
        "requested_version": requested,
        "requested_by": by,
    }


def conflict_line(package, existing, requested, by):
    return (
        "warning",
        f"Conflict: {package} version {requested} requested by {by}, but version {existing} "
        f"already resolved. Using {existing}.",
    )


def found(count, name, version):
    return ("debug", f"Found {count} dependencies for {name}=={version}")


def summary(direct, dependencies):
    return (
        "info",
        f"Resolved {direct + dependencies} packages ({direct} direct, {dependencies} dependencies)",
    )


class Cache:
    def __init__(self, answers=None):
        self.answers = answers or {}
        self.calls = []

    def get_cached_package(self, *args):
        self.calls.append(args)
        return self.answers.get(args[0])


def test_empty_request(log):
    cache = Cache()
    r = make_resolver(FakeClient(), package_cache=cache)
    specs = []
    result = run(r.resolve(specs))
    assert type(result) is dr.ResolutionResult
    assert result == dr.ResolutionResult(True)
    assert log == [summary(0, 0)]
    assert r.client.calls == [] and cache.calls == [] and specs == []


def test_chain(log):
    index = {
        "A": {"1.0": [dep("B", "==2.0")]},
        "B": {"1.0": [], "2.0": [dep("C", ">=1")]},
        "C": {"1.0": [], "1.5": [], "2.0b1": []},
    }
    r = make_resolver(FakeClient(index))
    request = [spec("A")]
    result = run(r.resolve(request))
    assert result.success is True and result.conflicts == [] and result.errors == []
    assert shape(result) == [
        ("A", "1.0", True, ["A"], None),
        ("B", "2.0", False, ["A"], None),
        ("C", "1.5", False, ["A"], None),
    ]
    assert result.packages[0].spec is request[0]
    assert log == [found(1, "A", "1.0"), found(1, "B", "2.0"), summary(1, 2)]
    assert r.client.calls == [
        ("get_dependencies", "A", "1.0"),
        ("check_specifier_in_dist", "B", "==2.0", []),
        ("get_versions", "B"),
        ("get_dependencies", "B", "2.0"),
        ("check_specifier_in_dist", "C", ">=1", []),
        ("get_versions", "C"),
        ("get_dependencies", "C", "1.5"),
    ]


def test_logs_reach_the_module_logger(caplog):
    index = {"A": {"1.0": [dep("B", "==1.0")]}, "B": {"1.0": []}}
    with caplog.at_level(logging.DEBUG, logger=MODULE_LOGGER):
        run(make_resolver(FakeClient(index)).resolve([spec("A"), spec("a", "2")]))
    records = [r for r in caplog.records if r.name == MODULE_LOGGER]
    assert [(r.levelname, r.getMessage()) for r in records] == [
        ("DEBUG", found(1, "A", "1.0")[1]),
        ("WARNING", conflict_line("a", "1.0", "2", "direct")[1]),
        ("INFO", summary(1, 1)[1]),
        ("WARNING", "Found 1 version conflicts"),
    ]
    assert all(r.args == () for r in records)


def test_same_package_requested_again_leaves_no_trace(log):
    index = {"Foo_Bar": {"1": [dep("x", markers="extra == 'y'")]}, "x": {"1": []}}
    requests = [
        spec("Foo_Bar", "1", ["z", "y"]),
        spec("foo-bar", "1", ["y", "z", "y"]),
        spec("FOO.BAR", "1", ["z", "y"]),
    ]
    r = make_resolver(FakeClient(index))
    result = run(r.resolve(requests))
    assert shape(result) == [
        ("Foo_Bar", "1", True, ["Foo_Bar"], None),
        ("x", "1", False, ["Foo_Bar"], None),
    ]
    assert result.packages[0].spec is requests[0]
    assert result.conflicts == [] and result.success is True
    assert log == [found(1, "Foo_Bar", "1"), summary(1, 1)]
    assert [c for c in r.client.calls if c[0] == "get_dependencies"] == [
        ("get_dependencies", "Foo_Bar", "1"),
        ("get_dependencies", "x", "1"),
    ], "the same extras in another order or repeated are the same visit"


def test_direct_request_met_again_with_extras_is_expanded_again(log):
    index = {
        "requests": {
            "2.0": [dep("idna", "==3"), dep("PySocks", "==1.7", markers="extra == 'socks'")]
        },
        "idna": {"3": []},
        "PySocks": {"1.7": []},
    }
    cache = Cache()
    r = make_resolver(FakeClient(index), package_cache=cache)
    requests = [spec("requests", "2.0"), spec("requests", "2.0", ["socks"])]
    result = run(r.resolve(requests))
    assert result.success is True and result.conflicts == [] and result.errors == []
    assert shape(result) == [
        ("requests", "2.0", True, ["requests"], None),
        ("idna", "3", False, ["requests"], None),
        ("PySocks", "1.7", False, ["requests"], None),
    ]
    assert result.packages[0].spec is requests[0], "the first record stays"
    assert cache.calls == [("requests", "2.0", ""), ("idna", "3", ""), ("PySocks", "1.7", "")]
    assert [c for c in r.client.calls if c[0] == "get_dependencies"] == [
        ("get_dependencies", "requests", "2.0"),
        ("get_dependencies", "requests", "2.0"),
        ("get_dependencies", "idna", "3"),
        ("get_dependencies", "PySocks", "1.7"),
    ]
    assert log == [
        found(1, "requests", "2.0"),
        found(2, "requests", "2.0"),
        summary(1, 2),
    ]


def test_dependency_met_again_with_extras_is_expanded_again(log):
    index = {
        "celery": {"5": [dep("kombu", "==5")]},
        "worker": {"1": [dep("kombu", "==5", extras=["redis"]), dep("kombu", "==6", ["sqs"])]},
        "kombu": {
            "5": [dep("redis", ">=4", markers="extra == 'redis'")],
            "6": [dep("boto", markers="extra == 'sqs'")],
        },
        "redis": {"4.5": []},
        "boto": {"1": []},
    }
    r = make_resolver(FakeClient(index))
    result = run(r.resolve([spec("celery", "5"), spec("worker", "1")]))
    assert shape(result) == [
        ("celery", "5", True, ["celery"], None),
        ("worker", "1", True, ["worker"], None),
        ("kombu", "5", False, ["celery", "worker"], None),
        ("redis", "4.5", False, ["worker"], None),
    ]
    assert result.packages[2].spec.extras == [], "the record of the first visit stays"
    assert result.conflicts == [conflict("kombu", "5", "6", "worker")]
    assert ("get_dependencies", "kombu", "6") not in r.client.calls, "a conflict is not expanded"


def test_direct_conflicts(log):
    index = {"Foo": {"1.0": []}}
    requests = [
        spec("Foo", "1.0"),
        spec("foo", "2.0"),
        spec("foo", "2.0"),
        spec("foo", "2.0", ["x"]),  # the same losing version with other extras: no second record
        spec("FOO", "1.0.0"),
    ]
    result = run(make_resolver(FakeClient(index)).resolve(requests))
    assert result.success is True and result.errors == []
    assert shape(result) == [("Foo", "1.0", True, ["FOO", "Foo", "foo"], None)]
    assert result.conflicts == [
        conflict("foo", "1.0", "2.0", "direct"),
        conflict("FOO", "1.0", "1.0.0", "direct"),
    ]
    assert log == [
        conflict_line("foo", "1.0", "2.0", "direct"),
        conflict_line("FOO", "1.0", "1.0.0", "direct"),
        summary(1, 0),
        ("warning", "Found 2 version conflicts"),
    ]


def test_dependency_already_requested_directly():
    index = {
        "A": {"1": [dep("C", "==1")]},
        "B": {"1": [dep("A", "==1"), dep("D", "==1")]},
        "C": {"1": []},
        "D": {"1": []},
    }
    result = run(make_resolver(FakeClient(index)).resolve([spec("A", "1"), spec("B", "1")]))
    assert shape(result) == [
        ("A", "1", True, ["A"], None),
        ("B", "1", True, ["B"], None),
        ("C", "1", False, ["A"], None),
        ("D", "1", False, ["B"], None),
    ]
    assert result.conflicts == []


def test_direct_request_wins_over_earlier_dependency(log):
    index = {"A": {"1": [dep("B", "==2")]}, "B": {"1": [], "2": []}}
    result = run(make_resolver(FakeClient(index)).resolve([spec("A", "1"), spec("B", "1")]))
    assert shape(result) == [("A", "1", True, ["A"], None), ("B", "1", True, ["A", "B"], None)]
    assert result.conflicts == [conflict("B", "1", "2", "A")]


def test_origin_is_the_root_request(log):
    index = {"A": {"1": [dep("B", "==1")]}, "B": {"1": [dep("C", "==2")]}, "C": {"1": [], "2": []}}
    result = run(make_resolver(FakeClient(index)).resolve([spec("A", "1"), spec("C", "1")]))
    assert shape(result) == [
        ("A", "1", True, ["A"], None),
        ("C", "1", True, ["A", "C"], None),
        ("B", "1", False, ["A"], None),
    ]
    assert result.conflicts == [conflict("C", "1", "2", "A")]
    assert log[-2:] == [summary(2, 1), ("warning", "Found 1 version conflicts")]


def test_conflicts_at_different_depths(log):
    index = {
        "A": {"1": [dep("B", "==1"), dep("C", "==1")]},
        "B": {"1": [], "2": [], "3": []},
        "C": {"1": [dep("D", "==1")]},
        "D": {"1": [dep("B", "==2")]},
        "E": {"1": [dep("F", "==1")]},
        "F": {"1": [dep("B", "==3"), dep("B", "==2")]},
    }
    result = run(make_resolver(FakeClient(index)).resolve([spec("A", "1"), spec("E", "1")]))
    assert shape(result) == [
        ("A", "1", True, ["A"], None),
        ("E", "1", True, ["E"], None),
        ("B", "1", False, ["A", "E"], None),
        ("C", "1", False, ["A"], None),
        ("F", "1", False, ["E"], None),
        ("D", "1", False, ["A"], None),
    ]
    # B==2 from D comes after B==2 from F: the same losing version adds nothing more.
    assert result.conflicts == [conflict("B", "1", "3", "E"), conflict("B", "1", "2", "E")]
    assert [line for line in log if line[0] == "warning"] == [
        conflict_line("B", "1", "3", "E"),
        conflict_line("B", "1", "2", "E"),
        ("warning", "Found 2 version conflicts"),
    ]


def test_an_empty_root_name_is_no_origin(log):
    index = {
        "": {"1": [dep("B", "==1")]},
        "B": {"1": [dep("C", "==1"), dep("B", "==2")], "2": []},
        "C": {"1": []},
    }
    result = run(make_resolver(FakeClient(index)).resolve([spec("", "1")]))
    assert shape(result) == [
        ("", "1", True, [""], None),
        ("B", "1", False, ["B"], None),
        ("C", "1", False, ["B"], None),
    ]
    assert result.conflicts == [conflict("B", "1", "2", "B")]


@pytest.mark.parametrize("loop_version", ["1", "2"])
def test_cycles_end(log, loop_version):
    index = {"A": {"1": [dep("B", "==1")], "2": []}, "B": {"1": [dep("A", f"=={loop_version}")]}}
    result = run(make_resolver(FakeClient(index)).resolve([spec("A", "1")]))
    assert shape(result) == [("A", "1", True, ["A"], None), ("B", "1", False, ["A"], None)]
    expected = [] if loop_version == "1" else [conflict("A", "1", "2", "A")]
    assert result.conflicts == expected


def test_failing_fetch_is_recorded_and_the_walk_goes_on(log):
    index = {
        "A": {"1": [dep("B", "==2.0"), dep("C", "==1")]},
        "B": {"2.0": RuntimeError("boom")},
        "C": {"1": [dep("D", "==1")]},
        "D": {"1": []},
        "X": {"1": KeyError("name")},
    }
    cache = Cache({"B": "/cache/b.whl"})
    r = make_resolver(FakeClient(index), package_cache=cache)
    result = run(r.resolve([spec("A", "1"), spec("X", "1")]))
    assert result.success is False
    assert shape(result) == [
        ("A", "1", True, ["A"], None),
        ("X", "1", True, ["X"], None),
        ("B", "2.0", False, ["A"], "/cache/b.whl"),
        ("C", "1", False, ["A"], None),
        ("D", "1", False, ["A"], None),
    ]
    errors = [
        "Failed to fetch dependencies for X==1: 'name'",
        "Failed to fetch dependencies for B==2.0: boom",
    ]
    assert result.errors == errors
    assert log == [
        found(2, "A", "1"),
        ("error", errors[0]),
        ("error", errors[1]),
        found(1, "C", "1"),
        summary(2, 3),
    ]


def test_unsatisfiable_dependency_fails_its_package(log):
    index = {
        "A": {"1": [dep("C", "==1"), dep("B", "==9")]},
        "B": {"1.0": []},
        "C": {"1": []},
        "D": {"1": [dep("B", "")]},
    }
    result = run(make_resolver(FakeClient(index)).resolve([spec("A", "1"), spec("D", "1")]))
    error = "Failed to fetch dependencies for A==1: No version of B matches specifier '==9'"
    assert result.success is False and result.errors == [error]
    assert shape(result) == [
        ("A", "1", True, ["A"], None),
        ("D", "1", True, ["D"], None),
        ("B", "1.0", False, ["D"], None),
    ]
    assert log == [
        ("warning", "No stable versions of B match specifier ==9"),
        ("debug", "Could not resolve version for B with spec ==9"),
        ("error", error),
        found(1, "D", "1"),
        summary(2, 1),
    ]


def test_argument_refusal_of_the_fetch_is_a_recorded_failure(log):
    client = FakeClient({"b": {"1": []}})
    result = run(make_resolver(client).resolve([PackageSpec("a", 1), spec("b", "1")]))
    message = (
        "Failed to fetch dependencies for a==1: "
        "Argument 'version' has incorrect type (expected str, got int)"
    )
    assert result.errors == [message] and result.success is False
    assert [p.spec.name for p in result.packages] == ["a", "b"]
    assert log[0] == ("error", message)


def test_spec_like_objects_are_read_by_attribute(log):
    index = {"a": {"1": [dep("b", "==1")]}, "b": {"1": []}}
    full = SimpleNamespace(name="a", version="1", extras=[], from_dist=False)
    partial = SimpleNamespace(name="c", version="2", extras=None)  # no from_dist
    result = run(make_resolver(FakeClient(index)).resolve([full, partial]))
    assert [(p.spec.name, p.is_direct) for p in result.packages] == [
        ("a", True),
        ("c", True),
        ("b", False),
    ]
    assert result.packages[0].spec is full
    assert result.errors == [
        "Failed to fetch dependencies for c==2: "
        "'types.SimpleNamespace' object has no attribute 'from_dist'"
    ]


def test_distribution_packages_are_not_expanded(log):
    index = {"A": {"1": [dep("B", ">=1")]}, "B": {"3.0": RuntimeError("must not be fetched")}}
    client = FakeClient(index, dist={"B": "3.0"})
    result = run(make_resolver(client).resolve([spec("A", "1")]))
    assert result.success is True
    assert [(p.spec.name, p.spec.version, p.spec.from_dist) for p in result.packages] == [
        ("A", "1", False),
        ("B", "3.0", True),
    ]
    assert result.to_dict()["packages"][1]["from_dist"] is True
    assert log == [
        ("info", "Package B satisfied by current distribution: 3.0"),
        found(1, "A", "1"),
        ("debug", "Skipping dependency resolution for B (from current dist)"),
        summary(1, 1),
    ]
    assert ("get_dependencies", "B", "3.0") not in client.calls


def test_requested_extras_select_marked_dependencies():
    index = {
        "A": {
            "1": [
                dep("T", "==1", markers="extra == 'test'"),
                dep("D", "==1", markers="extra == 'doc'"),
            ]
        },
        "T": {"1": []},
        "D": {"1": []},
    }
    result = run(make_resolver(FakeClient(index)).resolve([spec("A", "1", ["test"])]))
    assert [p.spec.name for p in result.packages] == ["A", "T"]


@pytest.mark.parametrize(
    ("extras", "key"),
    [(["b", "a"], "a,b"), ([], ""), (None, ""), (["a", "a"], "a,a"), (("z", "B"), "B,z")],
)
def test_cache_key_and_arguments(log, extras, key):
    cache = Cache()
    request = PackageSpec("Foo_Bar", "1.0", extras)
    run(make_resolver(FakeClient({"Foo_Bar": {"1.0": []}}), package_cache=cache).resolve([request]))
    assert cache.calls == [("Foo_Bar", "1.0", key)]
    assert request.extras == extras, "the request's own extras list is not reordered"


@pytest.mark.parametrize(("answer", "path"), [(None, None), ("", None), ("/c/a.whl", "/c/a.whl")])
def test_cache_answers(log, answer, path):
    cache = Cache({"a": answer})
    result = run(make_resolver(FakeClient(), package_cache=cache).resolve([spec("a")]))
    assert result.packages[0].path == path


def test_cache_is_consulted_once_per_new_package(log):
    index = {
        "a": {"1": [dep("b", "==1"), dep("b", "==2"), dep("a", "==1")]},
        "b": {"1": [], "2": []},
    }
    cache = Cache()
    r = make_resolver(FakeClient(index), package_cache=cache)
    run(r.resolve([spec("a", "1"), spec("A", "2")]))
    assert cache.calls == [("a", "1", ""), ("b", "1", "")]


def test_falsy_cache_is_not_consulted(log):
    class Empty(Cache):
        def __len__(self):
            return 0

    cache = Empty()
    result = run(make_resolver(FakeClient(), package_cache=cache).resolve([spec("a")]))
    assert cache.calls == [] and result.packages[0].path is None


class Fatal(BaseException):
    pass


def raising_logger(level):
    class Logger:
        def __getattr__(self, name):
            def log(message):
                if name == level:
                    raise OSError("log full")

            return log

    return Logger()


@pytest.mark.parametrize(
    ("requests", "cache", "error", "match"),
    [
        ([PackageSpec(None, "1")], None, TypeError, "Argument 'name' has incorrect type"),
        ([PackageSpec("a", ["1"])], None, TypeError, "unhashable"),
        ([SimpleNamespace(version="1")], None, AttributeError, "name"),
        ([SimpleNamespace(name="a", version="1")], None, AttributeError, "extras"),
        ([spec("a", extras=[["x"]])], None, TypeError, "unhashable"),
        ([spec("a", extras=[1])], Cache, TypeError, "expected str instance, int found"),
        ([spec("a", extras=["b", 1])], Cache, TypeError, "not supported"),
        ([spec("a")], lambda: Cache({"a": b"/p"}), TypeError, "Argument 'path' has incorrect type"),
        ([spec("a")], SimpleNamespace, AttributeError, "get_cached_package"),
    ],
)
def test_unguarded_failures_end_resolve(log, requests, cache, error, match):
    r = make_resolver(FakeClient({"a": {"1.0": []}}), package_cache=cache and cache())
    with pytest.raises(error, match=match):
        run(r.resolve(requests))
    assert log == []


@pytest.mark.parametrize("level", ["info", "warning"])
def test_logger_failures_end_resolve(monkeypatch, level):
    monkeypatch.setattr(dr, "logger", raising_logger(level))
    r = make_resolver(FakeClient({"a": {"1.0": []}}))
    with pytest.raises(OSError, match="log full"):
        run(r.resolve([spec("a"), spec("a", "2")]))


def test_non_exceptions_are_not_caught(log):
    async def fatal():
        raise Fatal()

    r = make_resolver(FakeClient({"a": {"1.0": fatal}}))
    with pytest.raises(Fatal):
        run(r.resolve([spec("a")]))
    assert log == []


def test_cancellation_during_a_pending_fetch(monkeypatch, log):
    made = []
    real = dr.ResolutionResult

    def recording_result(**kwargs):
        made.append(real(**kwargs))
        return made[-1]

    monkeypatch.setattr(dr, "ResolutionResult", recording_result)
    pending = []

    async def never():
        pending.append(asyncio.get_running_loop().create_future())
        await pending[0]

    index = {"a": {"1": [dep("b", "==1")]}, "b": {"1": never}}
    r = make_resolver(FakeClient(index, suspend=True))

    async def scenario():
        task = asyncio.ensure_future(r.resolve([spec("a", "1")]))
        for _ in range(100):
            await asyncio.sleep(0)
            if pending:
                break
        assert pending and not task.done()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    run(scenario())
    assert pending[0].cancelled()
    assert made[0].errors == [] and made[0].success is True
    assert [p.spec.name for p in made[0].packages] == []
    assert log == [found(1, "a", "1")]


def test_subclass_overrides_are_honoured(log):
    class Sub(dr.DependencyResolver):
        def _normalize_name(self, name):
            return name.split(":")[-1].lower()

        async def get_package_dependencies(
            self, package_name, version, extras=None, from_dist=False
        ):
            self.seen.append((package_name, version, extras, from_dist))
            if package_name == "root":
                return iter([spec("x:dep", "1"), spec("y:DEP", "2")])
            if package_name == "broken":
                return self.partial()
            return 42

        def partial(self):
            yield spec("late", "1")
            raise LookupError("half way")

    r = make_resolver(cls=Sub)
    r.seen = []
    result = run(r.resolve([spec("root", "1"), PackageSpec("broken", "1", None, True)]))
    assert [p.spec.name for p in result.packages] == ["root", "broken", "x:dep", "late"]
    assert result.conflicts == [conflict("y:DEP", "1", "2", "root")]
    assert result.errors == [
        "Failed to fetch dependencies for broken==1: half way",
        "Failed to fetch dependencies for x:dep==1: 'int' object is not iterable",
        "Failed to fetch dependencies for late==1: 'int' object is not iterable",
    ]
    assert r.seen[:2] == [("root", "1", [], False), ("broken", "1", None, True)]


def test_members_are_called_as_specified():
    calls = []

    class Sub(dr.DependencyResolver):
        def _normalize_name(self, *args, **kwargs):
            calls.append(("_normalize_name", args, kwargs))
            return super()._normalize_name(*args, **kwargs)

        async def get_package_dependencies(self, *args, **kwargs):
            calls.append(("get_package_dependencies", args, kwargs))
            return await super().get_package_dependencies(*args, **kwargs)

    index = {"a": {"1": [dep("B", "==1"), dep("a", "==1", extras=["x"])]}, "B": {"1": []}}
    r = make_resolver(FakeClient(index), cls=Sub)
    run(r.resolve([spec("a", "1", ["x"]), spec("A", "1", ["x"])]))
    assert calls == [
        ("_normalize_name", ("a",), {}),
        ("get_package_dependencies", ("a", "1", ["x"]), {"from_dist": False}),
        ("_normalize_name", ("A",), {}),
        ("_normalize_name", ("B",), {}),
        ("get_package_dependencies", ("B", "1", []), {"from_dist": False}),
        ("_normalize_name", ("a",), {}),
    ]


REQUESTS = [
    [spec("A", "1")],
    [spec("E", "1"), spec("B", "2")],
    [spec("F", "1"), spec("A", "1"), spec("missing", "1")],
]
GRAPH = {
    "A": {"1": [dep("B", "==1"), dep("C", "==1")]},
    "B": {"1": [], "2": [dep("C", ">=1")]},
    "C": {"1": [dep("D", "==1")], "2": []},
    "D": {"1": []},
    "E": {"1": [dep("F", "==1")]},
    "F": {"1": [dep("B", "==2"), dep("A", "==1")]},
}


def test_interleaved_resolves_match_sequential_ones(log):
    client = FakeClient(GRAPH, suspend=True)
    r = make_resolver(client)
    sequential = [run(r.resolve(list(request))).to_dict() for request in REQUESTS]
    assert client.most_in_flight == 1, "one resolve has one fetch in flight at a time"

    async def together():
        return await asyncio.gather(*(r.resolve(list(request)) for request in REQUESTS))

    interleaved = [result.to_dict() for result in run(together())]
    assert interleaved == sequential
    assert client.most_in_flight > 1, "the calls did interleave"
    assert sequential[2]["success"] is False


def test_cancelling_one_interleaved_resolve_leaves_the_others_intact(log):
    async def never():
        await asyncio.get_running_loop().create_future()

    graph = dict(GRAPH, stuck={"1": never})
    client = FakeClient(graph, suspend=True)
    resolvers = [make_resolver(client), make_resolver(client)]
    sequential = [run(resolvers[0].resolve(list(request))).to_dict() for request in REQUESTS]

    async def scenario():
        stuck = asyncio.ensure_future(resolvers[1].resolve([spec("A", "1"), spec("stuck", "1")]))
        others = [
            asyncio.ensure_future(resolvers[i % 2].resolve(list(request)))
            for i, request in enumerate(REQUESTS * 3)
        ]
        for _ in range(5):
            await asyncio.sleep(0)
        stuck.cancel()
        results = await asyncio.gather(*others)
        with pytest.raises(asyncio.CancelledError):
            await stuck
        return results

    results = [result.to_dict() for result in run(scenario())]
    assert results == sequential * 3


def test_the_road_of_one_request_through_the_host_client(log):
    from tarnwel_master.settings_manager import SettingsManager

    settings = SettingsManager(
        memory_index={
            "App": {
                "1.0": [
                    "Lib[sec]>=1.0",
                    "Extra-Only; extra == 'test'",
                    "Old<1; python_version < '3'",
                ]
            },
            "lib": {"1.0": [], "1.5": ["tiny==0.1"], "2.0b1": []},
            "tiny": {"0.1": []},
            "old": {"0.5": [], "1.0": []},
            "extra-only": {"1": []},
        },
        environment_paths=[],  # nothing installed
    )
    resolver = dr.DependencyResolver(settings)
    result = run(resolver.resolve([PackageSpec("App", "1.0")]))
    assert result.to_dict() == {
        "success": True,
        "packages": [
            {
                "spec": {"name": n, "version": v, "extras": e, "from_dist": False},
                "path": None,
                "is_direct": n == "App",
                "from_dist": False,
            }
            for n, v, e in [
                ("App", "1.0", []),
                ("Lib", "1.5", ["sec"]),
                ("Old", "0.5", []),
                ("tiny", "0.1", []),
            ]
        ],
        "conflicts": [],
        "errors": [],
    }
    assert log[-1] == summary(1, 3)
