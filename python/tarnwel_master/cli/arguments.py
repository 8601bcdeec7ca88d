"""The command line's arguments: ``python -m tarnwel_master resolve REQUIREMENT...``."""

from __future__ import annotations

import argparse
import sys
from collections.abc import Sequence
from typing import Any, NoReturn

PROG = "tarnwel_master"
DISTRIBUTION = "tarnwel-master"  # the host distribution, which carries the command line


class UsageError(Exception):
    """Bad arguments: reported on one line, exit status 2."""


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:  # argparse's own is several lines and exits
        raise UsageError(message)


def own_version() -> str:
    import importlib.metadata  # a tenth of start-up: only for asking the version

    try:
        return importlib.metadata.version(DISTRIBUTION)
    except importlib.metadata.PackageNotFoundError:
        return "unknown"


class _VersionAction(argparse.Action):
    """argparse's ``version`` action, with the version looked up only when asked."""

    def __init__(self, option_strings: Sequence[str], dest: str, **kwargs: Any) -> None:
        super().__init__(
            option_strings,
            dest,
            nargs=0,
            default=argparse.SUPPRESS,
            help="show program's version number and exit",
        )

    def __call__(self, parser: argparse.ArgumentParser, *args: object) -> None:
        sys.stdout.write(f"{PROG} {own_version()}\n")
        parser.exit()


def build_parser(prog: str = f"python -m {PROG}") -> argparse.ArgumentParser:
    parser = _Parser(prog=prog, description="Resolve Python package requirements.")
    parser.add_argument("--version", action=_VersionAction, dest=argparse.SUPPRESS)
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
    resolve.add_argument(
        "-o",
        "--output-file",
        metavar="FILE",
        help="write a lock of the solved set: pylock.toml or pylock.NAME.toml is a PEP 751 "
        "lock, any other name a requirements file",
    )
    resolve.add_argument(
        "--format",
        choices=("requirements.txt", "pylock.toml"),
        help="the lock's format, whatever the file's name",
    )
    resolve.add_argument(
        "--generate-hashes",
        action="store_true",
        help="in a requirements file, the hash of every file of each release the target can "
        "install (a PEP 751 lock always has them)",
    )
    target = resolve.add_argument_group(
        "target interpreter",
        "resolve for another interpreter than this one (as pip download names it); the "
        "installed packages are then not consulted",
    )
    target.add_argument("--python-version", metavar="X.Y[.Z]", help="its Python version")
    target.add_argument(
        "--platform",
        action="append",
        default=[],
        metavar="TAG",
        help="a platform tag, e.g. manylinux_2_28_x86_64, macosx_14_0_arm64, win_amd64; "
        "repeat for more (wheels for older systems of the same kind count too)",
    )
    target.add_argument("--implementation", metavar="TAG", help="cp, pp, ... (default: cp)")
    target.add_argument(
        "--abi", action="append", default=[], metavar="TAG", help="an ABI tag; repeat for more"
    )
    resolve.add_argument("--json", action="store_true", help="print the result as JSON")
    resolve.add_argument(
        "-q", "--quiet", action="store_true", help="no progress output and no warnings"
    )
    resolve.add_argument("-v", "--verbose", action="store_true", help="show the resolver's log")
    return parser
