/*
 * Wraps a C++20 coroutine body in a Python object that can be awaited, sent to, thrown into and
 * closed. new_coroutine copies the arguments and builds a body that has not started; the first
 * send runs it to its first real suspension. From then on the object steps the awaited iterator
 * itself and resumes the body only when that iterator returns or raises, passing values and
 * exceptions through the promise. The stage field gates each entry point, so a body can't be
 * re-entered or reused. Free lists recycle objects and frames, and ready_coroutine_types must run
 * before objects are made.
 */
#include "callframe/coroutine.hpp"

#include <new>

#include "core/call.hpp"

namespace tarnwel {
namespace {

// Created moves to Running on the first resume, then alternates between Suspended and Running
// until Finished. Running also covers the time spent inside the awaited iterator's own code, when
// the C++ body itself is still suspended, so a call that comes back in from there is refused.
enum class Stage : std::uint8_t { Created, Suspended, Running, Finished };

// Members are destroyed in reverse order: the task's frame before the arguments it
// refers to.
struct CoroutineFields {
    Ref function;  // the FunctionObject whose body runs here
    std::array<Ref, kMaxParams> arg_refs;
    Args args;  // the body's view of arg_refs
    Task task;
    Stage stage = Stage::Created;
    Ref frame;  // cr_frame, made when first read
};

struct CoroutineObject {
    // The memory comes from the Python allocator or a free list, so no C++ constructor runs for
    // the object as a whole. new_coroutine builds `c` with placement new and coro_dealloc destroys
    // it by hand.
    PyObject_HEAD PyObject* weakrefs;
    CoroutineFields c;
};

// The iterator that `__await__` returns: it drives the coroutine it was made from.
struct AwaitIteratorObject {
    PyObject_HEAD PyObject* coroutine;  // owned; a CoroutineObject
};

extern PyTypeObject AwaitIteratorType;

// Recycled memory for the two object types made on every call and await; the
// objects are untracked and cleared before they are kept.
template <class T, PyTypeObject* Type>
class FreeList {
  public:
    // Returns an untracked object with a reference count of one, or null with the error set.
    // PyObject_Init restores only the object header, so the caller must set every other field of a
    // recycled object before tracking it.
    T* take() {
        if (count_ == 0) return PyObject_GC_New(T, Type);
        T* obj = items_[--count_];
        PyObject_Init(reinterpret_cast<PyObject*>(obj), Type);
        return obj;
    }
    // The object must already be untracked and its fields released, since nothing here does
    // either. The list keeps at most 64 objects, and further ones are freed.
    void give(T* obj) {
        // The finalized mark lives in the GC header and survives recycling: an object
        // later made in this memory would never warn or be closed on destruction.
        if (count_ < items_.size() && !PyObject_GC_IsFinalized(reinterpret_cast<PyObject*>(obj))) {
            items_[count_++] = obj;
        } else {
            PyObject_GC_Del(obj);
        }
    }

