/*
 * Turns comma-separated version constraints into operator and version pairs, then answers whether
 * a candidate version meets them. parse_specifier_set cuts the text at commas and hands each piece
 * to parse_specifier, which fixes the operator, the wildcard flag and the parsed version that
 * matching relies on later. contains first settles whether a pre-release may be considered at all,
 * then asks matches about one specifier after another until one refuses. The parsed pieces are
 * views, so the specifier text must outlive the set.
 */
#include "versions/specifier.hpp"

#include <optional>
#include <string>

#include "versions/ascii_text.hpp"

namespace tarnwel::versions {
namespace {

using Op = Specifier::Op;

constexpr bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

std::string_view strip(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// substr clamps to the length of the text, so a text shorter than the prefix compares unequal
// instead of being read past its end.
bool starts_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

// `v? (N!)? N(.N)*` and nothing else, as the wildcard form requires before ".*".
bool plain_release(std::string_view s) {
    Version v;
    if (!parse_version(s, v)) return false;
    // 1.0 and 1!2.0 pass; 1.0rc1, 1.0.post1, 1.0.dev2 and 1.0+x each trip one of these tests, so
    // ==1.0rc1.* is refused.
    return v.pre == Version::Pre::none && !v.has_post && !v.has_dev && !v.has_local;
}

bool parse_specifier(std::string_view item, const Rules& rules, Specifier& out) {
    // Tried in order, so a spelling must stand before a shorter one that begins it: with == first,
    // ===1.0 would be read as == with the version "=1.0", and with < first, <=2 as < with "=2".
    static constexpr std::pair<std::string_view, Op> kOperators[] = {
        {"===", Op::arbitrary}, {"~=", Op::compatible},    {"==", Op::equal}, {"!=", Op::not_equal},
        {"<=", Op::less_equal}, {">=", Op::greater_equal}, {"<", Op::less},   {">", Op::greater},
    };
    std::string_view rest;
    bool found = false;
    for (const auto& [spelling, op] : kOperators) {
        if (starts_with(item, spelling)) {
            out.op = op;
            rest = strip(item.substr(spelling.size()));
            found = true;
            break;
        }
    }
    if (!found) return false;
    out.text = rest;
    out.wildcard = false;

    // The text after === need not be a version, so it is not parsed here and out.version is left
    // alone.
    if (out.op == Op::arbitrary) {
        if (rest.empty() && rules.arbitrary_needs_version) return false;
        for (char c : rest) {
            if (is_space(c) || c == ';' || c == ')') return false;
        }
        return true;
    }
    if (rest.empty()) return false;
    // parse_version accepts spaces around a version, so without this test "==1.0 .*" would pass
    // with "1.0 " as its base.
    for (char c : rest) {
        if (is_space(c)) return false;
    }
    // After an operator other than == and != the ".*" stays in the text, and parse_version refuses
    // the star.
    if ((out.op == Op::equal || out.op == Op::not_equal) && rest.size() >= 2 &&
        rest.substr(rest.size() - 2) == ".*") {
        std::string_view base = rest.substr(0, rest.size() - 2);
        if (!plain_release(base)) return false;
        out.wildcard = true;
        return parse_version(base, out.version);
    }
    if (!parse_version(rest, out.version)) return false;
    // >=1.0+x is refused: a local part may be named for equality and inequality, not for ordering.
    if (out.version.has_local && out.op != Op::equal && out.op != Op::not_equal) return false;
    // The compatible form drops the last release component to get its prefix: ~=1.4 leaves 1,
    // while ~=1 would leave nothing.
    if (out.op == Op::compatible && out.version.release.size() < 2) return false;
    return true;
}

// canonicalize_version(text, strip_trailing_zero=...): the text itself when it
// does not parse.
std::string canonicalize(std::string_view text, bool strip_trailing_zero) {
    Version v;
    if (!parse_version(text, v)) return std::string(text);
    return render(v, strip_trailing_zero);
}

// _version_split: components for prefix matching ("1.0rc1" gives 1, 0, rc1).
std::vector<std::string> version_split(std::string_view version, const Rules& rules) {
    std::vector<std::string> result;
    std::string_view rest = version;
    // With the split, 1!2.0rc1 gives 1, 2, 0, rc1 and 2.0 gives 0, 2, 0, so an unwritten epoch
    // equals a written zero. Without it, "1!2" stays one component.
    if (rules.split_epoch) {
        std::size_t bang = version.rfind('!');
        std::string_view epoch =
            bang == std::string_view::npos ? std::string_view() : version.substr(0, bang);
        result.emplace_back(epoch.empty() ? std::string_view("0") : epoch);
        if (bang != std::string_view::npos) rest = version.substr(bang + 1);
    }
    while (true) {
        // For the last component dot is npos, and substr then takes all that is left.
        std::size_t dot = rest.find('.');
        std::string_view item = rest.substr(0, dot);
        // ^([0-9]+)((?:a|b|c|rc)[0-9]+)$, case-sensitive
        std::size_t k = 0;
        while (k < item.size() && is_digit(item[k])) ++k;
        // The length of the pre-release marker after the digits. "0rc1" has k = 1 and letters = 2
        // with a digit behind, so it splits into 0 and rc1; "0rc" and "0alpha1" stay whole.
        std::size_t letters = 0;
        if (k > 0 && k < item.size()) {
            if (item[k] == 'a' || item[k] == 'b' || item[k] == 'c') {
                letters = 1;
            } else if (item.substr(k, 2) == "rc") {
                letters = 2;
            }
        }
        bool split = letters > 0 && k + letters < item.size();
        for (std::size_t j = k + letters; split && j < item.size(); ++j) split = is_digit(item[j]);
        if (split) {
            result.emplace_back(item.substr(0, k));
            result.emplace_back(item.substr(k));
        } else {
            result.emplace_back(item);
        }
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    return result;
}

// Tells release components from suffixes when prefix_equal counts them; an empty component is not
// a number.
bool is_number_text(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (!is_digit(c)) return false;
    }
    return true;
}

bool is_not_suffix(const std::string& segment) {
    for (std::string_view prefix : {"dev", "a", "b", "rc", "post"}) {
        if (starts_with(segment, prefix)) return false;
    }
    return true;
}

// `==prefix.*` (prefix given without its ".*").
bool prefix_equal(const Version& candidate, std::string_view prefix, const Rules& rules) {
    // The local part is left out: with it, 1.2+x would end in the component "2+x" and miss
    // ==1.2.*.
    std::string normalized_candidate =
        render(candidate, rules.prefix_match_strips_candidate_zeros, false);
    std::vector<std::string> spec = version_split(canonicalize(prefix, false), rules);
    std::vector<std::string> left = version_split(normalized_candidate, rules);

    // _pad_version: zeros after the candidate's release to the specifier's release length.
    std::size_t left_release = 0, right_release = 0;
    while (left_release < left.size() && is_number_text(left[left_release])) ++left_release;
    while (right_release < spec.size() && is_number_text(spec[right_release])) ++right_release;
    // Candidate 1 against ==1.0.* counts 2 and 3 components when the epoch is split off, so one
    // zero goes in and gives 0, 1, 0. Inserting at left_release keeps a suffix such as rc1 behind
    // the zeros.
    if (right_release > left_release) {
        left.insert(left.begin() + static_cast<std::ptrdiff_t>(left_release),
                    right_release - left_release, "0");
    }
    // What follows the prefix does not matter: 1.2.3 is cut to 0, 1, 2 against ==1.2.*. A
    // candidate still shorter than the prefix stays so and compares unequal.
    if (left.size() > spec.size()) left.resize(spec.size());
    return left == spec;
}

// The decimal number one above `n`.
std::string successor(Number n) {
    // Works on the digits, so no length overflows: 129 becomes 130, while 99 turns into 00 and
    // gets a 1 in front. The input must not be empty.
    std::string out(n);
    std::size_t k = out.size();
    while (k > 0 && out[k - 1] == '9') out[--k] = '0';
    if (k == 0) {
        out.insert(out.begin(), '1');
    } else {
        ++out[k - 1];
    }
    return out;
}

// Whether floor <= candidate < ceiling: the floor is `lower` itself or, with
// `lower_is_dev0`, the .dev0 of its release; the ceiling is the .dev0 of that
// release less its last `drop` components, with the last one left raised by one.
// `==1.2.*` is [1.2.dev0, 1.3.dev0) and `~=1.4.5` is [1.4.5, 1.5.dev0).
bool in_release_range(const Version& candidate, const Version& lower, std::size_t drop,
                      bool lower_is_dev0) {
    Version floor = lower;
    if (lower_is_dev0) {
        floor = base_part(lower);
        floor.has_dev = true;
    }
    if (compare(candidate, floor) < 0) return false;
    Version ceiling = base_part(lower);
    // drop must be smaller than the number of release components, since back() below needs one to
    // raise.
    ceiling.release.resize(lower.release.size() - drop);
    // The release holds views, so the raised digits need a named string that lives until the
    // comparison is done.
    std::string raised = successor(ceiling.release.back());
    ceiling.release.back() = raised;
    ceiling.has_dev = true;
    return compare(candidate, ceiling) < 0;
}

// != is answered by negating this, so a change here alters both operators.
bool equal(const Version& candidate, const Specifier& s, const Rules& rules) {
    if (s.wildcard) {
        if (rules.wildcards_as_ranges) return in_release_range(candidate, s.version, 0, true);
        return prefix_equal(candidate, s.text.substr(0, s.text.size() - 2), rules);
    }
    // A specifier without a local part ignores the candidate's: ==1.0 takes 1.0+x. One with a
    // local part compares it too, so ==1.0+x refuses plain 1.0.
    if (!s.version.has_local) return compare(public_part(candidate), s.version) == 0;
    return compare(candidate, s.version) == 0;
}

// Pre, post, dev and local parts are ignored: 3.1rc1, 3.1.post2 and 3.1.0 share one base.
bool same_base(const Version& a, const Version& b) {
    return compare(base_part(a), base_part(b)) == 0;
}

bool compatible(const Version& candidate, const Specifier& s, const Rules& rules) {
    if (rules.wildcards_as_ranges) return in_release_range(candidate, s.version, 1, false);
    // This is the lower bound; the prefix built below keeps the candidate from leaving the release
    // series.
    if (compare(public_part(candidate), s.version) < 0) return false;
    std::vector<std::string> parts = version_split(s.text, rules);
    // ~=1.4.5a4 splits into 0, 1, 4, 5, a4 with the epoch in front. The walk stops at a4 with kept
    // = 4, the step below makes it 3, and the prefix is 0!1.4. If suffixes were counted, a4 would
    // be dropped in place of the 5.
    std::size_t kept = 0;
    while (kept < parts.size() && is_not_suffix(parts[kept])) ++kept;
    std::string prefix;
    if (kept > 0) --kept;
    if (rules.split_epoch) {
        // _version_join: the first component is the epoch.
        if (kept == 0) return false;  // packaging fails to unpack; cannot happen for valid `~=`
        // The "!" lets version_split find the epoch again when prefix_equal takes the prefix
        // apart.
        prefix = parts[0] + "!";
        for (std::size_t k = 1; k < kept; ++k) {
            if (k > 1) prefix += '.';
            prefix += parts[k];
        }
    } else {
        for (std::size_t k = 0; k < kept; ++k) {
            if (k) prefix += '.';
            prefix += parts[k];
        }
    }
    return prefix_equal(candidate, prefix, rules);
}

// Compares with the candidate's normalized form, so ===1.0 refuses 1.0.0: no zeros are evened out
// as compare does. render already lower-cases the local part, so folding the specifier's letters
// is enough to ignore case.
bool arbitrary(const Version& candidate, std::string_view text) {
    std::string rendered = render(candidate);
    if (rendered.size() != text.size()) return false;
    for (std::size_t k = 0; k < text.size(); ++k) {
        char c = text[k];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (rendered[k] != c) return false;
    }
    return true;
}

bool matches(const Version& v, const Specifier& s, const Rules& rules) {
    switch (s.op) {
        case Op::compatible:
            return compatible(v, s, rules);
        case Op::equal:
            return equal(v, s, rules);
        case Op::not_equal:
            return !equal(v, s, rules);
        case Op::less_equal:
            // A local version sorts above its public one, so with the local part kept 1.0+x would
            // fail <=1.0.
            return compare(public_part(v), s.version) <= 0;
        case Op::greater_equal:
            return compare(public_part(v), s.version) >= 0;
        case Op::less:
            // <3.1 admits no pre-release of 3.1 itself unless it names one.
            if (compare(v, s.version) >= 0) return false;
            // Naming a pre-release lifts the exclusion: <3.1rc2 takes 3.1rc1.
            if (s.version.is_prerelease() || !v.is_prerelease()) return true;
            // For <3.1.post1 the bound is 3.1.post1.dev0, which lets 3.1rc1 in; the same_base test
            // below refuses it, since both have the base 3.1.
            if (rules.exclusions_by_version) {
                Version earliest = s.version;  // V.dev0
                earliest.has_dev = true;
                earliest.dev_number = "0";
                return compare(v, earliest) < 0;
            }
            return !same_base(v, s.version);
        case Op::greater:
            // >3.1 admits neither post-releases (unless it names one) nor local
            // versions of 3.1 itself.
            if (compare(v, s.version) <= 0) return false;
            if (rules.exclusions_by_version) {
                // >3.1a1 takes 3.1rc1.post1 here, because 3.1rc1 is not 3.1a1; the same_base test
                // further down would refuse it. Clearing has_dev as well makes 3.1.post1.dev2
                // reduce to 3.1.
                if (!s.version.is_postrelease() && v.is_postrelease()) {
                    Version post_base = public_part(v);
                    post_base.has_post = false;
                    post_base.has_dev = false;
                    if (compare(post_base, s.version) == 0) return false;
                }
                // >3.1.post1 takes 3.1.post2+x, whose public part differs, and refuses
                // 3.1.post1+x.
                return !(v.has_local && compare(public_part(v), s.version) == 0);
            }
            if (!s.version.is_postrelease() && v.is_postrelease() && same_base(v, s.version)) {
                return false;
            }
            return !(v.has_local && same_base(v, s.version));
        case Op::arbitrary:
            return arbitrary(v, s.text);
    }
    return false;
}

// unknown is kept apart from no because contains turns it into raises or refused.
enum class Implied { no, yes, unknown };

// Specifier.prereleases without an explicit value; `unknown` stands for an
// unparsable `===` version (raises up to 25.0, None from 26.0).
Implied implies_prereleases(const Specifier& s, const Rules& rules) {
    Version v;
    if (rules.admits_matching_prereleases) {
        if (s.op == Op::not_equal) return Implied::no;
        if (s.op == Op::equal && s.wildcard) return Implied::no;
    } else {
        bool inclusive = s.op == Op::equal || s.op == Op::greater_equal || s.op == Op::less_equal ||
                         s.op == Op::compatible || s.op == Op::arbitrary;
        // Without this flag <2.0rc1 implies nothing about pre-releases, although it names one.
        if (rules.ordered_operators_imply_prereleases) {
            inclusive |= s.op == Op::less || s.op == Op::greater;
        }
        if (!inclusive) return Implied::no;
    }
    // The other operators had their version parsed with the specifier; the text of === is parsed
    // here for the first time.
    if (s.op != Op::arbitrary) return s.version.is_prerelease() ? Implied::yes : Implied::no;
    if (!parse_version(s.text, v)) return Implied::unknown;
    return v.is_prerelease() ? Implied::yes : Implied::no;
}

}  // namespace

bool parse_specifier_set(std::string_view text, const Rules& rules, SpecifierSet& out) {
    // Empty pieces are skipped, so an empty text gives an empty set and ">=1," one specifier. On
    // false, the specifiers read before the bad one are still in out.
    out.specifiers.clear();
    while (true) {
        std::size_t comma = text.find(',');
        std::string_view item = strip(text.substr(0, comma));
        if (!item.empty()) {
            Specifier s;
            if (!parse_specifier(item, rules, s)) return false;
            out.specifiers.push_back(std::move(s));
        }
        if (comma == std::string_view::npos) return true;
        text.remove_prefix(comma + 1);
    }
}

Answer contains(const SpecifierSet& spec, const Version& v, bool prereleases, const Rules& rules) {
    if (!prereleases && !rules.admits_matching_prereleases) {
        // SpecifierSet.prereleases: any() over a frozenset, so an unparsable
        // `===` raises only when no other specifier answers True first.
        bool any_yes = false, any_unknown = false;
        // The loop does not stop at the first yes: an unknown beside a yes is refused, an unknown
        // alone raises, so both flags must be complete.
        for (const Specifier& s : spec.specifiers) {
            Implied implied = implies_prereleases(s, rules);
            any_yes |= implied == Implied::yes;
            any_unknown |= implied == Implied::unknown;
        }
        if (any_unknown) return any_yes ? Answer::refused : Answer::raises;
        if (!any_yes && v.is_prerelease()) return Answer::no;
    }
    // Every specifier must match. An empty set has nothing to refuse, so it answers yes once past
    // the pre-release test.
    for (const Specifier& s : spec.specifiers) {
        if (!matches(v, s, rules)) return Answer::no;
    }
    return Answer::yes;
}

}  // namespace tarnwel::versions
