"""Logging set-up shared by the installer's processes."""

from __future__ import annotations

import logging

DEFAULT_FORMAT = "%(asctime)s %(levelname)-8s %(name)s: %(message)s"


def get_logger(name: str) -> logging.Logger:
    """Return the standard logger for a module of the application."""
    return logging.getLogger(name)


class SafeFormatter(logging.Formatter):
    """Log lines with outside text made harmless: controls escaped, secrets masked, bounded.

    Messages carry names, URLs and errors from package indexes; on a terminal an
    escape sequence in one of them would be obeyed.
    """

    limit = 2000

    def formatMessage(self, record: logging.LogRecord) -> str:  # noqa: N802 (the stdlib's name)
        from tarnwel_master.display import shown

        record.message = shown(record.message, self.limit)
        return super().formatMessage(record)


def setup_logging_subprocess(level: int | str = logging.INFO, fmt: str = DEFAULT_FORMAT) -> None:
    """Configure logging in a worker process, which inherits no handlers from its parent."""
    root = logging.getLogger()
    root.setLevel(level)
    if not any(getattr(h, "_tarnwel_worker", False) for h in root.handlers):
        handler = logging.StreamHandler()
        handler.setFormatter(SafeFormatter(fmt))
        handler._tarnwel_worker = True  # type: ignore[attr-defined]  # our mark, read by getattr
        root.addHandler(handler)
