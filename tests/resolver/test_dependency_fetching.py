"""get_package_dependencies: one package version becomes its dependencies' PackageSpecs."""

import pytest
from resolver_support import FakeClient, dep, dr, make_resolver, run


def fetch(records, extras=None, versions=("1.0",), **kwargs):
    index = {"pkg": {"1.0": records}}
    client = FakeClient(index, versions={"dep": list(versions)}, **kwargs)
    r = make_resolver(client)
    return run(r.get_package_dependencies("pkg", "1.0", extras)), r


class Chooser(dr.DependencyResolver):
    """Version selection replaced by a table of answers, recording its arguments."""

    answers = {}

    async def _resolve_best_version(self, *args, **kwargs):
        assert not kwargs, "called with three positional arguments"
        self.asked.append(args)
        return self.answers[args[0]]


def chooser(records, answers):
    r = make_resolver(FakeClient({"pkg": {"1.0": records}}), cls=Chooser)
    r.asked = []
    r.answers = answers
    return r


MARKERS = [
    (None, None, True),
    ("", ["test"], True),
    ("extra == 'test'", None, False),
    ("extra == 'test'", [], False),
    ("extra == 'test'", ["doc", "test"], True),
    ('extra == "test"', ["test"], True),
    ("extra == 'test\"", ["test"], True),
    ("extra=='test'", None, True),
    ("extra == 'a' or extra == 'b'", ["b"], False),
    ("extra == 'a' or extra == 'b'", ["a"], True),
    ("python_version < '3.8'", None, True),
    ("extra == test", None, True),
    ("extra == 'Test'", ["test"], False),
    ("sys_platform == 'win32' and extra ==   'x'", ["x"], True),
    ("sys_platform == 'win32' and extra ==   'x'", None, False),
]


@pytest.mark.parametrize(("markers", "extras", "processed"), MARKERS)
def test_marker_filter(log, markers, extras, processed):
    deps, r = fetch([dep("dep", markers=markers)], extras)
    assert deps == ([dr.PackageSpec("dep", "1.0")] if processed else [])
    assert log[-1] == ("debug", f"Found {len(deps)} dependencies for pkg==1.0")
    assert (("get_versions", "dep") in r.client.calls) is processed


class RecordingRecord:
    """A dependency record that reports how it is read."""

    def __init__(self, reads, **fields):
        self.reads, self.fields = reads, fields

    def get(self, key, default):
        self.reads.append(("get", key, default))
        return self.fields.get(key, default)

    def __getitem__(self, key):
        self.reads.append(("item", key))
        return self.fields[key]


def test_records_are_read_in_order():
    reads = []
    records = [
        RecordingRecord(reads, name="skipped", version_spec="", markers="extra == 'x'"),
        RecordingRecord(reads, name="dep", version_spec=""),
    ]
    deps, _ = fetch(records)
    assert [d.name for d in deps] == ["dep"]
    assert reads == [
        ("get", "markers", ""),
        ("get", "markers", ""),
        ("item", "name"),
        ("item", "version_spec"),
        ("get", "extras", []),
    ]


def test_specs_carry_the_records_values():
    given = ["sec"]
    records = [dep("a", ">=1", extras=given), dep("b", "==2"), dep("c", "==3"), dep("d")]
    r = chooser(records, {"a": ("1.5", False), "b": ("2", True), "c": ("3", 0), "d": ("4", "yes")})
    deps = run(r.get_package_dependencies("pkg", "1.0", ["ignored"]))
    assert [(d.name, d.version, d.extras, d.from_dist) for d in deps] == [
        ("a", "1.5", ["sec"], False),
        ("b", "2", [], True),
        ("c", "3", [], False),
        ("d", "4", [], True),
    ]
    assert all(type(d) is dr.PackageSpec and type(d.from_dist) is bool for d in deps)
    assert deps[0].extras is given
    assert deps[1].extras is not deps[2].extras, "each record gets its own default list"
    assert r.asked == [("a", ">=1", given), ("b", "==2", []), ("c", "==3", []), ("d", "", [])]


@pytest.mark.parametrize("no_version", [None, ""])
def test_a_dependency_without_a_version_fails_the_call(log, no_version):
    records = [dep("b", "==1"), dep("a", ">=9"), dep("c", "~=2")]
    r = chooser(records, {"a": (no_version, True), "b": ("1", False), "c": ("2", False)})
    with pytest.raises(LookupError) as info:
        run(r.get_package_dependencies("pkg", "1.0"))
    assert type(info.value) is LookupError
    assert str(info.value) == "No version of a matches specifier '>=9'"
    assert log == [("debug", "Could not resolve version for a with spec >=9")]
    assert [asked[0] for asked in r.asked] == ["b", "a"], "the records after it are not read"


@pytest.mark.parametrize(
    ("answer", "message"),
    [
        (("1.0",), "need more than 1 value to unpack"),
        ((), "need more than 0 values to unpack"),
        (("1.0", False, "x"), "too many values to unpack (expected 2)"),
        (lambda: iter(["1.0", False, "x"]), "too many values to unpack (expected 2)"),
        ("1", "need more than 1 value to unpack"),
    ],
)
def test_version_choice_must_unpack_into_two(answer, message):
    r = chooser([dep("a")], {"a": answer() if callable(answer) else answer})
    with pytest.raises(ValueError) as info:
        run(r.get_package_dependencies("pkg", "1.0"))
    assert str(info.value) == message


