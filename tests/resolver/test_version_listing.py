"""_get_all_versions and _get_latest_version: what the index offers, and its latest."""

import pytest
from packaging.version import Version
from resolver_support import FakeClient, dr, make_resolver, run


class ListSub(list):
    pass


def listing(versions):
    return make_resolver(FakeClient(versions={"pkg": versions}))


@pytest.mark.parametrize("answer", [None, [], ["2.0", "x", 3]])
def test_all_versions_are_the_clients_own_answer(answer):
    r = listing(answer)
    assert run(r._get_all_versions("pkg")) is answer
    assert run(r._get_all_versions(package_name="pkg")) is answer
    assert r.client.calls == [("get_versions", "pkg")] * 2, "asked again at every call"


@pytest.mark.parametrize(
    ("answer", "got"), [(("1.0",), "tuple"), (ListSub(["1.0"]), "ListSub"), ("1.0", "str")]
)
@pytest.mark.parametrize("method", ["_get_all_versions", "_get_latest_version"])
def test_listing_must_be_exactly_a_list(answer, got, method):
    with pytest.raises(TypeError, match=f"^Expected list, got {got}$"):
        run(getattr(listing(answer), method)("pkg"))


LATEST = [
    (None, None),
    ([], None),
    (["1.0", "2.0rc1", "1.5", "bad"], "1.5"),
    (["2.0.dev1", "1.0b2"], "2.0.dev1"),
    (["1.0.0", "1.0"], "1.0.0"),
    (["1.0", "1.0.0"], "1.0"),
    (["01.2"], "01.2"),
    (["1.0", "1.0.post1"], "1.0.post1"),
    (["1.0+local", "0.9"], "1.0+local"),
    (["latest", "0.1", "10.0", "9.9"], "10.0"),
    (["not-a-version"], "not-a-version"),
    (["2.0rc1", "3.0a1", "1.0.dev0"], "2.0rc1"),
]


@pytest.mark.parametrize(("versions", "expected"), LATEST)
def test_latest_stable_version(versions, expected):
    assert run(listing(versions)._get_latest_version("pkg")) == expected


@pytest.mark.parametrize(
    ("versions", "expected"), [(["0.9", "3.1"], "0.9"), (["2.0rc1", "3.0"], "2.0rc1"), ([], None)]
)
def test_latest_without_packaging_is_the_first_listed(monkeypatch, versions, expected):
    monkeypatch.setattr(dr, "PACKAGING_AVAILABLE", False)
    monkeypatch.setattr(dr, "Version", None)
    assert run(listing(versions)._get_latest_version("pkg")) == expected


def test_latest_result_must_be_a_str():
    with pytest.raises(TypeError, match="^Expected str, got int$"):
        run(listing([3, "x"])._get_latest_version("pkg"))


def test_latest_reads_version_and_flag_at_each_call(monkeypatch):
    seen = []

    class Recording(Version):
        def __init__(self, text):
            seen.append(text)
            super().__init__(text)

    r = listing(["1.0", "2.0"])
    monkeypatch.setattr(dr, "Version", Recording)
    assert run(r._get_latest_version("pkg")) == "2.0"
    assert seen == ["1.0", "2.0"]
    monkeypatch.setattr(dr, "PACKAGING_AVAILABLE", 0)
    assert run(r._get_latest_version("pkg")) == "1.0"
    assert seen == ["1.0", "2.0"]


def test_examining_a_version_skips_only_exceptions(monkeypatch):
    class Fatal(BaseException):
        pass

    class Picky(Version):
        @property
        def is_devrelease(self):
            if str(self) == "2.0":
                raise ValueError("unreadable")
            if str(self) == "3.0":
                raise Fatal()
            return super().is_devrelease

    monkeypatch.setattr(dr, "Version", Picky)
    assert run(listing(["1.0", "2.0"])._get_latest_version("pkg")) == "1.0"
    with pytest.raises(Fatal):
        run(listing(["1.0", "3.0"])._get_latest_version("pkg"))


def test_latest_goes_through_the_instances_listing_method():
    class Sub(dr.DependencyResolver):
        async def _get_all_versions(self, package_name):
            return ("0.5", "0.7rc1", package_name)

    r = make_resolver(cls=Sub)
    assert run(r._get_latest_version("9.0")) == "9.0"
    r._get_all_versions = None
    with pytest.raises(TypeError):
        run(r._get_latest_version("pkg"))


def test_client_errors_propagate():
    class Broken(FakeClient):
        async def get_versions(self, package_name):
            raise ConnectionError("index down")

    r = make_resolver(Broken())
    for method in (r._get_all_versions, r._get_latest_version):
        with pytest.raises(ConnectionError, match="index down"):
            run(method("pkg"))


def test_first_listed_is_taken_by_subscription():
    class Sub(dr.DependencyResolver):
        async def _get_all_versions(self, package_name):
            return {0: "from-mapping"}  # an override need not return a sequence

    assert run(make_resolver(cls=Sub)._get_latest_version("pkg")) == "from-mapping"