  private:
    std::array<T*, 64> items_{};
    std::size_t count_ = 0;
};

CoroutineObject* as_coroutine(PyObject* self) {
    return reinterpret_cast<CoroutineObject*>(self);
}
bool is_coroutine(PyObject* obj) {
    // An exact type comparison is enough: the type's flags lack Py_TPFLAGS_BASETYPE, so Python
    // code can't subclass it.
    return Py_TYPE(obj) == &CoroutineType;
}
FunctionObject* function_of(CoroutineObject* coro) {
    return reinterpret_cast<FunctionObject*>(coro->c.function.get());
}

// ---- running the body ------------------------------------------------------

// A StopIteration leaving the body would read as a return to the resumer.
void replace_stop_iteration() {
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return;
    // Taking the exception clears the error indicator, so the RuntimeError below starts without it
    // and gets its cause and context set explicitly. Both setters steal a reference, hence one
    // new_ref for each.
    Ref original = compat::take_raised_exception();
    PyErr_SetString(PyExc_RuntimeError, "coroutine raised StopIteration");
    Ref replacement = compat::take_raised_exception();
    PyException_SetCause(replacement.get(), original.new_ref());
    PyException_SetContext(replacement.get(), original.new_ref());
    compat::set_raised_exception(std::move(replacement));
}

// The body has ended: hands out its value or raises its exception.
PySendResult finish(CoroutineObject* coro, PyObject** out, bool started = true) {
    CoroutineFields& c = coro->c;
    Task::promise_type& promise = c.task.promise();
    // The promise lives inside the coroutine frame, so the result and the error must be moved out
    // before the task is reset. After the reset `promise` refers to freed memory.
    Ref result = std::move(promise.result);
    std::optional<PyError> error = std::move(promise.error);
    c.task.reset();  // the frame's locals go now, not when the coroutine object does
    c.stage = Stage::Finished;
    const FunctionFields& f = function_of(coro)->f;
    if (error) {
        std::move(*error).restore();
        // A StopIteration thrown in before the body started is left as it is where the
        // compatibility flag says so; otherwise it becomes a RuntimeError like one raised by a
        // running body.
        if (started || !compat::kStopIterationBeforeStartEscapes) replace_stop_iteration();
    } else if (check_result(*f.def, result.get())) {
        *out = result.release();
        return PYGEN_RETURN;
    }
    // Reached both when the body raised and when check_result rejected its value, so either error
    // gets a traceback entry naming the method. `*out` isn't written on this path.
    add_traceback_entry(PyUnicode_AsUTF8(f.full_name.get()));
    return PYGEN_ERROR;
}

// Resumes the body until it suspends again or ends.
PySendResult run_body(CoroutineObject* coro, PyObject** out) {
    CoroutineFields& c = coro->c;
    // Set before resuming so that Python code called by the body can't enter the same coroutine
    // again. An exception from the body doesn't escape resume(): unhandled_exception stores it in
    // the promise, and finish picks it up there.
    c.stage = Stage::Running;
    c.task.resume();
    if (c.task.done()) return finish(coro, out);
    // An unfinished body is stopped at an await whose await_ready stored the iterator in
    // `delegate` and its value in `yielded`. Releasing `yielded` gives the caller that reference
    // and leaves the promise's slot empty.
    c.stage = Stage::Suspended;
    *out = c.task.promise().yielded.release();
    return PYGEN_NEXT;
}

// Ends a coroutine whose body never started with `exception`, as if its first
// statement had raised it.
PySendResult raise_at_start(CoroutineObject* coro, PyError exception) {
    // The body isn't resumed at all. The error is put where unhandled_exception would have put it,
    // so finish takes its error branch and `unused` stays null.
    coro->c.task.promise().error.emplace(std::move(exception));
    PyObject* unused = nullptr;
    return finish(coro, &unused, /*started=*/false);
}

// Returns true with a Python error set. close_coroutine makes its own checks instead, because
// closing a finished coroutine is allowed.
bool refuse_running_or_finished(CoroutineObject* coro) {
    if (coro->c.stage == Stage::Running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return true;
    }
    if (coro->c.stage == Stage::Finished) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return true;
    }
    return false;
}

// Hands what the awaited iterator answered back to the suspended await.
PySendResult deliver(CoroutineObject* coro, PySendResult status, PyObject* value, PyObject** out) {
    // Takes over the reference in `value`. The caller must have read the iterator's answer
    // already, and an error status must come with the Python error still set.
    Task::promise_type& promise = coro->c.task.promise();
    // The iterator yielded again, so the body stays asleep and keeps its delegate; only the value
    // travels outwards.
    if (status == PYGEN_NEXT) {
        coro->c.stage = Stage::Suspended;
        *out = value;
        return PYGEN_NEXT;
    }
    // The await is over. The answer goes into `sent` or `thrown`, and await_resume takes it from
    // there when run_body wakes the body. For example, a delegate returning 9 makes the body's
    // co_await expression evaluate to 9.
    promise.delegate.reset();
    if (status == PYGEN_RETURN) {
        promise.sent = Ref::steal(value);
    } else {
        promise.thrown.emplace(PyError::fetch());
    }
    return run_body(coro, out);
}

// Module coroutines awaiting one another recurse through here with no Python frame
// in between: the recursion limit, not the C stack, must end a deep chain.
PySendResult send(CoroutineObject* coro, PyObject* value, PyObject** out) {
    if (refuse_running_or_finished(coro)) return PYGEN_ERROR;
    // Remembered before anything runs, because run_body changes the stage.
    const bool created = coro->c.stage == Stage::Created;
    if (created && value != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
        return PYGEN_ERROR;
    }
    if (Py_EnterRecursiveCall(" while awaiting a coroutine")) {
        // A coroutine that hasn't started is finished with the recursion error, as though its body
        // had raised it. One that is suspended is left untouched and can still be resumed later.
        return created ? raise_at_start(coro, PyError::fetch()) : PYGEN_ERROR;
    }
    PySendResult status;
    if (created) {
        status = run_body(coro, out);
    } else {
        // A second reference keeps the iterator alive during the call, whatever happens to the
        // promise's own reference meanwhile.
        Ref delegate = coro->c.task.promise().delegate;
        coro->c.stage = Stage::Running;
        PyObject* answer = nullptr;
        // The value goes to the awaited iterator and not to the body. If 5 is sent and the
        // iterator yields 7, the caller gets 7 and the body doesn't run; if the iterator returns
        // 9, the body resumes with 9 and whatever it does next decides the status.
        status = PyIter_Send(delegate.get(), value, &answer);
        status = deliver(coro, status, answer, out);
    }
    // Must pair with the successful Py_EnterRecursiveCall above, so keep both branches free of
    // early returns.
    Py_LeaveRecursiveCall();
    return status;
}

// Raises `exception` in the body at its suspension point (or at its start).
PySendResult throw_into_body(CoroutineObject* coro, PyError exception, PyObject** out) {
    if (refuse_running_or_finished(coro)) return PYGEN_ERROR;
    if (coro->c.stage == Stage::Created) return raise_at_start(coro, std::move(exception));
    Task::promise_type& promise = coro->c.task.promise();
    // Drops the awaited iterator without closing it or telling it about the exception; callers
    // that want it closed do so first. The exception is then rethrown by await_resume at the
    // body's co_await.
    promise.delegate.reset();
    promise.thrown.emplace(std::move(exception));
    return run_body(coro, out);
}

// Declared early because closing is mutually recursive: a coroutine closes its delegate, which may
// be another coroutine of this type.
PySendResult close_coroutine(CoroutineObject* coro);

// Closes an awaited iterator; -1 with the error set when its close fails.
int close_delegate(PyObject* delegate) {
    if (is_coroutine(delegate))
        return close_coroutine(as_coroutine(delegate)) == PYGEN_ERROR ? -1 : 0;
    PyObject* close = nullptr;
    // A failed lookup of `close` is reported as unraisable and then counts as closed, as does an
    // iterator without such a method. Only an error raised by the call itself reaches the caller.
    if (compat::get_optional_attr(delegate, str<"close">(), &close) < 0) {
        PyErr_WriteUnraisable(delegate);
        return 0;
    }
    if (!close) return 0;
    Ref method = Ref::steal(close);
    Ref result = Ref::steal(PyObject_CallNoArgs(method.get()));
    return result ? 0 : -1;
}

// PYGEN_RETURN when closed, PYGEN_ERROR with the error set otherwise.
PySendResult close_coroutine(CoroutineObject* coro) {
    CoroutineFields& c = coro->c;
    if (c.stage == Stage::Created) {
        // The body never started, so there is nothing to unwind with GeneratorExit; destroying the
        // frame is enough.
        c.task.reset();
        c.stage = Stage::Finished;
        return PYGEN_RETURN;
    }
    if (c.stage == Stage::Finished) return PYGEN_RETURN;
    if (c.stage == Stage::Running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return PYGEN_ERROR;
    }
    int closed = 0;
    if (Ref delegate = c.task.promise().delegate) {
        // Marks the coroutine as busy while foreign close code runs, then puts Suspended back
        // because throw_into_body refuses a running coroutine.
        c.stage = Stage::Running;
        closed = close_delegate(delegate.get());
        c.stage = Stage::Suspended;
    }
    // If closing the delegate failed, its error is already set and is thrown into the body in
    // place of GeneratorExit. The fetch below takes whichever of the two is set.
    if (closed == 0) PyErr_SetNone(PyExc_GeneratorExit);
    PyObject* out = nullptr;
    const PySendResult status = throw_into_body(coro, PyError::fetch(), &out);
    // Owns whatever came out, a yielded value or a return value, so that it is dropped on each
    // path below.
    Ref yielded = Ref::steal(out);
    // The body caught the exception and awaited something that yielded. It is still suspended at
    // this point, not finished.
    if (status == PYGEN_NEXT) {
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return PYGEN_ERROR;
    }
    if (status == PYGEN_ERROR) {
        // These two exceptions mean that the body ended in response to the close, so they are
        // cleared. Any other one is passed on to the caller.
        if (!PyErr_ExceptionMatches(PyExc_StopIteration) &&
            !PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
            return PYGEN_ERROR;
        }
        PyErr_Clear();
    }
    return PYGEN_RETURN;
}

// The exception that throw(type[, value[, traceback]]) asks for, checked as the
// interpreter checks it; nullopt with the error set when the arguments are wrong.
std::optional<PyError> exception_to_throw(PyObject* type, PyObject* value, PyObject* tb) {
    if (tb == Py_None) tb = nullptr;
    if (tb && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return std::nullopt;
    }
    if (PyExceptionClass_Check(type)) {
        // PyErr_Restore steals all three references while the arguments are borrowed from the
        // caller, so each needs its own reference first. The last two may be null.
        Py_INCREF(type);
        Py_XINCREF(value);
        Py_XINCREF(tb);
        PyErr_Restore(type, value, tb);
        return PyError::fetch();
    }
    if (!PyExceptionInstance_Check(type)) {
        PyErr_Format(PyExc_TypeError,
                     "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(type)->tp_name);
        return std::nullopt;
    }
    // An instance already carries its own arguments; a separate None is accepted as if it had been
    // left out.
    if (value && value != Py_None) {
        PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
        return std::nullopt;
    }
    if (tb) PyException_SetTraceback(type, tb);
    return PyError(Ref::borrow(type));
}

// After a failed call into an iterator: PYGEN_RETURN with the value a StopIteration
// carried, or PYGEN_ERROR with any other error left set.
PySendResult fetch_stop_iteration_value(PyObject** value) {
    // An iterator may end by returning null with no error set, which means that it returned None.
    if (!PyErr_Occurred()) {
        *value = Ref::borrow(Py_None).release();
        return PYGEN_RETURN;
    }
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return PYGEN_ERROR;
    Ref stop = compat::take_raised_exception();
    *value = PyObject_GetAttr(stop.get(), str<"value">());
    return *value ? PYGEN_RETURN : PYGEN_ERROR;
}

PySendResult throw_coroutine(CoroutineObject* coro, PyObject* type, PyObject* value, PyObject* tb,
                             PyObject** out) {
    // Only a suspended coroutine has an iterator to forward to. In the other stages the reference
    // is empty, so control falls through to throw_into_body, which refuses or finishes the
    // coroutine as its stage requires.
    Ref delegate = coro->c.stage == Stage::Suspended ? coro->c.task.promise().delegate : Ref();
    // GeneratorExit closes the awaited iterator instead of being thrown into it. After a
    // successful close the same exception is raised in the body further down; after a failed one
    // the error from the close takes its place.
    if (delegate && PyErr_GivenExceptionMatches(type, PyExc_GeneratorExit)) {
        coro->c.stage = Stage::Running;
        const int closed = close_delegate(delegate.get());
        coro->c.stage = Stage::Suspended;
        if (closed < 0) return throw_into_body(coro, PyError::fetch(), out);
    } else if (delegate) {
        PyObject* throw_method = nullptr;
        // A failed lookup returns before any state changes, so the coroutine stays suspended on
        // the same iterator.
        if (compat::get_optional_attr(delegate.get(), str<"throw">(), &throw_method) < 0) {
            return PYGEN_ERROR;
        }
        if (throw_method) {
            Ref method = Ref::steal(throw_method);
            std::array<PyObject*, 3> argv{type, value, tb};
            // Absent arguments are null and must not be passed on. With a type and a value but no
            // traceback, `argc` is 2 and the null third slot is ignored. The iterator's own throw
            // method checks the arguments here, not exception_to_throw.
            const std::size_t argc = !value ? 1 : !tb ? 2 : 3;
            coro->c.stage = Stage::Running;
            PyObject* answer = PyObject_Vectorcall(method.get(), argv.data(), argc, nullptr);
            if (answer) return deliver(coro, PYGEN_NEXT, answer, out);
            // A null answer can still mean that the iterator finished: a StopIteration becomes the
            // await's value, while other errors are raised in the body.
            const PySendResult status = fetch_stop_iteration_value(&answer);
            return deliver(coro, status, answer, out);
        }
    }
    std::optional<PyError> exception = exception_to_throw(type, value, tb);
    if (!exception) return PYGEN_ERROR;
    // Reached with a delegate that has no throw method. Where the compatibility flag is set, a
    // StopIteration thrown at it ends the await, and the exception's value becomes the result of
    // co_await.
    if (delegate && compat::kThrownStopIterationEndsAwait &&
        exception->matches(PyExc_StopIteration)) {
        PyObject* result = PyObject_GetAttr(exception->exception(), str<"value">());
        if (!result) return PYGEN_ERROR;
        return deliver(coro, PYGEN_RETURN, result, out);
    }
    return throw_into_body(coro, std::move(*exception), out);
}

// ---- Python-facing results -------------------------------------------------

// The result of send()/throw(): the yielded value, or StopIteration carrying the
// return value.
PyObject* as_method_result(PySendResult status, PyObject* value) {
    // Besides a yielded value this passes on an error, for which `value` must be null, so callers
    // initialise it that way.
    if (status != PYGEN_RETURN) return value;
    Ref result = Ref::steal(value);
    // PyErr_SetObject would unpack a tuple into constructor arguments and take an exception
    // instance as the exception itself. For a body returning (1, 2) that would give a
    // StopIteration whose value is 1. Calling the class first keeps the tuple whole, so its value
    // is (1, 2).
    if (result.is(Py_None)) {
        PyErr_SetNone(PyExc_StopIteration);
    } else if (!PyTuple_Check(value) && !PyExceptionInstance_Check(value)) {
        PyErr_SetObject(PyExc_StopIteration, value);  // normalized only if someone looks
    } else if (Ref stop = Ref::steal(PyObject_CallOneArg(PyExc_StopIteration, result.get()))) {
        PyErr_SetObject(PyExc_StopIteration, stop.get());
    }
    return nullptr;
}

// The result of __next__: like send(), but a None return ends the iteration silently.
PyObject* as_next_result(PySendResult status, PyObject* value) {
    if (status == PYGEN_RETURN && value == Py_None) {
        // Releases the None. Returning null with no error set is how tp_iternext signals
        // exhaustion, and it saves creating a StopIteration.
        Ref done = Ref::steal(value);
        return nullptr;
    }
    return as_method_result(status, value);
}

PyObject* method_send(CoroutineObject* coro, PyObject* value) {
    PyObject* out = nullptr;
    const PySendResult status = send(coro, value, &out);
    return as_method_result(status, out);
}

PyObject* method_throw(CoroutineObject* coro, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        if (nargs > 3) {
            PyErr_Format(PyExc_TypeError, "throw expected at most 3 arguments, got %zd", nargs);
        }
        return nullptr;
    }
    PyObject* out = nullptr;
    // Missing arguments become null rather than None, which throw_coroutine relies on when it
    // counts what to forward.
    const PySendResult status = throw_coroutine(coro, args[0], nargs > 1 ? args[1] : nullptr,
                                                nargs > 2 ? args[2] : nullptr, &out);
    return as_method_result(status, out);
}

PyObject* method_close(CoroutineObject* coro) {
    return close_coroutine(coro) == PYGEN_RETURN ? Ref::borrow(Py_None).release() : nullptr;
}

// ---- the coroutine type ----------------------------------------------------

PyObject* coro_send(PyObject* self, PyObject* value) {
    return method_send(as_coroutine(self), value);
}
PyObject* coro_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    return method_throw(as_coroutine(self), args, nargs);
}
PyObject* coro_close(PyObject* self, PyObject*) {
    return method_close(as_coroutine(self));
}
PyObject* coro_reduce(PyObject* self, PyObject*) {
    PyErr_Format(PyExc_TypeError, "cannot pickle '%.200s' object", Py_TYPE(self)->tp_name);
    return nullptr;
}

