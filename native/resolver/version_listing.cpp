// _get_all_versions and _get_latest_version: what the index offers, and the
// latest stable release of it.
#include "core/call.hpp"
#include "core/globals.hpp"
#include "resolver/methods.hpp"
#include "versions/native_selection.hpp"

namespace tarnwel::resolver {
namespace {

// The parsed `Version(text)` when `text` is a stable release; nullopt when it is
// not or when examining it raises an Exception.
std::optional<Ref> stable_version(PyObject* text) {
    try {
        Ref version = call(global(str<"Version">()).get(), text);
        if (truthy(getattr(version.get(), str<"is_prerelease">()).get())) return std::nullopt;
        if (truthy(getattr(version.get(), str<"is_devrelease">()).get())) return std::nullopt;
        return version;
    } catch (PyError& e) {
        if (e.matches(global(str<"InvalidVersion">()).get()) || e.matches(PyExc_Exception)) {
            return std::nullopt;
        }
        throw;
    }
}

}  // namespace

Ref highest_listed(const std::vector<std::pair<Ref, Ref>>& candidates) {
    const std::pair<Ref, Ref>* best = &candidates.front();
    for (const auto& candidate : candidates) {
        if (check_status(
                PyObject_RichCompareBool(best->first.get(), candidate.first.get(), Py_LT))) {
            best = &candidate;
        }
    }
    return best->second;
}

Task get_all_versions(Args a) {
    // Only the awaited call is held while suspended, not the client.
    Ref listing = call_method(getattr(a[0], str<"client">()).get(), str<"get_versions">(), a[1]);
    co_return co_await std::move(listing);
}

Task get_latest_version(Args a) {
    PyObject *self = a[0], *package_name = a[1];
    Ref versions = co_await call_method(self, str<"_get_all_versions">(), package_name);
    if (!truthy(versions.get())) co_return none();

    if (truthy(global(str<"PACKAGING_AVAILABLE">()).get())) {
        std::optional<versions::NativeChoice> chosen;
        if (const versions::Rules* rules = versions::native_rules()) {
            chosen = versions::native_choose(*rules, versions.get(), nullptr);
        }
        if (chosen) {
            if (chosen->stable) co_return std::move(chosen->stable);
        } else {
            std::vector<std::pair<Ref, Ref>> candidates;
            Ref iterator = check(PyObject_GetIter(versions.get()));
            while (Ref text = Ref::steal(PyIter_Next(iterator.get()))) {
                if (auto version = stable_version(text.get())) {
                    candidates.emplace_back(std::move(*version), std::move(text));
                }
            }
            if (PyErr_Occurred()) raise_current();
            if (!candidates.empty()) co_return highest_listed(candidates);
        }
    }
    // Nothing comparable: the client lists the newest first.
    // Subscription, not the sequence protocol: an override may list in a mapping.
    Ref first = check(PyLong_FromLong(0));
    co_return check(PyObject_GetItem(versions.get(), first.get()));
}

}  // namespace tarnwel::resolver
