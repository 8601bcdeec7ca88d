/*
 * Builds message text from Python objects and passes it to the module's logger.
 */
#include "core/call.hpp"

#include "core/globals.hpp"

namespace tarnwel {

Ref formatted(PyObject* obj) {
    return check(PyObject_Format(obj, str<"">()));
}

Ref concat(std::initializer_list<PyObject*> pieces) {
    Ref tuple = check(PyTuple_New(static_cast<Py_ssize_t>(pieces.size())));
    Py_ssize_t i = 0;
    // PyTuple_SET_ITEM takes over a reference, so each borrowed piece gains one before it is
    // stored.
    for (PyObject* piece : pieces) PyTuple_SET_ITEM(tuple.get(), i++, Ref::borrow(piece).release());
    return check(PyUnicode_Join(str<"">(), tuple.get()));
}

void log(PyObject* level, PyObject* message) {
    Ref logger = global(str<"logger">());
    call_method(logger.get(), level, message);
}

}  // namespace tarnwel
