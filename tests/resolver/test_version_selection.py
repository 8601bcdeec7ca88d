"""_resolve_best_version, with `packaging` importable and hidden from a fresh interpreter."""

import json
import subprocess
import sys
from pathlib import Path

import pytest
from packaging.specifiers import InvalidSpecifier, SpecifierSet
from packaging.version import Version
from resolver_support import FakeClient, dr, make_resolver, run

WORKER = Path(__file__).with_name("selection_worker.py")

FALLBACK = ("warning", "packaging library not available, falling back to exact version matching")


def dist(version):
    return ("info", f"Package pkg satisfied by current distribution: {version}")


def non_exact(spec):
    return ("debug", f"Non-exact version spec '{spec}' for pkg, using latest")


def no_stable(spec):
    return ("warning", f"No stable versions of pkg match specifier {spec}")


def invalid(spec):
    with pytest.raises(InvalidSpecifier) as info:
        SpecifierSet(spec)
    return ("warning", f"Invalid version specifier '{spec}' for pkg: {info.value}")


# (id, version_spec, listing, installed version, outcome with packaging, without),
# an outcome being (version, from_dist, log records).
CASES = [
    ("dist", ">=1", ["2.0"], "1.2", ("1.2", True, [dist("1.2")]), ("1.2", True, [dist("1.2")])),
    ("dist-empty", "", ["2.0"], "1.2", ("1.2", True, [dist("1.2")]), ("1.2", True, [dist("1.2")])),
    ("dist-invalid", "1.0", None, "1", ("1", True, [dist("1")]), ("1", True, [dist("1")])),
    ("empty", "", ["2.0", "1.0"], None, ("2.0", False, []), ("2.0", False, [])),
    ("blank", " \t ", ["1.0", "2.0"], None, ("2.0", False, []), ("1.0", False, [])),
    ("empty-no-listing", "", [], None, (None, False, []), (None, False, [])),
    ("pin", "==1.2.3", ["1.0", "1.2.3"], None, ("1.2.3", False, []), ("1.2.3", False, [FALLBACK])),
    (
        "pin-spaced",
        " ==  1.2.3",
        ["1.2.3"],
        None,
        ("1.2.3", False, []),
        ("1.2.3", False, [FALLBACK]),
    ),
    (
        "pin-compound",
        "==1.0,<2",
        ["1.5", "1.0"],
        None,
        ("1.0", False, []),
        ("1.0", False, [FALLBACK]),
    ),
    (
        "pin-wildcard",
        "==1.0.*",
        ["1.1", "1.0.2", "1.0.5"],
        None,
        ("1.0.5", False, []),
        ("1.0.", False, [FALLBACK]),
    ),
    (
        "pin-prerelease",
        "==2.0rc1",
        ["2.0rc1", "1.0"],
        None,
        ("2.0rc1", False, []),
        ("2.0rc1", False, [FALLBACK]),
    ),
    (
        "range",
        ">=1.0,<2.0",
        ["0.9", "1.0", "1.5", "2.0", "1.6b1"],
        None,
        ("1.5", False, []),
        ("0.9", False, [FALLBACK, non_exact(">=1.0,<2.0")]),
    ),
    (
        "not-equal",
        "!=1.0",
        ["1.0", "0.5"],
        None,
        ("0.5", False, []),
        ("1.0", False, [FALLBACK, non_exact("!=1.0")]),
    ),
    (
        "compatible",
        "~=1.4",
        ["1.4", "2.0", "1.9"],
        None,
        ("1.9", False, []),
        ("1.4", False, [FALLBACK, non_exact("~=1.4")]),
    ),
    (
        "arbitrary",
        "===1.0",
        ["1.0.0", "1.0"],
        None,
        ("1.0", False, []),
        ("1.0.0", False, [FALLBACK, non_exact("===1.0")]),
    ),
    (
        "no-operator",
        "1.0",
        ["1.0", "2.0"],
        None,
        ("2.0", False, [invalid("1.0")]),
        ("1.0", False, [FALLBACK, non_exact("1.0")]),
    ),
    (
        "garbage",
        ">=>=1",
        ["3.0"],
        None,
        ("3.0", False, [invalid(">=>=1")]),
        ("3.0", False, [FALLBACK, non_exact(">=>=1")]),
    ),
    (
        "equal-versions-first-listed",
        "==1.0",
        ["1.0.0", "1.0"],
        None,
        ("1.0.0", False, []),
        ("1.0", False, [FALLBACK]),
    ),
    (
        "equal-versions-other-order",
        ">=1",
        ["1.0", "1.0.0"],
        None,
        ("1.0", False, []),
        ("1.0", False, [FALLBACK, non_exact(">=1")]),
    ),
    (
        "unparsable-skipped",
        ">=0",
        ["not-a-version", "latest", "0.5", "1.0"],
        None,
        ("1.0", False, []),
        ("not-a-version", False, [FALLBACK, non_exact(">=0")]),
    ),
    (
        "only-prereleases",
        ">=0",
        ["2.0b1", "3.0.dev1", "1.0rc2"],
        None,
        ("3.0.dev1", False, []),
        ("2.0b1", False, [FALLBACK, non_exact(">=0")]),
    ),
    (
        "stable-preferred-over-higher-prerelease",
        ">=1",
        ["2.0b1", "1.5", "3.0.dev0"],
        None,
        ("1.5", False, []),
        ("2.0b1", False, [FALLBACK, non_exact(">=1")]),
    ),
    (
        "prerelease-beyond-every-stable",
        ">=2",
        ["1.0", "2.0b1", "2.1rc1", "2.1.dev3"],
        None,
        ("2.1rc1", False, []),
        ("1.0", False, [FALLBACK, non_exact(">=2")]),
    ),
    (
        "dev-release-below-its-prerelease",
        ">1.9",
        ["2.0a1", "2.0.dev5", "1.9"],
        None,
        ("2.0a1", False, []),
        ("2.0a1", False, [FALLBACK, non_exact(">1.9")]),
    ),
    (
        "equal-prereleases-first-listed",
        ">=1.5",
        ["2.0.0rc1", "2.0rc1", "1.0"],
        None,
        ("2.0.0rc1", False, []),
        ("2.0.0rc1", False, [FALLBACK, non_exact(">=1.5")]),
    ),
    (
        "prerelease-excluded-by-specifier",
        "!=2.0b1,>=2",
        ["2.0b1", "1.0"],
        None,
        (None, False, [no_stable("!=2.0b1,>=2")]),
        ("2.0b1", False, [FALLBACK, non_exact("!=2.0b1,>=2")]),
    ),
    (
        "less-than-excludes-its-own-prereleases",
        "<1",
        ["1.0b1", "2.0"],
        None,
        (None, False, [no_stable("<1")]),
        ("1.0b1", False, [FALLBACK, non_exact("<1")]),
    ),
    (
        "nothing-admitted",
        ">=5",
        ["1.0"],
        None,
        (None, False, [no_stable(">=5")]),
        ("1.0", False, [FALLBACK, non_exact(">=5")]),
    ),
    (
        "empty-listing",
        ">=0",
        [],
        None,
        (None, False, []),
        (None, False, [FALLBACK, non_exact(">=0")]),
    ),
    (
        "no-listing",
        ">=0",
        None,
        None,
        (None, False, []),
        (None, False, [FALLBACK, non_exact(">=0")]),
    ),
    (
        "post-release",
        ">=1.0",
        ["1.0", "1.0.post1"],
        None,
        ("1.0.post1", False, []),
        ("1.0", False, [FALLBACK, non_exact(">=1.0")]),
    ),
    (
        "listed-text-kept",
        ">=1",
        ["0.1", "01.2"],
        None,
        ("01.2", False, []),
        ("0.1", False, [FALLBACK, non_exact(">=1")]),
    ),
]

