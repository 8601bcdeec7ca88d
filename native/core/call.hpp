// Thin, throwing wrappers over the object protocol, so that method bodies read
// like the Python they stand for.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>

#include "core/error.hpp"
#include "core/interned.hpp"

namespace tarnwel {

inline Ref getattr(PyObject* obj, PyObject* name) {
    return check(PyObject_GetAttr(obj, name));
}

inline void setattr(PyObject* obj, PyObject* name, PyObject* value) {
    check_status(PyObject_SetAttr(obj, name, value));
}

inline bool truthy(PyObject* obj) {
    return check_status(PyObject_IsTrue(obj)) != 0;
}

// callable(*args)
template <class... A>
Ref call(PyObject* callable, A... args) {
    std::array<PyObject*, sizeof...(A) + 1> argv{nullptr, static_cast<PyObject*>(args)...};
    return check(PyObject_Vectorcall(callable, argv.data() + 1,
                                     sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// obj.name(*args), without creating a bound method where the type allows it.
template <class... A>
Ref call_method(PyObject* obj, PyObject* name, A... args) {
    std::array<PyObject*, sizeof...(A) + 1> argv{obj, static_cast<PyObject*>(args)...};
    return check(PyObject_VectorcallMethod(
        name, argv.data(), (sizeof...(A) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// callable(*args), the last sizeof...(Keywords) of them passed by those keywords:
// call_with_keywords<"default_factory">(field, list).  The argument vector is
// sized by the call itself, so no count can overrun it.
template <Literal... Keywords, class... A>
Ref call_with_keywords(PyObject* callable, A... args) {
    static_assert(sizeof...(Keywords) > 0 && sizeof...(Keywords) <= sizeof...(A),
                  "one argument for every keyword");
    constexpr std::size_t positional = sizeof...(A) - sizeof...(Keywords);
    std::array<PyObject*, sizeof...(A) + 1> argv{nullptr, static_cast<PyObject*>(args)...};
    return check(PyObject_Vectorcall(callable, argv.data() + 1,
                                     positional | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     name_tuple<Keywords...>()));
}

// obj.name(*args), the last sizeof...(Keywords) of them by keyword, without a
// bound method.
template <Literal... Keywords, class... A>
Ref call_method_with_keywords(PyObject* obj, PyObject* name, A... args) {
    static_assert(sizeof...(Keywords) > 0 && sizeof...(Keywords) <= sizeof...(A),
                  "one argument for every keyword");
    constexpr std::size_t positional = sizeof...(A) - sizeof...(Keywords);
    std::array<PyObject*, sizeof...(A) + 1> argv{obj, static_cast<PyObject*>(args)...};
    return check(
        PyObject_VectorcallMethod(name, argv.data(), positional + 1, name_tuple<Keywords...>()));
}

// Text building for log and error messages: str(obj), format(obj, ""), and
// the concatenation of finished pieces.
inline Ref to_str(PyObject* obj) {
    return check(PyObject_Str(obj));
}
Ref formatted(PyObject* obj);
Ref concat(std::initializer_list<PyObject*> pieces);
inline Ref text(const char* utf8) {
    return check(PyUnicode_FromString(utf8));
}

// logger.<level>(message), the module logger looked up at each use.
void log(PyObject* level, PyObject* message);

}  // namespace tarnwel
