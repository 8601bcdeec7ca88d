// The behaviours in which the supported packaging releases differ, and which
// release has which.
#pragma once

#include <string_view>

namespace tarnwel::versions {

struct Rules {
    // `==X.*` canonicalizes the candidate with its trailing zeros stripped (22.0, 23.0).
    bool prefix_match_strips_candidate_zeros = false;
    // Prefix matching splits off the epoch as a component of its own (24.0 on).
    bool split_epoch = false;
    // `<` and `>` with a pre-release version admit pre-releases (24.2 on).
    bool ordered_operators_imply_prereleases = false;
    // 26.0 on: a candidate matching every specifier is admitted even when it is a
    // pre-release and nothing asked for them; every operator but `!=` implies
    // pre-releases; an unparsable `===` version leaves the question open instead
    // of raising.
    bool admits_matching_prereleases = false;
    // 26.1 on: `<V` excludes the pre-releases from V.dev0 up, `>V` the post-releases
    // whose base is V and the local versions whose public part is V (before: any
    // pre-release, post-release or local version with V's epoch and release).
    bool exclusions_by_version = false;
};

// The rules of packaging release `release` (its __version__), or null when the
// engine does not know that release.
const Rules* rules_for_release(std::string_view release);

}  // namespace tarnwel::versions
