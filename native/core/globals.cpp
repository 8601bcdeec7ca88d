/*
 * Resolves names at run time from the two dicts that set_module_namespace stores, module first and
 * builtins second.
 */
#include "core/globals.hpp"

#include "core/error.hpp"
#include "core/process_state.hpp"

namespace tarnwel {

void set_module_namespace(PyObject* module_dict_value, PyObject* builtins_dict_value) {
    process().module_dict = Ref::borrow(module_dict_value);
    process().builtins_dict = Ref::borrow(builtins_dict_value);
}

PyObject* module_namespace() {
    return process().module_dict.get();
}

Ref global(PyObject* name) {
    for (PyObject* dict : {process().module_dict.get(), process().builtins_dict.get()}) {
        if (!dict) continue;
        PyObject* value = PyDict_GetItemWithError(dict, name);
        if (value) return Ref::borrow(value);
        // A null result also means a missing key, so only a set error stops the search.
        if (PyErr_Occurred()) raise_current();
    }
    raise(PyExc_NameError, "name '%U' is not defined", name);
}

}  // namespace tarnwel
