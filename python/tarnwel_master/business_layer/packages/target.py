"""The interpreter that the resolution is for: which files fit it, what its markers say."""

from __future__ import annotations

import functools
import hashlib
from collections.abc import Callable

from packaging.specifiers import InvalidSpecifier, SpecifierSet
from packaging.tags import Tag

from tarnwel_master.business_layer.packages.dependency_records import (
    DependencyRecord,
    RequirementParts,
)
from tarnwel_master.business_layer.packages.file_names import DistFile, FileName
from tarnwel_master.business_layer.packages.interpreter import Interpreter
from tarnwel_master.business_layer.packages.marker_extras import MarkerExtras
from tarnwel_master.business_layer.packages.requirement_text import ParsedRequirement
from tarnwel_master.business_layer.packages.wheel_names import wheel_tags
from tarnwel_master.logging_config import get_logger

logger = get_logger(__name__)


class Target:
    """The interpreter that the resolution is for: the running one unless another is named."""

    def __init__(self, interpreter: Interpreter | None = None) -> None:
        self.interpreter = interpreter if interpreter is not None else Interpreter()

    @functools.cached_property
    def tags(self) -> list[Tag]:
        return list(self.interpreter.tags)

    @functools.cached_property
    def _tag_rank(self) -> dict[Tag, int]:
        return {tag: rank for rank, tag in enumerate(reversed(self.tags))}

    @functools.cached_property
    def python_version(self) -> str:
        return self.interpreter.full_version

    @functools.cached_property
    def marker_environment(self) -> dict[str, str]:
        return dict(self.interpreter.marker_environment)

    def wheel_rank(self, parsed: FileName) -> int:
        """How well a wheel fits (higher is better); -1 when it cannot be installed."""
        return self._rank(parsed.tags)

    def _rank(self, tags: frozenset[Tag]) -> int:
        rank = self._ranks.get(tags)
        if rank is None:
            ranks = [self._tag_rank[tag] for tag in tags if tag in self._tag_rank]
            rank = self._ranks[tags] = max(ranks, default=-1)
        return rank

    @functools.cached_property
    def _ranks(self) -> dict[frozenset[Tag], int]:
        return {}

    @functools.cached_property
    def identity(self) -> str:
        """Names what decides which files fit: the Python version and the supported tags."""
        text = "\n".join([self.python_version, *(str(tag) for tag in self.tags)])
        return hashlib.sha256(text.encode()).hexdigest()[:32]

    @functools.cached_property
    def _tag_texts(self) -> frozenset[str]:
        return frozenset(str(tag) for tag in self.tags)

    def may_use(self, filename: str, requires_python: str | None) -> bool:
        """A cheap first look at a page's entry: False only for a file that ``usable``
        would refuse whether yanked or not (Requires-Python, a wheel's tags), before its
        name is parsed."""
        # Called for every entry of every page: the memos are read here first.
        allowed = self._python_answers.get(requires_python)
        if not (self.allows_python(requires_python) if allowed is None else allowed):
            return False
        if not filename.endswith(".whl"):
            return True
        # The last three dash-separated parts are the tags; a page repeats a few of them.
        platform = filename.rfind("-")
        abi = filename.rfind("-", 0, platform) if platform > 0 else -1
        start = filename.rfind("-", 0, abi) if abi > 0 else -1
        if start < 0:
            return True  # not a wheel name: parsing will say so
        key = filename[start + 1 :]
        fits = self._tags_fit.get(key)
        if fits is None:
            tags = key[:-4].lower().split("-")
            interpreters, abis, platforms = (part.split(".") for part in tags)
            texts = self._tag_texts
            fits = self._tags_fit[key] = any(
                f"{i}-{a}-{p}".lower() in texts
                for i in interpreters
                for a in abis
                for p in platforms
            )
        return fits

    @functools.cached_property
    def _tags_fit(self) -> dict[str, bool]:
        return {}

    def allows_python(self, requires_python: str | None) -> bool:
        # A project's files repeat a handful of Requires-Python texts thousands of times.
        allowed = self._python_answers.get(requires_python)
        if allowed is None:
            allowed = self._python_answers[requires_python] = (
                not requires_python or not requires_python.strip() or self._allows(requires_python)
            )
        return allowed

    @functools.cached_property
    def _python_answers(self) -> dict[str | None, bool]:
        return {}

    def _allows(self, requires_python: str) -> bool:
        try:
            spec = SpecifierSet(requires_python)
        except InvalidSpecifier:
            # pip ignores a Requires-Python it cannot parse; so do we.
            logger.debug(f"ignoring invalid Requires-Python {requires_python!r}")
            return True
        return spec.contains(self.python_version, prereleases=True)

    def usable(self, file: DistFile, *, yanked: bool = False) -> bool:
        """Whether the file counts for this interpreter: Python and tags fit, and it is not
        yanked unless ``yanked`` admits yanked files."""
        if (file.yanked and not yanked) or not self.allows_python(file.requires_python):
            return False
        return self.fits_tags(file)

    def offers(self, file: DistFile) -> bool:
        """Whether the file stays in a project's offer here: usable, yanked or not (a pin
        may name a yanked release)."""
        return self.usable(file, yanked=True)

    def fits_tags(self, file: DistFile) -> bool:
        return file.parsed.kind == "sdist" or self.wheel_rank(file.parsed) >= 0

    def offers_entry(self, requires_python: str | None, tag_part: str | None) -> bool:
        """What ``offers`` says of a checked file of this Requires-Python and wheel tag
        part (None: an sdist), without the file: a listing asks it of thousands."""
        allowed = self._python_answers.get(requires_python)
        if not (self.allows_python(requires_python) if allowed is None else allowed):
            return False
        if tag_part is None:
            return True
        fits = self._tag_part_fits.get(tag_part)
        if fits is None:
            tags = wheel_tags(tag_part)
            fits = self._tag_part_fits[tag_part] = tags is not None and self._rank(tags) >= 0
        return fits

    @functools.cached_property
    def _tag_part_fits(self) -> dict[str, bool]:
        return {}

    @functools.cached_property
    def markers(self) -> MarkerExtras:
        """The marker answers for this interpreter, shared by all its questions."""
        return MarkerExtras(self.marker_environment)

    def requirement_records(
        self, req: ParsedRequirement | RequirementParts, provided_extras: list[str]
    ) -> list[DependencyRecord]:
        """The resolver's records for one requirement, its marker judged for this interpreter:
        a marker that holds without any extra becomes no marker, one that holds only for
        some extras becomes one record per such extra (names normalized), and one that
        never holds here is dropped."""
        return self.markers.requirement_records(req, provided_extras)


def plain_target_of(method: object, function: Callable[..., object]) -> Target | None:
    """The target whose own ``function`` the bound ``method`` is, when that target is a
    plain ``Target``: only then do its answers follow the rules a fast path copies (a
    subclass may judge files its own way)."""
    owner = getattr(method, "__self__", None)
    if type(owner) is Target and getattr(method, "__func__", None) is function:
        return owner
    return None
