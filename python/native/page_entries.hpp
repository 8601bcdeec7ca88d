// The Python side of a scanned page: the filter asked and the kept entries built.
#pragma once

#include <string_view>

#include "entry_key.hpp"
#include "owned_ref.hpp"
#include "page_records.hpp"

namespace page_scan {

// The string a span holds, as a new str.
OwnedRef span_text(std::string_view body, const Span& span);

// The kept entries of `page` as a list of tuples (filename, link, hashes,
// requires-python, yank reason, metadata hashes, size, upload time).  `keep` (None: all
// kept) is asked (filename, requires-python) for every entry, in order, before any
// entry is built; given `keys`, its answer depends on the entry's key alone and is asked
// once per key.  `join` makes a link that is not plainly absolute into one.
OwnedRef kept_entries(std::string_view body, const Page& page, PyObject* keep,
                      const EntryKeys* keys, PyObject* join);

}  // namespace page_scan
