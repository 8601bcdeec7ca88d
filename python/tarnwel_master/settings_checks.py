"""What a setting's value may be: each check gives the problem in words, or None."""

from __future__ import annotations

import math
import os
from collections.abc import Callable, Mapping
from typing import Any, NamedTuple

from tarnwel_master.business_layer.packages.credentials import USERINFO_RULE, ambiguous_userinfo
from tarnwel_master.display import redact

# The problem with a value ("must be ..."), None when it is fine.
Check = Callable[[object], "str | Problem | None"]


class Number:
    """A number (or integer) within a range; ``above`` leaves the minimum itself out."""

    __slots__ = ("minimum", "maximum", "integer", "above")

    def __init__(
        self, minimum: float, maximum: float, integer: bool = False, above: bool = False
    ) -> None:
        self.minimum = minimum
        self.maximum = maximum
        self.integer = integer
        self.above = above

    def __call__(self, value: object) -> str | None:
        kind = "an integer" if self.integer else "a number"
        wanted = int if self.integer else (int, float)
        if isinstance(value, bool) or not isinstance(value, wanted):
            return f"must be {kind}"
        low = value < self.minimum or (self.above and value == self.minimum)
        if not math.isfinite(value) or low:
            bound = "above" if self.above else "at least"
            return f"must be {kind} {bound} {_plain(self.minimum)}"
        if value > self.maximum:
            return f"must be {kind} at most {_plain(self.maximum)}"
        return None

    def convert(self, value: Any) -> int | float:
        return int(value) if self.integer else float(value)


def _plain(bound: float) -> str:
    return str(int(bound)) if float(bound).is_integer() else f"{bound:g}"


def text(value: object) -> str | None:
    return None if isinstance(value, str) else "must be a string"


def index_url(value: object) -> str | Problem | None:
    return _userinfo(value) if isinstance(value, str) else "must be a string"


def index_urls(value: object) -> str | Problem | None:
    problem = paths(value)
    if problem is not None or not isinstance(value, (list, tuple)):
        return problem
    return next((p for url in value if (p := _userinfo(url)) is not None), None)


def _userinfo(url: object) -> Problem | None:
    if isinstance(url, str) and ambiguous_userinfo(url):
        return Problem(USERINFO_RULE, redact(url))
    return None


def path(value: object) -> str | None:
    return None if isinstance(value, (str, os.PathLike)) else "must be a path"


def paths(value: object) -> str | None:
    if isinstance(value, (list, tuple)) and all(isinstance(v, (str, os.PathLike)) for v in value):
        return None
    return "must be a list of strings"


def flag(value: object) -> str | None:
    return None if isinstance(value, bool) else "must be true or false"


def function(value: object) -> str | None:
    return None if callable(value) else "must be callable"


def interpreter(value: object) -> str | None:
    from tarnwel_master.business_layer.packages.interpreter import Interpreter

    return None if isinstance(value, Interpreter) else "must be an Interpreter"


def requirement_texts(value: object) -> str | None:
    if isinstance(value, (list, tuple)) and all(isinstance(t, str) for t in value):
        return None
    return "must be a list of requirement strings"


_RECORD = "{name, version_spec, markers, extras}"
_RELEASES = "{version: [requirement or record, ...]}"


class Problem(NamedTuple):
    """A problem with one part of a value: the message shows that part, not the whole."""

    text: str
    part: Any


def memory_index(value: object) -> str | Problem | None:
    """The in-memory index's shape; a problem names the project and version it is in."""
    if not isinstance(value, Mapping):
        return f"must be a mapping {{project: {_RELEASES}}}"
    for project, releases in value.items():
        if not isinstance(project, str):
            return Problem("must have project names as keys", project)
        if not isinstance(releases, Mapping):
            return Problem(f"must map {project!r} to {_RELEASES}", releases)
        for version, deps in releases.items():
            if not isinstance(version, str):
                return Problem(f"must have version strings as the keys of {project!r}", version)
            where = f"{project!r} {version}"
            if deps is None:
                continue
            if not isinstance(deps, (list, tuple)):
                return Problem(f"must give {where} a list of dependencies", deps)
            for dep in deps:
                problem = _dependency(dep)
                if problem is not None:
                    return Problem(f"must give each dependency of {where} {problem}", dep)
    return None


def _dependency(dep: object) -> str | None:
    if isinstance(dep, str):
        return None if _parses(dep) else "as a PEP 508 requirement string"
    if not isinstance(dep, Mapping):
        return f"as a requirement string or a record {_RECORD}"
    if "name" not in dep:
        return "a name"
    for key, item in dep.items():
        if key not in _RECORD_FIELDS:
            return f"only the record keys {_RECORD}"
        check, wanted = _RECORD_FIELDS[key]
        if check(item) is not None:
            return wanted
    return None


def _parses(requirement: str) -> bool:
    from tarnwel_master.business_layer.packages.requirement_text import (
        InvalidRequirementText,
        requirement_parts,
    )

    try:
        requirement_parts(requirement)
    except InvalidRequirementText:
        return False
    except ImportError:  # without packaging, strings are not read at all
        return True
    return True


# A dependency record's keys: the check of each value, and what it must be in words.
_RECORD_FIELDS: dict[str, tuple[Check, str]] = {
    "name": (text, "a string name"),
    "version_spec": (text, "a string version_spec"),
    "markers": (text, "a string of markers"),
    "extras": (lambda v: None if v is None else paths(v), "a list of strings as extras"),
}
