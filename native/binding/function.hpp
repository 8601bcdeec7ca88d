// The module's function type: one object per method of the table, called through
// vectorcall and bound as a method descriptor (no bound-method object is created
// for `obj.method(...)`).  The binder that serves every method lives here.
#pragma once

#include <span>

#include "binding/method_table.hpp"

namespace tarnwel {

struct FunctionFields {
    const MethodDef* def;
    // Derived from the table once, for the binder.
    std::size_t required;  // parameters without a default: always the leading ones
    bool has_truth;
    bool has_exact;
    Ref name, qualname, module, doc, defaults, kwdefaults, annotations, code, globals;
    Ref param_names;          // interned, `self` first; also the code object's co_varnames
    Ref full_name;            // module and qualified name, for traceback entries
    Ref is_coroutine_marker;  // asyncio's marker, read on first use
};

struct FunctionObject {
    PyObject_HEAD vectorcallfunc vectorcall;
    PyObject* dict;  // __dict__, managed by the generic attribute machinery
    PyObject* weakrefs;
    FunctionFields f;
};

extern PyTypeObject FunctionType;

// Creates the function object for `def`, a method of the class `class_name`.
Ref make_function(const MethodDef& def, const char* class_name, PyObject* module_name,
                  PyObject* globals);

// Stores one function object per entry of `methods` in the class namespace `ns`.
void add_methods(PyObject* ns, std::span<const MethodDef> methods, const char* class_name,
                 PyObject* module_name, PyObject* globals);

// The result test of a method: raises TypeError unless `result` is None or exactly
// of the declared type.
bool check_result(const MethodDef& def, PyObject* result);

void ready_function_type();

}  // namespace tarnwel
