// What the exec step needs from the parts that define classes.
#pragma once

#include "core/ref.hpp"

namespace tarnwel {

inline constexpr const char* kModuleName = "tarnwel_master.business_layer.dependency_resolver";

// Each returns the finished class object; `globals` is the module namespace.
Ref define_package_spec(PyObject* globals);
Ref define_resolved_package(PyObject* globals);
Ref define_resolution_result(PyObject* globals);
Ref define_dependency_resolver(PyObject* globals);

}  // namespace tarnwel
