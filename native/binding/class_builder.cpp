#include "binding/class_builder.hpp"

#include "binding/function.hpp"
#include "core/call.hpp"
#include "core/globals.hpp"

namespace tarnwel {

Ref class_namespace(const ClassDef& def) {
    Ref ns = check(PyDict_New());
    check_status(PyDict_SetItemString(ns.get(), "__module__", text(kModuleName).get()));
    check_status(PyDict_SetItemString(ns.get(), "__qualname__", text(def.name).get()));
    check_status(PyDict_SetItemString(ns.get(), "__doc__", text(def.doc).get()));
    return ns;
}

Ref annotations(std::initializer_list<std::pair<const char*, const char*>> entries) {
    Ref dict = check(PyDict_New());
    for (const auto& [name, annotation] : entries) {
        check_status(PyDict_SetItemString(dict.get(), name, text(annotation).get()));
    }
    return dict;
}

void add_class_methods(PyObject* ns, const ClassDef& def, PyObject* globals) {
    Ref module_name = text(kModuleName);
    add_methods(ns, def.methods, def.name, module_name.get(), globals);
}

Ref create_class(const ClassDef& def, PyObject* ns) {
    Ref bases = check(PyTuple_New(0));
    return call(reinterpret_cast<PyObject*>(&PyType_Type), text(def.name).get(), bases.get(), ns);
}

Ref list_field() {
    Ref field = global(str<"field">());
    return call_with_keywords(field.get(), {}, name_tuple<"default_factory">(),
                              {reinterpret_cast<PyObject*>(&PyList_Type)});
}

}  // namespace tarnwel
