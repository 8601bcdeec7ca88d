// DependencyResolver.__init__ and _normalize_name.
#include "core/call.hpp"
#include "core/globals.hpp"
#include "core/regex.hpp"
#include "resolver/methods.hpp"

namespace tarnwel::resolver {

Ref init(const Args& a) {
    PyObject *self = a[0], *settings_manager = a[1], *package_cache = a[2];
    setattr(self, str<"settings_manager">(), settings_manager);
    setattr(self, str<"package_cache">(), package_cache);
    Ref client = call(global(str<"PackageIndexClient">()).get(), settings_manager);
    setattr(self, str<"client">(), client.get());
    return none();
}

// PEP 503: lower-cased, every run of "-", "_" and "." folded into one "-".
Ref normalize_name(const Args& a) {
    Ref lowered = call_method(a[1], str<"lower">());
    return re_call<"sub", "[-_.]+">(str<"-">(), lowered.get());
}

}  // namespace tarnwel::resolver
