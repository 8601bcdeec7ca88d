// Numbering the entries of a page by a plain target's key.
#include "entry_key.hpp"

#include <unordered_map>

namespace page_scan {

EntryKeys entry_keys(std::string_view body, const Page& page) {
    EntryKeys keys;
    keys.ids.reserve(page.files.size());
    std::unordered_map<std::string, std::uint32_t> numbers;
    std::string key;
    std::string name_buffer;
    std::string requires_buffer;
    const auto text = [&](const Span& span, std::string& buffer) -> std::string_view {
        if (!span.escaped) {
            return body.substr(span.start, span.size);
        }
        buffer.clear();
        decode_string(body, span, buffer);
        return buffer;
    };
    for (const FileRecord& file : page.files) {
        const std::string_view requires_python = file.has_requires_python
                                                     ? text(file.requires_python, requires_buffer)
                                                     : std::string_view{};
        entry_key(text(file.filename, name_buffer), file.has_requires_python, requires_python, key);
        const auto found =
            numbers.try_emplace(key, static_cast<std::uint32_t>(numbers.size())).first;
        keys.ids.push_back(found->second);
    }
    keys.distinct = numbers.size();
    return keys;
}

}  // namespace page_scan
