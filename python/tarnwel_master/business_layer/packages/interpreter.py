"""The interpreter a resolution is for, named as pip's ``download`` options name it.

The running interpreter, or another one (``--python-version``, ``--platform``,
``--implementation``, ``--abi``): its wheel tags through ``packaging.tags``, and the
environment its markers and Requires-Python are judged in.  Nothing here looks at the
running interpreter for what the options name.
"""

from __future__ import annotations

import functools
import os
import platform
import re
import sys
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from packaging.tags import Tag

_PLATFORM = re.compile(r"[a-z0-9_]+")
_IMPLEMENTATION = re.compile(r"[a-z]+")
_ABI = re.compile(r"[a-z0-9_]+")
_VERSION = re.compile(r"(\d+)\.(\d+)(?:\.(\d+))?")
_DIGITS = re.compile(r"(\d)(\d+)")  # pip's other spelling: "312" is 3.12
_MANYLINUX = re.compile(r"manylinux_(\d+)_(\d+)_(.+)")
_MUSLLINUX = re.compile(r"musllinux_(\d+)_(\d+)_(.+)")
_MACOS = re.compile(r"macosx_(\d+)_(\d+)_(.+)")
# The glibc versions that the legacy manylinux names stand for.
_LEGACY_MANYLINUX = {"manylinux2014": 17, "manylinux2010": 12, "manylinux1": 5}
# Architectures whose manylinux wheels go back to glibc 2.5 (manylinux1); others to 2.17.
_OLD_GLIBC_ARCHES = frozenset({"x86_64", "i686"})
# Architectures that manylinux2014 covers (manylinux2010 and manylinux1: only the old two).
_MANYLINUX2014_ARCHES = frozenset({"x86_64", "i686", "aarch64", "armv7l", "ppc64", "ppc64le"})
_MANYLINUX2014_ARCHES |= {"s390x"}
# macOS "architectures" that stand for several machines.
_MACOS_MULTI = frozenset({"universal2", "universal", "intel", "fat", "fat3", "fat64"})
_WINDOWS_MACHINES = {"win32": "x86", "win_amd64": "AMD64", "win_arm64": "ARM64"}
_IMPLEMENTATIONS = {
    "cp": ("cpython", "CPython"),
    "pp": ("pypy", "PyPy"),
    "gp": ("graalpy", "GraalVM"),
    "ip": ("ironpython", "IronPython"),
    "jy": ("jython", "Jython"),
}


class InterpreterError(ValueError):
    """An option that names no interpreter this resolver can target."""


def parse_python_version(text: str) -> tuple[int, ...]:
    """``X.Y``, ``X.Y.Z`` or pip's ``XY`` as a tuple of integers."""
    match = _VERSION.fullmatch(text.strip()) or _DIGITS.fullmatch(text.strip())
    if match is None:
        raise InterpreterError(f"--python-version {text!r}: expected X.Y or X.Y.Z")
    return tuple(int(part) for part in match.groups() if part is not None)


def _checked(option: str, value: str, pattern: re.Pattern[str]) -> str:
    text = value.strip().lower()
    if not pattern.fullmatch(text):
        raise InterpreterError(f"{option} {value!r}: not a tag")
    return text


