// _resolve_best_version: a specifier becomes one concrete version, from the current
// distribution when it satisfies it, else the highest stable release on the index
// that it admits, else the highest pre-release or development release it admits.
#include "core/call.hpp"
#include "core/globals.hpp"
#include "core/regex.hpp"
#include "resolver/methods.hpp"
#include "versions/native_selection.hpp"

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

// Where one listed version stands: skipped, a stable candidate or a pre-release one.
enum class Standing { skipped, stable, prerelease };

// Parses `text` and tests it against `specifier`: a stable release by membership,
// a pre-release or development release by contains(..., prereleases=True).  A text
// that is not a version, or any Exception while examining it, is skipped.
Standing examine(PyObject* text, PyObject* specifier, Ref& version) {
    try {
        version = call(global(str<"Version">()).get(), text);
        const bool stable = !truthy(getattr(version.get(), str<"is_prerelease">()).get()) &&
                            !truthy(getattr(version.get(), str<"is_devrelease">()).get());
        if (stable) {
            return check_status(PySequence_Contains(specifier, version.get())) ? Standing::stable
                                                                               : Standing::skipped;
        }
        Ref admitted = call_method_with_keywords(specifier, str<"contains">(), {version.get()},
                                                 name_tuple<"prereleases">(), {Py_True});
        return truthy(admitted.get()) ? Standing::prerelease : Standing::skipped;
    } catch (PyError& e) {
        if (e.matches(global(str<"InvalidVersion">()).get()) || e.matches(PyExc_Exception)) {
            return Standing::skipped;
        }
        throw;
    }
}

Ref no_match(PyObject* package_name, PyObject* version_spec) {
    log(str<"warning">(), concat({str<"No stable versions of ">(), package_name,
                                  str<" match specifier ">(), version_spec})
                              .get());
    return choice(Py_None, false);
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
    // Natively while the packaging names are packaging's own; an invalid or
    // refused specifier takes the Python-level path, for packaging's message.
    std::unique_ptr<versions::NativeSpecifier> native;
    if (versions::native_rules()) native = versions::native_specifier(version_spec);
    if (!native) try {
            s.specifier = call(global(str<"SpecifierSet">()).get(), version_spec);
        } catch (PyError& e) {
            if (!e.matches(global(str<"InvalidSpecifier">()).get()) &&
                !e.matches(PyExc_Exception)) {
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

    if (native) {
        // The names may have been rebound during the await.
        if (const versions::Rules* rules = versions::native_rules()) {
            if (auto chosen = versions::native_choose(*rules, versions.get(), native.get())) {
                if (chosen->stable) co_return choice(chosen->stable.get(), false);
                if (chosen->prerelease) co_return choice(chosen->prerelease.get(), false);
                co_return no_match(package_name, version_spec);
            }
        }
        // The set the Python-level path made before the await, from packaging's class.
        s.specifier = call(versions::packaging_specifier_set(), version_spec);
    }

    // (parsed, listed) pairs in listing order; pre-releases count only when no stable
    // release is admitted.
    std::vector<std::pair<Ref, Ref>> matching, prereleases;
    Ref iterator = check(PyObject_GetIter(versions.get()));
    while (Ref text = Ref::steal(PyIter_Next(iterator.get()))) {
        Ref version;
        switch (examine(text.get(), s.specifier.get(), version)) {
            case Standing::stable:
                matching.emplace_back(std::move(version), std::move(text));
                break;
            case Standing::prerelease:
                prereleases.emplace_back(std::move(version), std::move(text));
                break;
            case Standing::skipped:
                break;
        }
    }
    if (PyErr_Occurred()) raise_current();

    if (!matching.empty()) co_return choice(highest_listed(matching).get(), false);
    if (!prereleases.empty()) co_return choice(highest_listed(prereleases).get(), false);
    co_return no_match(package_name, version_spec);
}

}  // namespace tarnwel::resolver
