// ResolvedPackage: one entry of a resolution's outcome.  A plain class.
#include "binding/class_builder.hpp"
#include "core/call.hpp"
#include "records/records.hpp"

namespace tarnwel {
namespace {

// The indexes follow the order of kInitParams, with self at 0, so the two must change together.
Ref init_body(const Args& a) {
    PyObject *self = a[0], *spec = a[1], *path = a[2], *is_direct = a[3], *source = a[4];
    // Without a source each instance gets its own new set; one default set shared between
    // instances would mix their origins. A set that is passed in is kept, not copied, so origins
    // added later by the resolver's admit also show up in the caller's set.
    Ref own_source = source == Py_None ? check(PySet_New(nullptr)) : Ref::borrow(source);
    setattr(self, str<"spec">(), spec);
    setattr(self, str<"path">(), path);
    setattr(self, str<"is_direct">(), is_direct);
    setattr(self, str<"source">(), own_source.get());
    return none();
}

// source and is_error are left out of the dict. The nested spec is converted by its own to_dict.
Ref to_dict_body(const Args& a) {
    PyObject* self = a[0];
    Ref dict = check(PyDict_New());
    Ref spec_dict = call_method(getattr(self, str<"spec">()).get(), str<"to_dict">());
    check_status(PyDict_SetItem(dict.get(), str<"spec">(), spec_dict.get()));
    check_status(PyDict_SetItem(dict.get(), str<"path">(), getattr(self, str<"path">()).get()));
    check_status(
        PyDict_SetItem(dict.get(), str<"is_direct">(), getattr(self, str<"is_direct">()).get()));
    // from_dist therefore appears twice, inside the "spec" dict and again at the top level, both
    // read from the spec.
    Ref from_dist = getattr(getattr(self, str<"spec">()).get(), str<"from_dist">());
    check_status(PyDict_SetItem(dict.get(), str<"from_dist">(), from_dist.get()));
    return dict;
}

// spec carries no check and no default here, so it is required. None remains possible for path and
// source, being their default.
const Param kInitParams[] = {
    {"self"},
    {"spec", "PackageSpec"},
    {"path", "Optional[str]", Default::None, Check::Exact, &PyUnicode_Type},
    {"is_direct", "bool", Default::False, Check::Truth},
    {"source", "Set[str]", Default::None, Check::Exact, &PySet_Type},
};
constexpr Param kSelf[] = {{"self"}};

const MethodDef kMethods[] = {
    {.name = "__init__",
     .doc = "ResolvedPackage.__init__(self, spec: PackageSpec, str path: Optional[str] = None, "
            "bool is_direct: bool = False, set source: Set[str] = None)",
     .params = kInitParams,
     .plain = init_body},
    {.name = "to_dict",
     .doc = "ResolvedPackage.to_dict(self) -> dict\n\nConvert to dictionary for serialization.",
     .params = kSelf,
     .return_annotation = "dict",
     .plain = to_dict_body},
};

// init_body sets the first four on the instance, hiding these class values. It does not set
// is_error, which reads as False from the class until something assigns it.
constexpr Attribute kAttributes[] = {
    {"spec", "PackageSpec"},
    {"path", "Optional[str]", ClassValue::None},
    {"is_direct", "bool", ClassValue::False},
    {"source", "set", ClassValue::EmptySet},
    {"is_error", nullptr, ClassValue::False},
};

}  // namespace

const ClassDef kResolvedPackage = {
    .name = "ResolvedPackage",
    .doc = "A resolved package with its spec and metadata.",
    .attributes = kAttributes,
    .methods = kMethods,
};

}  // namespace tarnwel
