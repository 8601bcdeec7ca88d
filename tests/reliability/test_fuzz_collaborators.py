"""Clients and caches that answer anything or raise anything.

Every drawn collaborator records what it answered and what it raised.  The property:
the resolution ends (in a forked child, so a crash fails the example) with a result
or an exception; an exception outside Exception raised by a collaborator is never
swallowed; and a result's packages, conflicts and errors agree with what the
collaborators said.
"""

from __future__ import annotations

import asyncio
import random
import re
import sys
import warnings
from typing import Any

import hostile_objects as h
import load_graphs as g
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from packaging.specifiers import SpecifierSet
from packaging.version import Version
from tarnwel_master.business_layer import dependency_resolver as dr
from tarnwel_master.settings_manager import SettingsManager

FUZZ = settings(settings.get_profile("tarnwel-fuzz"))

NAMES = ["a", "b", "c", "Foo_Bar", "foo.bar"]
VERSIONS = ["1.0", "2.0", "1.0.0"]


def normalized(name: str) -> str:
    return re.sub(r"[-_.]+", "-", name.lower())


# ---- strategies ----------------------------------------------------------------

some_names = st.one_of(st.sampled_from(NAMES), h.anything)
records = st.one_of(
    st.fixed_dictionaries(
        {"name": st.sampled_from(NAMES), "version_spec": st.sampled_from(["", "==1.0", ">=1"])},
        optional={
            "markers": st.sampled_from(["", "extra == 'x'", "python_version < '3'"]),
            "extras": st.sampled_from([None, [], ["x"]]),
        },
    ),
    st.fixed_dictionaries(
        {"name": some_names, "version_spec": st.one_of(h.texts, h.anything)},
        optional={"markers": h.anything, "extras": h.anything},
    ),
    st.just({}),  # a mapping without the keys
    h.anything,
)
dependency_answers = st.one_of(st.lists(records, max_size=4), h.anything)
listings = st.one_of(
    st.lists(st.sampled_from(VERSIONS + ["3.0rc1", "bad", "latest"]), max_size=4),
    st.lists(h.anything, max_size=3),
    h.anything,
)


def call_behaviour(answers: st.SearchStrategy[Any], awaited: bool) -> st.SearchStrategy[Any]:
    """("raise", exc) at the call, or ("answer", value): an awaitable when awaited."""
    value = h.awaitables(answers) if awaited else answers
    return st.one_of(
        st.tuples(st.just("answer"), value),
        st.tuples(st.just("raise"), h.exceptions),
    )


behaviours = st.fixed_dictionaries(
    {
        "get_dependencies": call_behaviour(dependency_answers, awaited=True),
        "get_versions": call_behaviour(listings, awaited=True),
        "check_specifier_in_dist": call_behaviour(
            st.one_of(st.sampled_from([None, "", 0, "1.0", "9.9"]), h.anything), awaited=False
        ),
    }
)
good_behaviours = st.fixed_dictionaries(
    {
        "get_dependencies": st.tuples(
            st.just("answer"),
            h.awaitables(st.lists(records.filter(lambda r: type(r) is dict), max_size=3)),
        ),
        "get_versions": st.tuples(st.just("answer"), h.awaitables(st.just(["1.0", "2.0"]))),
        "check_specifier_in_dist": st.tuples(st.just("answer"), st.sampled_from([None, "1.0"])),
    }
)
requests = st.lists(
    st.one_of(
        st.builds(
            dr.PackageSpec,
            st.sampled_from(NAMES),
            st.sampled_from(VERSIONS),
            st.sampled_from([[], ["x"], ["b", "a"]]),
            st.booleans(),
        ),
        st.builds(dr.PackageSpec, some_names, st.one_of(st.sampled_from(VERSIONS), h.anything)),
        h.anything,
    ),
    max_size=4,
)
caches = st.one_of(
    st.none(),
    call_behaviour(st.one_of(st.sampled_from([None, "", "/cache/a"]), h.anything), awaited=False),
)
descriptions = st.fixed_dictionaries(
    {
        "requests": requests,
        "packages": st.dictionaries(st.sampled_from(NAMES), st.one_of(behaviours, good_behaviours)),
        "default": st.one_of(good_behaviours, behaviours),
        "cache": caches,
    }
)


# ---- recording collaborators ---------------------------------------------------


