"""Standard error while resolving: the live count, warnings and error lines."""

from __future__ import annotations

import logging
from typing import TextIO

from tarnwel_master.cli.arguments import PROG
from tarnwel_master.display import escape, shown


class Progress:
    """A live count on standard error while fetching, when it is a terminal."""

    def __init__(self, stream: TextIO, enabled: bool) -> None:
        self.stream = stream
        self.enabled = enabled
        self.count = 0

    def update(self, kind: str, name: str) -> None:
        self.count += 1
        if self.enabled:
            import shutil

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