class Interpreter:
    """An interpreter by what the options say; what they leave out is the running one's."""

    def __init__(
        self,
        python_version: tuple[int, ...] | None = None,
        platforms: tuple[str, ...] = (),
        implementation: str | None = None,
        abis: tuple[str, ...] = (),
    ) -> None:
        self.python_version = python_version
        self.platforms = platforms
        self.implementation = implementation
        self.abis = abis

    @classmethod
    def from_options(
        cls,
        python_version: str | None = None,
        platforms: list[str] | tuple[str, ...] = (),
        implementation: str | None = None,
        abis: list[str] | tuple[str, ...] = (),
    ) -> Interpreter:
        """From the command line's texts; InterpreterError names a bad one."""
        named = tuple(dict.fromkeys(_checked("--platform", p, _PLATFORM) for p in platforms))
        if named:
            _platform_environment(named)  # platforms that disagree are refused here
        return cls(
            parse_python_version(python_version) if python_version else None,
            named,
            _checked("--implementation", implementation, _IMPLEMENTATION)
            if implementation
            else None,
            tuple(dict.fromkeys(_checked("--abi", a, _ABI) for a in abis)),
        )

    @property
    def is_running(self) -> bool:
        """Whether nothing was named: the running interpreter itself."""
        return not (self.python_version or self.platforms or self.implementation or self.abis)

    @property
    def implementation_tag(self) -> str:
        from packaging.tags import interpreter_name

        return self.implementation or interpreter_name()

    @property
    def version(self) -> tuple[int, ...]:
        """(major, minor) of the Python version, or the one given."""
        return self.python_version or tuple(sys.version_info[:2])

    @functools.cached_property
    def full_version(self) -> str:
        """The version that markers and Requires-Python see; ``X.Y`` stands for ``X.Y.0``."""
        if self.python_version is None:
            return platform.python_version()
        return ".".join(str(part) for part in (*self.python_version, 0, 0)[:3])

    @functools.cached_property
    def expanded_platforms(self) -> list[str] | None:
        """The platform tags a wheel may carry; None for the running platform's."""
        if not self.platforms:
            return None
        found: dict[str, None] = {}
        for name in self.platforms:
            found.update(dict.fromkeys(_compatible_platforms(name)))
        return list(found)

    @functools.cached_property
    def tags(self) -> list[Tag]:
        """The supported tags, most preferred first."""
        from packaging.tags import compatible_tags, cpython_tags, generic_tags, sys_tags

        if self.is_running:
            return list(sys_tags())
        version = self.version
        platforms = self.expanded_platforms
        abis = list(self.abis) or None
        implementation = self.implementation_tag
        interpreter = f"{implementation}{''.join(str(part) for part in version[:2])}"
        if implementation == "cp":
            found = list(cpython_tags(version[:2], abis, platforms))
        else:
            # Another implementation's ABI cannot be guessed from this one's: "none"
            # unless named.
            found = list(generic_tags(interpreter, abis or [], platforms))
        found += compatible_tags(version[:2], interpreter, platforms)
        return list(dict.fromkeys(found))

    @functools.cached_property
    def marker_environment(self) -> dict[str, str]:
        """The values that markers are evaluated with."""
        environment = _running_environment()
        if self.python_version is not None:
            environment["python_version"] = ".".join(str(p) for p in self.version[:2])
            environment["python_full_version"] = self.full_version
            environment["implementation_version"] = self.full_version
        if self.implementation is not None:
            known = _IMPLEMENTATIONS.get(self.implementation)
            if known is None:
                name = title = self.implementation
            else:
                name, title = known
            environment["implementation_name"] = name
            environment["platform_python_implementation"] = title
        if self.platforms:
            environment.update(_platform_environment(self.platforms))
        return environment

    def describe(self) -> str:
        """One line for headers and messages: "CPython 3.12.0 on manylinux_2_28_x86_64"."""
        implementation = self.implementation_tag
        name = _IMPLEMENTATIONS.get(implementation, (implementation, implementation))[1]
        where = ", ".join(self.platforms) if self.platforms else _running_platform()
        abis = f" (ABI {', '.join(self.abis)})" if self.abis else ""
        return f"{name} {self.full_version}{abis} on {where}"

    def environment_marker(self) -> str:
        """A marker that holds in this interpreter's environments (and not in others')."""
        environment = self.marker_environment
        keys = ("implementation_name", "python_version", "sys_platform", "platform_machine")
        return " and ".join(f'{key} == "{environment[key]}"' for key in keys if environment[key])

    def to_dict(self) -> dict[str, object]:
        environment = self.marker_environment
        return {
            "implementation": self.implementation_tag,
            "python_version": self.full_version,
            "platforms": list(self.platforms),
            "abis": list(self.abis),
            "sys_platform": environment["sys_platform"],
            "platform_machine": environment["platform_machine"],
            "running": self.is_running,
        }


def _running_environment() -> dict[str, str]:
    """The marker values of the running interpreter, as PEP 508 defines them (without
    importing ``packaging.markers``, whose regular expressions a warm run would compile)."""
    implementation = sys.implementation.version
    implementation_version = f"{implementation.major}.{implementation.minor}.{implementation.micro}"
    if implementation.releaselevel != "final":
        implementation_version += f"{implementation.releaselevel[0]}{implementation.serial}"
    return {
        "implementation_name": sys.implementation.name,
        "implementation_version": implementation_version,
        "os_name": os.name,
        "platform_machine": platform.machine(),
        "platform_release": platform.release(),
        "platform_system": platform.system(),
        "platform_version": platform.version(),
        "python_full_version": platform.python_version(),
        "platform_python_implementation": platform.python_implementation(),
        "python_version": ".".join(platform.python_version_tuple()[:2]),
        "sys_platform": sys.platform,
    }


