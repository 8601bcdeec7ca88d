// Building the kept file entries of a scanned page, and asking the filter which to keep.
#include "page_entries.hpp"

#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace page_scan {
namespace {

// Strings of one page with escapes are decoded through these buffers.
struct Texts {
    // Not a copy: the keys of `repeated` are views into these bytes, so the body must outlive this
    // struct.
    std::string_view body;
    std::string scratch;
    // Texts that repeat from entry to entry (digest names, Requires-Python), made once.
    std::unordered_map<std::string_view, OwnedRef> repeated;

    // The span's UTF-8 bytes, escaped ones in `scratch` until its next use.
    std::string_view bytes(const Span& span) { return span_bytes(body, span, scratch); }
};

// `ascii` is a promise about `utf8` itself: a byte of 0x80 or above would corrupt a str created
// with maximum character 127. Without the promise the bytes go through the strict decoder, which
// raises on malformed UTF-8.
OwnedRef str_of(std::string_view utf8, bool ascii) {
    if (ascii) {
        // Copied straight in: the scanner has seen every byte is below 0x80.
        OwnedRef text = OwnedRef::steal(PyUnicode_New(static_cast<Py_ssize_t>(utf8.size()), 127));
        if (!utf8.empty()) {
            std::memcpy(PyUnicode_1BYTE_DATA(text.get()), utf8.data(), utf8.size());
        }
        return text;
    }
    return OwnedRef::steal(
        PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), nullptr));
}

OwnedRef text_of(Texts& texts, const Span& span) {
    return str_of(texts.bytes(span), span.ascii && !span.escaped);
}

// Escaped spans bypass the map because their decoded bytes sit in `scratch`, which the next decode
// overwrites; a key must view the body.
OwnedRef repeated_text(Texts& texts, const Span& span) {
    if (span.escaped) {
        return text_of(texts, span);
    }
    const auto [found, fresh] =
        texts.repeated.try_emplace(texts.body.substr(span.start, span.size));
    // A fresh slot holds an empty OwnedRef until the text is made. If that fails the slot is
    // erased, or a later lookup would find it and hand out a null reference with no error raised.
    if (fresh) {
        try {
            found->second = text_of(texts, span);
        } catch (...) {
            texts.repeated.erase(found);
            throw;
        }
    }
    return OwnedRef::borrow(found->second.get());
}

OwnedRef none() {
    return OwnedRef::borrow(Py_None);
}

// `first` counts spans, not pairs: with first = 4 and count = 2, the keys are at 4 and 6 and their
// values at 5 and 7.
OwnedRef pairs_dict(Texts& texts, const Page& page, const Pairs& pairs) {
    OwnedRef dict = OwnedRef::steal(PyDict_New());
    for (std::size_t i = 0; i < pairs.count; ++i) {
        const std::size_t at = pairs.first + 2 * i;
        OwnedRef key = repeated_text(texts, page.pairs[at]);
        OwnedRef value = text_of(texts, page.pairs[at + 1]);
        // A key sent twice keeps its first place and its last value, as json.loads has it.
        if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) {
            throw PythonError{};
        }
    }
    return dict;
}

bool starts_with_absolute(std::string_view link) {
    return link.starts_with("https://") || link.starts_with("http://");
}

// The entry's location: its link joined to the page unless plainly absolute, the
// fragment cut off.
OwnedRef location(Texts& texts, const Span& url, PyObject* join) {
    const std::string_view link = texts.bytes(url);
    if (starts_with_absolute(link) && link.find('?') == std::string_view::npos) {
        return str_of(link.substr(0, link.find('#')), url.ascii && !url.escaped);
    }
    OwnedRef sent = str_of(link, url.ascii && !url.escaped);
    PyObject* args[] = {sent.get()};
    OwnedRef joined = OwnedRef::steal(PyObject_Vectorcall(join, args, 1, nullptr));
    if (!PyUnicode_Check(joined.get())) {
        PyErr_SetString(PyExc_TypeError, "join must return str");
        throw PythonError{};
    }
    const Py_ssize_t length = PyUnicode_GET_LENGTH(joined.get());
    const Py_ssize_t hash = PyUnicode_FindChar(joined.get(), '#', 0, length, 1);
    // -2 is a failed search with the exception set; -1 means there is no '#'. The index counts
    // characters, as PyUnicode_Substring expects.
    if (hash == -2) {
        throw PythonError{};
    }
    if (hash < 0) {
        return joined;
    }
    return OwnedRef::steal(PyUnicode_Substring(joined.get(), 0, hash));
}

