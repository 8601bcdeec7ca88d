// Owning and borrowed references to Python objects, and the "a Python exception is
// pending" error, for the page scanner.
//
// Rules of use: a function that returns a new reference is wrapped at once with
// OwnedRef::steal; a borrowed one that must outlive its owner with OwnedRef::borrow.
// release() hands the reference on (to PyTuple_SET_ITEM, say).  Nothing converts an
// OwnedRef to a raw pointer silently: get() borrows it for a call.
#pragma once

// Every source reaches Python.h through here, with sizes as Py_ssize_t.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace page_scan {

// Thrown when the interpreter's error indicator is set; the entry point returns NULL.
struct PythonError {};

class OwnedRef {
  public:
    OwnedRef() noexcept = default;
    OwnedRef(const OwnedRef&) = delete;
    OwnedRef& operator=(const OwnedRef&) = delete;
    OwnedRef(OwnedRef&& other) noexcept : ref_(std::exchange(other.ref_, nullptr)) {}
    OwnedRef& operator=(OwnedRef&& other) noexcept {
        if (this != &other) {
            Py_XDECREF(ref_);
            ref_ = std::exchange(other.ref_, nullptr);
        }
        return *this;
    }
    ~OwnedRef() { Py_XDECREF(ref_); }

    // Takes over a new reference; NULL means the call that made it failed.
    static OwnedRef steal(PyObject* ref) {
        if (ref == nullptr) {
            throw PythonError{};
        }
        return OwnedRef(ref);
    }
    // A reference of our own to a borrowed object.
    static OwnedRef borrow(PyObject* ref) noexcept {
        Py_XINCREF(ref);
        return OwnedRef(ref);
    }

    PyObject* get() const noexcept { return ref_; }
    PyObject* release() noexcept { return std::exchange(ref_, nullptr); }
    explicit operator bool() const noexcept { return ref_ != nullptr; }

  private:
    explicit OwnedRef(PyObject* ref) noexcept : ref_(ref) {}
    PyObject* ref_ = nullptr;
};

}  // namespace page_scan
