#include "core/call.hpp"

#include "core/globals.hpp"

namespace tarnwel {

Ref call_with_keywords(PyObject* callable, std::initializer_list<PyObject*> positional,
                       PyObject* keyword_names, std::initializer_list<PyObject*> values) {
    constexpr std::size_t kMax = 8;
    std::array<PyObject*, kMax + 1> argv{};
    std::size_t n = 1;
    for (PyObject* arg : positional) argv[n++] = arg;
    for (PyObject* arg : values) argv[n++] = arg;
    return check(PyObject_Vectorcall(callable, argv.data() + 1,
                                     positional.size() | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     keyword_names));
}

Ref call_method_with_keywords(PyObject* obj, PyObject* name,
                              std::initializer_list<PyObject*> positional, PyObject* keyword_names,
                              std::initializer_list<PyObject*> values) {
    constexpr std::size_t kMax = 8;
    std::array<PyObject*, kMax> argv{obj};
    std::size_t n = 1;
    for (PyObject* arg : positional) argv[n++] = arg;
    for (PyObject* arg : values) argv[n++] = arg;
    return check(
        PyObject_VectorcallMethod(name, argv.data(), (positional.size() + 1), keyword_names));
}

Ref formatted(PyObject* obj) {
    return check(PyObject_Format(obj, str<"">()));
}

Ref concat(std::initializer_list<PyObject*> pieces) {
    Ref tuple = check(PyTuple_New(static_cast<Py_ssize_t>(pieces.size())));
    Py_ssize_t i = 0;
    for (PyObject* piece : pieces) PyTuple_SET_ITEM(tuple.get(), i++, Ref::borrow(piece).release());
    return check(PyUnicode_Join(str<"">(), tuple.get()));
}

void log(PyObject* level, PyObject* message) {
    Ref logger = global(str<"logger">());
    call_method(logger.get(), level, message);
}

}  // namespace tarnwel
