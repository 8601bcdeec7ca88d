"""The command line: ``python -m tarnwel_master resolve REQUIREMENT...``."""

from __future__ import annotations

import argparse
import asyncio
import importlib.metadata
import json
import logging
import os
import shutil
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Any, TextIO

from tarnwel_master.display import escape, shown
from tarnwel_master.logging_config import setup_logging_subprocess
from tarnwel_master.settings_manager import SettingsError, SettingsManager

PROG = "tarnwel_master"
DISTRIBUTION = "tarnwel-master"  # the host distribution, which carries the command line


class UsageError(Exception):
    """Bad arguments: reported on one line, exit status 2."""


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> Any:  # argparse's own is several lines and exits
        raise UsageError(message)


def _own_version() -> str:
    try:
        return importlib.metadata.version(DISTRIBUTION)
    except importlib.metadata.PackageNotFoundError:
        return "unknown"


def build_parser(prog: str = f"python -m {PROG}") -> argparse.ArgumentParser:
    parser = _Parser(prog=prog, description="Resolve Python package requirements.")
    parser.add_argument("--version", action="version", version=f"{PROG} {_own_version()}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    resolve = commands.add_parser(
        "resolve",
        help="resolve requirements and print what would be installed",
        description="Resolve requirements against package indexes and local directories.",
    )
    resolve.add_argument(
        "requirements", nargs="*", metavar="REQUIREMENT", help="PEP 508 requirement"
    )
    resolve.add_argument(
        "-r", "--requirement", action="append", default=[], metavar="FILE", help="requirements file"
    )
    resolve.add_argument(
        "--index-url",
        action="append",
        default=[],
        metavar="URL",
        help="Simple API index; repeat for more (the first is the main index)",
    )
    resolve.add_argument(
        "--find-links",
        action="append",
        default=[],
        metavar="DIR",
        help="directory of wheels and sdists; repeat for more",
    )
    resolve.add_argument("--settings", metavar="FILE", help="TOML settings file")
    resolve.add_argument("--cache-dir", metavar="DIR", help="where downloads are kept")
    resolve.add_argument(
        "--no-cache",
        action="store_true",
        help="neither read nor write the HTTP cache of index pages and metadata",
    )
    resolve.add_argument(
        "--refresh",
        action="store_true",
        help="revalidate every cached index page and metadata file with the index",
    )
    resolve.add_argument(
        "--ignore-installed",
        action="store_true",
        help="do not take packages from the current environment",
    )
    resolve.add_argument(
        "--allow-conflicts",
        action="store_true",
        help="exit 0 even when a kept version does not satisfy a conflicting requirement",
    )
    resolve.add_argument(
        "-c",
        "--constraint",
        action="append",
        default=[],
        metavar="FILE",
        help="constraints file: limits the versions of what is resolved, adds nothing",
    )
    resolve.add_argument(
        "--first-wins",
        action="store_true",
        help="one walk, first version met wins, conflicts reported (no search)",
    )
    resolve.add_argument("--json", action="store_true", help="print the result as JSON")
    resolve.add_argument(
        "-q", "--quiet", action="store_true", help="no progress output and no warnings"
    )
    resolve.add_argument("-v", "--verbose", action="store_true", help="show the resolver's log")
    return parser


def read_requirements_file(path: str, seen: tuple = ()) -> list[str]:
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


def parse_requirements(texts: list[str]) -> list[Any]:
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


def marker_holds(req: Any) -> bool:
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


def make_settings(args: argparse.Namespace) -> SettingsManager:
    settings_file = args.settings or os.environ.get("TARNWEL_SETTINGS") or None
    overrides: dict[str, Any] = {}
    for directory in args.find_links:
        if not os.path.isdir(directory):
            raise UsageError(f"--find-links {directory}: not a directory")
    if args.index_url or args.find_links:
        # Sources named on the command line replace all others, pip's default index too.
        overrides["index_url"] = args.index_url[0] if args.index_url else None
        overrides["extra_index_urls"] = args.index_url[1:]
        overrides["find_links"] = [os.path.abspath(d) for d in args.find_links]
    if args.cache_dir:
        overrides["cache_dir"] = args.cache_dir
    if args.no_cache:
        overrides["http_cache"] = False
    if args.refresh:
        overrides["refresh"] = True
    if args.ignore_installed:
        overrides["environment_paths"] = []
    try:
        settings = SettingsManager(settings_file, **overrides)
    except SettingsError as exc:
        raise UsageError(str(exc)) from exc
    if args.constraint:
        texts = [t for path in args.constraint for t in read_requirements_file(path)]
        for req in parse_requirements(texts):
            if req.extras:
                raise UsageError(f"constraints cannot name extras: {shown(repr(str(req)))}")
        settings.set("constraints", [*(settings.get("constraints") or []), *texts])
    return settings


