"""Files that appear whole or not at all, for readers in this process and others."""

from __future__ import annotations

import contextlib
import os
import tempfile
from collections.abc import Callable, Sequence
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


_NEW_PART = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC


def write_in(directory: int, name: str, parts: Sequence[bytes]) -> None:
    """Put the file ``name``, made of ``parts``, in the directory open as ``directory``:
    whole or not at all, following no link.  Cheaper than ``AtomicFile`` for many small
    files: no path is resolved again and the parts go out in one call."""
    for _ in range(3):
        part = f"{PART_PREFIX}{os.getpid()}-{os.urandom(6).hex()}"
        try:
            fd = os.open(part, _NEW_PART, 0o600, dir_fd=directory)
            break
        except FileExistsError:
            continue  # left by a process of the same id that did not finish
    else:
        raise FileExistsError(f"no free name for a temporary file beside {name}")
    try:
        try:
            written = os.writev(fd, parts)
            if written < sum(len(data) for data in parts):
                rest = memoryview(b"".join(parts))[written:]
                while rest:
                    rest = rest[os.write(fd, rest) :]
        finally:
            os.close(fd)
        os.replace(part, name, src_dir_fd=directory, dst_dir_fd=directory)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(part, dir_fd=directory)
        raise
