// PEP 440 versions as packaging.version.Version parses, orders and prints them.
// A Version views the text it was parsed from, which must outlive it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnwel::versions {

// A decimal number of any length: its digits without leading zeros ("0" for zero).
using Number = std::string_view;

int compare_numbers(Number a, Number b);

struct Version {
    enum class Pre : char { none = 0, a = 'a', b = 'b', rc = 'r' };
    struct LocalPart {
        bool numeric;
        std::string_view text;  // as written (letters in any case); numbers without leading zeros
    };

    Number epoch = "0";
    std::vector<Number> release;
    Pre pre = Pre::none;
    Number pre_number = "0";
    bool has_post = false;
    Number post_number = "0";
    bool has_dev = false;
    Number dev_number = "0";
    bool has_local = false;
    std::vector<LocalPart> local;

    bool is_prerelease() const { return has_dev || pre != Pre::none; }
    bool is_devrelease() const { return has_dev; }
    bool is_postrelease() const { return has_post; }
};

// Parses `text` (ASCII, whitespace already made spaces) as Version(text) would;
// false when that raises InvalidVersion.
bool parse_version(std::string_view text, Version& out);

// <0, 0 or >0 as the versions order (equal: the same under PEP 440, as 1.0 and 1.0.0).
int compare(const Version& a, const Version& b);

// The same version without its local segment (Version(v.public)), and with only
// its epoch and release (Version(v.base_version)).
Version public_part(const Version& v);
Version base_part(const Version& v);

// str(Version); with `strip_trailing_zero`, what canonicalize_version makes of it.
std::string render(const Version& v, bool strip_trailing_zero = false, bool with_local = true);

}  // namespace tarnwel::versions
