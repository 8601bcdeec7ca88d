"""Why a requirement's releases exist on a source and still are not offered here.

Listings keep only the files this interpreter can use, so a pin of a release that needs
a newer Python, or that has wheels for other platforms only, looks like a release that
does not exist.  Asked after a requirement got no version, this names the real reason,
as pip and uv do.
"""

from __future__ import annotations

from collections.abc import Iterable

from packaging.specifiers import InvalidSpecifier, SpecifierSet
from packaging.version import Version

from tarnwel_master.business_layer.packages.file_names import DistFile
from tarnwel_master.business_layer.packages.target import Target
from tarnwel_master.display import shown


def why_unavailable(
    name: str, files: Iterable[DistFile], version_spec: str, target: Target
) -> str | None:
    """The reason the newest release that ``version_spec`` admits cannot be used here,
    when no admitted release can be; None when one can (it was left out for another
    reason) or none exists."""
    try:
        specifier = SpecifierSet(version_spec)
    except InvalidSpecifier:
        return None
    by_version: dict[Version, list[DistFile]] = {}
    for file in files:
        version = file.parsed.version
        if not file.yanked and specifier.contains(version, prereleases=True):
            by_version.setdefault(version, []).append(file)
    if not by_version or any(
        target.usable(file) for group in by_version.values() for file in group
    ):
        return None
    # The release the resolver would have taken: the newest stable one, if any.
    stable = [v for v in by_version if not v.is_prerelease]
    version = max(stable or by_version)
    group = by_version[version]
    fit_python = [file for file in group if target.allows_python(file.requires_python)]
    if not fit_python:
        needed = ", ".join(dict.fromkeys(str(file.requires_python) for file in group))
        return (
            f"{shown(name)} {version} requires Python {shown(needed)}, not {target.python_version}"
        )
    interpreter = target.tags[0].interpreter if target.tags else "this interpreter"
    return f"wheels of {shown(name)} {version} exist, none for {interpreter} on this platform"
