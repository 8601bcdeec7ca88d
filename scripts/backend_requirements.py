"""Prints what the build back ends of both distributions ask for beyond their declared
requirements (PEP 517's get_requires_for_build_wheel; scikit-build-core asks for CMake
or Ninja from PyPI when the machine has none), one per line.  An isolated build installs
these itself; scripts/build-venv-tools installs them for builds without isolation."""

from __future__ import annotations

import importlib
import os
import sys
from pathlib import Path

if sys.version_info >= (3, 11):
    import tomllib
else:
    import tomli as tomllib

ROOT = Path(__file__).resolve().parents[1]


def backend_requirements(project: Path) -> list[str]:
    with (project / "pyproject.toml").open("rb") as file:
        backend = importlib.import_module(tomllib.load(file)["build-system"]["build-backend"])
    previous = Path.cwd()
    os.chdir(project)  # a back end reads its pyproject.toml from the working directory
    try:
        return list(backend.get_requires_for_build_wheel())
    finally:
        os.chdir(previous)


if __name__ == "__main__":
    for requirement in [*backend_requirements(ROOT), *backend_requirements(ROOT / "python")]:
        print(requirement)
