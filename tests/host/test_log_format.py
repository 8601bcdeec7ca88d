"""Log lines as the command line's verbose mode and worker processes write them."""

from __future__ import annotations

import logging

import pytest
from tarnwel_master.logging_config import SafeFormatter, setup_logging_subprocess


def formatted(message: str, *args: object) -> str:
    record = logging.LogRecord("demo", logging.WARNING, __file__, 1, message, args, None)
    return SafeFormatter("%(levelname)s %(name)s: %(message)s").format(record)


@pytest.mark.parametrize(
    ("message", "args", "line"),
    [
        ("fetched %s", ("idna",), "fetched idna"),
        # An index's text could move the cursor or recolour the terminal.
        ("name %s", ("\x1b[2Jdemo\r",), "name \\x1b[2Jdemo\\x0d"),
        ("bidi %s", ("a\u202eb",), "bidi a\\u202eb"),
        ("failed: %s", ("https://me:pw@host/simple/",), "failed: https://me:***@host/simple/"),
        ("token in %s", ("https://tok@host/x",), "token in https://***@host/x"),
    ],
)
def test_log_lines_are_escaped_and_masked(message, args, line):
    assert formatted(message, *args) == f"WARNING demo: {line}"


def test_a_long_message_is_cut_and_says_by_how_much():
    line = formatted("%s", "x" * (SafeFormatter.limit + 5))
    assert line == f"WARNING demo: {'x' * SafeFormatter.limit}... (5 more characters)"


def test_worker_set_up_adds_its_handler_once():
    root = logging.getLogger()
    before, level = list(root.handlers), root.level
    try:
        setup_logging_subprocess(logging.DEBUG)
        setup_logging_subprocess(logging.INFO)
        added = [h for h in root.handlers if h not in before]
        assert len(added) == 1 and isinstance(added[0].formatter, SafeFormatter)
        assert root.level == logging.INFO
    finally:
        root.handlers[:] = before
        root.setLevel(level)
