// The module's coroutine type: carries the Task of one call of a coroutine method
// and behaves towards its resumers as the interpreter's own coroutines do.
#pragma once

#include "binding/function.hpp"
#include "binding/task.hpp"

namespace tarnwel {

// A new, not yet started coroutine running `func`'s body on `args`; null with the
// error set on failure.
PyObject* new_coroutine(FunctionObject* func, const Args& args);

void ready_coroutine_types();

}  // namespace tarnwel
