"""The coroutine's am_send slot, called as the interpreter calls it (PyIter_Send):
on an error it must leave the result null, which a debug interpreter's SEND
asserts (it aborted there once the result slot held stale stack contents)."""

from __future__ import annotations

import ctypes

import pytest
from module_support import make_resolver

PYGEN_ERROR = -1

iter_send = ctypes.pythonapi.PyIter_Send
iter_send.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.POINTER(ctypes.c_void_p)]
iter_send.restype = ctypes.c_int


def send_slot(target):
    """PyIter_Send(target, None) with a non-null result slot: (status, slot, error)."""
    stale = ctypes.c_void_p(id(iter_send))
    try:
        status = iter_send(target, None, ctypes.byref(stale))
    except Exception as exc:  # ctypes raises the error PyIter_Send left set
        return PYGEN_ERROR, stale.value, exc
    return status, stale.value, None


def failing():
    def answer(name):
        raise LookupError(name)

    return make_resolver(answer)._get_all_versions("pkg")


async def listing():
    return ["1.0"]


def finished():
    coroutine = make_resolver(lambda name: listing())._get_all_versions("pkg")
    with pytest.raises(StopIteration):
        coroutine.send(None)
    return coroutine


@pytest.mark.parametrize(
    ("make", "error"),
    [
        (failing, LookupError),
        (finished, RuntimeError),
        (lambda: failing().__await__(), LookupError),
        (lambda: finished().__await__(), RuntimeError),
    ],
    ids=["body raises", "finished", "await iterator, body raises", "await iterator, finished"],
)
def test_error_leaves_the_result_null(make, error):
    status, slot, exc = send_slot(make())
    assert (status, slot, type(exc)) == (PYGEN_ERROR, None, error)