class Progress:
    """A live count on standard error while fetching, when it is a terminal."""

    def __init__(self, stream: TextIO, enabled: bool) -> None:
        self.stream = stream
        self.enabled = enabled
        self.count = 0

    def update(self, kind: str, name: str) -> None:
        self.count += 1
        if self.enabled:
            width = shutil.get_terminal_size().columns - 1
            line = escape(f"fetched {self.count}: {kind} of {name}")[:width]
            self.stream.write(f"\r{line}\x1b[K")
            self.stream.flush()

    def finish(self) -> None:
        if self.enabled and self.count:
            self.stream.write("\r\x1b[K")
            self.stream.flush()


class Console:
    """Standard error: warnings (hidden by ``-q``) and the report, one line each."""

    def __init__(self, stream: TextIO, progress: Progress, quiet: bool) -> None:
        self.stream = stream
        self.progress = progress
        self.quiet = quiet
        self.seen: set[str] | None = None  # when a set: each warning is given once

    def warn(self, text: str) -> None:
        if self.seen is not None:
            if text in self.seen:
                return
            self.seen.add(text)
        if not self.quiet:
            self.say("warning", text)

    def say(self, kind: str, text: str) -> None:
        self.progress.finish()  # the next update draws the count again
        line = shown(" ".join(str(text).splitlines()), 1000)
        self.stream.write(f"{PROG}: {kind}: {line}\n")
        self.stream.flush()


_RESOLVER_LOGGER = "tarnwel_master.business_layer.dependency_resolver"


class WarningLines(logging.Handler):
    """Log warnings (and the client's errors) as console lines.

    The resolver's conflict warnings and error lines are left out: the report after the
    resolution lists both with more to say.
    """

    def __init__(self, console: Console) -> None:
        super().__init__(logging.WARNING)
        self.console = console

    def emit(self, record: logging.LogRecord) -> None:
        message = record.getMessage()
        if record.name == _RESOLVER_LOGGER and (
            record.levelno >= logging.ERROR
            or message.startswith("Conflict: ")
            or message.endswith(" version conflicts")
        ):
            return
        if record.levelno >= logging.ERROR:
            self.console.say("error", message)
        else:
            self.console.warn(message)


@dataclass
class Outcome:
    result: Any
    problems: list[str]  # direct requests that got no version
    asks: list  # resolution_trace.Ask, in the order the resolver queued them
    extras: dict  # (canonical name, version) -> the extras it was expanded with
    names: dict[str, str]  # canonical name -> the project's own spelling
    solution: Any = None  # what the search learned; None for a single first-wins walk


def _is_exact_pin(specifier: Any) -> bool:
    clauses = list(specifier)
    return len(clauses) == 1 and (
        clauses[0].operator == "==="
        or (clauses[0].operator == "==" and not clauses[0].version.endswith(".*"))
    )


async def _direct_choice(resolver: Any, req: Any, extras: list[str], console: Console) -> tuple:
    """A direct request's version, as the resolver would pick it; an exact pin of a yanked
    release (which nothing else may choose) is honoured with a warning."""
    from tarnwel_master.resolution_trace import Ask

    client = resolver.client
    spec = str(req.specifier)
    if _is_exact_pin(req.specifier) and not client.check_specifier_in_dist(req.name, spec, extras):
        yanked = await client.yanked_release(req.name, spec)
        if yanked is not None:
            version, reason = yanked
            why = f"yanked: {reason}" if reason else "yanked (no reason given)"
            console.warn(f"{req.name} {version} is {why}; used because {req} pins it")
            resolver.record(Ask(None, req.name, spec, version, False))
            return version, False
    return await resolver._resolve_best_version(req.name, spec, extras)


async def resolve_requirements(
    requirements: list[Any],
    settings: SettingsManager,
    find_links: list[str],
    console: Console,
    first_wins: bool = False,
) -> Outcome:
    """Pick each request's version as the resolver does, then resolve; unless
    ``first_wins``, run again with what each run teaches until the outcome holds."""
    from packaging.utils import canonicalize_name

    from tarnwel_master.business_layer.packages.package_cache import PackageCache
    from tarnwel_master.business_layer.packages.package_index_client import (
        _local_dirs,
        default_cache_dir,
    )
    from tarnwel_master.business_layer.solver.search import Solver
    from tarnwel_master.business_layer.solver.walk import walk_once
    from tarnwel_master.resolution_trace import TracingResolver

    download_dir = os.path.expanduser(settings.get("cache_dir") or default_cache_dir())
    cache = PackageCache(download_dir, *_local_dirs(find_links))
    resolver = TracingResolver(settings, cache)
    client = resolver.client
    cache.index = client  # cached wheels are checked against what the index publishes

    async def choose(req: Any, extras: list[str]) -> tuple:
        return await _direct_choice(resolver, req, extras, console)

    try:
        # The direct requests' pages and likely releases, all at once rather than in turn.
        client.fetch_ahead(
            {"name": r.name, "version_spec": str(r.specifier), "extras": sorted(r.extras)}
            for r in requirements
        )
        solution = None
        if first_wins:
            attempt = await walk_once(resolver, requirements, choose)
            result, problems = attempt.result, attempt.problems
        else:
            console.seen = set()  # a further run meets the same things again: warn once
            solver = Solver(
                resolver,
                max_runs=int(settings.get("max_resolution_runs") or 200),
                deadline=float(settings.get("resolution_timeout") or 600),
            )
            solution = await solver.solve(
                lambda: walk_once(resolver, requirements, choose), requirements
            )
            result, problems = solution.result, solution.problems
    finally:
        await client.aclose()
    names = {}
    for pkg in result.packages:
        own = client.project_name(pkg.spec.name, pkg.spec.version)
        names[str(canonicalize_name(pkg.spec.name))] = own or pkg.spec.name
        if pkg.path is None:
            # The cache was asked before the package's wheel was downloaded.
            extras_key = ",".join(sorted(pkg.spec.extras or ()))
            pkg.path = cache.get_cached_package(pkg.spec.name, pkg.spec.version, extras_key)
    return Outcome(result, problems, resolver.asks, resolver.extras, names, solution)


