// Numbering the entries of a page by a plain target's key.
#include "entry_key.hpp"

#include <unordered_map>

namespace page_scan {

EntryKeys entry_keys(std::string_view body, const Page& page) {
    EntryKeys keys;
    keys.ids.reserve(page.files.size());
    std::unordered_map<std::string, std::uint32_t> numbers;
    // The three strings are declared outside the loop so that their storage can be reused from
    // entry to entry.
    std::string key;
    std::string name_buffer;
    std::string requires_buffer;
    for (const FileRecord& file : page.files) {
        const std::string_view requires_python =
            file.has_requires_python ? span_bytes(body, file.requires_python, requires_buffer)
                                     : std::string_view{};
        entry_key(span_bytes(body, file.filename, name_buffer), file.has_requires_python,
                  requires_python, key);
        // The size is taken before the insertion, so new keys are numbered from 0, and a key
        // already there keeps its number: keys A, B, A give ids 0, 1, 0 and distinct 2.
        const auto found =
            numbers.try_emplace(key, static_cast<std::uint32_t>(numbers.size())).first;
        keys.ids.push_back(found->second);
    }
    keys.distinct = numbers.size();
    return keys;
}

}  // namespace page_scan
