#include "resolver/listing_choice.hpp"

#include <utility>
#include <vector>

#include "core/call.hpp"
#include "core/globals.hpp"

namespace tarnwel::resolver {
namespace {

// Where one listed version stands: skipped, a stable candidate or a pre-release one.
enum class Standing { skipped, stable, prerelease };

// Parses `text` with the module's Version.  A stable release stands when
// `specifier` is null or admits it; a pre-release or development release only when
// `specifier` admits it by contains(..., prereleases=True).  A text that is not a
// version, or any Exception while examining it, is skipped.
Standing examine(PyObject* text, PyObject* specifier, Ref& version) {
    try {
        version = call(global(str<"Version">()).get(), text);
        const bool stable = !truthy(getattr(version.get(), str<"is_prerelease">()).get()) &&
                            !truthy(getattr(version.get(), str<"is_devrelease">()).get());
        if (!specifier) return stable ? Standing::stable : Standing::skipped;
        if (stable) {
            return check_status(PySequence_Contains(specifier, version.get())) ? Standing::stable
                                                                               : Standing::skipped;
        }
        Ref admitted = call_method_with_keywords<"prereleases">(specifier, str<"contains">(),
                                                                version.get(), Py_True);
        return truthy(admitted.get()) ? Standing::prerelease : Standing::skipped;
    } catch (PyError& e) {
        if (e.matches(global(str<"InvalidVersion">()).get()) || e.matches(PyExc_Exception)) {
            return Standing::skipped;
        }
        throw;
    }
}

using Candidates = std::vector<std::pair<Ref, Ref>>;  // (parsed, listed), in listing order

// The listed string of the highest version; the first listed wins among equal ones.
Ref highest_listed(const Candidates& candidates) {
    if (candidates.empty()) return {};
    const std::pair<Ref, Ref>* best = &candidates.front();
    for (const auto& candidate : candidates) {
        if (check_status(
                PyObject_RichCompareBool(best->first.get(), candidate.first.get(), Py_LT))) {
            best = &candidate;
        }
    }
    return best->second;
}

ListedChoice choose_examined(PyObject* listing, PyObject* specifier) {
    Candidates stable, prereleases;
    Ref iterator = check(PyObject_GetIter(listing));
    while (Ref text = Ref::steal(PyIter_Next(iterator.get()))) {
        Ref version;
        switch (examine(text.get(), specifier, version)) {
            case Standing::stable:
                stable.emplace_back(std::move(version), std::move(text));
                break;
            case Standing::prerelease:
                prereleases.emplace_back(std::move(version), std::move(text));
                break;
            case Standing::skipped:
                break;
        }
    }
    if (PyErr_Occurred()) raise_current();
    return {highest_listed(stable), highest_listed(prereleases)};
}

}  // namespace

ListedChoice choose_from_listing(PyObject* listing, const Constraint& constraint) {
    if (!constraint.specifier) {
        // The names may have been rebound since the specifier was parsed.
        if (const versions::Rules* rules = versions::native_rules()) {
            if (auto chosen = versions::native_choose(*rules, listing, constraint.native)) {
                return {std::move(chosen->stable), std::move(chosen->prerelease)};
            }
        }
    }
    if (!constraint.native) return choose_examined(listing, constraint.specifier);
    // The set the Python-level path would have made from packaging's class.
    Ref specifier = call(versions::packaging_specifier_set(), constraint.text);
    return choose_examined(listing, specifier.get());
}

}  // namespace tarnwel::resolver
