"""The refleak runner itself: it repeats each test, and it tells leaks from noise."""

from __future__ import annotations

import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

HERE = Path(__file__).parent

CASES = """
import ctypes, os
import pytest

KEPT = []
CALLS = [0]


def test_clean():
    CALLS[0] += 1
    {"a": [1, 2, 3]}.copy()


def test_keeps_objects():
    KEPT.append([object() for _ in range(10)])


def test_keeps_a_reference():
    # a reference taken and never given back: no block, only the count grows
    ctypes.pythonapi.Py_IncRef(ctypes.py_object(None))


def test_opens_a_file():
    os.open(os.devnull, os.O_RDONLY)


def test_warms_a_cache_once():
    if not hasattr(test_warms_a_cache_once, "cache"):
        test_warms_a_cache_once.cache = [object() for _ in range(100)]


def test_fails():
    assert False


@pytest.fixture
def resource():
    yield [1]


def test_with_fixture(resource):
    assert resource == [1]


@pytest.fixture(scope="session")
def shared():
    return {}


@pytest.fixture
def per_test(shared):
    return [shared]


def test_with_a_session_fixture(per_test):
    # a function fixture on a session one: pytest's own bookkeeping must not count
    assert per_test == [{}]


def test_counts():
    # 3 warmups + 3 counted runs so far in this process
    assert CALLS[0] == 6
"""


def run_runner(tmp_path, *args):
    (tmp_path / "test_cases.py").write_text(textwrap.dedent(CASES))
    # pymalloc on: with PYTHONMALLOC=malloc (the sanitizer leg) no blocks are counted
    env = {**os.environ, "PYTHONPATH": str(HERE)}
    env.pop("PYTHONMALLOC", None)
    return subprocess.run(
        [
            sys.executable,
            "-m",
            "pytest",
            "-p",
            "refleak_runner",
            "--refleak=3:3",
            "-q",
            "-rA",
            "-p",
            "no:cacheprovider",
            "-W",
            "ignore::pytest.PytestConfigWarning",
            *args,
            str(tmp_path / "test_cases.py"),
        ],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
    )


@pytest.fixture(scope="module")
def outcome(tmp_path_factory):
    """name -> (PASSED or FAILED, the text of its failure section)."""
    proc = run_runner(tmp_path_factory.mktemp("refleak"))
    failures_text = proc.stdout.partition("short test summary info")[0]
    sections = re.split(r"^_+ (test_\w+) _+$", failures_text, flags=re.M)
    failures = dict(zip(sections[1::2], sections[2::2], strict=True))

    def of(name):
        for line in proc.stdout.splitlines():
            word, _, rest = line.partition(" ")
            if rest.split(" ")[0] == f"test_cases.py::{name}":
                return word, failures.get(name, "")
        raise AssertionError(f"{name} not reported:\n{proc.stdout}\n{proc.stderr}")

    return of


@pytest.mark.parametrize(
    ("name", "expected"),
    [
        ("test_clean", "PASSED"),
        ("test_warms_a_cache_once", "PASSED"),
        ("test_with_fixture", "PASSED"),
        ("test_with_a_session_fixture", "PASSED"),
        ("test_counts", "PASSED"),
        ("test_fails", "FAILED"),
        ("test_keeps_objects", "FAILED"),
        ("test_opens_a_file", "FAILED"),
    ],
)
def test_verdicts(outcome, name, expected):
    assert outcome(name)[0] == expected


def test_messages_name_the_counter(outcome):
    assert (
        "leaked memory blocks in each of the last 3 of 6 runs" in outcome("test_keeps_objects")[1]
    )
    assert "leaked file descriptors" in outcome("test_opens_a_file")[1]
    assert "leaked" not in outcome("test_fails")[1]


@pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"), reason="needs a debug interpreter")
def test_a_lone_reference_is_a_leak(outcome):
    word, rest = outcome("test_keeps_a_reference")
    assert (word, "leaked references" in rest) == ("FAILED", True)
