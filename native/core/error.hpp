// One way to carry a Python error through C++ code: the exception is taken out of
// the interpreter's error indicator into a PyError, which C++ unwinds like any other
// exception, and restored at the boundary where control goes back to Python.
//
// The rule: a slot function (anything the interpreter calls: type slots, getters,
// method tables, the coroutine's steps) reports failure through the error
// indicator and its C result (null, -1, PYGEN_ERROR) and throws nothing;
// everything a method body calls throws PyError and leaves no indicator set.
// `guard` and the Task's promise are where the two meet.
#pragma once

#include "core/compat.hpp"
#include "core/ref.hpp"

namespace tarnwel {

class PyError {
  public:
    // Takes the exception currently set; a SystemError stands in if none is.
    static PyError fetch();
    explicit PyError(Ref exception) noexcept : exception_(std::move(exception)) {}
    // The exception throw(type, value, traceback) raises; throws when making it fails.
    static PyError from_parts(PyObject* type, PyObject* value, PyObject* traceback);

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

// Raises a new exception of the given type with a formatted message, caused by the
// exception being raised (its __cause__ and __context__), as `raise ... from` does.
[[noreturn]] void raise_from_cause(PyObject* exc_type, const char* format, ...);
// The same for a slot function: the new exception is left in the error indicator.
void set_error_from_cause(PyObject* exc_type, const char* format, ...) noexcept;

// The Python error that stands for the C++ exception being handled; called only
// inside a catch block.  Memory exhaustion becomes MemoryError, anything that is
// not a PyError a SystemError.
PyError translate_current_exception() noexcept;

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
    } catch (...) {
        translate_current_exception().restore();
    }
    return failure;
}

// Adds a traceback entry named `function_name` to the exception being raised.
void add_traceback_entry(const char* function_name);

}  // namespace tarnwel
