"""Which lock a file name asks for, and writing one whole or not at all."""

from __future__ import annotations

import os
import re
from pathlib import Path

from tarnwel_master.business_layer.locks.pylock import pylock_text
from tarnwel_master.business_layer.locks.requirements_lock import requirements_text
from tarnwel_master.business_layer.locks.solved_set import SolvedSet
from tarnwel_master.business_layer.packages.atomic_files import AtomicFile

REQUIREMENTS = "requirements.txt"
PYLOCK = "pylock.toml"
FORMATS = (REQUIREMENTS, PYLOCK)
# The names PEP 751 gives a lock file: installers know one by its name.
_PYLOCK_NAME = re.compile(r"pylock\.toml|pylock\.[^.]+\.toml")


def is_pylock_name(path: str | os.PathLike[str]) -> bool:
    return bool(_PYLOCK_NAME.fullmatch(Path(path).name))


def lock_format(path: str | os.PathLike[str], named: str | None = None) -> str:
    """The format asked for: ``named`` (a ``--format``), else the one the name says."""
    if named is None:
        return PYLOCK if is_pylock_name(path) else REQUIREMENTS
    if named not in FORMATS:
        raise ValueError(f"unknown lock format {named!r}: expected one of {', '.join(FORMATS)}")
    if named == PYLOCK and not is_pylock_name(path):
        raise ValueError(
            f"a {PYLOCK} lock is found by its name: call it pylock.toml or pylock.NAME.toml, "
            f"not {Path(path).name}"
        )
    return named


def lock_text(solved: SolvedSet, form: str, *, hashes: bool = False) -> str:
    if form == PYLOCK:
        return pylock_text(solved)
    return requirements_text(solved, hashes=hashes)


def write_lock(path: str | os.PathLike[str], text: str) -> None:
    """Put ``text`` at ``path`` whole; a reader never sees a part of it, and a failure
    leaves what was there before."""
    dest = Path(path)
    try:
        mode = dest.stat().st_mode & 0o7777  # a lock rewritten keeps its mode
    except FileNotFoundError:
        umask = os.umask(0)
        os.umask(umask)
        mode = 0o666 & ~umask  # as a file the user made (the temporary one is private)
    with AtomicFile(dest) as atomic:
        atomic.stream.write(text.encode("utf-8"))
        os.chmod(atomic.path, mode)
        atomic.commit()
