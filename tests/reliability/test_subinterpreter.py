"""One interpreter per process: creating the module in a second interpreter fails."""

from __future__ import annotations

import subprocess
import sys
import textwrap

import pytest

MODULE = "tarnwel_master.business_layer.dependency_resolver"
MESSAGE = (
    "Interpreter change detected - this module can only be loaded into one interpreter per process."
)

# Runs in the subinterpreter; reports through a file descriptor of the main one.
ATTEMPT = textwrap.dedent(
    """
    import os
    try:
        import {module}
    except ImportError as exc:
        answer = "ImportError: " + str(exc)
    except BaseException as exc:
        answer = type(exc).__name__ + ": " + str(exc)
    else:
        answer = "imported"
    os.write({fd}, answer.encode() + b"\\n")
    """
)

CHILD = textwrap.dedent(
    """
    import os, sys
    import _testcapi
    read_end, write_end = os.pipe()
    attempt = {attempt!r}.format(module={module!r}, fd=write_end)
    if sys.argv[1] == "main first":
        import {module}
        assert _testcapi.run_in_subinterp(attempt) == 0
        os.close(write_end)
        print("sub:", os.read(read_end, 4096).decode().strip())
        del sys.modules[{module!r}]
        import {module} as again
        print("main again:", again.DependencyResolver.__name__)
    else:
        assert _testcapi.run_in_subinterp(attempt) == 0
        assert _testcapi.run_in_subinterp(attempt) == 0
        os.close(write_end)
        for line in os.read(read_end, 4096).decode().splitlines():
            print("sub:", line)
        try:
            import {module}
        except ImportError as exc:
            print("main: ImportError:", exc)
        else:
            print("main: imported")
    """
)


def run_child(order: str) -> list[str]:
    pytest.importorskip("_testcapi")
    code = CHILD.format(attempt=ATTEMPT, module=MODULE)
    done = subprocess.run(
        [sys.executable, "-c", code, order], capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


def test_subinterpreter_after_the_main_interpreter_is_refused():
    assert run_child("main first") == [
        f"sub: ImportError: {MESSAGE}",
        "main again: DependencyResolver",
    ]


def test_only_the_first_subinterpreter_gets_the_module():
    # The first interpreter to create the module keeps it, even once it is gone:
    # a second subinterpreter and the main interpreter are both refused.
    assert run_child("sub first") == [
        "sub: imported",
        f"sub: ImportError: {MESSAGE}",
        f"main: ImportError: {MESSAGE}",
    ]
