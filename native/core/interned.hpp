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

// Interns every registered name; throws PyError on failure.
void intern_all_names();

}  // namespace tarnwel
