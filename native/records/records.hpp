// The record classes the module defines, as tables for define_class.
#pragma once

#include "binding/class_builder.hpp"

namespace tarnwel {

extern const ClassDef kPackageSpec;
extern const ClassDef kResolvedPackage;
extern const ClassDef kResolutionResult;

}  // namespace tarnwel
