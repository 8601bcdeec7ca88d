"""A solved set as a PEP 751 ``pylock.toml``."""

from __future__ import annotations

import datetime

from tarnwel_master.business_layer.locks import toml_text
from tarnwel_master.business_layer.locks.requirements_lock import LockError, header_lines
from tarnwel_master.business_layer.locks.solved_set import LockedFile, LockedPackage, SolvedSet

LOCK_VERSION = "1.0"
TOOL_KEY = "tarnwel-master"  # the distribution's name, as a [tool] table is keyed


def _upload_time(text: str | None) -> datetime.datetime | None:
    """The index's RFC 3339 text as a date-time in UTC; None when it does not read."""
    if not text:
        return None
    try:
        moment = datetime.datetime.fromisoformat(text.strip().replace("Z", "+00:00"))
    except ValueError:
        return None
    if moment.tzinfo is None:
        return None
    return moment.astimezone(datetime.timezone.utc)


def file_entry(file: LockedFile) -> dict[str, object]:
    if not file.hashes:
        raise LockError(f"{file.filename}: no hash is known")
    entry: dict[str, object] = {"name": file.filename}
    if file.url is not None:
        entry["url"] = file.url
    else:
        entry["path"] = file.path
    if file.size is not None:
        entry["size"] = file.size
    moment = _upload_time(file.upload_time)
    if moment is not None:
        entry["upload-time"] = moment
    entry["hashes"] = dict(sorted(file.hashes.items()))
    return entry


def _package_lines(package: LockedPackage) -> list[str]:
    wheels = [file_entry(f) for f in package.files if f.kind == "wheel"]
    sdists = [file_entry(f) for f in package.files if f.kind == "sdist"]
    if not wheels and not sdists:
        raise LockError(f"{package.name} {package.version}: no file to lock")
    lines = [
        "[[packages]]",
        f"name = {toml_text.string(package.name)}",
        f"version = {toml_text.string(package.version)}",
    ]
    if package.index is not None:
        lines.append(f"index = {toml_text.string(package.index)}")
    if sdists:
        # One sdist per release: a second source's copy of it is the same file, or not
        # the one to trust.
        lines.append(f"sdist = {toml_text.value(sdists[0])}")
    if wheels:
        lines.append(f"wheels = {toml_text.array_lines(wheels)}")
    return lines


def pylock_text(solved: SolvedSet) -> str:
    """The whole file."""
    major_minor = ".".join(solved.python_version.split(".")[:2])
    lines = [
        *header_lines(solved),
        f"lock-version = {toml_text.string(LOCK_VERSION)}",
        f"environments = {toml_text.value([solved.environment])}",
        f"requires-python = {toml_text.string(f'=={major_minor}.*')}",
        f"created-by = {toml_text.string(solved.created_by)}",
    ]
    for package in solved.packages:
        lines += ["", *_package_lines(package)]
    lines += [
        "",
        f"[tool.{TOOL_KEY}]",
        f"target = {toml_text.string(solved.target)}",
        f"command = {toml_text.string(solved.command)}",
    ]
    return "\n".join(lines) + "\n"
