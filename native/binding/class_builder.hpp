// Classes are made as a class statement makes them: a namespace filled from one
// declarative table, then a call of `type` (and, for the data classes, of
// `dataclasses.dataclass`).
#pragma once

#include <cstdint>
#include <span>

#include "binding/method_table.hpp"

namespace tarnwel {

// What a class attribute is bound to in the class body.
enum class ClassValue : std::uint8_t {
    Unbound,      // annotated only
    None,         // None
    False,        // False
    EmptySet,     // a set made once, with the class
    ListDefault,  // field(default_factory=list), through the module's `field`
};

// One name of the class body: annotated, bound, or both.
struct Attribute {
    const char* name;
    const char* annotation = nullptr;  // annotation text; null for none
    ClassValue value = ClassValue::Unbound;
};

struct ClassDef {
    const char* name;
    const char* doc;
    std::span<const Attribute> attributes;  // in class-body order
    std::span<const MethodDef> methods;     // in class-body order, after the attributes
    bool dataclass = false;                 // passed to the module's `dataclass`
};

// The finished class object of `def`, its methods bound to the namespace `globals`.
Ref define_class(const ClassDef& def, PyObject* globals);

}  // namespace tarnwel
