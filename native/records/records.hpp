// The record classes the module defines: each returns the finished class object,
// built in the module namespace `globals`.
#pragma once

#include "core/ref.hpp"

namespace tarnwel {

Ref define_package_spec(PyObject* globals);
Ref define_resolved_package(PyObject* globals);
Ref define_resolution_result(PyObject* globals);

}  // namespace tarnwel
