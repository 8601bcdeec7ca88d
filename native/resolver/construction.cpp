// DependencyResolver.__init__ and _normalize_name.
#include <string>
#include <vector>

#include "core/call.hpp"
#include "core/globals.hpp"
#include "core/regex.hpp"
#include "resolver/methods.hpp"

namespace tarnwel::resolver {

// The client is built last, from the settings manager alone, and get_package_dependencies later
// fetches through it. Its class is looked up by name at call time, so rebinding PackageIndexClient
// in the module affects resolvers created afterwards.
Ref init(const Args& a) {
    PyObject *self = a[0], *settings_manager = a[1], *package_cache = a[2];
    setattr(self, str<"settings_manager">(), settings_manager);
    setattr(self, str<"package_cache">(), package_cache);
    Ref client = call(global(str<"PackageIndexClient">()).get(), settings_manager);
    setattr(self, str<"client">(), client.get());
    return none();
}

namespace {

constexpr bool is_name_separator(Py_UCS4 c) {
    return c == '-' || c == '_' || c == '.';
}

// re.sub("[-_.]+", "-", text) on an exact str, without the regular expression.
Ref fold_separators(PyObject* text) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    std::vector<Py_UCS4> out;
    out.reserve(static_cast<std::size_t>(length));
    bool in_run = false;
    for (Py_ssize_t i = 0; i < length; ++i) {
        // A str stores its characters in units of 1, 2 or 4 bytes, and kind selects the right
        // width for the read.
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (is_name_separator(c)) {
            // Only the first separator of a run writes a dash: "a-_.b" becomes "a-b". Runs at the
            // ends are folded too, not stripped, so "_x_" becomes "-x-".
            if (!in_run) out.push_back('-');
            in_run = true;
            continue;
        }
        in_run = false;
        out.push_back(c);
    }
    // Python narrows the 4-byte buffer to the smallest storage that fits, so the result is an
    // ordinary str.
    return check(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(),
                                           static_cast<Py_ssize_t>(out.size())));
}

// The same for ASCII text, lower-cased on the way.
Ref fold_ascii(PyObject* name) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(name);
    // ASCII text is stored one byte per character, which makes this direct read valid; the caller
    // must have checked for it.
    const char* in = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(name));
    std::string out;
    out.reserve(static_cast<std::size_t>(length));
    bool in_run = false;
    for (Py_ssize_t i = 0; i < length; ++i) {
        char c = in[i];
        if (is_name_separator(static_cast<unsigned char>(c))) {
            if (!in_run) out += '-';
            in_run = true;
            continue;
        }
        in_run = false;
        // Upper and lower case lie 32 apart in ASCII: 'A' is 65 and 'a' is 97. "Foo__Bar.baz" thus
        // comes out as "foo-bar-baz".
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    }
    return check(PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size())));
}

}  // namespace

// PEP 503: lower-cased, every run of "-", "_" and "." folded into one "-".
Ref normalize_name(const Args& a) {
    // The direct folds stand in for re.sub only while this test holds; otherwise the pattern call
    // does the work on the lowered name.
    if (!re_is_standard<"sub">()) {
        Ref lowered = call_method(a[1], str<"lower">());
        return re_call<"sub", "[-_.]+">(str<"-">(), lowered.get());
    }
    // Other text needs Python's own lower(), which can change the length: "İ" becomes two code
    // points. fold_separators therefore measures the lowered string, not the original.
    if (PyUnicode_IS_ASCII(a[1])) return fold_ascii(a[1]);
    // Lower-casing never makes a separator, so folding after it is the same.
    return fold_separators(call_method(a[1], str<"lower">()).get());
}

}  // namespace tarnwel::resolver
