// The coroutine type as Python sees it: send, throw and close with their results,
// the cr_* attributes, finalisation, and the iterator that `__await__` returns.
#include <new>

#include "binding/coroutine.hpp"
#include "binding/coroutine_object.hpp"
#include "core/call.hpp"
#include "core/process_state.hpp"

namespace tarnwel {
namespace {

// ---- results ---------------------------------------------------------------

// The result of send()/throw(): the yielded value, or StopIteration carrying the
// return value.
PyObject* as_method_result(PySendResult status, PyObject* value) {
    // PYGEN_NEXT comes with an owned value and PYGEN_ERROR with the null that the callers put in
    // `out` and an error already set, so both pass through unchanged.
    if (status != PYGEN_RETURN) return value;
    Ref result = Ref::steal(value);
    if (result.is(Py_None)) {
        PyErr_SetNone(PyExc_StopIteration);
    } else if (!PyTuple_Check(value) && !PyExceptionInstance_Check(value)) {
        PyErr_SetObject(PyExc_StopIteration, value);  // normalized only if someone looks
    } else if (Ref stop = Ref::steal(PyObject_CallOneArg(PyExc_StopIteration, result.get()))) {
        // PyErr_SetObject would spread a tuple over the constructor's arguments: a body returning
        // (1, 2) would give StopIteration(1, 2), whose value is 1. Calling the class with the one
        // argument keeps the value whole. If that call fails, its own error stays set and null is
        // still the right result.
        PyErr_SetObject(PyExc_StopIteration, stop.get());
    }
    return nullptr;
}

// The result of __next__: like send(), but a None return ends the iteration silently.
PyObject* as_next_result(PySendResult status, PyObject* value) {
    if (status == PYGEN_RETURN && value == Py_None) {
        // Takes over the owned None so that it is released. Null with no error set is how
        // tp_iternext reports a plain end.
        Ref done = Ref::steal(value);
        return nullptr;
    }
    return as_method_result(status, value);
}

PyObject* method_send(CoroutineObject* coro, PyObject* value) {
    PyObject* out = nullptr;
    const PySendResult status = coro_step(coro, value, std::nullopt, &out);
    return as_method_result(status, out);
}

// METH_FASTCALL does no counting, so the bounds are checked here. A missing argument is passed on
// as null, not None, because the delegation to an awaited iterator counts by it: throw(E) is
// forwarded with one argument, throw(E, None) with two.
PyObject* method_throw(CoroutineObject* coro, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        return nullptr;
    }
    if (nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at most 3 arguments, got %zd", nargs);
        return nullptr;
    }
    PyObject* out = nullptr;
    const PySendResult status = coro_throw_step(coro, args[0], nargs > 1 ? args[1] : nullptr,
                                                nargs > 2 ? args[2] : nullptr, &out);
    return as_method_result(status, out);
}

PyObject* method_close(CoroutineObject* coro) {
    return coro_close_step(coro) == PYGEN_RETURN ? Ref::borrow(Py_None).release() : nullptr;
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
// `object.__reduce_ex__` calls an overridden `__reduce__`, so copy.copy() is refused here as well
// as pickling.
PyObject* coro_reduce(PyObject* self, PyObject*) {
    PyErr_Format(PyExc_TypeError, "cannot pickle '%.200s' object", Py_TYPE(self)->tp_name);
    return nullptr;
}

// On PYGEN_ERROR the result must be null: the interpreter's SEND asserts it.
PySendResult coro_am_send(PyObject* self, PyObject* value, PyObject** out) {
    *out = nullptr;
    return coro_step(as_coroutine(self), value, std::nullopt, out);
}

// Only a suspended coroutine is refused here. A running or finished one still gets an iterator,
// and the first step through it fails in coro_step with the error that fits the stage.
PyObject* coro_await(PyObject* self) {
    // The interpreter's await refuses a busy coroutine only for its own types; without
    // this a second awaiter would take over the resumption of a suspended one.
    if (as_coroutine(self)->c.stage == Stage::Suspended) {
        PyErr_SetString(PyExc_RuntimeError, kBeingAwaited);
        return nullptr;
    }
    auto* it = process().await_iterators.take<AwaitIteratorObject>(&AwaitIteratorType);
    if (!it) return nullptr;
    it->coroutine = Ref::borrow(self).release();
    // Tracked only once `coroutine` is set, since from here on a collection may traverse the
    // object.
    PyObject_GC_Track(it);
    return reinterpret_cast<PyObject*>(it);
}

// The await stores its iterator in `delegate` before it suspends the body, so that is where a
// suspended coroutine's answer lies. At other stages the task is not consulted, as a finished
// coroutine has none left.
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
    // inspect reads a None frame as a closed coroutine.
    if (c.stage == Stage::Finished || !f.globals) return Ref::borrow(Py_None).release();
    if (!c.frame) {
        c.frame = compat::new_detached_frame(f.code.get(), f.globals.get());
        if (!c.frame) return nullptr;
    }
    // Repeated on each read because the frame is cached: one made while the coroutine was still
    // unstarted must show as started when it is read again after the first step.
    if (c.stage != Stage::Created) compat::mark_frame_started(c.frame.get());
    return c.frame.new_ref();
}
PyObject* get_cr_suspended(PyObject* self, void*) {
    return PyBool_FromLong(as_coroutine(self)->c.stage == Stage::Suspended);
}
PyObject* get_cr_origin(PyObject* self, void*) {
    const Ref& origin = as_coroutine(self)->c.origin;
    return Ref::borrow(origin ? origin.get() : Py_None).release();
}
// The code and the names belong to the function object, which the coroutine holds until it is
// deallocated, so these getters also work after the body has finished.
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
    {"cr_origin", get_cr_origin, nullptr, nullptr, nullptr},
    {"cr_code", get_cr_code, nullptr, nullptr, nullptr},
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The casts hide coro_throw's real signature from the compiler. The interpreter picks the calling
// convention from the flag alone, so METH_FASTCALL and the parameters of coro_throw must change
// together.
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
    if (int status = visit_fields(visit, arg, c.function, c.frame, c.origin)) return status;
    // The task is empty once the coroutine has finished, and also if making it failed; promise()
    // may only be asked for while there is one.
    return c.task ? c.task.promise().traverse(visit, arg) : 0;
}