// On PYGEN_ERROR the result must be null: the interpreter's SEND asserts it.
PySendResult coro_am_send(PyObject* self, PyObject* value, PyObject** out) {
    *out = nullptr;
    return send(as_coroutine(self), value, out);
}

FreeList<AwaitIteratorObject, &AwaitIteratorType> g_await_iterators;

PyObject* coro_await(PyObject* self) {
    // The interpreter's await refuses a busy coroutine only for its own types; without
    // this a second awaiter would take over the resumption of a suspended one.
    if (as_coroutine(self)->c.stage == Stage::Suspended) {
        PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
        return nullptr;
    }
    auto* it = g_await_iterators.take();
    if (!it) return nullptr;
    // The iterator must own its coroutine before it is tracked, because a collection started after
    // that calls it_traverse, which reads this field.
    it->coroutine = Ref::borrow(self).release();
    PyObject_GC_Track(it);
    return reinterpret_cast<PyObject*>(it);
}

PyObject* get_cr_await(PyObject* self, void*) {
    CoroutineObject* coro = as_coroutine(self);
    PyObject* delegate =
        coro->c.stage == Stage::Suspended ? coro->c.task.promise().delegate.get() : Py_None;
    return Ref::borrow(delegate).release();
}
PyObject* get_cr_running(PyObject* self, void*) {
    return PyBool_FromLong(as_coroutine(self)->c.stage == Stage::Running);
}
// For introspection only (inspect.getcoroutinestate, asyncio's task repr and
// stacks): one frame of the method's code while the coroutine is not finished.
PyObject* get_cr_frame(PyObject* self, void*) {
    CoroutineObject* coro = as_coroutine(self);
    CoroutineFields& c = coro->c;
    const FunctionFields& f = function_of(coro)->f;
    if (c.stage == Stage::Finished || !f.globals) return Ref::borrow(Py_None).release();
    if (!c.frame) {
        c.frame = compat::new_detached_frame(f.code.get(), f.globals.get());
        if (!c.frame) return nullptr;
    }
    // Repeated on each read, since the cached frame may have been made while the coroutine was
    // still in the Created stage.
    if (c.stage != Stage::Created) compat::mark_frame_started(c.frame.get());
    return c.frame.new_ref();
}
PyObject* get_cr_suspended(PyObject* self, void*) {
    return PyBool_FromLong(as_coroutine(self)->c.stage == Stage::Suspended);
}
PyObject* get_cr_code(PyObject* self, void*) {
    return function_of(as_coroutine(self))->f.code.new_ref();
}
PyObject* get_name(PyObject* self, void*) {
    return function_of(as_coroutine(self))->f.name.new_ref();
}
PyObject* get_qualname(PyObject* self, void*) {
    return function_of(as_coroutine(self))->f.qualname.new_ref();
}
PyObject* get_module(PyObject* self, void*) {
    return function_of(as_coroutine(self))->f.module.new_ref();
}