class Recorder:
    """What the collaborators handed out and what they raised."""

    def __init__(self) -> None:
        self.raised: list[BaseException] = []
        self.answers: list[Any] = []
        self.fetched: list[tuple[Any, Any]] = []

    def perform(self, behaviour: tuple) -> Any:
        kind, payload = behaviour
        if kind == "raise":
            error = type(payload)(*payload.args)
            self.raised.append(error)
            raise error
        self.answers.append(payload)
        if isinstance(payload, h.GeneratorAwaitable):
            self.answers.append(payload.value)
        if isinstance(payload, h.Awaitable):
            return RecordedAwaitable(payload, self)
        return payload


class RecordedAwaitable:
    def __init__(self, inner: h.Awaitable, recorder: Recorder):
        self.inner, self.recorder = inner, recorder

    def __await__(self) -> Any:
        if self.inner.await_error is not None:
            self.recorder.raised.append(self.inner.await_error)
        for kind, payload in self.inner.steps:
            if kind == "return":
                self.recorder.answers.append(payload)
            elif kind == "raise" and not isinstance(payload, StopIteration):
                self.recorder.raised.append(payload)
            elif kind == "raise":
                self.recorder.answers.append(payload.args[0] if payload.args else None)
        return self.inner.__await__()


class Client:
    def __init__(self, description: dict, recorder: Recorder):
        self.description, self.recorder = description, recorder

    def behaviour(self, name: Any, method: str) -> tuple:
        if type(name) is str and name in self.description["packages"]:
            return self.description["packages"][name][method]
        return self.description["default"][method]

    def get_dependencies(self, name: Any, version: Any) -> Any:
        self.recorder.fetched.append((name, version))
        return self.recorder.perform(self.behaviour(name, "get_dependencies"))

    def get_versions(self, name: Any) -> Any:
        return self.recorder.perform(self.behaviour(name, "get_versions"))

    def check_specifier_in_dist(self, name: Any, spec: Any, extras: Any) -> Any:
        return self.recorder.perform(self.behaviour(name, "check_specifier_in_dist"))


class Cache:
    def __init__(self, behaviour: tuple, recorder: Recorder):
        self.behaviour, self.recorder = behaviour, recorder

    def get_cached_package(self, name: Any, version: Any, extras_key: Any) -> Any:
        return self.recorder.perform(self.behaviour)


def drive(coro: Any, steps: int = 100_000) -> Any:
    for _ in range(steps):
        coro.send(None)
    coro.close()
    raise AssertionError("resolve did not end")


def resolve_and_check(description: dict) -> tuple:
    """Runs one resolution; returns its ending, after checking a result against the log."""
    warnings.simplefilter("ignore", RuntimeWarning)
    sys.unraisablehook = lambda report: None
    recorder = Recorder()
    resolver = dr.DependencyResolver(SettingsManager(memory_index={}, environment_paths=[]))
    resolver.client = Client(description, recorder)
    if description["cache"] is not None:
        resolver.package_cache = Cache(description["cache"], recorder)
    try:
        drive(resolver.resolve(list(description["requests"])))
    except StopIteration as stop:
        check_result(stop.value, description, recorder)
        return ("result",)
    except AssertionError:
        raise
    except BaseException as exc:  # noqa: BLE001 - any exception may end a resolution
        return ("raised", type(exc).__name__)
    raise AssertionError("unreachable")


def same(a: Any, b: Any) -> bool:
    return a is b or (type(a) is str and type(b) is str and a == b)


