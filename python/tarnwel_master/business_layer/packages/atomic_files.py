"""Files that appear whole or not at all, for readers in this process and others."""

from __future__ import annotations

import os
import tempfile
from collections.abc import Callable
from pathlib import Path
from types import TracebackType

PART_PREFIX = ".part-"


class AtomicFile:
    """A temporary file beside ``dest`` that takes its place only on ``commit``.

    Leaving the ``with`` block without committing, by an exception or otherwise,
    removes the temporary file.
    """

    def __init__(self, dest: Path) -> None:
        self.dest = dest
        fd, tmp = tempfile.mkstemp(dir=dest.parent, prefix=PART_PREFIX)
        self.path = Path(tmp)
        self.stream = os.fdopen(fd, "wb")
        self._committed = False

    def __enter__(self) -> AtomicFile:
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        if not self._committed:
            self.stream.close()
            self.path.unlink(missing_ok=True)

    def commit(self, check: Callable[[Path], object] | None = None) -> None:
        """Put the file in place; ``check(path)`` looks at it first and may refuse it."""
        self.stream.close()
        if check is not None:
            check(self.path)
        os.replace(self.path, self.dest)
        self._committed = True
