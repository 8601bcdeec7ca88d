// Choosing from an index listing, shared by _get_latest_version and
// _resolve_best_version: the one test of a listed version, and the highest
// entries a specifier admits.
#pragma once

#include "core/ref.hpp"
#include "versions/native_selection.hpp"

namespace tarnwel::resolver {

// What a listing is chosen under.  Neither set: stable releases only (the latest).
struct Constraint {
    const versions::NativeSpecifier* native = nullptr;  // the engine's parse of `text`
    PyObject* text = nullptr;                           // the specifier as given, with `native`
    PyObject* specifier = nullptr;                      // else a SpecifierSet object
};

struct ListedChoice {
    Ref stable;      // the highest stable entry admitted, or null
    Ref prerelease;  // with a specifier: the highest pre- or development release it
                     // admits with prereleases=True, or null
};

// The entries are the client's own strings; among equal versions the first listed
// wins, and an entry that is not a version (or raises an Exception while examined)
// is skipped.  The engine answers when the module's packaging names are
// packaging's own and it reads every entry; otherwise each entry goes through the
// module's Version, under packaging's SpecifierSet of `text` in place of `native`.
ListedChoice choose_from_listing(PyObject* listing, const Constraint& constraint);

}  // namespace tarnwel::resolver