PyGetSetDef coro_getset[] = {
    {"cr_await", get_cr_await, nullptr, nullptr, nullptr},
    {"cr_running", get_cr_running, nullptr, nullptr, nullptr},
    {"cr_frame", get_cr_frame, nullptr, nullptr, nullptr},
    {"cr_suspended", get_cr_suspended, nullptr, nullptr, nullptr},
    {"cr_code", get_cr_code, nullptr, nullptr, nullptr},
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef coro_methods[] = {
    {"send", coro_send, METH_O,
     "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coro_throw)),
     METH_FASTCALL,
     "throw(typ[,val[,tb]]) -> raise exception in coroutine,\nreturn next iterated value or raise "
     "StopIteration."},
    {"close", coro_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {"__reduce__", coro_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* coro_repr(PyObject* self) {
    return PyUnicode_FromFormat("<coroutine object %U at %p>",
                                function_of(as_coroutine(self))->f.qualname.get(), self);
}

int coro_traverse(PyObject* self, visitproc visit, void* arg) {
    CoroutineFields& c = as_coroutine(self)->c;
    // `args` isn't visited because it holds plain pointers to the objects that `arg_refs` owns;
    // visiting both would count one reference twice. The promise reports what the suspended body
    // keeps, including any Roots it registered.
    Py_VISIT(c.function.get());
    Py_VISIT(c.frame.get());
    for (const Ref& ref : c.arg_refs) Py_VISIT(ref.get());
    if (c.task) return c.task.promise().traverse(visit, arg);
    return 0;
}

int coro_clear(PyObject* self) {
    CoroutineFields& c = as_coroutine(self)->c;
    c.task.reset();  // the frame refers to the arguments, so it goes first
    // Later calls are then refused by the stage check before they can touch the empty task.
    // `function` is kept because the repr and the name getters still read through it.
    c.stage = Stage::Finished;
    c.frame.reset();
    for (Ref& ref : c.arg_refs) ref.reset();
    c.args = Args{};
    return 0;
}

// Warns about a coroutine that was never awaited, or closes one left suspended.
void coro_finalize(PyObject* self) {
    CoroutineObject* coro = as_coroutine(self);
    // Deallocation can happen while an exception is propagating. It is set aside so that the
    // warning and the close start with a clear error indicator, and is put back at the end.
    Ref pending = compat::take_raised_exception();
    // The task is empty when new_coroutine failed before the body was built, and such an object
    // must not be reported as never awaited.
    if (coro->c.stage == Stage::Created && coro->c.task) {
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%.50S' was never awaited",
                             function_of(coro)->f.qualname.get()) < 0) {
            PyErr_WriteUnraisable(self);
        }
    } else if (coro->c.stage == Stage::Suspended) {
        // Closing resumes the body with GeneratorExit so that its cleanup runs. An error from it
        // has no caller to go to and is reported as unraisable.
        if (close_coroutine(coro) == PYGEN_ERROR) PyErr_WriteUnraisable(self);
    }
    if (pending) compat::set_raised_exception(std::move(pending));
}

FreeList<CoroutineObject, &CoroutineType> g_coroutines;

void coro_dealloc(PyObject* self) {
    CoroutineObject* coro = as_coroutine(self);
    // Only a coroutine that has not finished has something to warn about or close.
    if (coro->c.stage != Stage::Finished && PyObject_CallFinalizerFromDealloc(self) < 0) {
        return;  // resurrected
    }
    PyObject_GC_UnTrack(self);
    if (coro->weakrefs) PyObject_ClearWeakRefs(self);
    coro->c.~CoroutineFields();  // the task (and its frame) goes before the arguments
    // An object whose finalizer has run carries the finalized mark, so `give` frees it. A
    // coroutine that ended normally skips the finalizer above and can be recycled.
    g_coroutines.give(coro);
}

PyAsyncMethods coro_as_async = {coro_await, nullptr, nullptr, coro_am_send};

// ---- the iterator returned by __await__ ------------------------------------

CoroutineObject* driven(PyObject* self) {
    // The reference stays valid for the iterator's whole life: coro_await sets it before handing
    // the iterator out, and only it_dealloc takes it away.
    return as_coroutine(reinterpret_cast<AwaitIteratorObject*>(self)->coroutine);
}

PyObject* it_next(PyObject* self) {
    PyObject* out = nullptr;
    const PySendResult status = send(driven(self), Py_None, &out);
    return as_next_result(status, out);
}
PySendResult it_am_send(PyObject* self, PyObject* value, PyObject** out) {
    *out = nullptr;
    return send(driven(self), value, out);
}
PyObject* it_send(PyObject* self, PyObject* value) {
    return method_send(driven(self), value);
}
PyObject* it_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    return method_throw(driven(self), args, nargs);
}
PyObject* it_close(PyObject* self, PyObject*) {
    return method_close(driven(self));
}

PyMethodDef it_methods[] = {
    {"send", it_send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(it_throw)), METH_FASTCALL,
     nullptr},
    {"close", it_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int it_traverse(PyObject* self, visitproc visit, void* arg) {
    // The type has no tp_clear. A cycle through this iterator also passes through its coroutine,
    // where coro_clear can break it by dropping the body, the frame or the arguments.
    Py_VISIT(reinterpret_cast<AwaitIteratorObject*>(self)->coroutine);
    return 0;
}

void it_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    auto* it = reinterpret_cast<AwaitIteratorObject*>(self);
    // Held in a local so that it is released after `give`. Dropping the last reference may close
    // the coroutine and run Python code, and by then this object's memory is already back in the
    // list.
    Ref coroutine = Ref::steal(std::exchange(it->coroutine, nullptr));
    g_await_iterators.give(it);
}

PyAsyncMethods it_as_async = {nullptr, nullptr, nullptr, it_am_send};

PyTypeObject AwaitIteratorType = {
    PyVarObject_HEAD_INIT(nullptr, 0) "dependency_resolver.coroutine_wrapper",
};

}  // namespace