def test_version_choice_may_be_any_pair():
    r = chooser([dep("a"), dep("b")], {"a": ["1", 1], "b": iter(("2", None))})
    deps = run(r.get_package_dependencies("pkg", "1.0"))
    assert [(d.version, d.from_dist) for d in deps] == [("1", True), ("2", False)]


@pytest.mark.parametrize("from_dist", [True, 1, "yes", [0]])
def test_distribution_packages_are_not_expanded(log, from_dist):
    client = FakeClient()  # any fetch would fail: the index is empty
    r = make_resolver(client)
    assert run(r.get_package_dependencies("pkg", "1.0", None, from_dist)) == []
    assert run(r.get_package_dependencies("pkg", "1.0", from_dist=from_dist)) == []
    assert client.calls == []
    assert log == [("debug", "Skipping dependency resolution for pkg (from current dist)")] * 2


@pytest.mark.parametrize("answer", [None, [], (), ""])
def test_no_dependencies_logs_nothing(log, answer):
    deps, _ = fetch(answer)
    assert deps == [] and type(deps) is list
    assert log == []


def test_all_skipped_logs_count_zero(log):
    deps, _ = fetch([dep("x", markers="extra == 'a'"), dep("y", markers="extra == 'b'")], ["c"])
    assert deps == []
    assert log == [("debug", "Found 0 dependencies for pkg==1.0")]


def test_full_log_in_order(log):
    records = [dep("dep", "==1.0"), dep("dep", "", extras=["e"])]
    client = FakeClient({"pkg": {"1.0": records}}, versions={"dep": ["1.0"]}, dist={})
    r = make_resolver(client)
    deps = run(r.get_package_dependencies("pkg", "1.0", ["e"]))
    assert deps == [dr.PackageSpec("dep", "1.0"), dr.PackageSpec("dep", "1.0", ["e"])]
    assert log == [("debug", "Found 2 dependencies for pkg==1.0")]
    assert [c for c in client.calls if c[0] != "get_versions"] == [
        ("get_dependencies", "pkg", "1.0"),
        ("check_specifier_in_dist", "dep", "==1.0", []),
        ("check_specifier_in_dist", "dep", "", ["e"]),
    ]


def test_unsatisfiable_specifier_through_the_selection(log):
    records = [dep("dep", "==1.0"), dep("gone", ">=5"), dep("dep", "", extras=["e"])]
    client = FakeClient({"pkg": {"1.0": records}}, versions={"dep": ["1.0"], "gone": ["1.0"]})
    with pytest.raises(LookupError, match=r"^No version of gone matches specifier '>=5'$"):
        run(make_resolver(client).get_package_dependencies("pkg", "1.0", ["e"]))
    assert log == [
        ("warning", "No stable versions of gone match specifier >=5"),
        ("debug", "Could not resolve version for gone with spec >=5"),
    ]
    assert [c[1] for c in client.calls if c[0] == "check_specifier_in_dist"] == ["dep", "gone"]


class NoGet:
    def __getitem__(self, key):
        return "x"


@pytest.mark.parametrize(
    ("records", "error", "match"),
    [
        ([dep("dep"), {"version_spec": ""}], KeyError, "name"),
        ([dep("dep"), {"name": "b"}], KeyError, "version_spec"),
        ([dep("dep"), NoGet()], AttributeError, "get"),
        (
            [dep("a", None)],
            TypeError,
            r"Argument 'version_spec' has incorrect type \(expected str, got NoneType\)",
        ),
        (
            [{"name": 1, "version_spec": ""}],
            TypeError,
            r"Argument 'package_name' has incorrect type \(expected str, got int\)",
        ),
        (
            [dep("a", extras=("x",))],
            TypeError,
            r"Argument 'extras' has incorrect type \(expected list, got tuple\)",
        ),
        ([{"name": "a", "version_spec": "", "markers": 5}], TypeError, "int"),
        (5, TypeError, "not iterable"),
    ],
)
def test_failures_end_the_call(records, error, match):
    with pytest.raises(error, match=match):
        fetch(records, versions=("1.0",))


def test_client_failure_propagates():
    with pytest.raises(RuntimeError, match="boom"):
        fetch(RuntimeError("boom"))


def test_fetches_run_one_after_another():
    records = [dep(f"d{i}") for i in range(4)]
    client = FakeClient({"pkg": {"1.0": records}}, suspend=True)
    client.versions = {f"d{i}": ["1.0"] for i in range(4)}
    in_flight = []

    class Counting(dr.DependencyResolver):
        active = 0

        async def _resolve_best_version(self, package_name, version_spec, extras=None):
            Counting.active += 1
            in_flight.append(Counting.active)
            try:
                return await super()._resolve_best_version(package_name, version_spec, extras)
            finally:
                Counting.active -= 1

    r = make_resolver(client, cls=Counting)
    deps = run(r.get_package_dependencies("pkg", "1.0"))
    assert [d.name for d in deps] == ["d0", "d1", "d2", "d3"]
    assert in_flight == [1, 1, 1, 1]


def test_module_re_is_read_at_each_use(monkeypatch):
    searched = []

    class FakeRe:
        @staticmethod
        def search(pattern, text):
            searched.append((pattern, text))
            return None  # no match: the record proceeds

    records = [dep("dep", markers="extra == 'x'")]
    assert fetch(records)[0] == []
    monkeypatch.setattr(dr, "re", FakeRe)
    assert fetch(records)[0] == [dr.PackageSpec("dep", "1.0")]
    assert searched == [(r"extra\s*==\s*['\"]([^'\"]+)['\"]", "extra == 'x'")]
    assert len(searched[0][0]) == 32
