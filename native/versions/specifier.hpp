// PEP 440 specifier sets as packaging.specifiers.SpecifierSet parses and matches
// them, under the rules of one packaging release.  Views the text it was parsed from.
#pragma once

#include <string_view>
#include <vector>

#include "versions/rules.hpp"
#include "versions/version.hpp"

namespace tarnwel::versions {

struct Specifier {
    enum class Op {
        compatible,
        equal,
        not_equal,
        less_equal,
        greater_equal,
        less,
        greater,
        arbitrary
    };
    Op op;
    std::string_view text;  // the version as written, stripped (with its ".*")
    bool wildcard = false;
    Version version;  // parsed `text` (without ".*"); unused for `===`
};

struct SpecifierSet {
    std::vector<Specifier> specifiers;
};

// Parses `text` (ASCII, whitespace made spaces) as SpecifierSet(text); false when
// that raises InvalidSpecifier.
bool parse_specifier_set(std::string_view text, SpecifierSet& out);

enum class Answer {
    no,
    yes,
    raises,   // packaging raises an Exception (InvalidVersion) for this question
    refused,  // packaging's answer depends on the iteration order of a frozenset
};

// `spec.contains(v)` (prereleases=None) or `spec.contains(v, prereleases=True)`.
Answer contains(const SpecifierSet& spec, const Version& v, bool prereleases, const Rules& rules);

}  // namespace tarnwel::versions