// The values stay in `items` until the tuple exists, so a throw part way releases those already
// made.
OwnedRef entry_tuple(Texts& texts, const Page& page, const FileRecord& file, PyObject* join) {
    OwnedRef items[8];
    items[0] = text_of(texts, file.filename);
    items[1] = location(texts, file.url, join);
    items[2] = pairs_dict(texts, page, file.hashes);
    items[3] = file.has_requires_python ? repeated_text(texts, file.requires_python) : none();
    // Python sees three cases: the reason's text, an empty str for yanked without a reason, and
    // None for not yanked.
    switch (file.yanked) {
        case Yanked::reason:
            items[4] = text_of(texts, file.yank_reason);
            break;
        case Yanked::yes:
            items[4] = OwnedRef::steal(PyUnicode_New(0, 0));
            break;
        case Yanked::no:
            items[4] = none();
            break;
    }
    // An empty dict says metadata exists without hashes; None covers both an explicit no and an
    // absent value.
    switch (file.metadata) {
        case Metadata::hashes:
            items[5] = pairs_dict(texts, page, file.metadata_hashes);
            break;
        case Metadata::yes:
            items[5] = OwnedRef::steal(PyDict_New());
            break;
        case Metadata::no:
        case Metadata::unset:
            items[5] = none();
            break;
    }
    // A negative size is reported as None, like a missing one.
    items[6] = file.has_size && file.size >= 0
                   ? OwnedRef::steal(PyLong_FromLongLong(static_cast<long long>(file.size)))
                   : none();
    items[7] = file.has_upload_time ? text_of(texts, file.upload_time) : none();
    OwnedRef tuple = OwnedRef::steal(PyTuple_New(8));
    for (Py_ssize_t i = 0; i < 8; ++i) {
        // PyTuple_SET_ITEM takes over the reference, hence release(); nothing in this loop can
        // fail and leave the tuple half filled.
        PyTuple_SET_ITEM(tuple.get(), i, items[i].release());
    }
    return tuple;
}

bool asked(PyObject* keep, Texts& texts, const FileRecord& file) {
    OwnedRef name = text_of(texts, file.filename);
    OwnedRef requires_python =
        file.has_requires_python ? text_of(texts, file.requires_python) : none();
    PyObject* args[] = {name.get(), requires_python.get()};
    OwnedRef answer = OwnedRef::steal(PyObject_Vectorcall(keep, args, 2, nullptr));
    // `keep` may return any object: its truth value decides, and -1 means working that out raised.
    const int truth = PyObject_IsTrue(answer.get());
    if (truth < 0) {
        throw PythonError{};
    }
    return truth != 0;
}

// One flag per file, in page order. With keys, ids 0, 1, 0 lead to two calls, for the first two
// files, and the third reuses the first answer. `ids` must have an entry for each file, each below
// `distinct`.
std::vector<bool> kept_flags(Texts& texts, const Page& page, PyObject* keep,
                             const EntryKeys* keys) {
    std::vector<bool> kept(page.files.size(), true);
    if (keep == Py_None) {
        return kept;
    }
    if (keys == nullptr) {
        for (std::size_t i = 0; i < page.files.size(); ++i) {
            kept[i] = asked(keep, texts, page.files[i]);
        }
        return kept;
    }
    enum Answer : signed char { unasked = -1, no = 0, yes = 1 };
    std::vector<Answer> answers(keys->distinct, unasked);
    for (std::size_t i = 0; i < page.files.size(); ++i) {
        Answer& answer = answers[keys->ids[i]];
        if (answer == unasked) {
            answer = asked(keep, texts, page.files[i]) ? yes : no;
        }
        kept[i] = answer == yes;
    }
    return kept;
}

}  // namespace

OwnedRef span_text(std::string_view body, const Span& span) {
    Texts texts{body, {}, {}};
    return text_of(texts, span);
}

// One Texts serves the whole call, so entries with the same unescaped digest name or
// requires-python share one str. The list keeps page order, and an exception from `keep` or `join`
// discards what was built.
OwnedRef kept_entries(std::string_view body, const Page& page, PyObject* keep,
                      const EntryKeys* keys, PyObject* join) {
    Texts texts{body, {}, {}};
    // Every entry is asked before any is built, as the Python reader does.
    const std::vector<bool> kept = kept_flags(texts, page, keep, keys);
    OwnedRef entries = OwnedRef::steal(PyList_New(0));
    for (std::size_t i = 0; i < page.files.size(); ++i) {
        if (kept[i]) {
            OwnedRef entry = entry_tuple(texts, page, page.files[i], join);
            // PyList_Append takes its own reference, so `entry` still drops its one at the end of
            // the block.
            if (PyList_Append(entries.get(), entry.get()) < 0) {
                throw PythonError{};
            }
        }
    }
    return entries;
}

}  // namespace page_scan