PyTypeObject CoroutineType = {
    PyVarObject_HEAD_INIT(nullptr, 0) "dependency_resolver.coroutine",
};

PyObject* new_coroutine(FunctionObject* func, const Args& args) {
    return guard<PyObject*>(nullptr, [&]() -> PyObject* {
        auto* coro = g_coroutines.take();
        if (!coro) raise_current();
        // This field and `c` must be valid before `owner` exists, because an exception further
        // down releases the object through coro_dealloc, which reads both.
        coro->weakrefs = nullptr;
        new (&coro->c) CoroutineFields{.function = Ref::borrow(reinterpret_cast<PyObject*>(func))};
        Ref owner = Ref::steal(reinterpret_cast<PyObject*>(coro));
        CoroutineFields& c = coro->c;
        // Each argument is stored twice: an owned reference to keep it alive and a plain pointer
        // in the view given to the body. The definition must not have more than kMaxParams
        // parameters, the size of `arg_refs`.
        for (std::size_t i = 0; i < func->f.def->params.size(); ++i) {
            c.arg_refs[i] = Ref::borrow(args[i]);
            c.args.values[i] = args[i];
        }
        // Creates the frame without running the body, since the promise's initial_suspend always
        // suspends. The view passed is the one in the object, not the caller's `args`, because the
        // body may run long after this call returns.
        c.task = func->f.def->coroutine(c.args);
        // Comes last so that the collector can't see a half-built object.
        PyObject_GC_Track(coro);
        return owner.release();
    });
}