def _running_platform() -> str:
    from packaging.tags import platform_tags

    return next(iter(platform_tags()), sys.platform)


def _compatible_platforms(name: str) -> list[str]:
    """A platform tag and those of the older systems whose wheels run there, best first."""
    from packaging.tags import mac_platforms

    prefix, _, arch = name.partition("_")
    if prefix in _LEGACY_MANYLINUX and arch:
        return _manylinux_platforms(2, _LEGACY_MANYLINUX[prefix], arch)
    match = _MANYLINUX.fullmatch(name)
    if match is not None:
        return _manylinux_platforms(int(match[1]), int(match[2]), match[3])
    match = _MUSLLINUX.fullmatch(name)
    if match is not None:
        major, minor, arch = int(match[1]), int(match[2]), match[3]
        return [f"musllinux_{major}_{m}_{arch}" for m in range(minor, -1, -1)]
    match = _MACOS.fullmatch(name)
    if match is not None:
        return list(mac_platforms((int(match[1]), int(match[2])), match[3]))
    return [name]


def _manylinux_platforms(major: int, minor: int, arch: str) -> list[str]:
    """manylinux tags for glibc ``major.minor`` and every older glibc 2 release."""
    if major != 2:
        return [f"manylinux_{major}_{minor}_{arch}"]
    lowest = 5 if arch in _OLD_GLIBC_ARCHES else 17
    legacy = {glibc: name for name, glibc in _LEGACY_MANYLINUX.items()}
    found = []
    for glibc in range(minor, lowest - 1, -1):
        found.append(f"manylinux_2_{glibc}_{arch}")
        name = legacy.get(glibc)
        if name is not None and (
            arch in _OLD_GLIBC_ARCHES or (name == "manylinux2014" and arch in _MANYLINUX2014_ARCHES)
        ):
            found.append(f"{name}_{arch}")
    return found


def _one_platform(name: str) -> dict[str, str]:
    """The marker values a platform tag tells; the machine is "" where it names several."""
    posix = {"os_name": "posix", "platform_release": "", "platform_version": ""}
    if name.startswith(("manylinux", "musllinux", "linux_")):
        match = _MANYLINUX.fullmatch(name) or _MUSLLINUX.fullmatch(name)
        arch = match[3] if match else name.partition("_")[2]
        return {
            **posix,
            "sys_platform": "linux",
            "platform_system": "Linux",
            "platform_machine": arch,
        }
    match = _MACOS.fullmatch(name)
    if match is not None:
        arch = "" if match[3] in _MACOS_MULTI else match[3]
        return {
            **posix,
            "sys_platform": "darwin",
            "platform_system": "Darwin",
            "platform_machine": arch,
        }
    if name in _WINDOWS_MACHINES:
        return {
            "os_name": "nt",
            "platform_release": "",
            "platform_version": "",
            "sys_platform": "win32",
            "platform_system": "Windows",
            "platform_machine": _WINDOWS_MACHINES[name],
        }
    raise InterpreterError(
        f"--platform {name!r}: the operating system it names is not known "
        "(Linux, macOS and Windows platform tags are)"
    )


def _platform_environment(platforms: tuple[str, ...]) -> dict[str, str]:
    """The marker values of the named platforms, which must be one kind of machine."""
    merged: dict[str, str] = {}
    for name in platforms:
        values = _one_platform(name)
        if not merged:
            merged = dict(values)
            continue
        if values["sys_platform"] != merged["sys_platform"] or (
            values["platform_machine"]
            and merged["platform_machine"]
            and values["platform_machine"] != merged["platform_machine"]
        ):
            raise InterpreterError(
                f"--platform {platforms[0]!r} and {name!r} are different machines; "
                "a resolution is for one"
            )
        merged["platform_machine"] = merged["platform_machine"] or values["platform_machine"]
    return merged
