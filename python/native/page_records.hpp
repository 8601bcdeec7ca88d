// What one validating pass over a JSON project page records: each file entry's values
// as spans of the body, so that Python objects are made later, for kept entries only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace page_scan {

// A JSON string's bytes between its quotes, escapes not yet resolved.
struct Span {
    std::size_t start = 0;
    std::size_t size = 0;
    bool escaped = false;  // holds a backslash escape: decode_string resolves it
    bool ascii = true;     // every byte below 0x80
};

// A run of (key, value) string spans in Page::pairs: an object of strings, in order.
struct Pairs {
    std::size_t first = 0;
    std::size_t count = 0;
};

enum class Yanked : std::uint8_t { no, yes, reason };
enum class Metadata : std::uint8_t { unset, no, yes, hashes };

struct FileRecord {
    Span filename;
    Span url;
    Pairs hashes;
    bool has_requires_python = false;
    Span requires_python;
    Yanked yanked = Yanked::no;
    Span yank_reason;
    // core-metadata when the entry has it, else dist-info-metadata
    Metadata metadata = Metadata::unset;
    Pairs metadata_hashes;
    bool has_size = false;
    std::int64_t size = 0;
    bool has_upload_time = false;
    Span upload_time;
};

struct Page {
    Span api_version;
    std::vector<FileRecord> files;
    std::vector<Span> pairs;  // keys and values of every Pairs, alternating
};

// Fills `page` from `body` and says whether the page is one this scanner takes: strict
// JSON, every known value of its usual type, no known key twice.  Touches no Python
// object, so it may run without the GIL.
bool scan_page(std::string_view body, Page& page);

// The text of a string span, escapes resolved, as UTF-8 (appended to `out`).
void decode_string(std::string_view body, const Span& span, std::string& out);

// The span's UTF-8 bytes: in the body itself unless it holds escapes, then decoded into
// `buffer`, valid until its next use.
inline std::string_view span_bytes(std::string_view body, const Span& span, std::string& buffer) {
    if (!span.escaped) {
        return body.substr(span.start, span.size);
    }
    buffer.clear();
    decode_string(body, span, buffer);
    return buffer;
}

}  // namespace page_scan
