// What a body's `co_await` does: obtains the awaited object's iterator as the
// interpreter's await does, and runs it until it yields or returns.
#include "binding/coroutine_object.hpp"
#include "core/call.hpp"
#include "core/process_state.hpp"

namespace tarnwel {
namespace {

// cr_await of a native coroutine, read through the type's own getter: this runs
// on every await of one.
Ref native_cr_await(PyObject* coro) {
    ProcessState& state = process();
    if (!state.native_cr_await) {
        // Looked up through the type, not its tp_dict: from 3.12 on a static builtin
        // type keeps its dict in the interpreter and tp_dict is null.
        Ref descr = getattr(reinterpret_cast<PyObject*>(&PyCoro_Type), str<"cr_await">());
        if (!Py_IS_TYPE(descr.get(), &PyGetSetDescr_Type)) {
            return getattr(coro, str<"cr_await">());
        }
        PyGetSetDef* def = reinterpret_cast<PyGetSetDescrObject*>(descr.get())->d_getset;
        state.native_cr_await = def->get;
        state.native_cr_await_closure = def->closure;
    }
    return check(state.native_cr_await(coro, state.native_cr_await_closure));
}

bool is_iterable_coroutine(PyObject* obj) {
    if (!PyGen_CheckExact(obj)) return false;
    Ref code = getattr(obj, str<"gi_code">());
    return (reinterpret_cast<PyCodeObject*>(code.get())->co_flags & CO_ITERABLE_COROUTINE) != 0;
}

}  // namespace

Ref awaitable_iterator(PyObject* awaitable) {
    if (is_coroutine(awaitable) || PyCoro_CheckExact(awaitable)) {
        const bool busy = is_coroutine(awaitable)
                              ? as_coroutine(awaitable)->c.stage == Stage::Suspended
                              : !native_cr_await(awaitable).is(Py_None);
        if (busy) raise(PyExc_RuntimeError, kBeingAwaited);
        return Ref::borrow(awaitable);
    }
    if (is_iterable_coroutine(awaitable)) return Ref::borrow(awaitable);

    unaryfunc am_await =
        Py_TYPE(awaitable)->tp_as_async ? Py_TYPE(awaitable)->tp_as_async->am_await : nullptr;
    if (!am_await) {
        raise(PyExc_TypeError, "object %.200s can't be used in 'await' expression",
              Py_TYPE(awaitable)->tp_name);
    }
    Ref iterator = Ref::steal(am_await(awaitable));
    if (!iterator) {
        // Interrupts and cancellation must reach the awaiter as they are.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) raise_current();
        raise_from_cause(PyExc_TypeError, "__await__() of '%.200s' object raised an exception",
                         Py_TYPE(awaitable)->tp_name);
    }
    if (is_coroutine(iterator.get()) || PyCoro_CheckExact(iterator.get()) ||
        is_iterable_coroutine(iterator.get())) {
        raise(PyExc_TypeError, "__await__() returned a coroutine");
    }
    if (!PyIter_Check(iterator.get())) {
        raise(PyExc_TypeError, "__await__() returned non-iterator of type '%.200s'",
              Py_TYPE(iterator.get())->tp_name);
    }
    return iterator;
}

void* Task::promise_type::operator new(std::size_t size) {
    return process().frames.allocate(size);
}

void Task::promise_type::operator delete(void* frame, std::size_t size) noexcept {
    process().frames.release(frame, size);
}

bool Task::promise_type::Awaiter::await_ready() {
    // Only the iterator is held while suspended (the collector sees it as cr_await).
    Ref iterator = awaitable_iterator(Ref(std::move(awaitable)).get());
    PyObject* answer = nullptr;
    switch (PyIter_Send(iterator.get(), Py_None, &answer)) {
        case PYGEN_RETURN:
            ready = Ref::steal(answer);
            return true;
        case PYGEN_NEXT:
            promise.delegate = std::move(iterator);
            promise.yielded = Ref::steal(answer);
            return false;
        default:
            raise_current();
    }
}

Ref Task::promise_type::Awaiter::await_resume() {
    if (ready) return std::move(ready);
    if (promise.thrown) {
        PyError raised = std::move(*promise.thrown);
        promise.thrown.reset();
        throw raised;
    }
    return std::move(promise.sent);
}

}  // namespace tarnwel
