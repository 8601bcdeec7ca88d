// The module namespace, as the method bodies see it: every module-level name is
// looked up at each use, so a host that rebinds one is honoured at the next use.
#pragma once

#include "core/ref.hpp"

namespace tarnwel {

inline constexpr const char* kModuleName = "tarnwel_master.business_layer.dependency_resolver";

// Binds the namespace that `global` reads (the module dict and the builtins).
void set_module_namespace(PyObject* module_dict, PyObject* builtins_dict);
PyObject* module_namespace();

// The module-level value of `name`, or the builtin of that name; NameError otherwise.
Ref global(PyObject* name);

}  // namespace tarnwel
