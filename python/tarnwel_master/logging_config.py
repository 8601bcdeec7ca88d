"""Logging set-up shared by the installer's processes."""

from __future__ import annotations

import logging

DEFAULT_FORMAT = "%(asctime)s %(levelname)-8s %(name)s: %(message)s"


def get_logger(name: str) -> logging.Logger:
    """Return the standard logger for a module of the application."""
    return logging.getLogger(name)


def setup_logging_subprocess(level: int | str = logging.INFO, fmt: str = DEFAULT_FORMAT) -> None:
    """Configure logging in a worker process, which inherits no handlers from its parent."""
    root = logging.getLogger()
    root.setLevel(level)
    if not any(getattr(h, "_tarnwel_worker", False) for h in root.handlers):
        handler = logging.StreamHandler()
        handler.setFormatter(logging.Formatter(fmt))
        handler._tarnwel_worker = True  # type: ignore[attr-defined]
        root.addHandler(handler)