// `function` is left in place on purpose of use: the getters and the repr dereference it without a
// check and may still be called on a cleared object. The Finished stage makes a later resumption
// fail in coro_step before it reaches the missing task, and lets coro_dealloc skip the finaliser.
int coro_clear(PyObject* self) {
    CoroutineFields& c = as_coroutine(self)->c;
    c.task.reset();
    c.stage = Stage::Finished;
    c.frame.reset();
    c.origin.reset();
    return 0;
}

// The never-awaited warning.  With an origin recorded it goes through the warnings
// module's own formatter, which lists where the coroutine was made, as the
// interpreter's does; otherwise, or when that formatter is missing, it is the
// one-line warning.
void warn_never_awaited(PyObject* self) {
    CoroutineObject* coro = as_coroutine(self);
    if (coro->c.origin) {
        bool warned = false;
        Ref name = text("warnings");
        // PyImport_GetModule only finds a module that is already loaded, so a finaliser never
        // starts an import here.
        Ref warnings = Ref::steal(PyImport_GetModule(name.get()));
        PyObject* formatter = nullptr;
        if (warnings && compat::get_optional_attr(
                            warnings.get(), str<"_warn_unawaited_coroutine">(), &formatter) > 0) {
            Ref owned = Ref::steal(formatter);
            Ref result = Ref::steal(PyObject_CallOneArg(owned.get(), self));
            // When the warning filters turn warnings into errors, the formatter raises the
            // RuntimeWarning itself. That counts as warned: it is reported as unraisable below and
            // the one-line form is not added. After any other exception the one-line warning still
            // follows.
            warned = result || PyErr_ExceptionMatches(PyExc_RuntimeWarning);
        }
        if (PyErr_Occurred()) PyErr_WriteUnraisable(self);
        if (warned) return;
    }
    if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%.50S' was never awaited",
                         function_of(coro)->f.qualname.get()) < 0) {
        PyErr_WriteUnraisable(self);
    }
}

// Warns about a coroutine that was never awaited, or closes one left suspended.
void coro_finalize(PyObject* self) {
    CoroutineObject* coro = as_coroutine(self);
    // A finaliser can run while another exception is propagating. That one is set aside so the
    // calls below start with no error set, and is put back at the end.
    Ref pending = compat::take_raised_exception();
    // An empty task at this stage means new_coroutine failed before the body existed, so no caller
    // ever had a coroutine to await and no warning is due.
    if (coro->c.stage == Stage::Created && coro->c.task) {
        warn_never_awaited(self);
    } else if (coro->c.stage == Stage::Suspended) {
        // Closing raises GeneratorExit at the suspension point, so the body's cleanup runs. Nobody
        // can catch an error from here, so it is only reported.
        if (coro_close_step(coro) == PYGEN_ERROR) PyErr_WriteUnraisable(self);
    }
    if (pending) compat::set_raised_exception(std::move(pending));
}

void coro_dealloc(PyObject* self) {
    CoroutineObject* coro = as_coroutine(self);
    // Only a coroutine that has not finished has something to warn about or close.
    if (coro->c.stage != Stage::Finished && PyObject_CallFinalizerFromDealloc(self) < 0) {
        return;  // resurrected
    }
    // The finaliser has to come before this, while the object is still whole. Untracking then
    // precedes the destruction of the fields, which can run other code and set off a collection
    // that must not traverse them. The destructor is called by hand because new_coroutine built
    // the fields with placement new and the memory goes back to a pool.
    PyObject_GC_UnTrack(self);
    if (coro->weakrefs) PyObject_ClearWeakRefs(self);
    coro->c.~CoroutineFields();
    process().coroutines.give(self);
}

