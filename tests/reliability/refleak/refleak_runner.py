"""pytest plugin: reference-leak hunting in the manner of CPython's ``regrtest -R``.

Every test runs ``warmups + runs`` times in a row; after each run the caches that
grow by design are cleared and garbage collected, then the total reference count
(``sys.gettotalrefcount``, debug interpreters only), the allocated memory blocks
and the open file descriptors are read.  A test leaks when every one of its last
``runs`` deltas of references or blocks is positive, or any delta of descriptors
is nonzero (CPython's rules; a single stray allocation is not a leak).

Load with ``-p refleak_runner`` (this directory on ``PYTHONPATH``) and
``--refleak=WARMUPS:RUNS`` (default 3:3, as ``-R 3:3``).
"""

from __future__ import annotations

import functools
import gc
import os
import re
import sys
from dataclasses import dataclass, field

import pytest
from _pytest.runner import CallInfo, runtestprotocol


def pytest_addoption(parser):
    parser.addoption(
        "--refleak",
        default="3:3",
        metavar="WARMUPS:RUNS",
        help="run each test WARMUPS+RUNS times; fail when the last RUNS leak",
    )


def pytest_configure(config):
    warmups, _, runs = config.getoption("--refleak").partition(":")
    config._refleak = (int(warmups), int(runs or 3))
    try:
        from hypothesis import settings
    except ImportError:
        pass
    else:
        # The same examples in every run, and none replayed from a database: the
        # runs must do the same work to be compared.  Profiles registered later
        # (by conftest files) inherit this one.
        settings.register_profile("refleak", derandomize=True, database=None)
        settings.load_profile("refleak")
    if not hasattr(sys, "gettotalrefcount"):
        config.issue_config_time_warning(
            pytest.PytestConfigWarning(
                "refleak_runner: no sys.gettotalrefcount (not a debug interpreter); "
                "references are not counted"
            ),
            stacklevel=2,
        )


def pytest_collection_finish(session):
    # What is alive now (modules, test items, their data) lives to the end: out of
    # the collector's way, the collections between runs cost little.
    gc.collect()
    gc.freeze()


def _clear_caches():
    """The caches CPython's refleak hunter clears: they grow by design."""
    import linecache
    import typing

    re.purge()
    linecache.clearcache()
    for cleanup in getattr(typing, "_cleanups", ()):
        cleanup()
    sys._clear_type_cache()
    gc.collect()
    gc.collect()


def _drop_spent_finalizers(item):
    """pytest registers, on every wider-scoped fixture a test's fixture uses, a
    finalizer that finishes the test's fixture, and keeps it after that fixture has
    finished: they pile up (a request and its frames each) until the wider fixture
    ends.  Finishing a finished fixture does nothing, so they go."""
    info = getattr(item, "_fixtureinfo", None)
    for fixturedefs in getattr(info, "name2fixturedefs", {}).values():
        for fixturedef in fixturedefs:
            finalizers = getattr(fixturedef, "_finalizers", None)
            if getattr(fixturedef, "scope", "function") == "function" or not finalizers:
                continue
            finalizers[:] = [fin for fin in finalizers if not _spent(fin)]


def _spent(finalizer):
    if not isinstance(finalizer, functools.partial):
        return False
    owner = getattr(finalizer.func, "__self__", None)
    return getattr(finalizer.func, "__name__", "") == "finish" and (
        owner is not None and getattr(owner, "cached_result", True) is None
    )


def _open_descriptors():
    try:
        return len(os.listdir("/proc/self/fd"))
    except OSError:
        return 0


def _snapshot():
    _clear_caches()
    refs = sys.gettotalrefcount() if hasattr(sys, "gettotalrefcount") else 0
    return (refs, sys.getallocatedblocks(), _open_descriptors())


@dataclass
class Deltas:
    values: tuple[list[int], ...] = field(default_factory=lambda: ([], [], []))

    def add(self, before, after):
        for series, b, a in zip(self.values, before, after, strict=True):
            series.append(a - b)

    def leaks(self):
        refs, blocks, fds = self.values
        found = []
        for name, series in (("references", refs), ("memory blocks", blocks)):
            if series and all(delta >= 1 for delta in series):
                found.append((name, series))
        if any(fds):
            found.append(("file descriptors", fds))
        return found


def leak_message(leaks, runs_total):
    lines = [
        f"leaked {name} in each of the last {len(series)} of {runs_total} runs: "
        f"{series}, sum={sum(series)}"
        for name, series in leaks
    ]
    return "\n".join(lines)


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_protocol(item, nextitem):
    warmups, runs = item.config._refleak
    total = warmups + runs
    item.ihook.pytest_runtest_logstart(nodeid=item.nodeid, location=item.location)
    deltas = Deltas()
    before = _snapshot()
    reports = []
    for index in range(total):
        # Tear down only the test's own fixtures between runs: wider-scoped ones
        # live on, as they would across the tests of a module.
        # Captured output and log records of earlier runs would pile up on the item.
        del item._report_sections[:]
        reports = runtestprotocol(item, log=False, nextitem=item.parent)
        if not all(report.passed for report in reports):
            break
        _drop_spent_finalizers(item)
        after = _snapshot()
        if index >= warmups:
            deltas.add(before, after)
        before = after
    else:
        leaks = deltas.leaks()
        if leaks:
            call = next(report for report in reports if report.when == "call")
            call.outcome = "failed"
            call.longrepr = leak_message(leaks, total)
    # The wider-scoped fixtures that the next test does not share.
    final = CallInfo.from_call(
        lambda: item.session._setupstate.teardown_exact(nextitem),
        when="teardown",
        reraise=(pytest.exit.Exception, KeyboardInterrupt),
    )
    if final.excinfo is not None:
        reports[-1] = item.ihook.pytest_runtest_makereport(item=item, call=final)
    for report in reports:
        item.ihook.pytest_runtest_logreport(report=report)
    item.ihook.pytest_runtest_logfinish(nodeid=item.nodeid, location=item.location)
    return True
