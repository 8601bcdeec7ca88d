"""The lock the command line was asked to write (``-o FILE``), for a solved set only."""

from __future__ import annotations

import argparse
import asyncio
import shlex
import sys
from collections.abc import Sequence
from typing import TYPE_CHECKING

from tarnwel_master.cli import event_loop
from tarnwel_master.cli.arguments import PROG, UsageError, own_version
from tarnwel_master.cli.console import Console
from tarnwel_master.cli.resolution import Outcome
from tarnwel_master.display import redact_text, shown

if TYPE_CHECKING:
    from tarnwel_master.business_layer.packages.requirement_text import ParsedRequirement


def check_lock_options(args: argparse.Namespace) -> None:
    """Refuse lock options that cannot go together."""
    if not args.output_file:
        for flag, given in (("--format", args.format), ("--generate-hashes", args.generate_hashes)):
            if given:
                raise UsageError(f"{flag} needs -o/--output-file")
        return
    from tarnwel_master.business_layer.locks.lock_files import lock_format

    try:
        lock_format(args.output_file, args.format)
    except ValueError as exc:
        raise UsageError(str(exc)) from exc


def requirement_origins(
    requirements: Sequence[ParsedRequirement], labels: Sequence[str | None]
) -> dict[str, list[str]]:
    """Canonical name -> the files that asked for it directly ("-r FILE")."""
    from packaging.utils import canonicalize_name

    origins: dict[str, list[str]] = {}
    for req, label in zip(requirements, labels, strict=True):
        if label is not None:
            found = origins.setdefault(str(canonicalize_name(req.name)), [])
            if label not in found:
                found.append(label)
    return origins


def command_text(prog: str, argv: Sequence[str] | None) -> str:
    """The command as typed, every credential in it masked."""
    words = list(sys.argv[1:] if argv is None else argv)
    return " ".join([prog, *(shlex.quote(redact_text(word)) for word in words)])


def write_requested_lock(
    outcome: Outcome,
    args: argparse.Namespace,
    console: Console,
    status: int,
    prog: str,
    argv: Sequence[str] | None,
    origins: dict[str, list[str]],
) -> int:
    """Write the lock when the resolution succeeded (``status`` 0); the exit status."""
    if status != 0:
        console.say("error", f"no lock written to {args.output_file}: the resolution failed")
        return status
    try:
        event_loop.run(_write(outcome, args, prog, argv, origins))
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
    except Exception as exc:  # the index, the file system or the lock itself
        console.say("error", f"no lock written to {args.output_file}: {shown(exc)}")
        return 1
    if not args.quiet:
        print(f"{PROG}: wrote {shown(args.output_file)}", file=sys.stderr)
    return 0


async def _write(
    outcome: Outcome,
    args: argparse.Namespace,
    prog: str,
    argv: Sequence[str] | None,
    origins: dict[str, list[str]],
) -> None:
    from tarnwel_master.business_layer.locks.collect import solved_set
    from tarnwel_master.business_layer.locks.lock_files import lock_format, lock_text, write_lock

    client = outcome.client
    assert client is not None  # every resolution keeps its client
    try:
        solved = await solved_set(
            outcome.result.packages,
            outcome.asks,
            client,
            client.target.interpreter,
            created_by=PROG,
            tool_version=own_version(),
            command=command_text(prog, argv),
            origins=origins,
        )
    finally:
        await client.aclose()
    form = lock_format(args.output_file, args.format)
    text = lock_text(solved, form, hashes=args.generate_hashes)
    await asyncio.to_thread(write_lock, args.output_file, text)
