"""The forked-child runner of the fuzz tests tells a crash or a hang from an answer."""

from __future__ import annotations

import os
import signal
import time

import pytest


def test_answers_come_back(isolated):
    assert isolated(lambda: [1, "two"]) == ("returned", [1, "two"])
    assert isolated(lambda: {}["missing"]) == ("raised", "KeyError", "'missing'")
    assert isolated(lambda: (_ for _ in ()).throw(KeyboardInterrupt)) == (
        "raised",
        "KeyboardInterrupt",
        "",
    )


@pytest.mark.parametrize(
    ("case", "reason"),
    [
        # Signals a sanitizer runtime does not intercept and report.
        (lambda: os.kill(os.getpid(), signal.SIGKILL), "killed by SIGKILL"),
        (lambda: os.kill(os.getpid(), signal.SIGTERM), "killed by SIGTERM"),
        (lambda: os._exit(1), "exited with status 1"),
        (lambda: time.sleep(30), "did not answer"),
    ],
    ids=["kill", "terminate", "exit", "hang"],
)
def test_crashes_and_hangs_fail_the_case(isolated, monkeypatch, case, reason):
    monkeypatch.setitem(isolated.__globals__, "CASE_TIME_LIMIT", 1.0)
    crashed = isolated.__globals__["Crashed"]
    with pytest.raises(crashed, match=reason):
        isolated(case)
