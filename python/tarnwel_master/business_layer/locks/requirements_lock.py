"""A solved set as a requirements file: pins, hashes and ``# via`` lines, as pip reads it."""

from __future__ import annotations

from tarnwel_master.business_layer.locks.solved_set import LockedFile, LockedPackage, SolvedSet
from tarnwel_master.display import escape

PYPI_SIMPLE = "https://pypi.org/simple/"
# Hashes pip accepts with --require-hashes, the strongest last.
STRONG_HASHES = ("sha256", "sha384", "sha512")


class LockError(Exception):
    """The solved set cannot be written as a lock."""


def header_lines(solved: SolvedSet) -> list[str]:
    """Comment lines saying how the lock was made (the command is already without
    credentials; escaping keeps any text in it on its comment line)."""
    return [
        f"# This file was written by {solved.created_by} {solved.tool_version} "
        "with the following command:",
        f"#    {escape(solved.command)}",
        f"# for {escape(solved.target)}",
    ]


def hash_option(file: LockedFile) -> str:
    """``sha256:<hex>`` (or the strongest other hash pip accepts) of one file."""
    for algorithm in STRONG_HASHES:
        digest = file.hashes.get(algorithm)
        if digest:
            return f"{algorithm}:{digest}"
    raise LockError(f"{file.filename}: no sha256, sha384 or sha512 hash is known")


def _source_lines(solved: SolvedSet) -> list[str]:
    """Where pip finds the files, as the resolution did."""
    if not solved.index_urls:
        lines = ["--no-index"] if solved.find_links else []
    elif solved.index_urls[0] == PYPI_SIMPLE:
        lines = []
    else:
        lines = [f"--index-url {escape(solved.index_urls[0])}"]
    lines += [f"--extra-index-url {escape(url)}" for url in solved.index_urls[1:]]
    return lines + [f"--find-links {escape(path)}" for path in solved.find_links]


def _via_lines(package: LockedPackage) -> list[str]:
    if not package.required_by:
        return []
    if len(package.required_by) == 1:
        return [f"    # via {escape(package.required_by[0])}"]
    return ["    # via", *(f"    #   {escape(name)}" for name in package.required_by)]


def requirements_text(solved: SolvedSet, *, hashes: bool = False) -> str:
    """The whole file; with ``hashes``, every file of each release by its hash."""
    lines = header_lines(solved)
    sources = _source_lines(solved)
    lines += ["", *sources] if sources else []
    lines.append("")
    for package in solved.packages:
        pin = f"{package.name}=={package.version}"
        if hashes:
            digests = sorted(dict.fromkeys(hash_option(file) for file in package.files))
            if not digests:
                raise LockError(f"{package.name} {package.version}: no file to lock")
            lines.append(f"{pin} \\")
            lines += [
                f"    --hash={digest}" + ("" if at == len(digests) - 1 else " \\")
                for at, digest in enumerate(digests)
            ]
        else:
            lines.append(pin)
        lines += _via_lines(package)
    return "\n".join(lines) + "\n"