def check_result(result: Any, description: dict, recorder: Recorder) -> None:
    outside = [e for e in recorder.raised if not isinstance(e, Exception)]
    assert not outside, f"swallowed {outside!r}"
    assert type(result) is dr.ResolutionResult
    assert result.success is (not result.errors)
    packages = result.packages
    names = [normalized(p.spec.name) for p in packages]
    assert len(names) == len(set(names)), names

    # Direct requests first, each the first request of its name, in request order.
    first_requests: dict[str, Any] = {}
    for spec in description["requests"]:
        first_requests.setdefault(normalized(spec.name), spec)
    direct = [p for p in packages if p.is_direct]
    assert packages[: len(direct)] == direct
    assert [p.spec for p in direct] == list(first_requests.values())

    # Every dependency is a record the client gave, at a version a collaborator gave.
    given_names = [
        r.get("name") for a in recorder.answers if isinstance(a, list) for r in a if type(r) is dict
    ]
    given_versions = [recorder.answers] + [a for a in recorder.answers if isinstance(a, list)]
    for package in packages[len(direct) :]:
        assert type(package.spec) is dr.PackageSpec
        assert any(same(package.spec.name, n) for n in given_names), package.spec
        version = package.spec.version
        assert any(same(version, v) for group in given_versions for v in group), package.spec
        assert package.source <= {p.spec.name for p in direct}, package.source

    # Every error text names a package as some request spelled it: a later request of a
    # resolved version with other extras is fetched again under its own spelling. Each
    # unfailed package was fetched unless it came from the current distribution.
    spellings = [spec.name for spec in description["requests"]] + given_names
    failed = []
    for text in result.errors:
        owners = [
            p
            for p in packages
            # A name the client gave may be any object, unhashable among them.
            for spelled in {s for s in (p.spec.name, *spellings) if type(s) is str}
            if normalized(spelled) == normalized(p.spec.name)
            and text.startswith(f"Failed to fetch dependencies for {spelled}=={p.spec.version}: ")
        ]
        assert owners, text
        failed.extend(owners)
    for package in packages:
        fetched = any(
            same(n, package.spec.name) and same(v, package.spec.version)
            for n, v in recorder.fetched
        )
        if not (package.spec.from_dist or package in failed):
            assert fetched, package.spec

    # Conflicts name a resolved package, its version and another one.
    by_name = {normalized(p.spec.name): p for p in packages}
    for conflict in result.conflicts:
        assert list(conflict) == [
            "package",
            "existing_version",
            "requested_version",
            "requested_by",
        ]
        existing = by_name[normalized(conflict["package"])]
        assert conflict["existing_version"] is existing.spec.version
        assert conflict["existing_version"] != conflict["requested_version"]


@pytest.mark.fuzz
@FUZZ
@given(description=descriptions)
def test_any_collaborator_answer(isolated, description):
    outcome = isolated(lambda: resolve_and_check(description))
    assert outcome[0] == "returned", outcome


# ---- faults the fuzzing found ----------------------------------------------------


class AwaitRaises:
    def __init__(self, error: BaseException):
        self.error = error

    def __await__(self) -> Any:
        raise type(self.error)(*self.error.args)  # a fresh one: no traceback piles up


@pytest.mark.parametrize(
    "error",
    [KeyboardInterrupt(), SystemExit(3), asyncio.CancelledError(), h.CustomBaseError()],
    ids=lambda e: type(e).__name__,
)
def test_interrupt_raised_by_await_of_the_fetch_ends_resolve(error):
    """An interrupt raised by the fetch's __await__ was turned into a TypeError and
    recorded as a failed fetch, so resolve returned as if nothing had happened."""

    class Client:
        def get_dependencies(self, name, version):
            return AwaitRaises(error)

    resolver = dr.DependencyResolver(SettingsManager(memory_index={}, environment_paths=[]))
    resolver.client = Client()
    with pytest.raises(type(error)):
        asyncio.run(resolver.resolve([dr.PackageSpec("a", "1.0")]))


def test_exception_raised_by_await_of_the_fetch_is_a_recorded_type_error():
    class Client:
        def get_dependencies(self, name, version):
            return AwaitRaises(LookupError("gone"))

    resolver = dr.DependencyResolver(SettingsManager(memory_index={}, environment_paths=[]))
    resolver.client = Client()
    result = asyncio.run(resolver.resolve([dr.PackageSpec("a", "1.0")]))
    assert result.success is False
    assert result.errors[0].startswith("Failed to fetch dependencies for a==1.0: ")
    assert [p.spec.name for p in result.packages] == ["a"]


# ---- members and module names replaced by anything -------------------------------


def answering(behaviour: tuple, recorder: Recorder | None = None) -> Any:
    """A callable that raises or answers as drawn, whatever it is called with."""

    def member(*args: Any, **kwargs: Any) -> Any:
        if recorder is not None:
            return recorder.perform(behaviour)
        kind, payload = behaviour
        if kind == "raise":
            raise type(payload)(*payload.args)
        return payload

    return member


class AnyAttributes:
    """Every attribute is the value drawn for it, or raises."""

    def __init__(self, attributes: dict):
        self.attributes = attributes

    def __getattr__(self, name: str) -> Any:
        behaviour = self.attributes.get(name, ("raise", AttributeError(name)))
        return answering(behaviour)() if behaviour[0] == "raise" else behaviour[1]


def records_like(values: st.SearchStrategy[Any]) -> st.SearchStrategy[Any]:
    """Objects standing in for the module's records, with any attribute values."""
    names = ["spec", "is_direct", "source", "conflicts", "errors", "packages", "version", "name"]
    return st.builds(
        AnyAttributes,
        st.dictionaries(st.sampled_from(names), call_behaviour(values, awaited=False)),
    )