EXTRAS = ["b", "a"]


@pytest.fixture(scope="module")
def legs():
    """Runs the whole table once per leg, each in a fresh interpreter."""
    cache = {}

    def outcomes(hide_packaging):
        if hide_packaging not in cache:
            request = {
                "hide_packaging": hide_packaging,
                "cases": [
                    {"version_spec": c[1], "listing": c[2], "dist": c[3], "extras": EXTRAS}
                    for c in CASES
                ],
            }
            done = subprocess.run(
                [sys.executable, str(WORKER)],
                input=json.dumps(request),
                capture_output=True,
                text=True,
                check=True,
                timeout=120,
            )
            cache[hide_packaging] = json.loads(done.stdout)
        return cache[hide_packaging]

    return outcomes


@pytest.mark.parametrize("hide_packaging", [False, True], ids=["packaging", "no-packaging"])
def test_module_flag_follows_packaging(legs, hide_packaging):
    out = legs(hide_packaging)
    assert out["PACKAGING_AVAILABLE"] is (not hide_packaging)
    assert out["names_bound"] == [not hide_packaging] * 4


@pytest.mark.parametrize("hide_packaging", [False, True], ids=["packaging", "no-packaging"])
@pytest.mark.parametrize(
    ("index", "version_spec", "installed", "with_packaging", "without_packaging"),
    [pytest.param(i, c[1], c[3], c[4], c[5], id=c[0]) for i, c in enumerate(CASES)],
)
def test_best_version(
    legs, hide_packaging, index, version_spec, installed, with_packaging, without_packaging
):
    outcome = legs(hide_packaging)["outcomes"][index]
    version, from_dist, logs = without_packaging if hide_packaging else with_packaging
    assert outcome["type"] == "tuple"
    assert outcome["result"] == [version, from_dist]
    assert [tuple(r) for r in outcome["logs"]] == logs
    calls = outcome["calls"]
    assert calls[0] == ["check_specifier_in_dist", "pkg", version_spec, EXTRAS]
    assert all(call == ["get_versions", "pkg"] for call in calls[1:])
    if installed:
        assert len(calls) == 1, "the index is not consulted for an installed version"


