// get_package_dependencies: one package version expands into its direct
// dependencies, each with a concrete version; a dependency without one is an error.
#include "core/call.hpp"
#include "core/globals.hpp"
#include "core/regex.hpp"
#include "resolver/methods.hpp"

namespace tarnwel::resolver {
namespace {

// Unpacks `value` into exactly two items.
std::pair<Ref, Ref> unpack_pair(PyObject* value) {
    Ref iterator = check(PyObject_GetIter(value));
    Ref items[2];
    for (Py_ssize_t n = 0; n < 2; ++n) {
        items[n] = Ref::steal(PyIter_Next(iterator.get()));
        if (items[n]) continue;
        if (PyErr_Occurred()) raise_current();
        raise(PyExc_ValueError, "need more than %zd value%.1s to unpack", n, n == 1 ? "" : "s");
    }
    if (Ref extra = Ref::steal(PyIter_Next(iterator.get()))) {
        raise(PyExc_ValueError, "too many values to unpack (expected %zd)", Py_ssize_t{2});
    }
    if (PyErr_Occurred()) raise_current();
    return {std::move(items[0]), std::move(items[1])};
}

// Records whose marker names an extra that was not requested are left out.  Only
// the first extra named is tested, and no other marker condition is evaluated.
bool wanted_by_extras(PyObject* markers, PyObject* extras_set) {
    if (!truthy(markers) || !check_status(PySequence_Contains(markers, str<"extra ==">()))) {
        return true;
    }
    Ref match = re_call<"search", R"re(extra\s*==\s*['\"]([^'\"]+)['\"])re">(markers);
    if (!truthy(match.get())) return true;
    Ref required_extra = call_method(match.get(), str<"group">(), check(PyLong_FromLong(1)).get());
    return check_status(PySequence_Contains(extras_set, required_extra.get())) != 0;
}

}  // namespace

// What the expansion holds across the await of each record's version choice.
struct Expansion {
    Ref dependencies;  // the result, in record order
    Ref extras_set;
    Ref records;  // iterator over the client's answer
    Ref dep, name, version_spec, pkg_extras;
};

Task get_package_dependencies(Args a) {
    PyObject *self = a[0], *package_name = a[1], *version = a[2], *extras = a[3];
    if (a[4] == Py_True) {
        log(str<"debug">(), concat({str<"Skipping dependency resolution for ">(), package_name,
                                    str<" (from current dist)">()})
                                .get());
        co_return check(PyList_New(0));
    }

    Ref fetch = call_method(getattr(self, str<"client">()).get(), str<"get_dependencies">(),
                            package_name, version);
    Ref deps_data = co_await std::move(fetch);
    if (!truthy(deps_data.get())) co_return check(PyList_New(0));

    Expansion x;
    co_await trace(x);
    x.dependencies = check(PyList_New(0));
    x.extras_set =
        check(PySet_New(extras == Py_None || PyList_GET_SIZE(extras) == 0 ? nullptr : extras));
    x.records = check(PyObject_GetIter(deps_data.get()));
    deps_data.reset();
    while ((x.dep = Ref::steal(PyIter_Next(x.records.get())))) {
        {  // locals that end before the await below
            Ref markers = call_method(x.dep.get(), str<"get">(), str<"markers">(), str<"">());
            if (!wanted_by_extras(markers.get(), x.extras_set.get())) continue;
        }
        x.name = check(PyObject_GetItem(x.dep.get(), str<"name">()));
        x.version_spec = check(PyObject_GetItem(x.dep.get(), str<"version_spec">()));
        x.pkg_extras =
            call_method(x.dep.get(), str<"get">(), str<"extras">(), check(PyList_New(0)).get());

        Ref best = co_await call_method(self, str<"_resolve_best_version">(), x.name.get(),
                                        x.version_spec.get(), x.pkg_extras.get());
        auto [resolved_version, dist_flag] = unpack_pair(best.get());
        const bool from_dist = truthy(dist_flag.get());

        if (!truthy(resolved_version.get())) {
            log(str<"debug">(),
                concat({str<"Could not resolve version for ">(), to_str(x.name.get()).get(),
                        str<" with spec ">(), to_str(x.version_spec.get()).get()})
                    .get());
            // A requirement that nothing satisfies fails the package's expansion, so
            // the result cannot pass for complete.
            raise(PyExc_LookupError, "No version of %S matches specifier '%S'", x.name.get(),
                  x.version_spec.get());
        }
        Ref spec = call_with_keywords<"name", "version", "extras", "from_dist">(
            global(str<"PackageSpec">()).get(), x.name.get(), resolved_version.get(),
            x.pkg_extras.get(), from_dist ? Py_True : Py_False);
        check_status(PyList_Append(x.dependencies.get(), spec.get()));
    }
    if (PyErr_Occurred()) raise_current();

    Ref count = check(PyLong_FromSsize_t(PyList_GET_SIZE(x.dependencies.get())));
    log(str<"debug">(), concat({str<"Found ">(), to_str(count.get()).get(),
                                str<" dependencies for ">(), package_name, str<"==">(), version})
                            .get());
    co_return std::move(x.dependencies);
}

}  // namespace tarnwel::resolver
