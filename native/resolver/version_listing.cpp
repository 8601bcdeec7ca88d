// _get_all_versions and _get_latest_version: what the index offers, and the
// latest stable release of it.
#include "core/call.hpp"
#include "core/globals.hpp"
#include "resolver/listing_choice.hpp"
#include "resolver/methods.hpp"

namespace tarnwel::resolver {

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
        if (Ref latest = choose_from_listing(versions.get(), {}).stable) co_return latest;
    }
    // Nothing comparable: the client lists the newest first.
    // Subscription, not the sequence protocol: an override may list in a mapping.
    Ref first = check(PyLong_FromLong(0));
    co_return check(PyObject_GetItem(versions.get(), first.get()));
}

}  // namespace tarnwel::resolver
