// The resolver's one way into the engine: whether the module's packaging names
// are still packaging's own (from a release the engine knows), and the choice
// among a listing's strings, made without a Python object per version.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/ref.hpp"
#include "versions/rules.hpp"
#include "versions/specifier.hpp"

namespace tarnwel::versions {

// The rules to apply natively, or null for the Python-level path: the module's
// Version, SpecifierSet, InvalidVersion and InvalidSpecifier are not all
// packaging's own classes, or the installed release is not one the engine knows.
const Rules* native_rules();

// packaging's own SpecifierSet, once native_rules() has found it.
PyObject* packaging_specifier_set();

// A parsed specifier set together with the text it views.
struct NativeSpecifier {
    std::string text;
    SpecifierSet set;
};

// `version_spec` parsed natively; null when it is not valid or the engine refuses
// it (the Python-level path then runs and gives packaging's own message).
std::unique_ptr<NativeSpecifier> native_specifier(PyObject* version_spec);

struct NativeChoice {
    Ref stable;      // the highest stable entry admitted (by `spec` if given), or null
    Ref prerelease;  // the highest pre- or development release `spec` admits with
                     // prereleases=True, or null (only with `spec`)
};

// The choice over `listing`; nullopt when the engine cannot answer for every entry
// (not an exact list, an entry that is not an exact str or a form it refuses).
// Among equal versions the first listed wins; unparsable entries are skipped.
std::optional<NativeChoice> native_choose(const Rules& rules, PyObject* listing,
                                          const NativeSpecifier* spec);

}  // namespace tarnwel::versions
