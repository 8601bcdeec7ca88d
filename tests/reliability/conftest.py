"""Shared fixtures of the reliability tests: crash isolation, event loops, fuzz settings."""

from __future__ import annotations

import gc
import os
import pickle
import select
import signal
import sys
import time
from collections.abc import Callable
from typing import Any

import pytest
from hypothesis import HealthCheck, settings

# The helper modules beside this file are imported by the tests here by their names.
sys.path.insert(0, os.path.dirname(__file__))

from loop_runner import run_on_loop  # noqa: E402

# Fuzz properties run with this profile: `settings(settings.get_profile("tarnwel-fuzz"))`.
# TARNWEL_FUZZ_EXAMPLES raises the example count for a longer local hunt.
settings.register_profile(
    "tarnwel-fuzz",
    max_examples=int(os.environ.get("TARNWEL_FUZZ_EXAMPLES", "150")),
    deadline=None,
    database=None,
    print_blob=True,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line(
        "markers", "slow: long load and scale runs; select with -m slow, skip with -m 'not slow'"
    )
    config.addinivalue_line(
        "markers",
        "fuzz: hypothesis properties; each run draws anew, so a repeat-and-compare "
        "leak hunt should leave them out (-m 'not fuzz')",
    )


# A case that runs longer than this has hung (sanitizer builds included).
CASE_TIME_LIMIT = 120.0


class Crashed(AssertionError):
    """The child process running a case died instead of returning."""


def _summarize(exc: BaseException) -> tuple[str, str]:
    return (type(exc).__name__, str(exc))


def run_isolated(case: Callable[[], Any]) -> Any:
    """Runs `case` in a forked child and returns what it returned there.

    An exception leaving `case` comes back as ("raised", type name, message); the
    child's unraisable reports are ignored.  A child killed by a signal, one that
    exits without answering or one that hangs raises Crashed, so hypothesis can
    shrink the example.
    The return value must be picklable: summarize objects inside the case.
    """
    read_end, write_end = os.pipe()
    # Frozen objects are not traversed by the child's collections, which would
    # otherwise copy every page of the parent's heap.
    gc.freeze()
    pid = os.fork()
    gc.unfreeze()
    if pid == 0:  # child
        status = 0
        try:
            os.close(read_end)
            sys.unraisablehook = lambda unraisable: None
            try:
                answer: Any = ("returned", case())
            except BaseException as exc:  # noqa: BLE001 - every ending is an answer
                answer = ("raised", *_summarize(exc))
            try:
                payload = pickle.dumps(answer)
            except Exception as exc:  # noqa: BLE001
                payload = pickle.dumps(("unpicklable", *_summarize(exc)))
            with os.fdopen(write_end, "wb") as pipe:
                pipe.write(payload)
        except BaseException:  # noqa: BLE001
            status = 3
        finally:
            os._exit(status)
    os.close(write_end)
    payload, deadline = b"", time.monotonic() + CASE_TIME_LIMIT
    with os.fdopen(read_end, "rb", buffering=0) as pipe:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([pipe], [], [], max(0.0, deadline - time.monotonic()))
            chunk = pipe.read(65536) if ready else b""
            if ready and not chunk:
                break
            payload += chunk
        else:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            raise Crashed(f"child did not answer within {CASE_TIME_LIMIT} s")
    _, wait_status = os.waitpid(pid, 0)
    if os.WIFSIGNALED(wait_status):
        raise Crashed(f"child killed by {signal.Signals(os.WTERMSIG(wait_status)).name}")
    if os.WEXITSTATUS(wait_status) != 0 or not payload:
        raise Crashed(f"child exited with status {os.WEXITSTATUS(wait_status)} and no answer")
    return pickle.loads(payload)


@pytest.fixture(scope="session")
def isolated() -> Callable[[Callable[[], Any]], Any]:
    if not hasattr(os, "fork"):
        pytest.skip("crash isolation needs fork")
    return run_isolated


@pytest.fixture(params=["asyncio", "uvloop"])
def loop_kind(request: pytest.FixtureRequest) -> str:
    if request.param == "uvloop":
        pytest.importorskip("uvloop")
    return request.param


@pytest.fixture
def run(loop_kind: str) -> Callable[[Any], Any]:
    """Runs a coroutine on the parametrized event loop (asyncio's own, then uvloop)."""
    return lambda awaitable: run_on_loop(loop_kind, awaitable)
