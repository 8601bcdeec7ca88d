"""Marker answers kept across runs, for one marker environment.

Each distinct marker a run meets is parsed and decided for the interpreter once; a warm
run meets the same markers again.  The answers that are sets of extras are kept in the
HTTP cache under a digest of everything that decides them: the marker environment, the
version of ``packaging`` that evaluates them and this format.  An entry that is not of
that shape is not used.
"""

from __future__ import annotations

import functools
import hashlib
import json
from collections.abc import Mapping

from tarnwel_master.business_layer.packages.http_cache import HttpCache
from tarnwel_master.business_layer.packages.marker_extras import ExtraSet

FORMAT = 1


@functools.lru_cache(maxsize=4)
def _key(environment_text: str) -> str | None:
    from packaging import __version__ as packaging_version

    decided_by = f"{FORMAT}\n{packaging_version}\n{environment_text}"
    digest = hashlib.sha256(decided_by.encode("utf-8", "surrogatepass")).hexdigest()
    return HttpCache.key(f"marker-answers:{digest}", "marker-answers")


def _environment_key(environment: Mapping[str, str]) -> str | None:
    return _key(json.dumps(dict(environment), sort_keys=True))


def load_answer_sets(cache: HttpCache, environment: Mapping[str, str]) -> dict[str, ExtraSet]:
    """The answers kept for this environment (blocking)."""
    sets: dict[str, ExtraSet] = {}
    for text, row in cache.load_object(_environment_key(environment)).items():
        if not (isinstance(row, list) and len(row) == 2 and isinstance(row[0], bool)):
            return {}
        negated, names = row
        if not (isinstance(names, list) and all(isinstance(name, str) for name in names)):
            return {}
        sets[text] = (negated, frozenset(names))
    return sets


def store_answer_sets(
    cache: HttpCache, environment: Mapping[str, str], sets: Mapping[str, ExtraSet]
) -> None:
    """Keep these answers for the environment (blocking)."""
    rows = {text: [negated, sorted(names)] for text, (negated, names) in sets.items()}
    cache.store_object(_environment_key(environment), rows)
