"""Requirements from the command line and from requirements files."""

from __future__ import annotations

import os
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING

from tarnwel_master.cli.arguments import UsageError
from tarnwel_master.display import shown

if TYPE_CHECKING:
    from packaging.requirements import Requirement
    from packaging.specifiers import SpecifierSet


# pip's hash-checking mode takes only these (its "strong" hashes).
HASH_ALGORITHMS = {"sha256": 64, "sha384": 96, "sha512": 128}  # name -> hex digits


@dataclass(frozen=True)
class RequirementLine:
    """One requirement as given, with where it was given and the hashes it allows."""

    text: str
    where: str = "the command line"  # "FILE:LINE" for a requirements file
    hashes: tuple[str, ...] = ()  # "algorithm:hex digest", as --hash gives them


def read_requirements_file(path: str, seen: tuple[str, ...] = ()) -> list[RequirementLine]:
    """The requirement lines of a file; ``-r`` lines include other files."""
    if os.path.abspath(path) in seen:
        raise UsageError(f"requirements file {path} includes itself")
    try:
        text = Path(path).read_text(encoding="utf-8")
    except (OSError, UnicodeError) as exc:
        reason = exc.strerror if isinstance(exc, OSError) and exc.strerror else str(exc)
        raise UsageError(f"cannot read requirements file {path}: {reason}") from exc
    lines: list[RequirementLine] = []
    for number, line in _logical_lines(text):
        line = line.split(" #", 1)[0].strip() if not line.lstrip().startswith("#") else ""
        if not line:
            continue
        where = f"{path}:{number}"
        if line.startswith("-"):
            option, _, value = line.partition(" ")
            if option in ("-r", "--requirement") and value.strip():
                nested = os.path.join(os.path.dirname(path), value.strip())
                lines += read_requirements_file(nested, (*seen, os.path.abspath(path)))
                continue
            raise UsageError(f"{where}: unsupported option {option!r}")
        lines.append(_requirement_line(line, where))
    return lines


def _logical_lines(text: str) -> list[tuple[int, str]]:
    """(number of its first line, text) of each line, backslash continuations joined."""
    joined: list[tuple[int, str]] = []
    start: int | None = None
    pending = ""
    for number, raw in enumerate(text.splitlines(), start=1):
        start = number if start is None else start
        if raw.endswith("\\"):
            pending += raw[:-1]
            continue
        joined.append((start, pending + raw))
        start, pending = None, ""
    if start is not None:
        joined.append((start, pending))
    return joined


def _requirement_line(line: str, where: str) -> RequirementLine:
    """A requirement and its per-requirement options (pip's: only ``--hash`` here)."""
    tokens = line.split()
    at = next((i for i, token in enumerate(tokens) if token.startswith("-")), len(tokens))
    options, hashes = tokens[at:], []
    while options:
        option = options.pop(0)
        name, equals, value = option.partition("=")
        if name != "--hash":
            raise UsageError(f"{where}: unsupported option {shown(repr(name))}")
        if not equals:
            value = options.pop(0) if options else ""
        hashes.append(_checked_hash(value, where))
    return RequirementLine(" ".join(tokens[:at]), where, tuple(hashes))


def _checked_hash(value: str, where: str) -> str:
    algorithm, _, digest = value.partition(":")
    digest = digest.lower()
    if algorithm not in HASH_ALGORITHMS:
        known = ", ".join(HASH_ALGORITHMS)
        raise UsageError(f"{where}: --hash {shown(repr(value))}: the algorithm must be {known}")
    if len(digest) != HASH_ALGORITHMS[algorithm] or not all(c in _HEX for c in digest):
        raise UsageError(f"{where}: --hash {shown(repr(value))}: not a {algorithm} digest")
    return f"{algorithm}:{digest}"


_HEX = frozenset("0123456789abcdef")


def parse_requirements(lines: list[RequirementLine]) -> list[Requirement]:
    from packaging.requirements import InvalidRequirement, Requirement

    requirements = []
    for line in lines:
        text = line.text
        try:
            req = Requirement(text)
        except InvalidRequirement as exc:
            reason = str(exc).splitlines()[0] if str(exc) else "unparsable"
            # The rest of packaging's message draws a caret under the text.
            raise UsageError(
                f"{_place(line)}invalid requirement {shown(repr(text))}: {shown(reason)}"
            ) from exc
        if req.url:
            raise UsageError(
                f"{_place(line)}direct URL requirements are not supported: {shown(repr(text))}"
            )
        requirements.append(req)
    return requirements


def _place(line: RequirementLine) -> str:
    return "" if line.where == RequirementLine.where else f"{line.where}: "


def is_exact_pin(specifier: SpecifierSet) -> bool:
    clauses = list(specifier)
    return len(clauses) == 1 and (
        clauses[0].operator == "==="
        or (clauses[0].operator == "==" and not clauses[0].version.endswith(".*"))
    )


def hash_requirements(
    lines: list[RequirementLine], requirements: list[Requirement]
) -> dict[str, tuple[str, tuple[str, ...]]]:
    """pip's hash-checking mode, on when any line gives ``--hash``: every requirement
    pinned with ``==`` and given its hashes.  Canonical name -> (where, hashes); {} when
    the mode is off."""
    from packaging.utils import canonicalize_name

    if not any(line.hashes for line in lines):
        return {}
    found: dict[str, tuple[str, tuple[str, ...]]] = {}
    for line, req in zip(lines, requirements, strict=True):
        if not is_exact_pin(req.specifier):
            raise UsageError(
                f"{line.where}: {shown(repr(line.text))} is not pinned with ==, "
                "which every requirement needs once one gives --hash"
            )
        if not line.hashes:
            raise UsageError(
                f"{line.where}: {shown(repr(line.text))} has no --hash, "
                "which every requirement needs once one gives it"
            )
        project = str(canonicalize_name(req.name))
        where, hashes = found.get(project, (line.where, ()))
        found[project] = (where, (*hashes, *line.hashes))
    return found


def marker_holds(req: Requirement) -> bool:
    """Whether the requirement applies to this interpreter; a marker that cannot be
    evaluated (``python_version ~= "abc"``) is bad usage."""
    if req.marker is None:
        return True
    try:
        return bool(req.marker.evaluate())
    except Exception as exc:  # packaging's comparison errors have no common base
        raise UsageError(
            f"invalid marker in requirement {shown(repr(str(req)))}: {shown(exc)}"
        ) from exc
