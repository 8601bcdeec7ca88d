// The validating pass over a JSON project page: strict RFC 8259 JSON in UTF-8, read
// once, with the values of file entries recorded as spans.  Any doubt is a decline:
// the Python reader then takes the page and words what is wrong with it.
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>

#include "page_records.hpp"

namespace page_scan {
namespace {

// Deeper pages are left to the Python reader, which says they are nested too deeply.
constexpr int kMaxDepth = 64;
// Python refuses to read integers of more than a few thousand digits; no page needs
// numbers anywhere near this long.
constexpr std::size_t kMaxNumber = 1000;

// 1 for a byte that ends a run of plain string bytes: a quote, a backslash, a control
// character or the start of a multi-byte sequence.
constexpr std::array<unsigned char, 256> kStringStop = [] {
    // This table and stops_run must name the same bytes. A byte marked here but missed there could
    // be skipped in a run of eight without being validated.
    std::array<unsigned char, 256> table{};
    for (int c = 0; c < 256; ++c) {
        table[static_cast<std::size_t>(c)] = (c < 0x20 || c == '"' || c == '\\' || c >= 0x80);
    }
    return table;
}();

// Which known key an object's key is; the bit marks it seen.
enum Key : unsigned {
    // Zero, so it sets no bit in a seen mask: unknown keys may repeat, and only known ones are
    // caught as duplicates.
    kOther = 0,
    kFilename = 1u << 0,
    kUrl = 1u << 1,
    kHashes = 1u << 2,
    kRequiresPython = 1u << 3,
    kYanked = 1u << 4,
    kCoreMetadata = 1u << 5,
    kDistInfoMetadata = 1u << 6,
    kSize = 1u << 7,
    kUploadTime = 1u << 8,
    kMeta = 1u << 9,
    kFiles = 1u << 10,
    kApiVersion = 1u << 11,
};

struct KnownKey {
    std::string_view text;
    Key key;
};

constexpr std::array<KnownKey, 9> kEntryKeys{{
    {"filename", kFilename},
    {"url", kUrl},
    {"hashes", kHashes},
    {"requires-python", kRequiresPython},
    {"yanked", kYanked},
    {"core-metadata", kCoreMetadata},
    {"dist-info-metadata", kDistInfoMetadata},
    {"size", kSize},
    {"upload-time", kUploadTime},
}};
constexpr std::array<KnownKey, 2> kPageKeys{{{"meta", kMeta}, {"files", kFiles}}};
constexpr std::array<KnownKey, 1> kMetaKeys{{{"api-version", kApiVersion}}};

// Whether any of the eight bytes in `word` stops a plain run (see kStringStop), tested
// all at once: most string bytes are plain ASCII.
constexpr std::uint64_t kOnes = 0x0101010101010101u;
// The top bit of each byte, used as that byte's yes or no flag.
constexpr std::uint64_t kHighs = 0x8080808080808080u;

// Taking 1 from a zero byte gives 0xFF, whose top bit survives the mask; 0x01 gives 0x00 and
// leaves no flag. A borrow can flag the byte above a zero one as well, but only when there is a
// zero, so the overall answer is exact.
bool has_zero_byte(std::uint64_t word) {
    return ((word - kOnes) & ~word & kHighs) != 0;
}

bool stops_run(std::uint64_t word) {
    // The same trick with 0x20: 0x1F wraps to 0xFF and is flagged, 0x20 gives 0 and is not. Bytes
    // of 0x80 and more are masked out here and caught by the first test below.
    const std::uint64_t below_space = (word - 0x20 * kOnes) & ~word & kHighs;
    // XOR with a word full of quotes or backslashes turns a matching byte into zero.
    return (word & kHighs) != 0 || below_space != 0 || has_zero_byte(word ^ ('"' * kOnes)) ||
           has_zero_byte(word ^ ('\\' * kOnes));
}

bool is_hex(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Needs a character that is_hex accepts. Digits sort below the letters, and setting 0x20 folds
// case: A is 0x41, becomes 0x61 and gives 10.
unsigned hex_value(unsigned char c) {
    if (c <= '9') {
        return static_cast<unsigned>(c - '0');
    }
    return static_cast<unsigned>((c | 0x20) - 'a' + 10);
}

// A recursive descent over one cursor, p_, which moves forward only. A reader that returns true
// leaves p_ just behind what it read; a false ends the scan, except from next_is, at and literal,
// which callers use to try one form after another.
class Scanner {
  public:
    Scanner(std::string_view body, Page& page)
        : begin_(reinterpret_cast<const unsigned char*>(body.data())),
          p_(begin_),
          end_(begin_ + body.size()),
          body_(body),
          page_(page) {}

    // Bytes other than white space behind the object decline the page. After a false the page may
    // hold records read before the fault.
    bool page() {
        skip_space();
        if (!top_object()) {
            return false;
        }
        skip_space();
        return p_ == end_;
    }

  private:
    // Spans are offsets from here, not pointers.
    const unsigned char* begin_;
    const unsigned char* p_;
    const unsigned char* end_;
    std::string_view body_;
    Page& page_;
    // Lent to span_bytes for each key and reused, so a key's text must not be kept past the next
    // key_of call.
    std::string scratch_;

    void skip_space() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) {
            ++p_;
        }
    }

