// _resolve_best_version: a specifier becomes one concrete version, from the current
// distribution when it satisfies it, else the highest stable release on the index.
#include "core/call.hpp"
#include "core/globals.hpp"
#include "core/regex.hpp"
#include "resolver/methods.hpp"

namespace tarnwel::resolver {
namespace {

Ref choice(PyObject* version, bool from_dist) {
    return check(PyTuple_Pack(2, version, from_dist ? Py_True : Py_False));
}

Ref latest_version(PyObject* self, PyObject* package_name) {
    return call_method(self, str<"_get_latest_version">(), package_name);
}

// The exception being handled stays the context of one raised while handling it.
void chain_context(const PyError& raised, const PyError& handled) {
    Ref context = Ref::steal(PyException_GetContext(raised.exception()));
    if (!context && raised.exception() != handled.exception()) {
        PyException_SetContext(raised.exception(), Ref::borrow(handled.exception()).release());
    }
}

// The exact pin of `version_spec` (the fallback without packaging), or null.
Ref exact_pin(PyObject* version_spec) {
    Ref match = re_call<"match", R"(^\s*==\s*([0-9][0-9a-zA-Z._-]*))">(version_spec);
    if (!truthy(match.get())) return {};
    return call_method(match.get(), str<"group">(), check(PyLong_FromLong(1)).get());
}

// What the selection holds across its awaits.
struct Selection {
    Ref specifier;
    std::optional<PyError> invalid;  // the specifier's error, being handled
};

}  // namespace

Task resolve_best_version(Args a) {
    PyObject *self = a[0], *package_name = a[1], *version_spec = a[2], *extras = a[3];

    {
        Ref dist_version =
            call_method(getattr(self, str<"client">()).get(), str<"check_specifier_in_dist">(),
                        package_name, version_spec, extras);
        if (truthy(dist_version.get())) {
            log(str<"info">(), concat({str<"Package ">(), package_name,
                                       str<" satisfied by current distribution: ">(),
                                       to_str(dist_version.get()).get()})
                                   .get());
            co_return choice(dist_version.get(), true);
        }
    }

    if (PyUnicode_GET_LENGTH(version_spec) == 0 ||
        PyUnicode_GET_LENGTH(call_method(version_spec, str<"strip">()).get()) == 0) {
        Ref latest = co_await latest_version(self, package_name);
        co_return choice(latest.get(), false);
    }

    if (!truthy(global(str<"PACKAGING_AVAILABLE">()).get())) {
        log(str<"warning">(),
            str<"packaging library not available, falling back to exact version matching">());
        if (Ref pinned = exact_pin(version_spec)) co_return choice(pinned.get(), false);
        log(str<"debug">(), concat({str<"Non-exact version spec '">(), version_spec,
                                    str<"' for ">(), package_name, str<", using latest">()})
                                .get());
        Ref latest = co_await latest_version(self, package_name);
        co_return choice(latest.get(), false);
    }

    Selection s;
    co_await trace(s);
    try {
        s.specifier = call(global(str<"SpecifierSet">()).get(), version_spec);
    } catch (PyError& e) {
        if (!e.matches(global(str<"InvalidSpecifier">()).get()) && !e.matches(PyExc_Exception)) {
            throw;
        }
        s.invalid.emplace(std::move(e));
    }
    if (s.invalid) {
        try {
            log(str<"warning">(),
                concat({str<"Invalid version specifier '">(), version_spec, str<"' for ">(),
                        package_name, str<": ">(), to_str(s.invalid->exception()).get()})
                    .get());
            Ref latest = co_await latest_version(self, package_name);
            co_return choice(latest.get(), false);
        } catch (PyError& raised) {
            chain_context(raised, *s.invalid);
            throw;
        }
    }

    Ref versions = co_await call_method(self, str<"_get_all_versions">(), package_name);
    if (!truthy(versions.get())) co_return choice(Py_None, false);

    std::vector<std::pair<Ref, Ref>> matching;
    Ref iterator = check(PyObject_GetIter(versions.get()));
    while (Ref text = Ref::steal(PyIter_Next(iterator.get()))) {
        if (auto version = stable_version(text.get(), s.specifier.get())) {
            matching.emplace_back(std::move(*version), std::move(text));
        }
    }
    if (PyErr_Occurred()) raise_current();

    if (matching.empty()) {
        log(str<"warning">(), concat({str<"No stable versions of ">(), package_name,
                                      str<" match specifier ">(), version_spec})
                                  .get());
        co_return choice(Py_None, false);
    }
    co_return choice(highest_listed(matching).get(), false);
}

}  // namespace tarnwel::resolver
