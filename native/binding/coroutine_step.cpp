// How a coroutine moves: one step through which send, throw and close all pass,
// in the manner of the interpreter's gen_send_ex2, and the delegation of throw and
// close to the awaited iterator.
#include "binding/coroutine_object.hpp"
#include "core/call.hpp"

namespace tarnwel {
namespace {

// The coroutine is running for the scope: the body or the awaited iterator runs,
// and a resumption from inside is refused.  It is suspended again when the scope
// ends, unless something in it finished the coroutine.
class RunningScope {
  public:
    explicit RunningScope(CoroutineFields& c) noexcept : c_(c) { c_.stage = Stage::Running; }
    ~RunningScope() {
        if (c_.stage == Stage::Running) c_.stage = Stage::Suspended;
    }
    RunningScope(const RunningScope&) = delete;
    RunningScope& operator=(const RunningScope&) = delete;

  private:
    CoroutineFields& c_;
};

// The body has ended: hands out its value or raises its exception.
PySendResult finish(CoroutineObject* coro, PyObject** out, bool started = true) {
    CoroutineFields& c = coro->c;
    Task::promise_type& promise = c.task.promise();
    Ref result = std::move(promise.result);
    std::optional<PyError> error = std::move(promise.error);
    c.task.reset();  // the frame's locals go now, not when the coroutine object does
    c.stage = Stage::Finished;
    const FunctionFields& f = function_of(coro)->f;
    if (error) {
        const bool stop = error->matches(PyExc_StopIteration);
        std::move(*error).restore();
        // A StopIteration leaving the body would read as a return to the resumer.
        if (stop && (started || !compat::kStopIterationBeforeStartEscapes)) {
            set_error_from_cause(PyExc_RuntimeError, "coroutine raised StopIteration");
        }
    } else if (check_result(*f.def, result.get())) {
        *out = result.release();
        return PYGEN_RETURN;
    }
    add_traceback_entry(PyUnicode_AsUTF8(f.full_name.get()));
    return PYGEN_ERROR;
}

// Resumes the body until it suspends again or ends.  The iterator it awaited is
// let go first, while the coroutine counts as running: its finaliser may run code
// that tries to resume it.
PySendResult run_body(CoroutineObject* coro, PyObject** out) {
    CoroutineFields& c = coro->c;
    {
        RunningScope running(c);
        c.task.promise().delegate.reset();
        c.task.resume();
    }
    if (c.task.done()) return finish(coro, out);
    *out = c.task.promise().yielded.release();
    return PYGEN_NEXT;
}

// Ends a coroutine whose body never started with `exception`, as if its first
// statement had raised it.
PySendResult raise_at_start(CoroutineObject* coro, PyError exception) {
    coro->c.task.promise().error.emplace(std::move(exception));
    PyObject* unused = nullptr;
    return finish(coro, &unused, /*started=*/false);
}

// Hands what the awaited iterator answered (while the coroutine ran it) back to
// the suspended await.
PySendResult deliver(CoroutineObject* coro, PySendResult status, PyObject* value, PyObject** out) {
    Task::promise_type& promise = coro->c.task.promise();
    if (status == PYGEN_NEXT) {
        *out = value;
        return PYGEN_NEXT;
    }
    if (status == PYGEN_RETURN) {
        promise.sent = Ref::steal(value);
    } else {
        promise.thrown.emplace(PyError::fetch());
    }
    return run_body(coro, out);
}

// Closes an awaited iterator; -1 with the error set when its close fails.
int close_delegate(PyObject* delegate) {
    if (is_coroutine(delegate)) {
        return coro_close_step(as_coroutine(delegate)) == PYGEN_ERROR ? -1 : 0;
    }
    PyObject* close = nullptr;
    if (compat::get_optional_attr(delegate, str<"close">(), &close) < 0) {
        PyErr_WriteUnraisable(delegate);
        return 0;
    }
    if (!close) return 0;
    Ref method = Ref::steal(close);
    Ref result = Ref::steal(PyObject_CallNoArgs(method.get()));
    return result ? 0 : -1;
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
        return guard<std::optional<PyError>>(std::nullopt,
                                             [&] { return PyError::from_parts(type, value, tb); });
    }
    if (!PyExceptionInstance_Check(type)) {
        PyErr_Format(PyExc_TypeError,
                     "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(type)->tp_name);
        return std::nullopt;
    }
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
    if (!PyErr_Occurred()) {
        *value = Ref::borrow(Py_None).release();
        return PYGEN_RETURN;
    }
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return PYGEN_ERROR;
    Ref stop = compat::take_raised_exception();
    *value = PyObject_GetAttr(stop.get(), str<"value">());
    return *value ? PYGEN_RETURN : PYGEN_ERROR;
}

// throw() into an awaited iterator, which answers as its send would.  One of the
// module's own coroutines is thrown into directly, with what calling its throw
// method would add: the recursion check of a call, and a StopIteration raised
// read as a return.
PySendResult throw_into_delegate(CoroutineObject* coro, PyObject* delegate, PyObject* throw_method,
                                 PyObject* type, PyObject* value, PyObject* tb, PyObject** out) {
    PyObject* answer = nullptr;
    PySendResult status = PYGEN_ERROR;
    {
        RunningScope running(coro->c);
        if (!throw_method) {
            if (!Py_EnterRecursiveCall(" while calling a Python object")) {
                status = coro_throw_step(as_coroutine(delegate), type, value, tb, &answer);
                Py_LeaveRecursiveCall();
                if (status == PYGEN_ERROR) status = fetch_stop_iteration_value(&answer);
            }
        } else {
            std::array<PyObject*, 3> argv{type, value, tb};
            const std::size_t argc = !value ? 1 : !tb ? 2 : 3;
            answer = PyObject_Vectorcall(throw_method, argv.data(), argc, nullptr);
            status = answer ? PYGEN_NEXT : fetch_stop_iteration_value(&answer);
        }
    }
    return deliver(coro, status, answer, out);
}

}  // namespace

// Module coroutines awaiting one another recurse through here with no Python frame
// in between: the recursion limit, not the C stack, must end a deep chain.
PySendResult coro_step(CoroutineObject* coro, PyObject* value, std::optional<PyError> exception,
                       PyObject** out) {
    CoroutineFields& c = coro->c;
    if (c.stage == Stage::Running) {
        PyErr_SetString(PyExc_ValueError, kAlreadyExecuting);
        return PYGEN_ERROR;
    }
    if (c.stage == Stage::Finished) {
        PyErr_SetString(PyExc_RuntimeError, kAlreadyAwaited);
        return PYGEN_ERROR;
    }
    const bool created = c.stage == Stage::Created;
    if (exception) {
        if (created) return raise_at_start(coro, std::move(*exception));
        c.task.promise().thrown.emplace(std::move(*exception));
        return run_body(coro, out);
    }
    if (created && value != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
        return PYGEN_ERROR;
    }
    if (Py_EnterRecursiveCall(" while awaiting a coroutine")) {
        return created ? raise_at_start(coro, PyError::fetch()) : PYGEN_ERROR;
    }
    PySendResult status;
    if (created) {
        status = run_body(coro, out);
    } else {
        Ref delegate = c.task.promise().delegate;
        PyObject* answer = nullptr;
        {
            RunningScope running(c);
            status = PyIter_Send(delegate.get(), value, &answer);
        }
        status = deliver(coro, status, answer, out);
    }
    Py_LeaveRecursiveCall();
    return status;
}

PySendResult coro_throw_step(CoroutineObject* coro, PyObject* type, PyObject* value, PyObject* tb,
                             PyObject** out) {
    Ref delegate = coro->c.stage == Stage::Suspended ? coro->c.task.promise().delegate : Ref();
    if (delegate && PyErr_GivenExceptionMatches(type, PyExc_GeneratorExit)) {
        int closed = 0;
        {
            RunningScope running(coro->c);
            closed = close_delegate(delegate.get());
        }
        if (closed < 0) return coro_step(coro, nullptr, PyError::fetch(), out);
    } else if (delegate && is_coroutine(delegate.get())) {
        return throw_into_delegate(coro, delegate.get(), nullptr, type, value, tb, out);
    } else if (delegate) {
        PyObject* throw_method = nullptr;
        if (compat::get_optional_attr(delegate.get(), str<"throw">(), &throw_method) < 0) {
            return PYGEN_ERROR;
        }
        if (throw_method) {
            Ref method = Ref::steal(throw_method);
            return throw_into_delegate(coro, delegate.get(), method.get(), type, value, tb, out);
        }
    }
    std::optional<PyError> exception = exception_to_throw(type, value, tb);
    if (!exception) return PYGEN_ERROR;
    if (delegate && compat::kThrownStopIterationEndsAwait &&
        exception->matches(PyExc_StopIteration)) {
        PyObject* result = PyObject_GetAttr(exception->exception(), str<"value">());
        if (!result) return PYGEN_ERROR;
        return deliver(coro, PYGEN_RETURN, result, out);
    }
    return coro_step(coro, nullptr, std::move(exception), out);
}

PySendResult coro_close_step(CoroutineObject* coro) {
    CoroutineFields& c = coro->c;
    if (c.stage == Stage::Created) {
        c.task.reset();
        c.stage = Stage::Finished;
        return PYGEN_RETURN;
    }
    if (c.stage == Stage::Finished) return PYGEN_RETURN;
    int closed = 0;
    if (Ref delegate = c.stage == Stage::Suspended ? c.task.promise().delegate : Ref()) {
        RunningScope running(c);
        closed = close_delegate(delegate.get());
    }
    if (closed == 0) PyErr_SetNone(PyExc_GeneratorExit);
    PyObject* out = nullptr;
    const PySendResult status = coro_step(coro, nullptr, PyError::fetch(), &out);
    Ref yielded = Ref::steal(out);
    if (status == PYGEN_NEXT) {
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return PYGEN_ERROR;
    }
    if (status == PYGEN_ERROR) {
        if (!PyErr_ExceptionMatches(PyExc_StopIteration) &&
            !PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
            return PYGEN_ERROR;
        }
        PyErr_Clear();
    }
    return PYGEN_RETURN;
}

}  // namespace tarnwel
