"""Requirements from the command line and from requirements files."""

from __future__ import annotations

import codecs
import os
from collections.abc import Iterator
from dataclasses import dataclass
from typing import TYPE_CHECKING

from tarnwel_master.business_layer.packages.requirement_text import (
    InvalidRequirementText,
    ParsedRequirement,
    parsed_requirement,
)
from tarnwel_master.cli.arguments import UsageError
from tarnwel_master.display import shown

if TYPE_CHECKING:
    from packaging.specifiers import SpecifierSet


# Bounds on what one -r or -c argument may make us read, counting a file again each
# time it is included: files that include one another twice would double at each step.
MAX_FILES = 1_000
MAX_BYTES = 16 * 1024 * 1024

# Byte order marks pip honours, longest first (UTF-32's starts with UTF-16's).
_BOMS = (
    (codecs.BOM_UTF32_BE, "utf-32-be"),
    (codecs.BOM_UTF32_LE, "utf-32-le"),
    (codecs.BOM_UTF8, "utf-8"),
    (codecs.BOM_UTF16_BE, "utf-16-be"),
    (codecs.BOM_UTF16_LE, "utf-16-le"),
)


# pip's hash-checking mode takes only these (its "strong" hashes).
HASH_ALGORITHMS = {"sha256": 64, "sha384": 96, "sha512": 128}  # name -> hex digits


@dataclass(frozen=True)
class RequirementLine:
    """One requirement as given, with where it was given and the hashes it allows."""

    text: str
    where: str = "the command line"  # "FILE:LINE" for a requirements file
    hashes: tuple[str, ...] = ()  # "algorithm:hex digest", as --hash gives them


class _Budget:
    def __init__(self) -> None:
        self.files = 0
        self.bytes = 0

    def read(self, path: str) -> str:
        self.files += 1
        if self.files > MAX_FILES:
            raise UsageError(
                f"requirements file {path}: more than {MAX_FILES} requirements files in all"
            )
        try:
            with open(path, "rb") as stream:
                data = stream.read(MAX_BYTES - self.bytes + 1)
            self.bytes += len(data)
            if self.bytes > MAX_BYTES:
                raise UsageError(
                    f"requirements file {path}: more than {MAX_BYTES} bytes of requirements "
                    "files in all"
                )
            return _decode(data)
        except (OSError, UnicodeError) as exc:
            reason = exc.strerror if isinstance(exc, OSError) and exc.strerror else str(exc)
            raise UsageError(f"cannot read requirements file {path}: {reason}") from exc


def _decode(data: bytes) -> str:
    for bom, encoding in _BOMS:
        if data.startswith(bom):
            return data[len(bom) :].decode(encoding)
    return data.decode("utf-8")


def read_requirements_file(path: str) -> list[RequirementLine]:
    """The requirement lines of a file; ``-r`` lines include other files in their place."""
    budget = _Budget()
    lines: list[RequirementLine] = []
    # The files being read, innermost last: each one's entries still to come, and the
    # chain of files that includes it.
    stack: list[tuple[Iterator[str | RequirementLine], tuple[str, ...]]]
    stack = [(_entries(path, budget), (os.path.abspath(path),))]
    while stack:
        entries, chain = stack[-1]
        entry = next(entries, None)
        if entry is None:
            stack.pop()
            continue
        if isinstance(entry, str):
            if os.path.abspath(entry) in chain:
                raise UsageError(f"requirements file {entry} includes itself")
            stack.append((_entries(entry, budget), (*chain, os.path.abspath(entry))))
        else:
            lines.append(entry)
    return lines


def _entries(path: str, budget: _Budget) -> Iterator[str | RequirementLine]:
    """A file's requirement lines and the paths of the files it includes, in order."""
    text = budget.read(path)
    for number, line in _logical_lines(text):
        line = line.split(" #", 1)[0].strip() if not line.lstrip().startswith("#") else ""
        if not line:
            continue
        where = f"{path}:{number}"
        if line.startswith("-"):
            option, _, value = line.partition(" ")
            if option in ("-r", "--requirement") and value.strip():
                yield os.path.join(os.path.dirname(path), value.strip())
                continue
            raise UsageError(f"{where}: unsupported option {option!r}")
        yield _requirement_line(line, where)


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


def parse_requirements(lines: list[RequirementLine]) -> list[ParsedRequirement]:
    requirements = []
    for line in lines:
        text = line.text
        try:
            req = parsed_requirement(text)
        except InvalidRequirementText as exc:
            reason = exc.reason or "unparsable"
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
    lines: list[RequirementLine], requirements: list[ParsedRequirement]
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


def marker_holds(req: ParsedRequirement, environment: dict[str, str] | None = None) -> bool:
    """Whether the requirement applies to the target (markers judged in ``environment``,
    else this interpreter's); a marker that cannot be evaluated
    (``python_version ~= "abc"``) is bad usage."""
    if req.marker is None:
        return True
    try:
        return bool(req.marker.evaluate(environment))
    except Exception as exc:  # packaging's comparison errors have no common base
        raise UsageError(
            f"invalid marker in requirement {shown(repr(str(req)))}: {shown(exc)}"
        ) from exc
