// One way to carry a Python error through C++ code: the exception is taken out of
// the interpreter's error indicator into a PyError, which C++ unwinds like any other
// exception, and restored at the boundary where control goes back to Python.
#pragma once

#include <new>

#include "core/compat.hpp"
#include "core/ref.hpp"

namespace tarnwel {

class PyError {
  public:
    // Takes the exception currently set; a SystemError stands in if none is.
    static PyError fetch();
    explicit PyError(Ref exception) noexcept : exception_(std::move(exception)) {}

    bool matches(PyObject* exc_type) const noexcept {
        return PyErr_GivenExceptionMatches(exception_.get(), exc_type) != 0;
    }
    PyObject* exception() const noexcept { return exception_.get(); }
    // Puts the exception back into the error indicator.
    void restore() && { compat::set_raised_exception(std::move(exception_)); }

  private:
    Ref exception_;
};

// Turns the error indicator into a C++ exception.
[[noreturn]] void raise_current();

// Raises a new exception of the given type with a formatted message.
[[noreturn]] void raise(PyObject* exc_type, const char* format, ...);

// Checks the result of a C API call that returns a new reference.
inline Ref check(PyObject* result) {
    if (!result) raise_current();
    return Ref::steal(result);
}

// Checks a C API status (-1 on error); returns the status otherwise.
inline int check_status(int status) {
    if (status < 0) raise_current();
    return status;
}

// Runs f at a boundary to Python: any C++ exception becomes the Python error
// indicator and `failure` is returned.
template <class R, class F>
R guard(R failure, F&& f) noexcept {
    try {
        return f();
    } catch (PyError& e) {
        std::move(e).restore();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception in dependency_resolver");
    }
    return failure;
}

// Adds a traceback entry named `function_name` to the exception being raised.
void add_traceback_entry(const char* function_name);

}  // namespace tarnwel
