// The DependencyResolver class, as a table for define_class.
#pragma once

#include "binding/class_builder.hpp"

namespace tarnwel {

extern const ClassDef kDependencyResolver;

}  // namespace tarnwel
