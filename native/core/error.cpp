#include "core/error.hpp"

#include <frameobject.h>

#include <cstdarg>

namespace tarnwel {

PyError PyError::fetch() {
    Ref exc = compat::take_raised_exception();
    if (!exc) {
        PyErr_SetString(PyExc_SystemError, "error return without exception set");
        exc = compat::take_raised_exception();
    }
    return PyError(std::move(exc));
}

void raise_current() {
    throw PyError::fetch();
}

void raise(PyObject* exc_type, const char* format, ...) {
    va_list args;
    va_start(args, format);
    PyErr_FormatV(exc_type, format, args);
    va_end(args);
    raise_current();
}

void add_traceback_entry(const char* function_name) {
    Ref exc = compat::take_raised_exception();
    if (!exc) return;
    Ref globals = Ref::steal(PyDict_New());
    Ref code = globals ? Ref::steal(reinterpret_cast<PyObject*>(
                             PyCode_NewEmpty("dependency_resolver", function_name, 1)))
                       : Ref();
    Ref frame = code ? Ref::steal(reinterpret_cast<PyObject*>(PyFrame_New(
                           PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()),
                           globals.get(), nullptr)))
                     : Ref();
    PyErr_Clear();  // failing to build the entry loses only the entry
    compat::set_raised_exception(std::move(exc));
    if (frame) PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

}  // namespace tarnwel
