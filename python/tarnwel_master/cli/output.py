"""The outcome as printed: the table, the report of conflicts and errors, JSON."""

from __future__ import annotations

import argparse
import json
import os
import shutil
import sys
from typing import TYPE_CHECKING

from tarnwel_master.cli.arguments import PROG
from tarnwel_master.cli.console import Console
from tarnwel_master.cli.resolution import Outcome
from tarnwel_master.display import escape, shown

if TYPE_CHECKING:
    from tarnwel_master.resolution_trace import ConflictVerdict

_GAP = 2  # spaces between columns
_PATH = 4  # the cached-path column
_SHORTEST_PATH = 20  # shorter than this, a path says too little to be kept


def _shown_name(outcome: Outcome, name: str) -> str:
    from packaging.utils import canonicalize_name

    return outcome.names.get(str(canonicalize_name(name)), name)


def _shown_path(path: str | None) -> str:
    """A cached path, relative when it lies under the working directory (the table is wide)."""
    if not path:
        return "-"
    relative = os.path.relpath(path)
    return escape(path if relative.startswith("..") else relative)


def format_table(outcome: Outcome, width: int = 0) -> str:
    """The resolved packages, within ``width`` columns unless 0; "" when there are none."""
    from packaging.utils import canonicalize_name

    from tarnwel_master.resolution_trace import first_requirers

    packages = outcome.result.packages
    if not packages:
        return ""
    requirers = first_requirers(outcome.asks)
    header = ("Package", "Version", "Kind", "Installed", "Cached path", "Brought in by")
    rows = []
    for pkg in packages:
        project = str(canonicalize_name(pkg.spec.name))
        extras = sorted(
            {*(pkg.spec.extras or ()), *outcome.extras.get((project, pkg.spec.version), ())}
        )
        requirer = requirers.get(project)
        rows.append(
            (
                shown(
                    _shown_name(outcome, pkg.spec.name)
                    + (f"[{','.join(extras)}]" if extras else "")
                ),
                shown(str(pkg.spec.version)),
                "direct" if pkg.is_direct else "dependency",
                "yes" if pkg.spec.from_dist else "no",
                _shown_path(pkg.path),
                "request"
                if pkg.is_direct
                else (shown(_shown_name(outcome, requirer[0])) if requirer else "-"),
            )
        )
    table = _fitted([header, *rows], width)
    widths = [max(len(row[i]) for row in table) for i in range(len(table[0]))]
    return "\n".join(
        "  ".join(cell.ljust(width) for cell, width in zip(row, widths, strict=True)).rstrip()
        for row in table
    )


def _fitted(table: list[tuple[str, ...]], width: int) -> list[tuple[str, ...]]:
    """The table within ``width`` columns (0: any width): the cached paths lose their
    beginnings, down to a short tail, and go altogether when that is still too wide."""
    widths = [max(len(row[i]) for row in table) for i in range(len(table[0]))]
    over = sum(widths) + _GAP * (len(widths) - 1) - width
    if not width or over <= 0:
        return table
    room = widths[_PATH] - over
    if room >= _SHORTEST_PATH:
        return [(*row[:_PATH], _tail(row[_PATH], room), *row[_PATH + 1 :]) for row in table]
    return [(*row[:_PATH], *row[_PATH + 1 :]) for row in table]


def _tail(path: str, room: int) -> str:
    return path if len(path) <= room else "..." + path[len(path) - room + 3 :]


def _plural(count: int, noun: str) -> str:
    return f"{count} {noun}" + ("" if count == 1 else "s")


def format_report(outcome: Outcome, verdicts: list[ConflictVerdict]) -> list[str]:
    """The conflicts, the errors and a summary line; [] when there is nothing to report."""
    errors = [*outcome.problems, *outcome.result.errors]
    if not verdicts and not errors:
        return []
    lines = []
    if verdicts:
        lines.append(f"Conflicts ({len(verdicts)}):")
    for verdict in verdicts:
        conflict, ask = verdict.conflict, verdict.ask
        name = _shown_name(outcome, conflict["package"])
        kept = conflict["existing_version"]
        if ask is None:
            asked = f"requested by {conflict['requested_by']}"
        elif ask.requirer is None:
            asked = f"requested as {ask.name}{ask.specifier}"
        else:
            requirer = f"{_shown_name(outcome, ask.requirer[0])} {ask.requirer[1]}"
            asked = f"required by {requirer} as {ask.name}{ask.specifier}"
        verdict_text = (
            "compatible: it satisfies that requirement"
            if verdict.compatible
            else "incompatible: it does not satisfy that requirement"
        )
        line = f"{name} {conflict['requested_version']} {asked}; kept {kept}, {verdict_text}"
        lines.append(f"  {shown(line, 1000)}")
    if errors:
        lines.append(f"Errors ({len(errors)}):")
        lines += [f"  {shown(' '.join(str(error).splitlines()), 1000)}" for error in errors]
    return lines