namespace {
// cr_await of a native coroutine, read through the type's own getter: this runs
// on every await of one.
Ref native_cr_await(PyObject* coro) {
    static getter read = nullptr;
    static void* closure = nullptr;
    // The getter is looked up once and kept. Its definition belongs to the static coroutine type,
    // so the pointers outlast `descr`. If the attribute isn't a getset descriptor, nothing is
    // cached and each call uses a normal lookup.
    if (!read) {
        // Looked up through the type, not its tp_dict: from 3.12 on a static builtin
        // type keeps its dict in the interpreter and tp_dict is null.
        Ref descr = getattr(reinterpret_cast<PyObject*>(&PyCoro_Type), str<"cr_await">());
        if (!Py_IS_TYPE(descr.get(), &PyGetSetDescr_Type)) {
            return getattr(coro, str<"cr_await">());
        }
        PyGetSetDef* def = reinterpret_cast<PyGetSetDescrObject*>(descr.get())->d_getset;
        read = def->get;
        closure = def->closure;
    }
    return check(read(coro, closure));
}
}  // namespace

Ref awaitable_iterator(PyObject* awaitable) {
    if (is_coroutine(awaitable)) {
        // Checked here as well as in coro_await, because a coroutine of this type is returned as
        // its own iterator and never goes through that slot.
        if (as_coroutine(awaitable)->c.stage == Stage::Suspended) {
            raise(PyExc_RuntimeError, "coroutine is being awaited already");
        }
        return Ref::borrow(awaitable);
    }
    if (PyCoro_CheckExact(awaitable)) {
        // A cr_await other than None means that the coroutine is already suspended inside another
        // await.
        if (!native_cr_await(awaitable).is(Py_None)) {
            raise(PyExc_RuntimeError, "coroutine is being awaited already");
        }
        return Ref::borrow(awaitable);
    }
    auto is_iterable_coroutine = [](PyObject* obj) {
        // The exact type check comes first, so gi_code is read only from real generators. The flag
        // marks those that types.coroutine made awaitable.
        if (!PyGen_CheckExact(obj)) return false;
        Ref code = getattr(obj, str<"gi_code">());
        return (reinterpret_cast<PyCodeObject*>(code.get())->co_flags & CO_ITERABLE_COROUTINE) != 0;
    };
    if (is_iterable_coroutine(awaitable)) return Ref::borrow(awaitable);

    // The slot is read from the type, so an `__await__` set on an instance has no effect.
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
        Ref cause = compat::take_raised_exception();
        PyErr_Format(PyExc_TypeError, "__await__() of '%.200s' object raised an exception",
                     Py_TYPE(awaitable)->tp_name);
        Ref error = compat::take_raised_exception();
        // Each call steals a reference: the cause gets a new one and the context takes over the
        // original.
        PyException_SetCause(error.get(), cause.new_ref());
        PyException_SetContext(error.get(), cause.release());
        throw PyError(std::move(error));
    }
    // `__await__` has to return a plain iterator. A coroutine would pass a looser check and then
    // be driven without the busy checks above.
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

