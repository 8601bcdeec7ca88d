"""The command line's entry points: arguments to settings, resolution and exit status."""

from __future__ import annotations

import argparse
import gc
import logging
import os
import sys
from typing import TYPE_CHECKING, Any

from tarnwel_master.cli.arguments import PROG, UsageError, build_parser
from tarnwel_master.cli.console import Console, Progress, WarningLines
from tarnwel_master.cli.requirements_files import (
    RequirementLine,
    hash_requirements,
    marker_holds,
    parse_requirements,
    read_requirements_file,
)
from tarnwel_master.display import shown
from tarnwel_master.logging_config import setup_logging_subprocess

if TYPE_CHECKING:
    from tarnwel_master.business_layer.packages.interpreter import Interpreter
    from tarnwel_master.settings_manager import SettingsManager


def make_interpreter(args: argparse.Namespace) -> Interpreter:
    """The interpreter the command line resolves for."""
    from tarnwel_master.business_layer.packages.interpreter import Interpreter, InterpreterError

    try:
        return Interpreter.from_options(
            args.python_version, args.platform, args.implementation, args.abi
        )
    except InterpreterError as exc:
        raise UsageError(str(exc)) from exc


def make_settings(
    args: argparse.Namespace, interpreter: Interpreter | None = None
) -> SettingsManager:
    from tarnwel_master.settings_manager import SettingsError, SettingsManager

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
    if interpreter is not None and not interpreter.is_running:
        overrides["interpreter"] = interpreter
    if args.ignore_installed or "interpreter" in overrides:
        # What is installed here says nothing about another interpreter.
        overrides["environment_paths"] = []
    try:
        settings = SettingsManager(settings_file, **overrides)
    except SettingsError as exc:
        raise UsageError(str(exc)) from exc
    if args.constraint:
        lines = [line for path in args.constraint for line in read_requirements_file(path)]
        for line, req in zip(lines, parse_requirements(lines), strict=True):
            if req.extras:
                raise UsageError(
                    f"{line.where}: constraints cannot name extras: {shown(repr(line.text))}"
                )
            if line.hashes:
                raise UsageError(f"{line.where}: constraints cannot carry --hash")
        texts = [line.text for line in lines]
        settings.set("constraints", [*(settings.get("constraints") or []), *texts])
    return settings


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
    return process_main(PROG)


def process_main(prog: str | None = None) -> int:
    """``main`` as the whole process, which ends when it returns."""
    status = main(prog=prog)
    # The interpreter's last collection at exit would walk everything the run made, only
    # for the exit to free it: a tenth of a warm run.
    gc.freeze()
    return status


def _run(argv: list[str] | None, prog: str) -> int:
    try:
        args = build_parser(prog).parse_args(argv)
        if args.command != "resolve":
            raise UsageError("a command is required: resolve")
        # Here, not at the top: --help, --version and usage errors need none of it.
        from tarnwel_master.cli import event_loop
        from tarnwel_master.cli.lock_output import (
            check_lock_options,
            requirement_origins,
            write_requested_lock,
        )
        from tarnwel_master.cli.output import report
        from tarnwel_master.cli.resolution import resolve_requirements

        lines = [RequirementLine(text) for text in args.requirements]
        labels: list[str | None] = [None] * len(lines)
        for path in args.requirement:
            found = read_requirements_file(path)
            lines += found
            labels += [f"-r {path}"] * len(found)
        if not lines:
            raise UsageError("no requirements given")
        requirements = parse_requirements(lines)
        hashes = hash_requirements(lines, requirements)
        check_lock_options(args)
        interpreter = make_interpreter(args)
        environment = interpreter.marker_environment
        holds = {id(req): marker_holds(req, environment) for req in requirements}
        settings = make_settings(args, interpreter)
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
            where = "here" if interpreter.is_running else f"for {interpreter.describe()}"
            console.warn(f"ignoring {req}: its marker does not hold {where}")
    settings.set("progress", progress.update)
    try:
        outcome = event_loop.run(
            resolve_requirements(
                kept, settings, settings.get("find_links") or [], console, args.first_wins, hashes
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
    status = report(outcome, args, console)
    if args.output_file:
        origins = requirement_origins(requirements, labels)
        status = write_requested_lock(outcome, args, console, status, prog, argv, origins)
    return status
