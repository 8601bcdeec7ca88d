/*
 * Reads version text into views over its digits and letters, then orders and prints the result.
 * parse_version walks a Cursor through epoch, release, pre, post, dev and local parts in that
 * fixed order and succeeds only if nothing is left over. Numbers stay digit strings without
 * leading zeros, so no length overflows; compare_numbers and the tests against "0" depend on that
 * form. Flags such as has_post decide whether a number counts, so compare and render ignore a
 * number whose flag is off.
 */
#include "versions/version.hpp"

#include <cstring>

#include "versions/ascii_text.hpp"

namespace tarnwel::versions {
namespace {

constexpr bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
constexpr bool is_alnum(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool is_separator(char c) {
    return c == '-' || c == '_' || c == '.';
}
constexpr char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

// Stops before the last digit, so 007 gives 7 and 000 gives 0.
Number strip_zeros(std::string_view digits) {
    std::size_t i = 0;
    while (i + 1 < digits.size() && digits[i] == '0') ++i;
    return digits.substr(i);
}

// A cursor over the text, with the regular expression's case-insensitive tests.
struct Cursor {
    std::string_view s;
    std::size_t i = 0;

    // Past the end this gives a NUL, which the digit, letter and separator tests all refuse, so
    // callers need no length checks.
    char peek(std::size_t ahead = 0) const { return i + ahead < s.size() ? s[i + ahead] : '\0'; }
    // Lowers the text and not the word, so the words must be given in lower case.
    bool word_at(std::size_t at, std::string_view word) const {
        if (at + word.size() > s.size()) return false;
        for (std::size_t k = 0; k < word.size(); ++k) {
            if (lower(s[at + k]) != word[k]) return false;
        }
        return true;
    }
    std::string_view digits() {
        std::size_t start = i;
        while (i < s.size() && is_digit(s[i])) ++i;
        return s.substr(start, i - start);
    }
};

// `[-_.]? word [-_.]? digits?` at the cursor, for the first of `words` (longest
// spellings first) that matches; advances only on a match.
template <std::size_t N>
bool letter_segment(Cursor& c, const std::string_view (&words)[N], std::size_t& which,
                    Number& number) {
    // The cursor itself stays put until a word matches. In 1.0-1 the failed pre-release attempt
    // thus leaves the "-" for the post-release test.
    std::size_t at = c.i;
    if (is_separator(c.peek())) ++at;
    for (std::size_t w = 0; w < N; ++w) {
        if (!c.word_at(at, words[w])) continue;
        c.i = at + words[w].size();
        // Taken even when no digits follow: in 1.0a.dev1 the dot goes to the "a", and dev then
        // matches without a separator of its own.
        if (is_separator(c.peek())) ++c.i;
        std::string_view d = c.digits();
        // A missing number counts as zero, so 1.0a equals 1.0a0. The view is of a literal and
        // needs no owner.
        number = d.empty() ? Number("0") : strip_zeros(d);
        which = w;
        return true;
    }
    return false;
}

int compare_text(std::string_view a, std::string_view b) {
    // Python's order of the lower-cased strings.
    std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t k = 0; k < n; ++k) {
        char x = lower(a[k]), y = lower(b[k]);
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// 1.0.0 gives 1 and 0.0 gives 0. Comparing with "0" is enough because parsing has already turned
// 00 into 0.
std::size_t trimmed_length(const std::vector<Number>& release) {
    std::size_t n = release.size();
    while (n > 0 && release[n - 1] == "0") --n;
    return n;
}

int sign(int x) {
    return (x > 0) - (x < 0);
}

}  // namespace

int compare_numbers(Number a, Number b) {
    // Without leading zeros the longer number is the larger, so 10 beats 9 before a digit is
    // compared.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return sign(std::memcmp(a.data(), b.data(), a.size()));
}

bool parse_version(std::string_view text, Version& v) {
    // Clears what an earlier parse left, since release and local are appended to below. After a
    // false return v may be partly filled.
    v = Version{};
    Cursor c{text};
    while (is_space(c.peek())) ++c.i;
    if (lower(c.peek()) == 'v') ++c.i;

    std::string_view first = c.digits();
    if (first.empty()) return false;
    if (c.peek() == '!') {
        ++c.i;
        v.epoch = strip_zeros(first);
        first = c.digits();
        if (first.empty()) return false;
    }
    v.release.push_back(strip_zeros(first));
    // Needs a digit behind the dot, so in 1.0.dev1 the second dot is left for the dev segment.
    while (c.peek() == '.' && is_digit(c.peek(1))) {
        ++c.i;
        v.release.push_back(strip_zeros(c.digits()));
    }

    static constexpr std::string_view kPre[] = {"alpha",   "a",   "beta", "b",
                                                "preview", "pre", "c",    "rc"};
    // Parallel to kPre: the index letter_segment reports picks the kind, so both arrays must
    // change together.
    static constexpr Version::Pre kPreKind[] = {
        Version::Pre::a,  Version::Pre::a,  Version::Pre::b,  Version::Pre::b,
        Version::Pre::rc, Version::Pre::rc, Version::Pre::rc, Version::Pre::rc};
    std::size_t which = 0;
    if (letter_segment(c, kPre, which, v.pre_number)) v.pre = kPreKind[which];

    // A bare "-N" is a post-release: 1.0-1 is printed as 1.0.post1.
    if (c.peek() == '-' && is_digit(c.peek(1))) {
        ++c.i;
        v.has_post = true;
        v.post_number = strip_zeros(c.digits());
    } else {
        // rev stands before r, which would otherwise match first and leave "ev" unread.
        static constexpr std::string_view kPost[] = {"post", "rev", "r"};
        v.has_post = letter_segment(c, kPost, which, v.post_number);
    }

    static constexpr std::string_view kDev[] = {"dev"};
    v.has_dev = letter_segment(c, kDev, which, v.dev_number);

    if (c.peek() == '+' && is_alnum(c.peek(1))) {
        ++c.i;
        v.has_local = true;
        while (true) {
            std::size_t start = c.i;
            bool numeric = true;
            while (is_alnum(c.peek())) numeric &= is_digit(c.s[c.i++]);
            std::string_view part = text.substr(start, c.i - start);
            // Numeric segments lose their leading zeros, others stay as written: +ubuntu.01 gives
            // ubuntu and 1.
            v.local.push_back({numeric, numeric ? strip_zeros(part) : part});
            // A separator is taken when a segment follows it; in 1.0+a. the last dot stays unread
            // and the parse fails.
            if (!(is_separator(c.peek()) && is_alnum(c.peek(1)))) break;
            ++c.i;
        }
    }

    while (is_space(c.peek())) ++c.i;
    // Refuses leftovers such as the ".post1" in 1.0.dev1.post1, where the parts come in the wrong
    // order.
    return c.i == text.size();
}

int compare(const Version& a, const Version& b) {
    if (int r = compare_numbers(a.epoch, b.epoch)) return r;

    std::size_t na = trimmed_length(a.release), nb = trimmed_length(b.release);
    for (std::size_t k = 0; k < na && k < nb; ++k) {
        if (int r = compare_numbers(a.release[k], b.release[k])) return r;
    }
    // The shared components are equal and the longer trimmed release ends in a non-zero one, so it
    // is the larger: 1.0.1 beats 1.
    if (na != nb) return na < nb ? -1 : 1;

    // A development release without pre- or post-release sorts before its
    // pre-releases; no pre-release sorts after all of them.
    auto pre_rank = [](const Version& v) {
        if (v.pre == Version::Pre::none) return (!v.has_post && v.has_dev) ? 0 : 2;
        return 1;
    };
    int ra = pre_rank(a), rb = pre_rank(b);
    if (ra != rb) return ra < rb ? -1 : 1;
    if (ra == 1) {
        // The enumerators carry letters in the wanted order: a, b, then r for rc.
        if (a.pre != b.pre) return static_cast<char>(a.pre) < static_cast<char>(b.pre) ? -1 : 1;
        if (int r = compare_numbers(a.pre_number, b.pre_number)) return r;
    }

    // A post-release sorts after the version without one; below, a dev release sorts before it. So
    // 1.0.post1.dev1 comes between 1.0 and 1.0.post1.
    if (a.has_post != b.has_post) return a.has_post ? 1 : -1;
    if (a.has_post) {
        if (int r = compare_numbers(a.post_number, b.post_number)) return r;
    }

    if (a.has_dev != b.has_dev) return a.has_dev ? -1 : 1;
    if (a.has_dev) {
        if (int r = compare_numbers(a.dev_number, b.dev_number)) return r;
    }

    if (a.has_local != b.has_local) return a.has_local ? 1 : -1;
    // Letters sort before numbers, numbers numerically, a shorter equal prefix first.
    for (std::size_t k = 0; k < a.local.size() && k < b.local.size(); ++k) {
        const auto &x = a.local[k], &y = b.local[k];
        if (x.numeric != y.numeric) return x.numeric ? 1 : -1;
        int r = x.numeric ? compare_numbers(x.text, y.text) : compare_text(x.text, y.text);
        if (r) return r;
    }
    // Equal so far, the version with more local segments is larger: 1.0+a comes before 1.0+a.1.
    if (a.local.size() != b.local.size()) return a.local.size() < b.local.size() ? -1 : 1;
    return 0;
}

Version public_part(const Version& v) {
    Version p = v;
    p.has_local = false;
    p.local.clear();
    return p;
}

// Copies the two parts that count and leaves the rest at the defaults, so flags added to Version
// start switched off here.
Version base_part(const Version& v) {
    Version p;
    p.epoch = v.epoch;
    p.release = v.release;
    return p;
}

std::string render(const Version& v, bool strip_trailing_zero, bool with_local) {
    std::string out;
    if (v.epoch != "0") {
        out += v.epoch;
        out += '!';
    }
    std::size_t n = v.release.size();
    // Keeps one component, so 0.0 prints as 0 and not as nothing.
    if (strip_trailing_zero) {
        while (n > 1 && v.release[n - 1] == "0") --n;
    }
    for (std::size_t k = 0; k < n; ++k) {
        if (k) out += '.';
        out += v.release[k];
    }
    if (v.pre != Version::Pre::none) {
        out += v.pre == Version::Pre::a ? "a" : v.pre == Version::Pre::b ? "b" : "rc";
        out += v.pre_number;
    }
    if (v.has_post) {
        out += ".post";
        out += v.post_number;
    }
    if (v.has_dev) {
        out += ".dev";
        out += v.dev_number;
    }
    if (with_local && v.has_local) {
        out += '+';
        for (std::size_t k = 0; k < v.local.size(); ++k) {
            if (k) out += '.';
            // Segments are joined with dots and lower-cased, so +Ubuntu-1 prints as +ubuntu.1.
            for (char ch : v.local[k].text) out += lower(ch);
        }
    }
    return out;
}

}  // namespace tarnwel::versions
