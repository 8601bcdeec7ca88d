// PackageSpec: one package request.  A data class whose identity is the
// lower-cased name, the version and the extras in any order.
#include "binding/class_builder.hpp"
#include "core/call.hpp"
#include "core/globals.hpp"
#include "records/records.hpp"

namespace tarnwel {
namespace {

// Only case is folded here, not separators: "My_Pkg" equals "my_pkg", but "my-pkg" stays different
// from "my_pkg", unlike under the resolver's normalize_name.
Ref lowered_name(PyObject* spec) {
    return call_method(getattr(spec, str<"name">()).get(), str<"lower">());
}

// Sorts a fresh list, so the spec's own extras keep their order. Repeats stay in, so ["a", "a"]
// and ["a"] are different identities.
Ref sorted_extras(PyObject* spec) {
    Ref extras = check(PySequence_List(getattr(spec, str<"extras">()).get()));
    check_status(PyList_Sort(extras.get()));
    return extras;
}

// Built from the same three parts that eq_body compares, so equal specs hash alike; a change to
// one must be made in both. from_dist takes no part. Changing name, version or extras while a spec
// sits in a set or dict would make it unfindable there.
Ref hash_body(const Args& a) {
    PyObject* self = a[0];
    Ref name = lowered_name(self);
    Ref version = getattr(self, str<"version">());
    // A list cannot be hashed, so the sorted extras go into the key as a tuple.
    Ref extras = check(PyList_AsTuple(sorted_extras(self).get()));
    Ref key = check(PyTuple_Pack(3, name.get(), version.get(), extras.get()));
    const Py_hash_t hash = PyObject_Hash(key.get());
    // Python reserves -1 for failure, for instance when an extra is unhashable, so a real hash
    // never has this value.
    if (hash == -1) raise_current();
    return check(PyLong_FromSsize_t(hash));
}

Ref eq_body(const Args& a) {
    PyObject *self = a[0], *other = a[1];
    // The class is looked up by name on each call, and instances of subclasses pass. Anything else
    // compares as plain False rather than NotImplemented.
    if (!check_status(PyObject_IsInstance(other, global(str<"PackageSpec">()).get()))) {
        return boolean(false);
    }
    // Each side is read before the other (self first), as the operands of `==` are.
    Ref left = lowered_name(self);
    Ref right = lowered_name(other);
    Ref same = check(PyObject_RichCompare(left.get(), right.get(), Py_EQ));
    // A falsy comparison ends the work here, so version and extras are not read when the names
    // already differ.
    if (!truthy(same.get())) return same;
    left = getattr(self, str<"version">());
    right = getattr(other, str<"version">());
    same = check(PyObject_RichCompare(left.get(), right.get(), Py_EQ));
    if (!truthy(same.get())) return same;
    left = sorted_extras(self);
    right = sorted_extras(other);
    return check(PyObject_RichCompare(left.get(), right.get(), Py_EQ));
}

Ref to_dict_body(const Args& a) {
    PyObject* self = a[0];
    Ref dict = check(PyDict_New());
    for (PyObject* key : {str<"name">(), str<"version">(), str<"extras">(), str<"from_dist">()}) {
        // The values go in as they are: the dict's "extras" is the spec's own list, and changing
        // one changes the other.
        check_status(PyDict_SetItem(dict.get(), key, getattr(self, key).get()));
    }
    return dict;
}

constexpr Param kSelf[] = {{"self"}};
constexpr Param kSelfOther[] = {{"self"}, {"other"}};

constexpr MethodDef kMethods[] = {
    {.name = "__hash__",
     .doc = "PackageSpec.__hash__(self)\n\nMake PackageSpec hashable for use in sets/dicts.",
     .params = kSelf,
     .plain = hash_body},
    {.name = "__eq__",
     .doc = "PackageSpec.__eq__(self, other)\n\n"
            "Compare PackageSpecs by normalized name, version, and extras.",
     .params = kSelfOther,
     .plain = eq_body},
    {.name = "to_dict",
     .doc = "PackageSpec.to_dict(self) -> dict\n\nConvert to dictionary for serialization.",
     .params = kSelf,
     .return_annotation = "dict",
     .plain = to_dict_body},
};

// Fields without a default come first, as Python's data classes require.
constexpr Attribute kAttributes[] = {
    {"name", "str"},
    {"version", "str"},
    {"extras", "List[str]", ClassValue::ListDefault},
    {"from_dist", "bool", ClassValue::False},
};

}  // namespace

// The extern declaration in records.hpp gives this constant external linkage; without that include
// it would be local to this file.
constexpr ClassDef kPackageSpec = {
    .name = "PackageSpec",
    .doc = "Specification for a package with version and extras.",
    .attributes = kAttributes,
    .methods = kMethods,
    .dataclass = true,
};

}  // namespace tarnwel
