// Private to the coroutine's sources: the object layout, the messages, and the
// steps that send, throw and close are made of.
#pragma once

#include "binding/function.hpp"
#include "binding/task.hpp"

namespace tarnwel {

extern PyTypeObject CoroutineType;
extern PyTypeObject AwaitIteratorType;

enum class Stage : std::uint8_t { Created, Suspended, Running, Finished };

struct CoroutineFields {
    Ref function;  // the FunctionObject whose body runs here
    Task task;     // the body; owns the arguments
    Stage stage = Stage::Created;
    Ref frame;   // cr_frame, made when first read
    Ref origin;  // cr_origin: where it was made, when the thread tracks that
};

struct CoroutineObject {
    PyObject_HEAD PyObject* weakrefs;
    CoroutineFields c;
};

// The iterator that `__await__` returns: it drives the coroutine it was made from.
struct AwaitIteratorObject {
    PyObject_HEAD PyObject* coroutine;  // owned; a CoroutineObject
};

inline CoroutineObject* as_coroutine(PyObject* self) {
    return reinterpret_cast<CoroutineObject*>(self);
}
inline bool is_coroutine(PyObject* obj) {
    return Py_TYPE(obj) == &CoroutineType;
}
inline FunctionObject* function_of(CoroutineObject* coro) {
    return reinterpret_cast<FunctionObject*>(coro->c.function.get());
}

// The state errors, each worded as the interpreter words it.
inline constexpr const char* kAlreadyExecuting = "coroutine already executing";
inline constexpr const char* kAlreadyAwaited = "cannot reuse already awaited coroutine";
inline constexpr const char* kBeingAwaited = "coroutine is being awaited already";

// The core step, which every resumption passes through: sends `value` (borrowed)
// into the coroutine or, when `exception` is set, raises it at the suspension
// point (or at the start).  PYGEN_NEXT with the yielded value in *out,
// PYGEN_RETURN with the return value, or PYGEN_ERROR with the error set.
PySendResult coro_step(CoroutineObject* coro, PyObject* value, std::optional<PyError> exception,
                       PyObject** out);

// throw(type[, value[, traceback]]), delegated as the interpreter delegates it.
PySendResult coro_throw_step(CoroutineObject* coro, PyObject* type, PyObject* value,
                             PyObject* traceback, PyObject** out);

// close(): PYGEN_RETURN when closed, PYGEN_ERROR with the error set otherwise.
PySendResult coro_close_step(CoroutineObject* coro);

}  // namespace tarnwel