def test_fallback_warning_on_every_call(monkeypatch, log):
    monkeypatch.setattr(dr, "PACKAGING_AVAILABLE", False)
    r = make_resolver(FakeClient(versions={"pkg": ["1.0"]}))
    assert run(r._resolve_best_version("pkg", "==1")) == ("1", False)
    assert run(r._resolve_best_version("pkg", "==1")) == ("1", False)
    assert log == [FALLBACK, FALLBACK]


def test_installed_version_is_returned_as_the_client_gave_it(log):
    installed = Version("1.2")
    r = make_resolver(FakeClient(dist={"pkg": installed}))
    version, from_dist = run(r._resolve_best_version("pkg", "not even a specifier", ["x"]))
    assert version is installed and from_dist is True
    assert log == [dist("1.2")]
    assert r.client.calls == [("check_specifier_in_dist", "pkg", "not even a specifier", ["x"])]


def test_index_path_ignores_extras():
    r = make_resolver(FakeClient(versions={"pkg": ["1.0", "2.0"]}))
    answers = {run(r._resolve_best_version("pkg", ">=1", e)) for e in (None, [], ["x"], ["y", "z"])}
    assert answers == {("2.0", False)}
    checks = [c for c in r.client.calls if c[0] == "check_specifier_in_dist"]
    assert [c[3] for c in checks] == [None, [], ["x"], ["y", "z"]]


def test_module_names_are_read_at_each_call(monkeypatch, log):
    made = []

    class Recording(SpecifierSet):
        def __init__(self, text):
            made.append(("spec", text))
            super().__init__(text)

    class RecordingVersion(Version):
        def __init__(self, text):
            made.append(("version", text))
            super().__init__(text)

    r = make_resolver(FakeClient(versions={"pkg": ["1.0", "2.0"]}))
    monkeypatch.setattr(dr, "SpecifierSet", Recording)
    monkeypatch.setattr(dr, "Version", RecordingVersion)
    assert run(r._resolve_best_version("pkg", "<2")) == ("1.0", False)
    assert made == [("spec", "<2"), ("version", "1.0"), ("version", "2.0")]
    monkeypatch.setattr(dr, "InvalidSpecifier", LookupError)

    def refusing(text):
        raise LookupError("rebound refusal")

    monkeypatch.setattr(dr, "SpecifierSet", refusing)
    assert run(r._resolve_best_version("pkg", "<2")) == ("2.0", False)
    assert log[-1] == ("warning", "Invalid version specifier '<2' for pkg: rebound refusal")


class Fatal(BaseException):
    pass


