"""The scripts build without isolation from the venv's own back ends, so the dependency
group they install must be exactly what both distributions declare they build with."""

from __future__ import annotations

import sys
from pathlib import Path

if sys.version_info >= (3, 11):
    import tomllib
else:
    import tomli as tomllib

ROOT = Path(__file__).resolve().parents[2]


def build_requires(pyproject: Path) -> set[str]:
    with pyproject.open("rb") as file:
        return set(tomllib.load(file)["build-system"]["requires"])


def test_build_group_is_both_distributions_build_requirements() -> None:
    with (ROOT / "pyproject.toml").open("rb") as file:
        group = set(tomllib.load(file)["dependency-groups"]["build"])
    declared = build_requires(ROOT / "pyproject.toml") | build_requires(
        ROOT / "python" / "pyproject.toml"
    )
    assert group == declared
