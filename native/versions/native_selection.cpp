/*
 * Chooses the highest stable and pre-release strings of a listing while the module's names still
 * refer to packaging's classes. native_rules is the gate: its rules go to native_choose, together
 * with the specifier from native_specifier if there is one. A null or nullopt result sends the
 * caller to the Python-level path. The packaging lookup is kept in function statics, so a success
 * or an unknown release is decided once per process.
 */
#include "versions/native_selection.hpp"

#include <deque>

#include "core/error.hpp"
#include "core/globals.hpp"
#include "core/interned.hpp"
#include "versions/ascii_text.hpp"

namespace tarnwel::versions {
namespace {

// packaging's classes as first found in sys.modules, and its release's rules;
// process-wide and never destroyed, like the module's other caches.
struct Packaging {
    PyObject* version = nullptr;
    PyObject* invalid_version = nullptr;
    PyObject* specifier_set = nullptr;
    PyObject* invalid_specifier = nullptr;
    const Rules* rules = nullptr;
};

// Modules not yet imported, or a missing class, give null without being remembered, so a later
// call looks again.
Packaging* find_packaging() {
    static Packaging* found = nullptr;
    static bool unknown_release = false;
    if (found || unknown_release) return found;
    // Only what is already imported: looking is never observable.
    Ref top = Ref::steal(PyImport_GetModule(str<"packaging">()));
    Ref version_module = Ref::steal(PyImport_GetModule(str<"packaging.version">()));
    Ref specifiers_module = Ref::steal(PyImport_GetModule(str<"packaging.specifiers">()));
    // PyImport_GetModule returns null both for an absent module and for a failure; only the latter
    // leaves an exception set.
    if (PyErr_Occurred()) raise_current();
    if (!top || !version_module || !specifiers_module) return nullptr;
    auto attribute = [](PyObject* module, PyObject* name) {
        Ref value = Ref::steal(PyObject_GetAttr(module, name));
        // A missing attribute is treated as absent, so its exception must not stay pending.
        if (!value) PyErr_Clear();
        return value;
    };
    Ref release = attribute(top.get(), str<"__version__">());
    Ref classes[] = {attribute(version_module.get(), str<"Version">()),
                     attribute(version_module.get(), str<"InvalidVersion">()),
                     attribute(specifiers_module.get(), str<"SpecifierSet">()),
                     attribute(specifiers_module.get(), str<"InvalidSpecifier">())};
    for (const Ref& c : classes) {
        if (!c || !PyType_Check(c.get())) return nullptr;
    }
    const Rules* rules = nullptr;
    if (release && PyUnicode_CheckExact(release.get())) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(release.get(), &size);
        if (!text) raise_current();
        rules = rules_for_release(std::string_view(text, static_cast<std::size_t>(size)));
    }
    if (!rules) {
        unknown_release = true;
        return nullptr;
    }
    // The struct takes over the references, so the classes stay alive and their addresses remain
    // valid for the identity tests in bound_to.
    found = new Packaging{classes[0].release(), classes[1].release(), classes[2].release(),
                          classes[3].release(), rules};
    return found;
}

bool bound_to(PyObject* name, PyObject* expected) {
    // The result is borrowed. A missing name gives null, which differs from the expected class and
    // so counts as rebound.
    PyObject* value = PyDict_GetItemWithError(module_namespace(), name);
    if (!value && PyErr_Occurred()) raise_current();
    return value == expected;
}

// The text of an exact str as the engine reads it; refused (false) otherwise.
// ASCII text is viewed in place; other text is converted into `storage`.
bool read_text(PyObject* s, std::string_view& out, std::deque<std::string>& storage) {
    if (!PyUnicode_CheckExact(s)) return false;
    std::size_t length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(s));
    if (PyUnicode_IS_ASCII(s)) {
        const char* data = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(s));
        if (!digit_runs_fit(data, length)) return false;
        // This view is valid only while `s` is alive.
        out = std::string_view(data, length);
        return true;
    }
    std::optional<std::string> text;
    switch (PyUnicode_KIND(s)) {
        case PyUnicode_1BYTE_KIND:
            text = to_ascii(PyUnicode_1BYTE_DATA(s), length);
            break;
        case PyUnicode_2BYTE_KIND:
            text = to_ascii(PyUnicode_2BYTE_DATA(s), length);
            break;
        default:
            text = to_ascii(PyUnicode_4BYTE_DATA(s), length);
            break;
    }
    if (!text) return false;
    // A deque keeps existing elements in place when it grows at the end. In a vector, short
    // strings would move and break earlier views.
    out = storage.emplace_back(std::move(*text));
    return true;
}

}  // namespace

const Rules* native_rules() {
    Packaging* p = find_packaging();
    if (!p) return nullptr;
    // Tested on every call, because the module's names can be rebound after the lookup was cached.
    if (!bound_to(str<"Version">(), p->version) ||
        !bound_to(str<"InvalidVersion">(), p->invalid_version) ||
        !bound_to(str<"SpecifierSet">(), p->specifier_set) ||
        !bound_to(str<"InvalidSpecifier">(), p->invalid_specifier)) {
        return nullptr;
    }
    return p->rules;
}

PyObject* packaging_specifier_set() {
    Packaging* p = find_packaging();
    return p ? p->specifier_set : nullptr;
}

std::unique_ptr<NativeSpecifier> native_specifier(PyObject* version_spec) {
    std::deque<std::string> storage;
    std::string_view text;
    if (!read_text(version_spec, text, storage)) return nullptr;
    auto spec = std::make_unique<NativeSpecifier>();
    // The parsed set views this copy, so parsing must read spec->text. The heap object keeps the
    // text in place when the pointer is moved.
    spec->text = std::string(text);
    if (!parse_specifier_set(spec->text, spec->set)) return nullptr;
    return spec;
}

std::optional<NativeChoice> native_choose(const Rules& rules, PyObject* listing,
                                          const NativeSpecifier* spec) {
    if (!PyList_CheckExact(listing)) return std::nullopt;
    std::deque<std::string> storage;  // converted texts the best versions view
    Version stable_best, pre_best, candidate;
    PyObject *stable = nullptr, *prerelease = nullptr;
    // No Python code runs in this loop, so the list cannot change under it.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(listing); ++i) {
        PyObject* item = PyList_GET_ITEM(listing, i);
        std::string_view text;
        // One unreadable entry abandons the whole choice, whereas text that merely fails to parse
        // is skipped below.
        if (!read_text(item, text, storage)) return std::nullopt;
        if (!parse_version(text, candidate)) continue;
        bool pre = candidate.is_prerelease();
        if (pre && !spec) continue;
        if (spec) {
            Answer answer = contains(spec->set, candidate, pre, rules);
            if (answer == Answer::refused) return std::nullopt;
            if (answer != Answer::yes) continue;
        }
        Version& best = pre ? pre_best : stable_best;
        PyObject*& best_item = pre ? prerelease : stable;
        // The strict comparison keeps the first of equal versions: for "1.0" then "1.0.0", "1.0"
        // stays.
        if (!best_item || compare(best, candidate) < 0) {
            // Swapping avoids a copy; the old best is left in candidate as scratch for the next
            // parse.
            std::swap(best, candidate);
            best_item = item;
        }
    }
    // Until here the items were borrowed from the list; the result takes its own references.
    return NativeChoice{Ref::borrow(stable), Ref::borrow(prerelease)};
}

}  // namespace tarnwel::versions
