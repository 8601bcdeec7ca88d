"""What keeps one run's outcome from being a solution, in the order to mend it."""

from __future__ import annotations

from collections.abc import Iterable, Sequence
from typing import NamedTuple

from packaging.utils import canonicalize_name

from tarnwel_master.business_layer.packages.dependency_records import DependencyRecord
from tarnwel_master.business_layer.packages.errors import NotStaticError, RequiresPythonError
from tarnwel_master.resolution_trace import Ask, ConflictVerdict, Failure


class Trouble(NamedTuple):
    """One reason the run failed.

    ``kind`` is "conflict" (the kept release of ``dependency`` fails ``wanted``, which
    ``package`` asks for), "unmatched" (no release of ``dependency`` matches ``wanted``,
    which ``package`` asks for) or "unusable" (``package`` itself cannot be used here:
    its Requires-Python, or no static metadata).
    """

    kind: str
    package: tuple[str, str] | None  # (name, version) that asks; None: the command line
    dependency: str
    wanted: str
    reason: str
    kept: Ask | None = None  # for a conflict: the request that chose the kept release
    depth: int = 0


def depths(asks: Iterable[Ask]) -> dict[str, int]:
    """How far each project lies from the command line's requests (0 for those)."""
    found: dict[str, int] = {}
    for ask in asks:  # queued breadth first, so a requirer is met before what it asks for
        if ask.requirer is None:
            found.setdefault(ask.project, 0)
        else:
            parent = found.get(canonicalize_name(ask.requirer[0]), 0)
            found.setdefault(ask.project, parent + 1)
    return found


def find_troubles(
    failures: Sequence[Failure], verdicts: Sequence[ConflictVerdict], asks: Sequence[Ask]
) -> tuple[list[Trouble], list[Failure]]:
    """The troubles a search can mend, nearest the requests first, and the failures it
    cannot (an index that does not answer, a broken archive)."""
    depth = depths(asks)
    found: list[tuple[int, int, Trouble]] = []
    fatal = []
    for order, failure in enumerate(failures):
        here = depth.get(canonicalize_name(failure.name), 0)
        package = (failure.name, failure.version)
        if failure.unmatched is not None:
            unmatched = failure.unmatched
            trouble = Trouble(
                "unmatched", package, unmatched.name, unmatched.specifier, "", depth=here
            )
        elif isinstance(failure.error, (RequiresPythonError, NotStaticError)):
            trouble = Trouble("unusable", package, failure.name, "", str(failure.error), depth=here)
        else:
            fatal.append(failure)
            continue
        found.append((here, order, trouble))
    for order, verdict in enumerate(verdicts):
        ask = verdict.ask
        if verdict.compatible or ask is None:
            continue
        project = ask.project
        kept_version = str(verdict.conflict["existing_version"])
        kept = next((a for a in asks if a.project == project and a.version == kept_version), None)
        here = depth.get(canonicalize_name(ask.requirer[0]), 0) if ask.requirer else 0
        trouble = Trouble(
            "conflict", ask.requirer, ask.name, ask.specifier, "", kept=kept, depth=here
        )
        found.append((here, len(failures) + order, trouble))
    found.sort(key=lambda item: (item[0], item[1]))
    return [trouble for _, _, trouble in found], fatal


def requirement_on(
    records: Iterable[DependencyRecord], project: str, extras: Iterable[str]
) -> str | None:
    """The specifier a release's records put on ``project`` for the given extras, all of
    them joined; None when it does not require the project."""
    wanted = set(extras)
    specs = []
    required = False
    for record in records:
        if canonicalize_name(record["name"]) != project:
            continue
        marker = record.get("markers") or ""
        if "extra ==" in marker:
            extra = marker.split("extra ==", 1)[1].strip().strip("'\"")
            if extra not in wanted:
                continue
        required = True
        if record["version_spec"]:
            specs.append(record["version_spec"])
    return ",".join(specs) if required else None
