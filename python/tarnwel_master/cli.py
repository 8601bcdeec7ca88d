"""The command line: ``python -m tarnwel_master resolve REQUIREMENT...``."""

from __future__ import annotations

import argparse
import asyncio
import json
import logging
import os
import shutil
import sys
from pathlib import Path
from typing import Any, TextIO

from tarnwel_master.logging_config import setup_logging_subprocess
from tarnwel_master.settings_manager import SettingsError, SettingsManager

PROG = "tarnwel_master"


class UsageError(Exception):
    """Bad arguments: reported on one line, exit status 2."""


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> Any:  # argparse's own is several lines and exits
        raise UsageError(message)


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(prog=f"python -m {PROG}", description="Resolve Python package requirements.")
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
    resolve.add_argument("--json", action="store_true", help="print the result as JSON")
    resolve.add_argument("-q", "--quiet", action="store_true", help="no progress output")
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
            reason = str(exc).splitlines()[0]  # the rest draws a caret under the text
            raise UsageError(f"invalid requirement {text!r}: {reason}") from exc
        if req.url:
            raise UsageError(f"direct URL requirements are not supported: {text!r}")
        requirements.append(req)
    return requirements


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
        return SettingsManager(settings_file, **overrides)
    except SettingsError as exc:
        raise UsageError(str(exc)) from exc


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
            line = f"fetched {self.count}: {kind} of {name}"[:width]
            self.stream.write(f"\r{line}\x1b[K")
            self.stream.flush()

    def finish(self) -> None:
        if self.enabled and self.count:
            self.stream.write("\r\x1b[K")
            self.stream.flush()


async def resolve_requirements(
    requirements: list[Any], settings: SettingsManager, find_links: list[str]
) -> tuple[Any, list[str]]:
    """Pick each request's version as the resolver does, then resolve; (result, problems)."""
    from tarnwel_master.business_layer.dependency_resolver import DependencyResolver, PackageSpec
    from tarnwel_master.business_layer.packages.package_cache import PackageCache
    from tarnwel_master.business_layer.packages.package_index_client import (
        _local_dirs,
        default_cache_dir,
    )

    download_dir = os.path.expanduser(settings.get("cache_dir") or default_cache_dir())
    cache = PackageCache(download_dir, *_local_dirs(find_links))
    resolver = DependencyResolver(settings, cache)
    client = resolver.client
    try:
        # The direct requests' pages and likely releases, all at once rather than in turn.
        client.fetch_ahead(
            {"name": r.name, "version_spec": str(r.specifier), "extras": sorted(r.extras)}
            for r in requirements
        )
        specs, problems = [], []
        for req in requirements:
            extras = sorted(req.extras)
            version, from_dist = await resolver._resolve_best_version(
                req.name, str(req.specifier), extras
            )
            if version:
                specs.append(
                    PackageSpec(name=req.name, version=version, extras=extras, from_dist=from_dist)
                )
            else:
                problems.append(
                    f"No version of {req} is available from "
                    f"{', '.join(client.describe_sources()) or 'any source'}"
                )
        result = await resolver.resolve(specs)
    finally:
        await client.aclose()
    return result, problems


def _requested_by(pkg: Any) -> str:
    own = pkg.spec.name
    others = sorted(s for s in pkg.source if s != own)
    return ", ".join((["direct"] if pkg.is_direct else []) + others) or "-"


def _shown_path(path: str | None) -> str:
    """A cached path, relative when it lies under the working directory (the table is wide)."""
    if not path:
        return "-"
    relative = os.path.relpath(path)
    return path if relative.startswith("..") else relative


def format_table(result: Any, problems: list[str]) -> str:
    header = ("Package", "Version", "Kind", "Installed", "Cached path", "Requested by")
    rows = [
        (
            pkg.spec.name + (f"[{','.join(pkg.spec.extras)}]" if pkg.spec.extras else ""),
            str(pkg.spec.version),
            "direct" if pkg.is_direct else "dependency",
            "yes" if pkg.spec.from_dist else "no",
            _shown_path(pkg.path),
            _requested_by(pkg),
        )
        for pkg in result.packages
    ]
    widths = [max(len(row[i]) for row in [header, *rows]) for i in range(len(header))]
    lines = [
        "  ".join(cell.ljust(width) for cell, width in zip(row, widths, strict=True)).rstrip()
        for row in [header, *rows]
    ]
    if result.conflicts:
        lines += ["", f"Conflicts ({len(result.conflicts)}):"]
        lines += [
            f"  {c['package']} {c['requested_version']} requested by {c['requested_by']}; "
            f"kept {c['existing_version']}"
            for c in result.conflicts
        ]
    errors = [*problems, *result.errors]
    if errors:
        lines += ["", f"Errors ({len(errors)}):"]
        lines += [f"  {error}" for error in errors]
    return "\n".join(lines)


def format_json(result: Any, problems: list[str]) -> str:
    data = result.to_dict()
    for entry, pkg in zip(data["packages"], result.packages, strict=True):
        entry["source"] = sorted(pkg.source)
    data["errors"] = [*problems, *data["errors"]]
    data["success"] = bool(data["success"]) and not problems
    return json.dumps(data, indent=2)


def main(argv: list[str] | None = None) -> int:
    try:
        args = build_parser().parse_args(argv)
        if args.command != "resolve":
            raise UsageError("a command is required: resolve")
        texts = list(args.requirements)
        for path in args.requirement:
            texts += read_requirements_file(path)
        if not texts:
            raise UsageError("no requirements given")
        requirements = []
        for req in parse_requirements(texts):
            if req.marker is None or req.marker.evaluate():
                requirements.append(req)
            else:
                print(f"{PROG}: ignoring {req}: its marker does not hold here", file=sys.stderr)
        settings = make_settings(args)
    except UsageError as exc:
        print(f"{PROG}: error: {exc}", file=sys.stderr)
        return 2

    if args.verbose:
        setup_logging_subprocess(logging.DEBUG)
    else:
        # Without a handler the root logger's last resort would print warnings.
        logging.getLogger().addHandler(logging.NullHandler())
    progress = Progress(sys.stderr, enabled=sys.stderr.isatty() and not args.quiet)
    settings.set("progress", progress.update)
    try:
        result, problems = asyncio.run(
            resolve_requirements(requirements, settings, settings.get("find_links") or [])
        )
    except KeyboardInterrupt:
        progress.finish()
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
    except Exception as exc:
        progress.finish()
        print(f"{PROG}: error: {exc}", file=sys.stderr)
        return 1
    progress.finish()
    print(format_json(result, problems) if args.json else format_table(result, problems))
    return 1 if problems or result.errors else 0
