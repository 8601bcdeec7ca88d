#include "core/globals.hpp"

#include "core/error.hpp"

namespace tarnwel {
namespace {
// Process-wide (the module may live in one interpreter only) and never destroyed:
// the interpreter may already be gone when static destructors run.
Ref& module_dict() {
    static Ref& ref = *new Ref();
    return ref;
}
Ref& builtins_dict() {
    static Ref& ref = *new Ref();
    return ref;
}
}  // namespace

void set_module_namespace(PyObject* module_dict_value, PyObject* builtins_dict_value) {
    module_dict() = Ref::borrow(module_dict_value);
    builtins_dict() = Ref::borrow(builtins_dict_value);
}

PyObject* module_namespace() {
    return module_dict().get();
}

Ref global(PyObject* name) {
    for (PyObject* dict : {module_dict().get(), builtins_dict().get()}) {
        if (!dict) continue;
        PyObject* value = PyDict_GetItemWithError(dict, name);
        if (value) return Ref::borrow(value);
        if (PyErr_Occurred()) raise_current();
    }
    raise(PyExc_NameError, "name '%U' is not defined", name);
}

}  // namespace tarnwel
