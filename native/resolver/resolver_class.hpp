// The DependencyResolver class, built in the module namespace `globals`.
#pragma once

#include "core/ref.hpp"

namespace tarnwel {

Ref define_dependency_resolver(PyObject* globals);

}  // namespace tarnwel