namespace {
constexpr std::size_t kFrameGranule = 64;
constexpr std::size_t kFrameClasses = 32;  // frames up to 2 KiB are recycled
constexpr std::size_t kFramesKept = 16;    // per size class

// One stack per size class: the first `count[c]` entries of `free[c]` are the blocks available.
// There is no lock, so the GIL must be held.
struct FramePool {
    std::array<std::array<void*, kFramesKept>, kFrameClasses> free{};
    std::array<std::size_t, kFrameClasses> count{};
};
FramePool g_frames;

std::size_t frame_class(std::size_t size) {
    // Rounds up to whole granules: 100 bytes gives class 2, a block of 128. A size of 1984 gives
    // 31, the last class that is pooled, while 1985 gives 32 and bypasses the pool.
    return (size + kFrameGranule - 1) / kFrameGranule;
}
}  // namespace

void* allocate_frame(std::size_t size) {
    const std::size_t c = frame_class(size);
    if (c < kFrameClasses && g_frames.count[c] > 0) return g_frames.free[c][--g_frames.count[c]];
    // Pooled sizes are allocated at their full class size, so a block freed by one body fits any
    // other of that class. A failure throws std::bad_alloc.
    return ::operator new(c < kFrameClasses ? c * kFrameGranule : size);
}

