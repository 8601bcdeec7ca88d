// Interned strings for attribute, parameter and keyword names.  Every name the
// code uses registers itself when the library loads; the module's exec step
// interns them all at once, so looking one up later cannot fail.
#pragma once

#include <algorithm>
#include <cstddef>

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tarnwel {

template <std::size_t N>
struct Literal {
    char text[N];
    constexpr Literal(const char (&value)[N]) { std::copy_n(value, N, text); }
};

struct InternedName {
    explicit InternedName(const char* text) noexcept;
    const char* text;
    PyObject* value = nullptr;  // lives as long as the process
    InternedName* next;
};

template <Literal L>
struct Interned {
    static inline InternedName name{L.text};
};

template <Literal L>
PyObject* str() noexcept {
    return Interned<L>::name.value;
}

// A tuple of interned names (keyword names for calls), made with them.
struct InternedTuple {
    InternedTuple(const InternedName* const* names, std::size_t count) noexcept;
    const InternedName* const* names;
    std::size_t count;
    PyObject* value = nullptr;  // lives as long as the process
    InternedTuple* next;
};

template <Literal... Names>
struct InternedNames {
    static inline const InternedName* const members[] = {&Interned<Names>::name...};
    static inline InternedTuple tuple{members, sizeof...(Names)};
};

template <Literal... Names>
PyObject* name_tuple() noexcept {
    return InternedNames<Names...>::tuple.value;
}

// Interns every registered name and makes every registered tuple of them; throws
// PyError on failure.
void intern_all_names();

}  // namespace tarnwel
