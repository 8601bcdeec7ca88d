// The declarative description of a method: everything the binder, the function
// object and introspection need.  Each class keeps one table of these.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "core/ref.hpp"

namespace tarnwel {

class Task;

inline constexpr std::size_t kMaxParams = 5;

enum class Default : std::uint8_t { Required, None, False };

enum class Check : std::uint8_t {
    Any,    // accepted as given
    Truth,  // converted to True or False by its truth value
    Exact,  // exactly of `type` (None too, where the default is None)
};

struct Param {
    const char* name;
    const char* annotation = nullptr;  // annotation text; null for none
    Default fallback = Default::Required;
    Check check = Check::Any;
    PyTypeObject* type = nullptr;  // for Check::Exact
};

// Bound arguments, `self` first; borrowed from the caller for the duration of a call.
// A coroutine body takes them by value, and its Task holds a reference to each.
struct Args {
    std::array<PyObject*, kMaxParams> values{};
    PyObject* operator[](std::size_t i) const { return values[i]; }
};

using PlainBody = Ref (*)(const Args&);
using CoroutineBody = Task (*)(Args);

struct MethodDef {
    const char* name;
    const char* doc;
    std::span<const Param> params;  // `self` first
    const char* return_annotation = nullptr;
    PyTypeObject* result_type = nullptr;  // result must be exactly this type or None
    PlainBody plain = nullptr;            // exactly one of plain and coroutine is set
    CoroutineBody coroutine = nullptr;
};

}  // namespace tarnwel
