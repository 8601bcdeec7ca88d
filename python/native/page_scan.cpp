// The module tarnwel_master.business_layer.packages._page_scan: a JSON project page read
// in one validating pass, with Python objects made only for the entries kept.
#include <new>
#include <string_view>

#include "owned_ref.hpp"
#include "page_entries.hpp"
#include "page_records.hpp"

namespace page_scan {
namespace {

// Below this the pass is over before another thread could make use of the GIL.
constexpr Py_ssize_t kReleaseBytes = 64 << 10;

// The GIL let go for a scope, when asked to.
class ThreadsAllowed {
  public:
    explicit ThreadsAllowed(bool release) noexcept
        : state_(release ? PyEval_SaveThread() : nullptr) {}
    ThreadsAllowed(const ThreadsAllowed&) = delete;
    ThreadsAllowed& operator=(const ThreadsAllowed&) = delete;
    ~ThreadsAllowed() {
        if (state_ != nullptr) {
            PyEval_RestoreThread(state_);
        }
    }

  private:
    PyThreadState* state_;
};

OwnedRef scan(PyObject* const* args) {
    PyObject* body = args[0];
    PyObject* keep = args[1];
    PyObject* join = args[3];
    PyObject* check = args[4];
    const int plain = PyObject_IsTrue(args[2]);
    if (plain < 0) {
        throw PythonError{};
    }
    if (!PyBytes_CheckExact(body)) {
        return OwnedRef::borrow(Py_None);
    }
    // The body is immutable and held by the caller while the GIL is let go.
    const std::string_view text(PyBytes_AS_STRING(body),
                                static_cast<std::size_t>(PyBytes_GET_SIZE(body)));
    Page page;
    EntryKeys keys;
    bool taken = false;
    bool out_of_memory = false;
    {
        const ThreadsAllowed released(PyBytes_GET_SIZE(body) > kReleaseBytes);
        try {
            taken = scan_page(text, page);
            if (taken && plain) {
                keys = entry_keys(text, page);
            }
        } catch (const std::bad_alloc&) {
            out_of_memory = true;
        }
    }
    if (out_of_memory) {
        throw std::bad_alloc();
    }
    if (!taken) {
        return OwnedRef::borrow(Py_None);
    }
    OwnedRef version = span_text(text, page.api_version);
    OwnedRef count = OwnedRef::steal(PyLong_FromSize_t(page.files.size()));
    PyObject* checked[] = {version.get(), count.get()};
    OwnedRef::steal(PyObject_Vectorcall(check, checked, 2, nullptr));
    return kept_entries(text, page, keep, plain ? &keys : nullptr, join);
}

PyObject* page_scan_scan(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (nargs != 5) {
        PyErr_Format(PyExc_TypeError, "scan() takes 5 positional arguments (%zd given)", nargs);
        return nullptr;
    }
    try {
        return scan(args).release();
    } catch (const PythonError&) {
        return nullptr;
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception in the page scanner");
        return nullptr;
    }
}

PyMethodDef page_scan_methods[] = {
    {"scan", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(page_scan_scan)),
     METH_FASTCALL,
     "scan($module, body, keep, plain, join, check, /)\n--\n\n"
     "The kept file entries of a JSON project page, or None when the page is not one\n"
     "this scanner reads in full.  check(api_version, entry_count) is called first;\n"
     "keep(filename, requires_python) then for every entry (once per distinct key when\n"
     "plain); join(url) for each kept link that is not plainly absolute."},
    {nullptr, nullptr, 0, nullptr},
};

// Multi-phase init with no state and no exec step: nothing to set up.
PyModuleDef_Slot page_scan_slots[] = {
    {0, nullptr},
};

PyModuleDef page_scan_module = {
    PyModuleDef_HEAD_INIT,
    "tarnwel_master.business_layer.packages._page_scan",
    "Native helper of the package index client: scans a JSON Simple API page once and\n"
    "builds objects only for the file entries the target can use.  Optional: without it\n"
    "the pure-Python page path runs.\n",
    0,
    page_scan_methods,
    page_scan_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace page_scan

PyMODINIT_FUNC PyInit__page_scan() {
    return PyModuleDef_Init(&page_scan::page_scan_module);
}