answers_of_anything = st.one_of(
    h.anything,
    st.lists(st.one_of(requests.map(lambda r: r[0] if r else None), h.anything), max_size=3),
    st.tuples(st.sampled_from(["1.0", None, ""]), h.anything),
    st.tuples(h.anything, st.booleans()),
)
coroutine_member = call_behaviour(answers_of_anything, awaited=True)
MEMBERS = {
    "_normalize_name": call_behaviour(st.one_of(st.sampled_from(NAMES), h.anything), False),
    "get_package_dependencies": coroutine_member,
    "_resolve_best_version": coroutine_member,
    "_get_latest_version": coroutine_member,
    "_get_all_versions": coroutine_member,
}
GLOBALS = {
    "logger": st.one_of(st.none(), records_like(h.anything), st.just(None).map(lambda _: 1)),
    "PACKAGING_AVAILABLE": h.anything,
    "re": records_like(h.anything),
    "PackageSpec": st.builds(answering, call_behaviour(h.anything, False)),
    "ResolvedPackage": st.builds(answering, call_behaviour(records_like(h.anything), False)),
    "ResolutionResult": st.builds(answering, call_behaviour(records_like(h.anything), False)),
    "Version": st.builds(answering, call_behaviour(records_like(h.anything), False)),
    "SpecifierSet": st.builds(answering, call_behaviour(h.anything, False)),
    "InvalidVersion": st.one_of(h.anything, st.sampled_from([BaseException, Exception, ()])),
    "InvalidSpecifier": st.one_of(h.anything, st.sampled_from([BaseException, (KeyError,)])),
}


def resolve_with_replacements(description: dict, members: dict, names: dict) -> tuple:
    warnings.simplefilter("ignore", RuntimeWarning)
    sys.unraisablehook = lambda report: None
    recorder = Recorder()
    namespace = {name: answering(b, recorder) for name, b in members.items()}
    resolver_class = type("Replaced", (dr.DependencyResolver,), namespace)
    resolver = resolver_class(SettingsManager(memory_index={}, environment_paths=[]))
    resolver.client = Client(description, recorder)
    vars(dr).update(names)  # this child process only
    try:
        drive(resolver.resolve(list(description["requests"])))
    except StopIteration as stop:
        raised = list(recorder.raised) + [b[1] for b in members.values() if b[0] == "raise"]
        outside = [e for e in raised if not isinstance(e, Exception)]
        return ("result", type(stop.value).__name__, [type(e).__name__ for e in outside])
    except AssertionError:
        raise
    except BaseException as exc:  # noqa: BLE001
        return ("raised", type(exc).__name__)
    return ("unreachable",)


@pytest.mark.fuzz
@FUZZ
@given(
    description=descriptions,
    members=st.fixed_dictionaries({}, optional=MEMBERS),
    names=st.fixed_dictionaries({}, optional=GLOBALS),
)
def test_any_member_or_module_name_replaced(isolated, description, members, names):
    outcome = isolated(lambda: resolve_with_replacements(description, members, names))
    assert outcome[0] == "returned", outcome
    assert outcome[1][0] in ("result", "raised"), outcome


# ---- well-behaved collaborators: the outcome a plain Python resolver gives ---------


def model_latest(versions: Any) -> Any:
    if not versions:
        return None
    candidates = []
    for text in versions:
        try:
            version = Version(text)
        except Exception:  # noqa: BLE001, S112
            continue
        if not version.is_prerelease and not version.is_devrelease:
            candidates.append((version, text))
    if candidates:
        return sorted(candidates, key=lambda pair: pair[0], reverse=True)[0][1]
    return versions[0]


async def model_best_version(client: Any, name: str, spec: str, extras: Any) -> tuple:
    installed = client.check_specifier_in_dist(name, spec, extras)
    if installed:
        return installed, True
    if not spec.strip():
        return model_latest(await client.get_versions(name)), False
    try:
        specifier = SpecifierSet(spec)
    except Exception:  # noqa: BLE001
        return model_latest(await client.get_versions(name)), False
    versions = await client.get_versions(name)
    if not versions:
        return None, False
    stable, prereleases = [], []
    for text in versions:
        try:
            version = Version(text)
            if not version.is_prerelease and not version.is_devrelease:
                if version in specifier:
                    stable.append((version, text))
            elif specifier.contains(version, prereleases=True):
                prereleases.append((version, text))
        except Exception:  # noqa: BLE001, S112
            continue
    matching = stable or prereleases
    if not matching:
        return None, False
    return sorted(matching, key=lambda pair: pair[0], reverse=True)[0][1], False