    // Skips white space even when the byte is not there, and takes the byte only on a match.
    bool next_is(unsigned char c) {
        skip_space();
        if (p_ < end_ && *p_ == c) {
            ++p_;
            return true;
        }
        return false;
    }

    // The four hex digits of a \u escape at p_; false when they are not there.
    bool code_unit(unsigned& unit) {
        if (end_ - p_ < 4 || !is_hex(p_[0]) || !is_hex(p_[1]) || !is_hex(p_[2]) || !is_hex(p_[3])) {
            return false;
        }
        unit = hex_value(p_[0]) << 12 | hex_value(p_[1]) << 8 | hex_value(p_[2]) << 4 |
               hex_value(p_[3]);
        p_ += 4;
        return true;
    }

    // Called with p_ behind the backslash.
    bool escape() {
        if (p_ == end_) {
            return false;
        }
        switch (*p_++) {
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                return true;
            case 'u':
                break;
            default:
                return false;
        }
        unsigned unit = 0;
        if (!code_unit(unit)) {
            return false;
        }
        // The low half is tested first because it can't begin a pair; a unit outside both
        // surrogate ranges is complete by itself.
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return false;  // a low surrogate alone
        }
        if (unit < 0xD800 || unit > 0xDBFF) {
            return true;
        }
        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
            return false;  // a high surrogate alone
        }
        p_ += 2;
        return code_unit(unit) && unit >= 0xDC00 && unit <= 0xDFFF;
    }

    // One UTF-8 sequence starting at p_ (a byte of 0x80 or more), shortest form, no
    // surrogates, at most U+10FFFF.
    bool utf8_sequence() {
        const unsigned char lead = *p_;
        std::size_t length = 0;
        // The narrowed ranges apply to the second byte alone. After E0 it starts at A0 and after
        // F0 at 90, which shuts out longer spellings of smaller characters; after ED it ends at
        // 9F, below the surrogates, and after F4 at 8F, which is U+10FFFF.
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        // The length is tested first, so p_[1] is read only when the whole sequence lies inside
        // the body.
        if (static_cast<std::size_t>(end_ - p_) < length || p_[1] < low || p_[1] > high) {
            return false;
        }
        for (std::size_t i = 2; i < length; ++i) {
            if (p_[i] < 0x80 || p_[i] > 0xBF) {
                return false;
            }
        }
        p_ += length;
        return true;
    }

    // A string at p_ (its opening quote); its span in `out`.
    bool string(Span& out) {
        if (p_ == end_ || *p_ != '"') {
            return false;
        }
        ++p_;
        // The span leaves out both quotes, so an empty string has size 0.
        out.start = static_cast<std::size_t>(p_ - begin_);
        out.escaped = false;
        out.ascii = true;
        for (;;) {
            std::uint64_t word = 0;
            // Eight bytes must remain, which keeps the copy inside the body; memcpy is used
            // because p_ may have any alignment.
            while (end_ - p_ >= 8) {
                std::memcpy(&word, p_, 8);
                if (stops_run(word)) {
                    break;
                }
                p_ += 8;
            }
            // Finds the exact stop within the word that broke the loop above, or walks the last
            // bytes when fewer than eight are left.
            while (p_ < end_ && !kStringStop[*p_]) {
                ++p_;
            }
            if (p_ == end_) {
                return false;
            }
            const unsigned char c = *p_;
            if (c == '"') {
                out.size = static_cast<std::size_t>(p_ - begin_) - out.start;
                ++p_;
                return true;
            }
            if (c == '\\') {
                ++p_;
                // Escapes are validated here but not decoded: the span keeps the raw bytes, and
                // decode_string works on them later.
                out.escaped = true;
                if (!escape()) {
                    return false;
                }
            } else if (c < 0x20) {
                return false;
            } else {
                out.ascii = false;
                if (!utf8_sequence()) {
                    return false;
                }
            }
        }
    }

    // A mismatch leaves p_ where it was, so a caller can try another word. What follows is not
    // looked at: "trueX" passes here and fails when the caller wants a comma or a closing bracket.
    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() ||
            std::memcmp(p_, word.data(), word.size()) != 0) {
            return false;
        }
        p_ += word.size();
        return true;
    }

    bool digits() {
        const unsigned char* start = p_;
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
            ++p_;
        }
        return p_ != start;
    }

    // A number in JSON's grammar; `integer` says whether it has neither fraction nor
    // exponent.
    bool number(bool& integer) {
        const unsigned char* start = p_;
        if (p_ < end_ && *p_ == '-') {
            ++p_;
        }
        // A leading zero stands alone: of 01 only the 0 is taken, and the caller then meets the 1
        // where a comma or bracket should be.
        if (p_ < end_ && *p_ == '0') {
            ++p_;
        } else if (!digits()) {
            return false;
        }
        integer = true;
        if (p_ < end_ && *p_ == '.') {
            ++p_;
            integer = false;
            if (!digits()) {
                return false;
            }
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            integer = false;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) {
                ++p_;
            }
            if (!digits()) {
                return false;
            }
        }
        // The sign, point and exponent count towards the length too.
        return static_cast<std::size_t>(p_ - start) <= kMaxNumber;
    }

    // An integer literal that fits in 64 bits, signed.
    bool int64(std::int64_t& value) {
        const unsigned char* start = p_;
        bool integer = false;
        // Judged by spelling and not by value, so 1.0 and 1e3 are declined although both are
        // whole.
        if (!number(integer) || !integer) {
            return false;
        }
        const bool negative = *start == '-';
        // Gathered as a negative number: its range reaches one further.
        std::int64_t total = 0;
        constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
        // Adding the bool steps over the minus sign when there is one.
        for (const unsigned char* d = start + negative; d < p_; ++d) {
            const int digit = *d - '0';
            // Asks beforehand whether total * 10 - digit would pass the lowest value; the division
            // rounds towards zero. With total at -922337203685477580 a digit of 8 gives exactly
            // the minimum and passes, while for 9 the limit is -922337203685477579 and the number
            // is declined.
            if (total < (lowest + digit) / 10) {
                return false;
            }
            total = total * 10 - digit;
        }
        if (!negative) {
            // 9223372036854775808 without a sign is one above the largest value, and negating the
            // minimum would overflow.
            if (total == lowest) {
                return false;
            }
            total = -total;
        }
        value = total;
        return true;
    }

    // Any JSON value, validated and passed over.
    bool value(int depth) {
        // depth is the number of objects and arrays already open around this value, so a nested
        // one is entered with depth + 1.
        skip_space();
        if (p_ == end_) {
            return false;
        }
        switch (*p_) {
            case '"': {
                Span ignored;
                return string(ignored);
            }
            case '{':
                return skipped_object(depth + 1);
            case '[':
                return skipped_array(depth + 1);
            case 't':
                return literal("true");
            case 'f':
                return literal("false");
            case 'n':
                return literal("null");
            // Other bytes go to number, which declines what is neither a digit nor a minus.
            default: {
                bool integer = false;
                return number(integer);
            }
        }
    }

    bool skipped_array(int depth) {
        // Tested before going further in, which bounds the recursion and so the stack that a page
        // can use.
        if (depth > kMaxDepth) {
            return false;
        }
        ++p_;
        if (next_is(']')) {
            return true;
        }
        // A comma must be followed by a value: in [1,] the value reader meets the bracket and
        // declines.
        do {
            if (!value(depth)) {
                return false;
            }
        } while (next_is(','));
        return next_is(']');
    }

    // Walks an object at p_ (after its opening brace is checked by the caller), calling
    // `member(key span)` with p_ at each value; the member reads the value.
    template <typename Member>
    bool members(Member&& member) {
        // Steps over the brace, which must be at p_.
        ++p_;
        if (next_is('}')) {
            return true;
        }
        do {
            skip_space();
            Span key;
            if (!string(key) || !next_is(':')) {
                return false;
            }
            // Readers such as string and at test the byte at p_ directly, so white space must be
            // gone before the member is called.
            skip_space();
            if (!member(key)) {
                return false;
            }
        } while (next_is(','));
        return next_is('}');
    }

    bool skipped_object(int depth) {
        if (depth > kMaxDepth) {
            return false;
        }
        return members([&](const Span&) { return value(depth); });
    }

    // Which of `known` the key is, else kOther.
    template <std::size_t N>
    Key key_of(const Span& key, const std::array<KnownKey, N>& known) {
        const std::string_view text = span_bytes(body_, key, scratch_);
        for (const KnownKey& k : known) {
            if (k.text == text) {
                return k.key;
            }
        }
        return kOther;
    }

    // Neither skips white space nor moves p_.
    bool at(unsigned char c) { return p_ < end_ && *p_ == c; }

    // An object whose every value is a string, into page_.pairs.
    bool string_pairs(Pairs& out) {
        if (!at('{')) {
            return false;
        }
        // Keys and values alternate in one array shared by the whole page; first is an index into
        // it, which stays right when the array grows.
        out.first = page_.pairs.size();
        const bool ok = members([&](const Span& key) {
            Span text;
            if (!string(text)) {
                return false;
            }
            page_.pairs.push_back(key);
            page_.pairs.push_back(text);
            return true;
        });
        // Two spans were added for each member, so three members add six spans and count as 3.
        // Nothing else appends meanwhile, because the values are plain strings.
        out.count = (page_.pairs.size() - out.first) / 2;
        return ok;
    }

    bool string_or_null(bool& present, Span& out) {
        if (at('"')) {
            present = true;
            return string(out);
        }
        // For null, out keeps what it held, so readers must look at present first.
        present = false;
        return literal("null");
    }

    bool metadata(Metadata& kind, Pairs& hashes) {
        if (at('{')) {
            kind = Metadata::hashes;
            return string_pairs(hashes);
        }
        // Relies on literal leaving p_ in place when the word is not there, so that false can
        // still be tried. A null is declined.
        if (literal("true")) {
            kind = Metadata::yes;
            return true;
        }
        kind = Metadata::no;
        return literal("false");
    }

    // Called with p_ at the value. The two metadata keys go to holders of their own, because which
    // one counts is known only when the whole entry has been read.
    bool entry_value(Key key, FileRecord& file, Metadata& core, Pairs& core_hashes, Metadata& dist,
                     Pairs& dist_hashes) {
        switch (key) {
            case kFilename:
                return string(file.filename);
            case kUrl:
                return string(file.url);
            case kHashes:
                return string_pairs(file.hashes);
            case kRequiresPython:
                return string_or_null(file.has_requires_python, file.requires_python);
            case kYanked:
                // An empty string is still a reason here, not the same as false.
                if (at('"')) {
                    file.yanked = Yanked::reason;
                    return string(file.yank_reason);
                }
                if (literal("true")) {
                    file.yanked = Yanked::yes;
                    return true;
                }
                file.yanked = Yanked::no;
                return literal("false");
            case kCoreMetadata:
                return metadata(core, core_hashes);
            case kDistInfoMetadata:
                return metadata(dist, dist_hashes);
            case kSize:
                if (literal("null")) {
                    file.has_size = false;
                    return true;
                }
                file.has_size = true;
                return int64(file.size);
            case kUploadTime:
                return string_or_null(file.has_upload_time, file.upload_time);
            default:
                // The page object, the files array and the entry are open around this value.
                return value(3);
        }
    }

    bool entry(FileRecord& file) {
        if (!at('{')) {
            return false;
        }
        unsigned seen = 0;
        Metadata core = Metadata::unset;
        Metadata dist = Metadata::unset;
        Pairs core_hashes;
        Pairs dist_hashes;
        const bool ok = members([&](const Span& key_span) {
            const Key key = key_of(key_span, kEntryKeys);
            if (seen & key) {
                return false;  // which one counts is not ours to guess
            }
            seen |= key;
            return entry_value(key, file, core, core_hashes, dist, dist_hashes);
        });
        // filename and url are required; the other keys may be missing and leave the record's
        // defaults.
        if (!ok || (seen & (kFilename | kUrl)) != (kFilename | kUrl)) {
            return false;
        }
        // core-metadata wins wherever it stands in the entry, even when it says false, since that
        // differs from unset. Hashes read for the other key stay in page_.pairs with no record
        // pointing at them.
        if (core != Metadata::unset) {
            file.metadata = core;
            file.metadata_hashes = core_hashes;
        } else {
            file.metadata = dist;
            file.metadata_hashes = dist_hashes;
        }
        return true;
    }

    bool files() {
        if (!at('[')) {
            return false;
        }
        ++p_;
        if (next_is(']')) {
            return true;
        }
        do {
            skip_space();
            // The record is added first and filled in place. The reference stays good because
            // reading an entry adds nothing to page_.files.
            page_.files.emplace_back();
            if (!entry(page_.files.back())) {
                return false;
            }
        } while (next_is(','));
        return next_is(']');
    }

    bool meta() {
        if (!at('{')) {
            return false;
        }
        bool found = false;
        const bool ok = members([&](const Span& key_span) {
            if (key_of(key_span, kMetaKeys) == kOther) {
                // Two objects are open here: the page and meta.
                return value(2);
            }
            // A second api-version declines the page, as a repeated known key does elsewhere.
            if (found) {
                return false;
            }
            found = true;
            return string(page_.api_version);
        });
        // meta without an api-version is declined, an empty object included.
        return ok && found;
    }

    bool top_object() {
        if (!at('{')) {
            return false;
        }
        unsigned seen = 0;
        const bool ok = members([&](const Span& key_span) {
            const Key key = key_of(key_span, kPageKeys);
            if (seen & key) {
                return false;
            }
            seen |= key;
            switch (key) {
                case kMeta:
                    return meta();
                case kFiles:
                    return files();
                default:
                    return value(1);
            }
        });
        // Unknown keys add no bits, so equality means that both required keys were there.
        return ok && seen == (kMeta | kFiles);
    }
};

