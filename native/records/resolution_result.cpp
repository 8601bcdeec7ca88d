// ResolutionResult: what `resolve` returns.  A data class.
#include "binding/class_builder.hpp"
#include "core/call.hpp"
#include "records/records.hpp"

namespace tarnwel {
namespace {

// Packages are converted into a new list through each one's own to_dict, so a failure in any of
// them ends the whole conversion.
Ref to_dict_body(const Args& a) {
    PyObject* self = a[0];
    Ref dict = check(PyDict_New());
    check_status(
        PyDict_SetItem(dict.get(), str<"success">(), getattr(self, str<"success">()).get()));
    Ref packages = check(PyList_New(0));
    Ref iterator = check(PyObject_GetIter(getattr(self, str<"packages">()).get()));
    // PyIter_Next gives null both at the end and on an error, so the loop stops the same way for
    // either.
    while (Ref package = Ref::steal(PyIter_Next(iterator.get()))) {
        check_status(
            PyList_Append(packages.get(), call_method(package.get(), str<"to_dict">()).get()));
    }
    // Tells the two apart; without it a failed iteration would pass for a shorter package list.
    if (PyErr_Occurred()) raise_current();
    check_status(PyDict_SetItem(dict.get(), str<"packages">(), packages.get()));
    // These two are shared with the result, not copied.
    for (PyObject* key : {str<"conflicts">(), str<"errors">()}) {
        check_status(PyDict_SetItem(dict.get(), key, getattr(self, key).get()));
    }
    return dict;
}

constexpr Param kSelf[] = {{"self"}};

constexpr MethodDef kMethods[] = {
    {.name = "to_dict",
     .doc = "ResolutionResult.to_dict(self) -> dict\n\nConvert to dictionary for serialization.",
     .params = kSelf,
     .return_annotation = "dict",
     .plain = to_dict_body},
};

// success has no default, so it must be given on construction; resolve passes True and
// record_failure later sets it to False.
constexpr Attribute kAttributes[] = {
    {"success", "bool"},
    {"packages", "List[ResolvedPackage]", ClassValue::ListDefault},
    {"conflicts", "List[Dict[str, str]]", ClassValue::ListDefault},
    {"errors", "List[str]", ClassValue::ListDefault},
};

}  // namespace

constexpr ClassDef kResolutionResult = {
    .name = "ResolutionResult",
    .doc = "Result of dependency resolution.",
    .attributes = kAttributes,
    .methods = kMethods,
    .dataclass = true,
};

}  // namespace tarnwel