void free_frame(void* frame, std::size_t size) noexcept {
    // `size` must equal the size given to allocate_frame, otherwise the block would land in the
    // wrong class and later be handed out for a larger frame.
    const std::size_t c = frame_class(size);
    if (c < kFrameClasses && g_frames.count[c] < kFramesKept) {
        g_frames.free[c][g_frames.count[c]++] = frame;
        return;
    }
    ::operator delete(frame);
}

void Task::promise_type::unhandled_exception() noexcept {
    try {
        // Runs while the body's exception is being handled, so a bare rethrow lets the handlers
        // sort it by type. The two C++ cases set a Python error and fetch it straight away, which
        // leaves the indicator clear until finish restores the stored error.
        throw;
    } catch (PyError& e) {
        error.emplace(std::move(e));
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        error.emplace(PyError::fetch());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception in dependency_resolver");
        error.emplace(PyError::fetch());
    }
}

bool Task::promise_type::Awaiter::await_ready() {
    // Only the iterator is held while suspended (the collector sees it as cr_await).
    Ref iterator = awaitable_iterator(Ref(std::move(awaitable)).get());
    PyObject* answer = nullptr;
    // Takes the first step before suspending. An iterator that finishes at once lets the body
    // carry on without a round trip to the resumer. One that yields 1 and later returns 2 parks 1
    // in `yielded` for run_body, and 2 arrives later through `sent`.
    switch (PyIter_Send(iterator.get(), Py_None, &answer)) {
        case PYGEN_RETURN:
            ready = Ref::steal(answer);
            return true;
        case PYGEN_NEXT:
            promise.delegate = std::move(iterator);
            promise.yielded = Ref::steal(answer);
            return false;
        default:
            // Thrown from inside the body's co_await, so the body can catch it like any other
            // exception.
            raise_current();
    }
}

Ref Task::promise_type::Awaiter::await_resume() {
    // Set only when the iterator finished on its first step; in that case the body never suspended
    // and the promise's slots aren't used.
    if (ready) return std::move(ready);
    if (promise.thrown) {
        PyError raised = std::move(*promise.thrown);
        // Emptied before throwing, or the next await that suspends would find the old exception
        // and raise it again.
        promise.thrown.reset();
        throw raised;
    }
    return std::move(promise.sent);
}

void ready_coroutine_types() {
    PyTypeObject& t = CoroutineType;
    // Makes repeated calls harmless. The slots must be filled in before PyType_Ready, which sets
    // this flag and derives the type's attributes from them.
    if (t.tp_flags & Py_TPFLAGS_READY) return;
    t.tp_basicsize = sizeof(CoroutineObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    t.tp_doc = "Coroutine of a dependency resolver method.";
    t.tp_weaklistoffset = offsetof(CoroutineObject, weakrefs);
    t.tp_as_async = &coro_as_async;
    t.tp_repr = coro_repr;
    t.tp_getset = coro_getset;
    t.tp_methods = coro_methods;
    t.tp_traverse = coro_traverse;
    t.tp_clear = coro_clear;
    t.tp_finalize = coro_finalize;
    t.tp_dealloc = coro_dealloc;
    check_status(PyType_Ready(&t));

    PyTypeObject& w = AwaitIteratorType;
    w.tp_basicsize = sizeof(AwaitIteratorObject);
    w.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    w.tp_as_async = &it_as_async;
    w.tp_iter = PyObject_SelfIter;
    w.tp_iternext = it_next;
    w.tp_methods = it_methods;
    w.tp_traverse = it_traverse;
    w.tp_dealloc = it_dealloc;
    check_status(PyType_Ready(&w));
}

}  // namespace tarnwel
