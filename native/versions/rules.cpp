/*
 * Maps a packaging release string to one of six constant rule tables, so that the matching code
 * tests named flags instead of comparing release numbers itself.
 */
#include "versions/rules.hpp"

namespace tarnwel::versions {

const Rules* rules_for_release(std::string_view release) {
    // The tables are static, so a returned pointer stays valid for the whole run. Flags not named
    // keep their false defaults.
    static constexpr Rules k22{.prefix_match_strips_candidate_zeros = true};
    static constexpr Rules k23{};
    static constexpr Rules k24{.split_epoch = true};
    static constexpr Rules k25{.split_epoch = true, .ordered_operators_imply_prereleases = true};
    static constexpr Rules k26{.split_epoch = true,
                               .ordered_operators_imply_prereleases = true,
                               .admits_matching_prereleases = true};
    static constexpr Rules k261{.split_epoch = true,
                                .ordered_operators_imply_prereleases = true,
                                .admits_matching_prereleases = true,
                                .exclusions_by_version = true};
    // Whole strings are compared, so 24.0 finds its table while 24.0.1 or 24 falls through to
    // null.
    if (release == "22.0" || release == "23.0") return &k22;
    if (release == "23.1" || release == "23.2") return &k23;
    if (release == "24.0" || release == "24.1") return &k24;
    if (release == "24.2" || release == "25.0") return &k25;
    if (release == "26.0") return &k26;
    if (release == "26.1" || release == "26.2") return &k261;
    return nullptr;
}

}  // namespace tarnwel::versions
