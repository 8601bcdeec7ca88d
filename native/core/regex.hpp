// Calls of re.<function>(pattern, ...) through the module-level `re`, looked up at
// each use.  While `re.<function>` is still the standard library's own, the
// pattern compiled once is called directly: that is all the function would do,
// minus its cache lookup, and it runs once per dependency record.
#pragma once

#include "core/call.hpp"
#include "core/globals.hpp"

namespace tarnwel {

template <Literal Function, Literal Pattern, class... A>
Ref re_call(A... args) {
    static PyObject* standard_function = nullptr;  // both live as long as the process
    static PyObject* compiled = nullptr;
    if (!compiled) {
        Ref re = check(PyImport_ImportModule("re"));
        Ref function = getattr(re.get(), str<Function>());
        Ref pattern = call_method(re.get(), str<"compile">(), str<Pattern>());
        standard_function = function.release();
        compiled = pattern.release();
    }
    Ref function = getattr(global(str<"re">()).get(), str<Function>());
    if (function.is(standard_function)) return call_method(compiled, str<Function>(), args...);
    return call(function.get(), str<Pattern>(), args...);
}

// Whether the module's `re.<function>` is still the standard library's own.
template <Literal Function>
bool re_is_standard() {
    static PyObject* standard_function = nullptr;  // lives as long as the process
    if (!standard_function) {
        Ref re = check(PyImport_ImportModule("re"));
        standard_function = getattr(re.get(), str<Function>()).release();
    }
    return getattr(global(str<"re">()).get(), str<Function>()).is(standard_function);
}

}  // namespace tarnwel
