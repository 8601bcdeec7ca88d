// resolve: the breadth-first, first-wins walk over the requested packages and
// their dependencies.
#include <deque>

#include "core/call.hpp"
#include "core/globals.hpp"
#include "resolver/methods.hpp"

namespace tarnwel::resolver {
namespace {

struct WorkEntry {
    Ref spec;
    bool is_direct = false;
    Ref parent;  // origin of the entry that produced this one; None for direct requests
};

// What the walk holds across the await of each package's dependencies.
struct Walk {
    Ref result;
    Ref resolved;  // normalized name -> ResolvedPackage, in the order met
    Ref visited;   // (normalized name, version, extras) keys handled, and
                   // (normalized name, version) of each conflict recorded
    std::deque<WorkEntry> queue;
    WorkEntry entry;  // the one being expanded
    Ref origin;       // its origin, inherited by its dependencies
};

// Sorted extras joined by ",", the package cache's key for them.
Ref extras_key(PyObject* spec) {
    Ref extras = getattr(spec, str<"extras">());
    if (!truthy(extras.get())) return Ref::borrow(str<"">());
    Ref sorted = check(PySequence_List(extras.get()));
    check_status(PyList_Sort(sorted.get()));
    return check(PyUnicode_Join(str<",">(), sorted.get()));
}

// The request's extras as a sorted tuple without repeats, so that the same extras
// in another order or repeated are the same visit.
Ref extras_identity(PyObject* spec) {
    Ref extras = getattr(spec, str<"extras">());
    Ref distinct = check(PyList_New(0));
    if (!truthy(extras.get())) return check(PyList_AsTuple(distinct.get()));
    Ref sorted = check(PySequence_List(extras.get()));
    check_status(PyList_Sort(sorted.get()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sorted.get()); ++i) {
        PyObject* item = PyList_GET_ITEM(sorted.get(), i);
        const Py_ssize_t kept = PyList_GET_SIZE(distinct.get());
        if (kept > 0 && check_status(PyObject_RichCompareBool(
                            PyList_GET_ITEM(distinct.get(), kept - 1), item, Py_EQ))) {
            continue;
        }
        check_status(PyList_Append(distinct.get(), item));
    }
    return check(PyList_AsTuple(distinct.get()));
}

Ref length_text(PyObject* sized) {
    const Py_ssize_t n = PyObject_Size(sized);
    if (n < 0) raise_current();
    return to_str(check(PyLong_FromSsize_t(n)).get());
}

void record_conflict(PyObject* result, const WorkEntry& entry, PyObject* existing) {
    PyObject* spec = entry.spec.get();
    Ref package = getattr(spec, str<"name">());
    Ref existing_version = getattr(getattr(existing, str<"spec">()).get(), str<"version">());
    Ref requested_version = getattr(spec, str<"version">());
    Ref requested_by = truthy(entry.parent.get()) ? entry.parent : Ref::borrow(str<"direct">());

    Ref conflict = check(PyDict_New());
    check_status(PyDict_SetItem(conflict.get(), str<"package">(), package.get()));
    check_status(PyDict_SetItem(conflict.get(), str<"existing_version">(), existing_version.get()));
    check_status(
        PyDict_SetItem(conflict.get(), str<"requested_version">(), requested_version.get()));
    check_status(PyDict_SetItem(conflict.get(), str<"requested_by">(), requested_by.get()));
    call_method(getattr(result, str<"conflicts">()).get(), str<"append">(), conflict.get());

    Ref existing_text = formatted(existing_version.get());
    log(str<"warning">(),
        concat({str<"Conflict: ">(), formatted(package.get()).get(), str<" version ">(),
                formatted(requested_version.get()).get(), str<" requested by ">(),
                formatted(requested_by.get()).get(), str<", but version ">(), existing_text.get(),
                str<" already resolved. Using ">(), existing_text.get(), str<".">()})
            .get());
}

void record_failure(PyObject* result, PyObject* spec, const PyError& error) {
    Ref message = concat({str<"Failed to fetch dependencies for ">(),
                          formatted(getattr(spec, str<"name">()).get()).get(), str<"==">(),
                          formatted(getattr(spec, str<"version">()).get()).get(), str<": ">(),
                          formatted(error.exception()).get()});
    call_method(getattr(result, str<"errors">()).get(), str<"append">(), message.get());
    log(str<"error">(), message.get());
    setattr(result, str<"success">(), Py_False);
}

// A new ResolvedPackage for a package met for the first time.
Ref new_package(PyObject* self, const WorkEntry& entry, PyObject* origin) {
    PyObject* spec = entry.spec.get();
    Ref path = none();
    Ref cache = getattr(self, str<"package_cache">());
    if (truthy(cache.get())) {
        // A spec's attributes are read in a fixed order: the key, then the arguments.
        Ref key = extras_key(spec);
        Ref name = getattr(spec, str<"name">());
        Ref version = getattr(spec, str<"version">());
        Ref cached = call_method(cache.get(), str<"get_cached_package">(), name.get(),
                                 version.get(), key.get());
        if (truthy(cached.get())) path = cached;
    }
    Ref source = check(PySet_New(nullptr));
    check_status(PySet_Add(source.get(), origin));
    return call_with_keywords<"spec", "path", "is_direct", "source">(
        global(str<"ResolvedPackage">()).get(), spec, path.get(),
        entry.is_direct ? Py_True : Py_False, source.get());
}

// Handles the entry up to its dependency step: drops a visit seen before, records
// a first-wins conflict, or makes the ResolvedPackage of a new package.  True when
// the entry's dependencies are to be fetched: for a new package, and for one met
// again at its version with other extras, whose extras may bring in more.
bool admit(PyObject* self, Walk& walk) {
    PyObject* spec = walk.entry.spec.get();
    Ref normalized =
        call_method(self, str<"_normalize_name">(), getattr(spec, str<"name">()).get());
    Ref version = getattr(spec, str<"version">());
    Ref visit_key =
        check(PyTuple_Pack(3, normalized.get(), version.get(), extras_identity(spec).get()));
    if (check_status(PySet_Contains(walk.visited.get(), visit_key.get()))) return false;
    check_status(PySet_Add(walk.visited.get(), visit_key.get()));

    walk.origin =
        truthy(walk.entry.parent.get()) ? walk.entry.parent : getattr(spec, str<"name">());
    if (PyObject* found = PyDict_GetItemWithError(walk.resolved.get(), normalized.get())) {
        Ref existing = Ref::borrow(found);
        Ref existing_version =
            getattr(getattr(existing.get(), str<"spec">()).get(), str<"version">());
        const bool differs =
            truthy(check(PyObject_RichCompare(existing_version.get(), version.get(), Py_NE)).get());
        if (differs) {
            // One conflict per losing version: asking for it again with other extras
            // leaves no trace, as a repeat with the same extras does.
            Ref conflict_key = check(PyTuple_Pack(2, normalized.get(), version.get()));
            if (check_status(PySet_Contains(walk.visited.get(), conflict_key.get()))) return false;
            check_status(PySet_Add(walk.visited.get(), conflict_key.get()));
        }
        call_method(getattr(existing.get(), str<"source">()).get(), str<"add">(),
                    walk.origin.get());
        if (!differs) return true;
        record_conflict(walk.result.get(), walk.entry, existing.get());
        return false;
    }
    if (PyErr_Occurred()) raise_current();

    Ref package = new_package(self, walk.entry, walk.origin.get());
    check_status(PyDict_SetItem(walk.resolved.get(), normalized.get(), package.get()));
    return true;
}

// self.get_package_dependencies(spec.name, spec.version, spec.extras, from_dist=...)
Ref fetch_dependencies(PyObject* self, PyObject* spec) {
    Ref name = getattr(spec, str<"name">());
    Ref version = getattr(spec, str<"version">());
    Ref extras = getattr(spec, str<"extras">());
    Ref from_dist = getattr(spec, str<"from_dist">());
    return call_method_with_keywords<"from_dist">(self, str<"get_package_dependencies">(),
                                                  name.get(), version.get(), extras.get(),
                                                  from_dist.get());
}

// Direct packages first, then the dependencies, each in the order met; then the summary.
void conclude(PyObject* result, PyObject* resolved) {
    Ref direct = check(PyList_New(0));
    Ref indirect = check(PyList_New(0));
    Py_ssize_t pos = 0;
    PyObject *key, *package;
    while (PyDict_Next(resolved, &pos, &key, &package)) {
        Ref keep = Ref::borrow(package);
        const bool is_direct = truthy(getattr(package, str<"is_direct">()).get());
        check_status(PyList_Append(is_direct ? direct.get() : indirect.get(), package));
    }
    Ref packages = check(PySequence_Concat(direct.get(), indirect.get()));
    setattr(result, str<"packages">(), packages.get());

    log(str<"info">(),
        concat({str<"Resolved ">(), length_text(getattr(result, str<"packages">()).get()).get(),
                str<" packages (">(), length_text(direct.get()).get(), str<" direct, ">(),
                length_text(indirect.get()).get(), str<" dependencies)">()})
            .get());
    Ref conflicts = getattr(result, str<"conflicts">());
    if (truthy(conflicts.get())) {
        log(str<"warning">(), concat({str<"Found ">(), length_text(conflicts.get()).get(),
                                      str<" version conflicts">()})
                                  .get());
    }
}

}  // namespace

Task resolve(Args a) {
    PyObject *self = a[0], *package_specs = a[1];
    Walk walk;
    co_await trace(walk);
    walk.result = call_with_keywords<"success">(global(str<"ResolutionResult">()).get(), Py_True);
    walk.resolved = check(PyDict_New());
    walk.visited = check(PySet_New(nullptr));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(package_specs); ++i) {
        walk.queue.push_back({Ref::borrow(PyList_GET_ITEM(package_specs, i)), true, none()});
    }

    while (!walk.queue.empty()) {
        walk.entry = std::move(walk.queue.front());
        walk.queue.pop_front();
        if (!admit(self, walk)) continue;
        try {
            Ref deps = co_await fetch_dependencies(self, walk.entry.spec.get());
            Ref iterator = check(PyObject_GetIter(deps.get()));
            while (Ref dep_spec = Ref::steal(PyIter_Next(iterator.get()))) {
                walk.queue.push_back({std::move(dep_spec), false, walk.origin});
            }
            if (PyErr_Occurred()) raise_current();
        } catch (PyError& error) {
            if (!error.matches(PyExc_Exception)) throw;
            record_failure(walk.result.get(), walk.entry.spec.get(), error);
        }
    }

    conclude(walk.result.get(), walk.resolved.get());
    co_return std::move(walk.result);
}

}  // namespace tarnwel::resolver