// With am_send filled in, PyIter_Send receives a return value as PYGEN_RETURN and no StopIteration
// has to be made for it.
PyAsyncMethods coro_as_async = {coro_await, nullptr, nullptr, coro_am_send};

// Where the caller is, `depth` frames deep: ((filename, line, function), ...),
// innermost first, as the interpreter records it for its own coroutines.
Ref origin_of_call(int depth) {
    Ref entries = check(PyList_New(0));
    Ref frame = Ref::borrow(reinterpret_cast<PyObject*>(PyEval_GetFrame()));
    // The walk ends at `depth` or at the outermost frame, whichever comes first: depth 5 with two
    // Python frames on the stack records two entries, and with no Python frame the result is an
    // empty tuple.
    for (int i = 0; frame && i < depth; ++i) {
        auto* f = reinterpret_cast<PyFrameObject*>(frame.get());
        Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(f)));
        auto* co = reinterpret_cast<PyCodeObject*>(code.get());
        Ref entry =
            check(Py_BuildValue("OiO", co->co_filename, PyFrame_GetLineNumber(f), co->co_name));
        check_status(PyList_Append(entries.get(), entry.get()));
        frame = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetBack(f)));
    }
    return check(PyList_AsTuple(entries.get()));
}

// ---- the iterator returned by __await__ ------------------------------------

CoroutineObject* driven(PyObject* self) {
    return as_coroutine(reinterpret_cast<AwaitIteratorObject*>(self)->coroutine);
}

// The iterator keeps no position of its own; the coroutine's stage decides. Calling next() again
// after the end therefore raises the RuntimeError for a reused coroutine, not another
// StopIteration.
PyObject* it_next(PyObject* self) {
    PyObject* out = nullptr;
    const PySendResult status = coro_step(driven(self), Py_None, std::nullopt, &out);
    return as_next_result(status, out);
}
PySendResult it_am_send(PyObject* self, PyObject* value, PyObject** out) {
    *out = nullptr;
    return coro_step(driven(self), value, std::nullopt, out);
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

// The coroutine is the iterator's one outgoing reference and the type has no tp_clear, so a cycle
// through it is broken by coro_clear on the coroutine.
int it_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(reinterpret_cast<AwaitIteratorObject*>(self)->coroutine);
    return 0;
}

void it_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    auto* it = reinterpret_cast<AwaitIteratorObject*>(self);
    // Released when the function returns, after the iterator is back in the pool. This may be the
    // last reference, and the coroutine's finaliser can then run code that takes iterators from
    // the same pool.
    Ref coroutine = Ref::steal(std::exchange(it->coroutine, nullptr));
    process().await_iterators.give(self);
}

PyAsyncMethods it_as_async = {nullptr, nullptr, nullptr, it_am_send};

}  // namespace

// Only the name is set here; the slots are filled by ready_coroutine_types, which must run before
// the first coroutine is made.
PyTypeObject CoroutineType = {
    PyVarObject_HEAD_INIT(nullptr, 0) "dependency_resolver.coroutine",
};

PyTypeObject AwaitIteratorType = {
    PyVarObject_HEAD_INIT(nullptr, 0) "dependency_resolver.coroutine_wrapper",
};

PyObject* new_coroutine(FunctionObject* func, const Args& args) {
    return guard<PyObject*>(nullptr, [&]() -> PyObject* {
        auto* coro = process().coroutines.take<CoroutineObject>(&CoroutineType);
        if (!coro) raise_current();
        coro->weakrefs = nullptr;
        // Pool memory holds no constructed fields. They must exist, and `weakrefs` must be null,
        // before `owner` takes the object, because from then on a throw releases it through
        // coro_dealloc, which reads and destroys both.
        new (&coro->c) CoroutineFields{.function = Ref::borrow(reinterpret_cast<PyObject*>(func))};
        Ref owner = Ref::steal(reinterpret_cast<PyObject*>(coro));
        coro->c.task = func->f.def->coroutine(args);
        // The depth is zero unless origin tracking was switched on, so normally no frames are
        // walked.
        if (const int depth = compat::origin_tracking_depth()) {
            coro->c.origin = origin_of_call(depth);
        }
        PyObject_GC_Track(coro);
        return owner.release();
    });
}

void ready_coroutine_types() {
    PyTypeObject& t = CoroutineType;
    if (t.tp_flags & Py_TPFLAGS_READY) return;
    t.tp_basicsize = sizeof(CoroutineObject);
    // Without Py_TPFLAGS_BASETYPE there can be no subclasses, which is why is_coroutine may
    // compare the exact type.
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
    // tp_new stays null, and a static type based directly on `object` does not inherit it, so
    // Python code cannot create a coroutine without a body by calling the type.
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