def format_summary(
    outcome: Outcome, verdicts: list[ConflictVerdict], allow_conflicts: bool
) -> str | None:
    errors = len(outcome.problems) + len(outcome.result.errors)
    incompatible = sum(1 for verdict in verdicts if not verdict.compatible)
    compatible = len(verdicts) - incompatible
    parts = [_plural(errors, "error")] if errors else []
    if incompatible:
        allowed = " (allowed)" if allow_conflicts else ""
        parts.append(_plural(incompatible, "incompatible conflict") + allowed)
    if compatible:
        parts.append(_plural(compatible, "compatible conflict"))
    if not parts:
        return None
    count = _plural(len(outcome.result.packages), "package")
    if errors or (incompatible and not allow_conflicts):
        return f"{PROG}: resolution failed ({', '.join(parts)}); {count} resolved"
    return f"{PROG}: resolved {count} with {', '.join(parts)}"


def format_json(outcome: Outcome, verdicts: list[ConflictVerdict]) -> str:
    result, problems = outcome.result, outcome.problems
    # The module's record, with what only the command line knows added.
    base = result.to_dict()
    conflicts: list[dict[str, object]] = [dict(entry) for entry in base["conflicts"]]
    data: dict[str, object] = {
        **base,
        "packages": [
            {**entry, "source": sorted(pkg.source)}
            for entry, pkg in zip(base["packages"], result.packages, strict=True)
        ],
        "conflicts": conflicts,
        "errors": [*problems, *base["errors"]],
        "success": bool(base["success"]) and not problems,
    }
    solution = outcome.solution
    if solution is not None:
        for entry, verdict in zip(conflicts, verdicts, strict=True):
            entry["verdict"] = "compatible" if verdict.compatible else "incompatible"
            ask = verdict.ask
            entry["requirer"] = (
                None
                if ask is None or ask.requirer is None
                else {
                    "name": _shown_name(outcome, ask.requirer[0]),
                    "version": ask.requirer[1],
                    "specifier": ask.specifier,
                }
            )
        data["runs"] = solution.runs
        data["left_out"] = [left.to_dict() for left in solution.left_out]
        data["explanation"] = list(solution.explanation)
    interpreter = outcome.client.target.interpreter if outcome.client is not None else None
    if interpreter is not None and not interpreter.is_running:
        data["target"] = interpreter.to_dict()  # named only when it is not this interpreter
    return json.dumps(data, indent=2)


def report(outcome: Outcome, args: argparse.Namespace, console: Console) -> int:
    """Print the outcome; the exit status."""
    from tarnwel_master.resolution_trace import judge_conflicts, prerelease_choices

    result = outcome.result
    for pkg, ask in prerelease_choices(result.packages, outcome.asks):
        by = (
            f"{_shown_name(outcome, ask.requirer[0])} {ask.requirer[1]}"
            if ask.requirer
            else "the command line"
        )
        console.warn(
            f"chose pre-release {_shown_name(outcome, pkg.spec.name)} {pkg.spec.version} "
            f"for {ask.name}{ask.specifier} (required by {by}): no stable release matches"
        )
    verdicts = judge_conflicts(result.conflicts, outcome.asks)
    if args.json:
        print(format_json(outcome, verdicts))
    else:
        # On a terminal the table fits its width; piped, it is whole.
        width = shutil.get_terminal_size().columns if sys.stdout.isatty() else 0
        table = format_table(outcome, width)
        if table:
            print(table)
        sys.stdout.flush()  # the table first, then the report on the other stream
        for line in format_report(outcome, verdicts):
            print(line, file=sys.stderr)
        explanation = outcome.solution.explanation if outcome.solution else []
        if explanation:
            print("Cannot be solved:", file=sys.stderr)
            for line in explanation:
                print(f"  {shown(line, 1000)}", file=sys.stderr)
    summary = format_summary(outcome, verdicts, args.allow_conflicts)
    if summary:
        print(summary, file=sys.stderr)
    incompatible = any(not verdict.compatible for verdict in verdicts)
    failed = outcome.problems or result.errors or (incompatible and not args.allow_conflicts)
    return 1 if failed else 0
