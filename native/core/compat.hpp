// The few C API calls whose form differs between the interpreters the module
// builds for.  Everything version-specific stays in this header.
#pragma once

#include "core/ref.hpp"
// after Python.h, which ref.hpp includes
#include <frameobject.h>

#include <array>
#include <cstddef>

namespace tarnwel::compat {

// Takes the exception being raised, normalized, with its traceback attached;
// null when none is set.  Clears the error indicator.
inline Ref take_raised_exception() {
#if PY_VERSION_HEX >= 0x030C0000
    return Ref::steal(PyErr_GetRaisedException());
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (!type) return {};
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return Ref::steal(value);
#endif
}

// Raises the given exception instance again (steals the reference).
inline void set_raised_exception(Ref exc) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc.release());
#else
    PyObject* value = exc.release();
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
    Py_INCREF(type);
    PyErr_Restore(type, value, PyException_GetTraceback(value));
#endif
}

// The exception PyErr_Restore(type, value, traceback) would raise, normalized and
// with the traceback attached, as throw(type, value, traceback) raises it; null
// with the error set when making it fails.
inline Ref exception_from_parts(PyObject* type, PyObject* value, PyObject* traceback) {
    PyErr_Restore(Ref::borrow(type).release(), Ref::borrow(value).release(),
                  Ref::borrow(traceback).release());
    return take_raised_exception();
}

// obj.name, or null without an error when there is no such attribute;
// -1 with the error set on any other failure.
inline int get_optional_attr(PyObject* obj, PyObject* name, PyObject** result) {
#if PY_VERSION_HEX >= 0x030D0000
    return PyObject_GetOptionalAttr(obj, name, result);
#else
    return _PyObject_LookupAttr(obj, name, result);
#endif
}

// A new frame object running `code`, attached to no call stack (f_back is None):
// what a coroutine shows as cr_frame.
inline Ref new_detached_frame(PyObject* code, PyObject* globals) {
    PyFrameObject* frame =
        PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code), globals, nullptr);
#if PY_VERSION_HEX < 0x030B0000
    if (frame) Py_CLEAR(frame->f_back);  // would keep the reader's frame alive
#endif
    return Ref::steal(reinterpret_cast<PyObject*>(frame));
}

// Marks such a frame as past its start: before 3.11, inspect tells a created
// coroutine from a suspended one by f_lasti (later versions read cr_suspended).
inline void mark_frame_started(PyObject* frame) {
#if PY_VERSION_HEX < 0x030B0000
    auto* f = reinterpret_cast<PyFrameObject*>(frame);
    if (f->f_lasti < 0) f->f_lasti = 0;
#else
    (void)frame;
#endif
}

// code.replace() with the fields that give an empty code object a method's
// signature; a new reference, or null with the error set.  3.11 added
// co_qualname.  3.10 has none, and needs one line-table entry (2 bytes of code on
// line 1): a started coroutine's cr_frame then reports line 1 instead of none,
// which asyncio's stack printing cannot take.
inline PyObject* code_with_signature(PyObject* code, PyObject* argcount, PyObject* varnames,
                                     PyObject* flags, PyObject* qualname) {
#if PY_VERSION_HEX >= 0x030B0000
    const char* last_field = "co_qualname";
    Ref last = Ref::borrow(qualname);
#else
    (void)qualname;
    const char* last_field = "co_linetable";
    Ref last = Ref::steal(PyBytes_FromStringAndSize("\x02\x00", 2));
    if (!last) return nullptr;
#endif
    Ref replace = Ref::steal(PyObject_GetAttrString(code, "replace"));
    Ref no_args = Ref::steal(PyTuple_New(0));
    Ref fields = Ref::steal(PyDict_New());
    if (!replace || !no_args || !fields) return nullptr;
    if (PyDict_SetItemString(fields.get(), "co_argcount", argcount) < 0 ||
        PyDict_SetItemString(fields.get(), "co_nlocals", argcount) < 0 ||
        PyDict_SetItemString(fields.get(), "co_varnames", varnames) < 0 ||
        PyDict_SetItemString(fields.get(), "co_flags", flags) < 0 ||
        PyDict_SetItemString(fields.get(), last_field, last.get()) < 0) {
        return nullptr;
    }
    return PyObject_Call(replace.get(), no_args.get(), fields.get());
}

// From 3.12 on, a StopIteration thrown into a coroutine whose awaited iterator has
// no throw() ends that await with the exception's value, as if the iterator had
// returned it; before, it is raised in the body (and so becomes a RuntimeError).
inline constexpr bool kThrownStopIterationEndsAwait = PY_VERSION_HEX >= 0x030C0000;

// From 3.12 on, a StopIteration thrown into a coroutine that has not started leaves
// it unchanged; before, it becomes "coroutine raised StopIteration".
inline constexpr bool kStopIterationBeforeStartEscapes = PY_VERSION_HEX >= 0x030C0000;

// How deep this thread records where coroutines are made
// (sys.set_coroutine_origin_tracking_depth); 0 when it does not.
inline int origin_tracking_depth() {
    return PyThreadState_Get()->coroutine_origin_tracking_depth;
}

// The module's slots, then (from 3.12 on) the declaration that it does not support
// multiple interpreters, then the terminator.  The module's create step keeps its
// own check: legacy subinterpreters are not refused by the declaration.
template <std::size_t N>
std::array<PyModuleDef_Slot, N + 2> module_slots(const PyModuleDef_Slot (&slots)[N]) {
    std::array<PyModuleDef_Slot, N + 2> all{};
    for (std::size_t i = 0; i < N; ++i) all[i] = slots[i];
#if PY_VERSION_HEX >= 0x030C0000
    all[N] = {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED};
#endif
    return all;  // the remaining entries are zero: the terminator
}

}  // namespace tarnwel::compat