def test_only_exceptions_degrade(monkeypatch):
    r = make_resolver(FakeClient(versions={"pkg": ["1.0", "2.0", "3.0"]}))

    class Picky(SpecifierSet):
        def __contains__(self, version):
            if str(version) == "3.0":
                raise ValueError("cannot tell")
            return super().__contains__(version)

    monkeypatch.setattr(dr, "SpecifierSet", Picky)
    assert run(r._resolve_best_version("pkg", ">=1")) == ("2.0", False)

    class FatalVersion(Version):
        def __init__(self, text):
            if text == "2.0":
                raise Fatal()
            super().__init__(text)

    monkeypatch.setattr(dr, "Version", FatalVersion)
    with pytest.raises(Fatal):
        run(r._resolve_best_version("pkg", ">=1"))

    def fatal_spec(text):
        raise Fatal()

    monkeypatch.setattr(dr, "SpecifierSet", fatal_spec)
    with pytest.raises(Fatal):
        run(r._resolve_best_version("pkg", ">=1"))


def test_prereleases_are_asked_through_contains(monkeypatch, log):
    asked = []

    class Recording(SpecifierSet):
        def __contains__(self, version):
            asked.append(("in", str(version)))
            return SpecifierSet.contains(self, version)

        def contains(self, version, **kwargs):
            asked.append(("contains", str(version), kwargs))
            if str(version) == "3.0b1":
                raise ValueError("cannot tell")
            return super().contains(version, **kwargs)

    monkeypatch.setattr(dr, "SpecifierSet", Recording)
    r = make_resolver(FakeClient(versions={"pkg": ["1.0", "3.0b1", "2.1rc1", "2.0"]}))
    assert run(r._resolve_best_version("pkg", ">2.0")) == ("2.1rc1", False)
    assert asked == [
        ("in", "1.0"),
        ("contains", "3.0b1", {"prereleases": True}),
        ("contains", "2.1rc1", {"prereleases": True}),
        ("in", "2.0"),
    ]
    assert log == [], "a pre-release that raises is skipped silently"


def test_overridden_listing_methods_are_used(log):
    class Sub(dr.DependencyResolver):
        async def _get_latest_version(self, package_name):
            return "latest-of-" + package_name

        async def _get_all_versions(self, package_name):
            return ["5.0", "4.0rc1"]

    r = make_resolver(cls=Sub)
    assert run(r._resolve_best_version("pkg", "")) == ("latest-of-pkg", False)
    assert run(r._resolve_best_version("pkg", "bad")) == ("latest-of-pkg", False)
    assert run(r._resolve_best_version("pkg", ">=4")) == ("5.0", False)
    assert [c[0] for c in r.client.calls] == ["check_specifier_in_dist"] * 3


def test_failures_around_the_index_propagate(log):
    class Broken(FakeClient):
        def check_specifier_in_dist(self, *args):
            raise OSError("no environment")

    with pytest.raises(OSError, match="no environment"):
        run(make_resolver(Broken())._resolve_best_version("pkg", ""))

    class Down(FakeClient):
        async def get_versions(self, package_name):
            raise ConnectionError("index down")

    with pytest.raises(ConnectionError) as info:
        run(make_resolver(Down())._resolve_best_version("pkg", "not a spec"))
    assert isinstance(info.value.__context__, InvalidSpecifier), "raised inside the handler"


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (("pkg", None), "Argument 'version_spec' has incorrect type (expected str, got NoneType)"),
        ((1, ""), "Argument 'package_name' has incorrect type (expected str, got int)"),
        (("pkg", "", ("x",)), "Argument 'extras' has incorrect type (expected list, got tuple)"),
    ],
)
def test_argument_types_are_tested_at_the_call(resolver, args, message):
    with pytest.raises(TypeError) as info:
        resolver._resolve_best_version(*args)
    assert str(info.value) == message
    assert resolver.client.calls == []


def test_module_re_is_read_at_each_call(monkeypatch, log):
    matched = []

    class Match:
        def group(self, index):
            return f"group-{index}"

    class FakeRe:
        @staticmethod
        def match(pattern, text):
            matched.append((pattern, text))
            return Match()

    monkeypatch.setattr(dr, "PACKAGING_AVAILABLE", False)
    r = make_resolver(FakeClient(versions={"pkg": ["1.0"]}))
    assert run(r._resolve_best_version("pkg", ">=1")) == ("1.0", False)
    monkeypatch.setattr(dr, "re", FakeRe)
    assert run(r._resolve_best_version("pkg", ">=1")) == ("group-1", False)
    assert matched == [(r"^\s*==\s*([0-9][0-9a-zA-Z._-]*)", ">=1")]
    assert len(matched[0][0]) == 31
