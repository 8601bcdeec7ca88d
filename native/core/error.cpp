/*
 * Moves Python exceptions between the interpreter's error indicator and C++ throws. raise sets the
 * indicator first, then raise_current empties it into a PyError and throws that, so no indicator
 * is left set while C++ unwinds. The cause-chaining functions share one helper and differ in
 * whether the new exception stays in the indicator or is thrown.
 */
#include "core/error.hpp"

#include <frameobject.h>

#include <cstdarg>
#include <new>

namespace tarnwel {

PyError PyError::fetch() {
    Ref exc = compat::take_raised_exception();
    // Substituting an error here keeps the PyError from holding null, which restore() could not
    // put back.
    if (!exc) {
        PyErr_SetString(PyExc_SystemError, "error return without exception set");
        exc = compat::take_raised_exception();
    }
    return PyError(std::move(exc));
}

PyError PyError::from_parts(PyObject* type, PyObject* value, PyObject* traceback) {
    Ref exception = compat::exception_from_parts(type, value, traceback);
    if (!exception) raise_current();
    return PyError(std::move(exception));
}

PyError translate_current_exception() noexcept {
    try {
        // Rethrowing with no operand lets the handlers below sort the exception by type; outside a
        // catch block it would end the process.
        throw;
    } catch (PyError& e) {
        return std::move(e);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception in dependency_resolver");
    }
    return PyError::fetch();
}

namespace {
void set_from_cause(PyObject* exc_type, const char* format, va_list args) noexcept {
    Ref cause = compat::take_raised_exception();
    PyErr_FormatV(exc_type, format, args);
    Ref error = compat::take_raised_exception();
    if (cause && error) {
        // Both setters steal a reference, so the first gets a new one and the second takes the
        // handle's own.
        PyException_SetCause(error.get(), cause.new_ref());
        PyException_SetContext(error.get(), cause.release());
    }
    if (error) compat::set_raised_exception(std::move(error));
}
}  // namespace

void set_error_from_cause(PyObject* exc_type, const char* format, ...) noexcept {
    va_list args;
    va_start(args, format);
    set_from_cause(exc_type, format, args);
    va_end(args);
}

void raise_from_cause(PyObject* exc_type, const char* format, ...) {
    va_list args;
    va_start(args, format);
    set_from_cause(exc_type, format, args);
    va_end(args);
    raise_current();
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
    // The exception goes back first because PyTraceBack_Here adds its entry to the one currently
    // set.
    compat::set_raised_exception(std::move(exc));
    if (frame) PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

}  // namespace tarnwel