// Each further byte carries six bits under the mark 0x80. U+20AC takes the third branch: 0xE0 with
// 2, then 0x80 with 2, then 0x80 with 0x2C, giving E2 82 AC.
void append_utf8(std::string& out, unsigned point) {
    if (point < 0x80) {
        out.push_back(static_cast<char>(point));
    } else if (point < 0x800) {
        out.push_back(static_cast<char>(0xC0 | point >> 6));
        out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else if (point < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | point >> 12));
        out.push_back(static_cast<char>(0x80 | (point >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | point >> 18));
        out.push_back(static_cast<char>(0x80 | (point >> 12 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (point >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    }
}

// Needs four hex digits at p; it checks neither their number nor their kind.
unsigned read_unit(const char* p) {
    unsigned unit = 0;
    for (int i = 0; i < 4; ++i) {
        unit = unit << 4 | hex_value(static_cast<unsigned char>(p[i]));
    }
    return unit;
}

}  // namespace

bool scan_page(std::string_view body, Page& page) {
    // Room for as many entries as an index's pages hold for their size (some 450 bytes
    // an entry), so that most pages are read without moving their records.
    const std::size_t entries = body.size() / 384;
    // A body of 38400 bytes reserves 100 records and 400 spans, which is two pairs an entry. Both
    // are only a first guess, and the vectors grow past it when needed.
    page.files.reserve(entries);
    page.pairs.reserve(4 * entries);
    return Scanner(body, page).page();
}

// Appends to out without clearing it, so the caller decides what it starts with.
void decode_string(std::string_view body, const Span& span, std::string& out) {
    // The span was validated by the scanner: every escape is whole.
    const char* p = body.data() + span.start;
    const char* end = p + span.size;
    while (p < end) {
        // Text between escapes is copied in whole runs, UTF-8 sequences included.
        const char* slash =
            static_cast<const char*>(std::memchr(p, '\\', static_cast<std::size_t>(end - p)));
        if (slash == nullptr) {
            out.append(p, end);
            return;
        }
        out.append(p, slash);
        // slash[1] lies inside the span, because the scanner accepts no string that ends in a lone
        // backslash.
        const char kind = slash[1];
        p = slash + 2;
        switch (kind) {
            case 'b':
                out.push_back('\b');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'u': {
                unsigned point = read_unit(p);
                p += 4;
                if (point >= 0xD800 && point <= 0xDBFF) {
                    const unsigned low = read_unit(p + 2);
                    p += 6;
                    // Each half carries ten bits: D83D gives 0x3D << 10 = 0xF400 and DE00 gives
                    // 0x200, which with 0x10000 make U+1F600.
                    point = 0x10000 + ((point - 0xD800) << 10) + (low - 0xDC00);
                }
                append_utf8(out, point);
                break;
            }
            default:  // '"', '\\' and '/' stand for themselves
                out.push_back(kind);
                break;
        }
    }
}

}  // namespace page_scan
