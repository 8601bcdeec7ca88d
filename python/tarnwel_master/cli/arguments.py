"""The command line's arguments: ``python -m tarnwel_master resolve REQUIREMENT...``."""

from __future__ import annotations

import argparse
import importlib.metadata
from typing import Any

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