async def model_dependencies(client: Any, spec: Any) -> list:
    if spec.from_dist:
        return []
    records = await client.get_dependencies(spec.name, spec.version)
    if not records:
        return []
    wanted, found = set(spec.extras or []), []
    for record in records:
        markers = record.get("markers", "")
        if markers and "extra ==" in markers:
            match = re.search(r"extra\s*==\s*['\"]([^'\"]+)['\"]", markers)
            if match and match.group(1) not in wanted:
                continue
        extras = record.get("extras", [])
        version, from_dist = await model_best_version(
            client, record["name"], record["version_spec"], extras
        )
        if not version:
            raise LookupError(
                f"No version of {record['name']} matches specifier '{record['version_spec']}'"
            )
        found.append(dr.PackageSpec(record["name"], version, extras, bool(from_dist)))
    return found


async def model_resolve(client: Any, requests: list) -> tuple:
    resolved: dict[str, list] = {}
    conflicts, errors, visited = [], [], set()
    queue = [(spec, True, None) for spec in requests]
    while queue:
        spec, direct, parent = queue.pop(0)
        name = normalized(spec.name)
        key = (name, spec.version, tuple(sorted(set(spec.extras or []))))
        if key in visited:
            continue
        visited.add(key)
        origin = parent or spec.name
        if name in resolved:
            existing = resolved[name]
            if existing[0].version != spec.version:
                if (name, spec.version) in visited:
                    continue
                visited.add((name, spec.version))
            existing[2].add(origin)
            if existing[0].version != spec.version:
                conflicts.append(
                    {
                        "package": spec.name,
                        "existing_version": existing[0].version,
                        "requested_version": spec.version,
                        "requested_by": parent or "direct",
                    }
                )
                continue
        else:
            resolved[name] = [spec, direct, {origin}]
        try:
            for dependency in await model_dependencies(client, spec):
                queue.append((dependency, False, origin))
        except Exception as exc:  # noqa: BLE001
            errors.append(f"Failed to fetch dependencies for {spec.name}=={spec.version}: {exc}")
    ordered = [p for p in resolved.values() if p[1]] + [p for p in resolved.values() if not p[1]]
    packages = [(s.name, s.version, s.extras, s.from_dist, d, sorted(o)) for s, d, o in ordered]
    return not errors, packages, conflicts, errors


class InstalledGraphClient(g.GraphClient):
    """Also reports installed packages, and dependency records with extras markers."""

    def __init__(self, graph: dict, installed: dict, extras: dict, broken: set):
        super().__init__(graph)
        self.installed, self.extras, self.broken = installed, extras, broken

    async def get_dependencies(self, name: str, version: str) -> list[dict]:
        if name in self.broken:
            raise RuntimeError(f"index down for {name}")
        records = await super().get_dependencies(name, version)
        for record in records:
            extra = self.extras.get(record["name"])
            if extra:
                record["markers"] = f"extra == '{extra}'"
                record["extras"] = [extra]
        return records

    def check_specifier_in_dist(self, name: str, version_spec: str, extras: Any) -> Any:
        version = self.installed.get(name)
        if version and (not version_spec.strip() or version in SpecifierSet(version_spec)):
            return version
        return None


@pytest.mark.fuzz
@FUZZ
@given(seed=st.integers(0, 2**32), size=st.integers(2, 30))
def test_well_behaved_collaborators_give_what_a_plain_resolver_gives(seed, size):
    rng = random.Random(seed)
    graph = g.random_graph(rng, size)
    names = list(graph)
    installed = {
        n: rng.choice(["1.0", "2.0"]) for n in rng.sample(names, rng.randint(0, min(3, len(names))))
    }
    extras = {
        n: rng.choice(["x", "y"]) for n in rng.sample(names, rng.randint(0, min(3, len(names))))
    }
    broken = set(rng.sample(names, rng.randint(0, min(2, len(names)))))
    requests = g.random_requests(rng, graph)
    for spec in requests:
        spec.extras = rng.choice([[], ["x"], ["y", "x"]])

    expected = g.drive(
        model_resolve(InstalledGraphClient(graph, installed, extras, broken), requests)
    )
    resolver = g.resolver_for(graph)
    resolver.client = InstalledGraphClient(graph, installed, extras, broken)
    result = g.drive(resolver.resolve(requests))
    packages = [
        (
            p.spec.name,
            p.spec.version,
            p.spec.extras,
            p.spec.from_dist,
            p.is_direct,
            sorted(p.source),
        )
        for p in result.packages
    ]
    assert (result.success, packages, result.conflicts, result.errors) == expected
