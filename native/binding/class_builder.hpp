// Classes are made as a class statement makes them: a namespace, then a call of
// `type` (and, for the data classes, of `dataclasses.dataclass`).
#pragma once

#include <initializer_list>
#include <span>
#include <utility>

#include "binding/method_table.hpp"

namespace tarnwel {

struct ClassDef {
    const char* name;
    const char* doc;
    std::span<const MethodDef> methods;
};

// A namespace holding __module__, __qualname__ and __doc__.
Ref class_namespace(const ClassDef& def);

// {name: annotation text, ...}, in the order given.
Ref annotations(std::initializer_list<std::pair<const char*, const char*>> entries);

// Stores the class's methods in `ns`, in table order.
void add_class_methods(PyObject* ns, const ClassDef& def, PyObject* globals);

// type(name, (), ns)
Ref create_class(const ClassDef& def, PyObject* ns);

// field(default_factory=list), through the module's `field`.
Ref list_field();

}  // namespace tarnwel
