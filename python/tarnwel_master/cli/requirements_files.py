"""Requirements from the command line and from requirements files."""

from __future__ import annotations

import codecs
import os
from collections.abc import Iterator
from typing import TYPE_CHECKING

from tarnwel_master.cli.arguments import UsageError
from tarnwel_master.display import shown

if TYPE_CHECKING:
    from packaging.requirements import Requirement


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


def read_requirements_file(path: str) -> list[str]:
    """The requirement lines of a file; ``-r`` lines include other files in their place."""
    budget = _Budget()
    lines: list[str] = []
    # The files being read, innermost last: each one's entries still to come, and the
    # chain of files that includes it.
    stack: list[tuple[Iterator[tuple[bool, str]], tuple[str, ...]]]
    stack = [(_entries(path, budget), (os.path.abspath(path),))]
    while stack:
        entries, chain = stack[-1]
        entry = next(entries, None)
        if entry is None:
            stack.pop()
            continue
        included, text = entry
        if included:
            if os.path.abspath(text) in chain:
                raise UsageError(f"requirements file {text} includes itself")
            stack.append((_entries(text, budget), (*chain, os.path.abspath(text))))
        else:
            lines.append(text)
    return lines


def _entries(path: str, budget: _Budget) -> Iterator[tuple[bool, str]]:
    """A file's requirement lines ``(False, line)`` and the files it includes
    ``(True, path)``, in order."""
    text = budget.read(path)
    for number, raw in enumerate(text.replace("\\\n", "").splitlines(), start=1):
        line = raw.split(" #", 1)[0].strip() if not raw.lstrip().startswith("#") else ""
        if not line:
            continue
        if line.startswith("-"):
            option, _, value = line.partition(" ")
            if option in ("-r", "--requirement") and value.strip():
                yield True, os.path.join(os.path.dirname(path), value.strip())
                continue
            raise UsageError(f"{path}:{number}: unsupported option {option!r}")
        yield False, line


def parse_requirements(texts: list[str]) -> list[Requirement]:
    from packaging.requirements import InvalidRequirement, Requirement

    requirements = []
    for text in texts:
        try:
            req = Requirement(text)
        except InvalidRequirement as exc:
            reason = str(exc).splitlines()[0] if str(exc) else "unparsable"
            # The rest of packaging's message draws a caret under the text.
            raise UsageError(f"invalid requirement {shown(repr(text))}: {shown(reason)}") from exc
        if req.url:
            raise UsageError(f"direct URL requirements are not supported: {shown(repr(text))}")
        requirements.append(req)
    return requirements


def marker_holds(req: Requirement, environment: dict[str, str] | None = None) -> bool:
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
