/*
 * Builds a Python class from a constant table in the steps a class statement would take. The
 * namespace dict is filled first with the dunder entries, then the annotations, the bound
 * attributes and the methods, because `type` copies it when the class is made. A data class then
 * passes through the `dataclass` found in the module's globals, which reads the annotations put
 * there earlier.
 */
#include "binding/class_builder.hpp"

#include "binding/function.hpp"
#include "core/call.hpp"
#include "core/globals.hpp"

namespace tarnwel {
namespace {

// An empty Ref means there is nothing to bind, which keeps "annotated only" apart from a binding
// to None: define_class tests the Ref and skips the name.
Ref class_value(ClassValue value) {
    switch (value) {
        case ClassValue::None:
            return none();
        case ClassValue::False:
            return boolean(false);
        case ClassValue::EmptySet:
            return check(PySet_New(nullptr));
        // `dataclass` refuses a plain list as a default; the factory gives each instance its own
        // list.
        case ClassValue::ListDefault:
            return call_with_keywords<"default_factory">(global(str<"field">()).get(),
                                                         reinterpret_cast<PyObject*>(&PyList_Type));
        case ClassValue::Unbound:
            break;
    }
    return {};
}

// {name: annotation text, ...} in body order, or null when nothing is annotated.
Ref annotations(std::span<const Attribute> attributes) {
    Ref dict;
    for (const Attribute& attribute : attributes) {
        if (!attribute.annotation) continue;
        if (!dict) dict = check(PyDict_New());
        check_status(
            PyDict_SetItemString(dict.get(), attribute.name, text(attribute.annotation).get()));
    }
    return dict;
}

}  // namespace

Ref define_class(const ClassDef& def, PyObject* globals) {
    Ref module_name = text(kModuleName);
    Ref name = text(def.name);
    Ref ns = check(PyDict_New());
    check_status(PyDict_SetItemString(ns.get(), "__module__", module_name.get()));
    check_status(PyDict_SetItemString(ns.get(), "__qualname__", name.get()));
    check_status(PyDict_SetItemString(ns.get(), "__doc__", text(def.doc).get()));
    // The order of this dict matters: `dataclass` takes its fields, and so the parameters of
    // `__init__`, in annotation order.
    if (Ref annotated = annotations(def.attributes)) {
        check_status(PyDict_SetItemString(ns.get(), "__annotations__", annotated.get()));
    }
    for (const Attribute& attribute : def.attributes) {
        if (Ref value = class_value(attribute.value)) {
            check_status(PyDict_SetItemString(ns.get(), attribute.name, value.get()));
        }
    }
    add_methods(ns.get(), def.methods, def.name, module_name.get(), globals);

    Ref bases = check(PyTuple_New(0));
    Ref cls = call(reinterpret_cast<PyObject*>(&PyType_Type), name.get(), bases.get(), ns.get());
    if (!def.dataclass) return cls;
    return call(global(str<"dataclass">()).get(), cls.get());
}

}  // namespace tarnwel
