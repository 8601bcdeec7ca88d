"""Requirements from the command line and from requirements files."""

from __future__ import annotations

import os
from pathlib import Path
from typing import TYPE_CHECKING

from tarnwel_master.cli.arguments import UsageError
from tarnwel_master.display import shown

if TYPE_CHECKING:
    from packaging.requirements import Requirement


def read_requirements_file(path: str, seen: tuple[str, ...] = ()) -> list[str]:
    """The requirement lines of a file; ``-r`` lines include other files."""
    if os.path.abspath(path) in seen:
        raise UsageError(f"requirements file {path} includes itself")
    try:
        text = Path(path).read_text(encoding="utf-8")
    except (OSError, UnicodeError) as exc:
        reason = exc.strerror if isinstance(exc, OSError) and exc.strerror else str(exc)
        raise UsageError(f"cannot read requirements file {path}: {reason}") from exc
    lines = []
    for number, raw in enumerate(text.replace("\\\n", "").splitlines(), start=1):
        line = raw.split(" #", 1)[0].strip() if not raw.lstrip().startswith("#") else ""
        if not line:
            continue
        if line.startswith("-"):
            option, _, value = line.partition(" ")
            if option in ("-r", "--requirement") and value.strip():
                nested = os.path.join(os.path.dirname(path), value.strip())
                lines += read_requirements_file(nested, (*seen, os.path.abspath(path)))
                continue
            raise UsageError(f"{path}:{number}: unsupported option {option!r}")
        lines.append(line)
    return lines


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
