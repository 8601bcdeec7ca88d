// What a plain target's first look at a file entry depends on, as one key: the same
// key, the same answer, so a page asks once per key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "page_records.hpp"

namespace page_scan {

// The wheel tag text that Target.may_use (tarnwel_master/business_layer/packages/
// target.py) judges: the part after the third-last '-' of a name ending ".whl"; empty
// `found` for any other name, which it judges by Requires-Python alone.  Keep the two
// in step: a differential test holds them together.
inline std::string_view wheel_tag_text(std::string_view name, bool& found) {
    found = false;
    if (!name.ends_with(".whl")) {
        return {};
    }
    const std::size_t platform = name.rfind('-');
    if (platform == std::string_view::npos || platform == 0) {
        return {};
    }
    const std::size_t abi = name.rfind('-', platform - 1);
    if (abi == std::string_view::npos || abi == 0) {
        return {};
    }
    const std::size_t start = name.rfind('-', abi - 1);
    if (start == std::string_view::npos) {
        return {};
    }
    found = true;
    return name.substr(start + 1);
}

// (Requires-Python or none, tag text or none) written into `key` without ambiguity.
inline void entry_key(std::string_view name, bool has_requires_python,
                      std::string_view requires_python, std::string& key) {
    key.clear();
    key.push_back(has_requires_python ? 'r' : '-');
    const std::uint64_t size = requires_python.size();
    key.append(reinterpret_cast<const char*>(&size), sizeof size);
    key.append(requires_python);
    bool wheel = false;
    const std::string_view tags = wheel_tag_text(name, wheel);
    key.push_back(wheel ? 'w' : '-');
    key.append(tags);
}

// Each entry's key as a number, one per distinct key in page order; worked out without
// Python objects, so the GIL may be let go meanwhile.
struct EntryKeys {
    std::vector<std::uint32_t> ids;  // by entry
    std::size_t distinct = 0;
};

EntryKeys entry_keys(std::string_view body, const Page& page);

}  // namespace page_scan
