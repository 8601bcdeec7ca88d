// _resolve_best_version: a specifier becomes one concrete version, from the current
// distribution when it satisfies it, else the highest stable release on the index
// that it admits, else the highest pre-release or development release it admits.
#include <memory>

#include "core/call.hpp"
#include "core/globals.hpp"
#include "core/regex.hpp"
#include "resolver/listing_choice.hpp"
#include "resolver/methods.hpp"

namespace tarnwel::resolver {
namespace {

// The call's arguments, borrowed from its Task.
struct Request {
    PyObject* self;
    PyObject* package_name;
    PyObject* version_spec;
    PyObject* extras;
};

Ref choice(PyObject* version, bool from_dist) {
    return check(PyTuple_Pack(2, version, from_dist ? Py_True : Py_False));
}

Ref latest_version(const Request& r) {
    return call_method(r.self, str<"_get_latest_version">(), r.package_name);
}

// The choice of the current distribution when its version satisfies the request.
Ref from_distribution(const Request& r) {
    Ref dist_version =
        call_method(getattr(r.self, str<"client">()).get(), str<"check_specifier_in_dist">(),
                    r.package_name, r.version_spec, r.extras);
    if (!truthy(dist_version.get())) return {};
    log(str<"info">(),
        concat({str<"Package ">(), r.package_name, str<" satisfied by current distribution: ">(),
                to_str(dist_version.get()).get()})
            .get());
    return choice(dist_version.get(), true);
}

bool is_blank(PyObject* version_spec) {
    return PyUnicode_GET_LENGTH(version_spec) == 0 ||
           PyUnicode_GET_LENGTH(call_method(version_spec, str<"strip">()).get()) == 0;
}

// Without packaging only an exact pin is honoured: its version, or null (after
// saying so) for the latest.
Ref exact_pin(const Request& r) {
    log(str<"warning">(),
        str<"packaging library not available, falling back to exact version matching">());
    Ref match = re_call<"match", R"(^\s*==\s*([0-9][0-9a-zA-Z._-]*))">(r.version_spec);
    if (truthy(match.get())) {
        return call_method(match.get(), str<"group">(), check(PyLong_FromLong(1)).get());
    }
    log(str<"debug">(), concat({str<"Non-exact version spec '">(), r.version_spec, str<"' for ">(),
                                r.package_name, str<", using latest">()})
                            .get());
    return {};
}

// What the selection holds across its awaits.
struct Selection {
    Ref specifier;                   // the SpecifierSet, when not parsed natively
    std::optional<PyError> invalid;  // the specifier's error, being handled
};

// Parses the specifier: natively while the packaging names are packaging's own,
// else into `s.specifier`; an invalid or refused one takes the Python-level path,
// for packaging's message, which lands in `s.invalid`.
std::unique_ptr<versions::NativeSpecifier> parse_specifier(const Request& r, Selection& s) {
    if (const versions::Rules* rules = versions::native_rules()) {
        if (auto native = versions::native_specifier(*rules, r.version_spec)) return native;
    }
    try {
        s.specifier = call(global(str<"SpecifierSet">()).get(), r.version_spec);
    } catch (PyError& e) {
        if (!e.matches(global(str<"InvalidSpecifier">()).get()) && !e.matches(PyExc_Exception)) {
            throw;
        }
        s.invalid.emplace(std::move(e));
    }
    return nullptr;
}

void warn_invalid(const Request& r, const PyError& invalid) {
    log(str<"warning">(),
        concat({str<"Invalid version specifier '">(), r.version_spec, str<"' for ">(),
                r.package_name, str<": ">(), to_str(invalid.exception()).get()})
            .get());
}

// The exception being handled stays the context of one raised while handling it.
void chain_context(const PyError& raised, const PyError& handled) {
    Ref context = Ref::steal(PyException_GetContext(raised.exception()));
    if (!context && raised.exception() != handled.exception()) {
        PyException_SetContext(raised.exception(), Ref::borrow(handled.exception()).release());
    }
}

// Stable releases first; pre-releases count only when no stable release is admitted.
Ref chosen_from(const Request& r, ListedChoice chosen) {
    if (chosen.stable) return choice(chosen.stable.get(), false);
    if (chosen.prerelease) return choice(chosen.prerelease.get(), false);
    log(str<"warning">(), concat({str<"No stable versions of ">(), r.package_name,
                                  str<" match specifier ">(), r.version_spec})
                              .get());
    return choice(Py_None, false);
}

}  // namespace

Task resolve_best_version(Args a) {
    const Request r{a[0], a[1], a[2], a[3]};
    if (Ref chosen = from_distribution(r)) co_return chosen;
    if (is_blank(r.version_spec)) co_return choice((co_await latest_version(r)).get(), false);
    if (!truthy(global(str<"PACKAGING_AVAILABLE">()).get())) {
        if (Ref pinned = exact_pin(r)) co_return choice(pinned.get(), false);
        co_return choice((co_await latest_version(r)).get(), false);
    }

    Selection s;
    co_await trace(s);
    const std::unique_ptr<versions::NativeSpecifier> native = parse_specifier(r, s);
    if (s.invalid) {
        try {
            warn_invalid(r, *s.invalid);
            co_return choice((co_await latest_version(r)).get(), false);
        } catch (PyError& raised) {
            chain_context(raised, *s.invalid);
            throw;
        }
    }

    Ref versions = co_await call_method(r.self, str<"_get_all_versions">(), r.package_name);
    if (!truthy(versions.get())) co_return choice(Py_None, false);
    co_return chosen_from(r, choose_from_listing(versions.get(), {.native = native.get(),
                                                                  .text = r.version_spec,
                                                                  .specifier = s.specifier.get()}));
}

}  // namespace tarnwel::resolver