def _shown_name(outcome: Outcome, name: str) -> str:
    from packaging.utils import canonicalize_name

    return outcome.names.get(str(canonicalize_name(name)), name)


def _shown_path(path: str | None) -> str:
    """A cached path, relative when it lies under the working directory (the table is wide)."""
    if not path:
        return "-"
    relative = os.path.relpath(path)
    return escape(path if relative.startswith("..") else relative)


def format_table(outcome: Outcome) -> str:
    """The resolved packages; "" when there are none."""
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
    widths = [max(len(row[i]) for row in [header, *rows]) for i in range(len(header))]
    return "\n".join(
        "  ".join(cell.ljust(width) for cell, width in zip(row, widths, strict=True)).rstrip()
        for row in [header, *rows]
    )


def _plural(count: int, noun: str) -> str:
    return f"{count} {noun}" + ("" if count == 1 else "s")


def format_report(outcome: Outcome, verdicts: list) -> list[str]:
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


def format_summary(outcome: Outcome, verdicts: list, allow_conflicts: bool) -> str | None:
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


def format_json(outcome: Outcome, verdicts: list) -> str:
    result, problems = outcome.result, outcome.problems
    data = result.to_dict()
    for entry, pkg in zip(data["packages"], result.packages, strict=True):
        entry["source"] = sorted(pkg.source)
    data["errors"] = [*problems, *data["errors"]]
    data["success"] = bool(data["success"]) and not problems
    solution = outcome.solution
    if solution is not None:
        for entry, verdict in zip(data["conflicts"], verdicts, strict=True):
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
    return json.dumps(data, indent=2)


def main(argv: list[str] | None = None, prog: str | None = None) -> int:
    try:
        status = _run(argv, prog or f"python -m {PROG}")
        sys.stdout.flush()  # here, not at exit, where a closed pipe could not be answered
        return status
    except BrokenPipeError:
        # The reader went away (``| head``): end quietly, and let no flush at exit fail.
        devnull = os.open(os.devnull, os.O_WRONLY)
        for stream in (sys.stdout, sys.stderr):
            try:
                os.dup2(devnull, stream.fileno())
            except (OSError, ValueError):
                pass
        os.close(devnull)
        return 141  # as for a process ended by SIGPIPE


def console_main() -> int:
    """The ``tarnwel_master`` console script."""
    return main(prog=PROG)


def _run(argv: list[str] | None, prog: str) -> int:
    try:
        args = build_parser(prog).parse_args(argv)
        if args.command != "resolve":
            raise UsageError("a command is required: resolve")
        texts = list(args.requirements)
        for path in args.requirement:
            texts += read_requirements_file(path)
        if not texts:
            raise UsageError("no requirements given")
        requirements = parse_requirements(texts)
        holds = {id(req): marker_holds(req) for req in requirements}
        settings = make_settings(args)
    except UsageError as exc:
        print(f"{PROG}: error: {shown(exc, 1000)}", file=sys.stderr)
        return 2

    progress = Progress(sys.stderr, enabled=sys.stderr.isatty() and not args.quiet)
    console = Console(sys.stderr, progress, quiet=args.quiet)
    if args.verbose:
        setup_logging_subprocess(logging.DEBUG)
    else:
        # Without a handler the root logger's last resort would print other libraries' warnings.
        logging.getLogger().addHandler(logging.NullHandler())
        logging.getLogger(PROG).addHandler(WarningLines(console))
    kept = []
    for req in requirements:
        if holds[id(req)]:
            kept.append(req)
        else:
            console.warn(f"ignoring {req}: its marker does not hold here")
    settings.set("progress", progress.update)
    try:
        outcome = asyncio.run(
            resolve_requirements(
                kept, settings, settings.get("find_links") or [], console, args.first_wins
            )
        )
    except KeyboardInterrupt:
        progress.finish()
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
    except Exception as exc:
        progress.finish()
        console.say("error", str(exc))
        return 1
    progress.finish()
    return report(outcome, args, console)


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
        table = format_table(outcome)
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
