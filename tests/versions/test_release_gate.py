"""The native path runs only for the packaging releases whose rules the engine has."""

from __future__ import annotations

import sys
from pathlib import Path

import pytest

pytest.importorskip("packaging")
import packaging  # noqa: E402
import packaging.version  # noqa: E402

sys.path.insert(0, str(Path(__file__).parents[1] / "resolver"))
import resolver_support as support  # noqa: E402


class Listing(support.FakeClient):
    async def get_versions(self, package_name):
        return ["1.0", "2.0rc1", "1.5", "bad"]


def test_versions_are_parsed_natively_exactly_for_known_releases(monkeypatch, probe):
    made = []
    original = packaging.version.Version.__init__

    def counting_init(self, version):
        made.append(version)
        original(self, version)

    monkeypatch.setattr(packaging.version.Version, "__init__", counting_init)
    resolver = support.make_resolver(Listing())
    assert support.run(resolver._resolve_best_version("pkg", ">=1.0")) == ("1.5", False)
    assert support.run(resolver._get_latest_version("pkg")) == "1.5"
    assert (made == []) == probe.known(packaging.__version__), packaging.__version__
