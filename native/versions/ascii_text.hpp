// Version and specifier text as the engine reads it: ASCII, with every non-ASCII
// character that Python counts as whitespace (str.isspace, the `\s` of a str
// pattern and str.strip agree on it) turned into a plain space.  Any other
// non-ASCII character is refused: only case-folding quirks of the regular
// expressions could give it a meaning, and those are left to packaging itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace tarnwel::versions {

constexpr bool is_python_space(char32_t c) {
    if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f);
    return c == 0x85 || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 ||
           c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Longer digit runs may meet the interpreter's limit on int() of a str (at
// least 640 digits), which packaging lets surface as ValueError.
inline constexpr std::size_t kMaxDigitRun = 640;

constexpr bool is_space(char c) {
    return is_python_space(static_cast<unsigned char>(c));
}

// Whether ASCII text can be read as it is (no digit run beyond the limit).
bool digit_runs_fit(const char* text, std::size_t length);

// The text of `units` (code points of one width), or nullopt when refused.
template <class Unit>
std::optional<std::string> to_ascii(const Unit* units, std::size_t length) {
    std::string text(length, ' ');
    std::size_t digit_run = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const auto c = static_cast<char32_t>(units[i]);
        if (c >= '0' && c <= '9') {
            if (++digit_run > kMaxDigitRun) return std::nullopt;
        } else {
            digit_run = 0;
        }
        if (c >= 0x80) {
            if (is_python_space(c)) continue;
            return std::nullopt;
        }
        text[i] = static_cast<char>(c);
    }
    return text;
}

}  // namespace tarnwel::versions
