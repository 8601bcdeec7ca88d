// A test-only extension over the version engine alone (never shipped): the
// engine's answers, side by side with packaging's in the differential tests.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <deque>
#include <optional>
#include <string>

#include "versions/ascii_text.hpp"
#include "versions/rules.hpp"
#include "versions/specifier.hpp"
#include "versions/version.hpp"

namespace v = tarnwel::versions;

namespace {

// Sets the exception and returns null in one call, so a caller can write `return refused();`.
// LookupError keeps a refusal apart from the ValueError used for bad input.
PyObject* refused() {
    PyErr_SetString(PyExc_LookupError, "refused");
    return nullptr;
}

// The engine's text of `s`, or nullopt (refused).
std::optional<std::string> text_of(PyObject* s) {
    // Subclasses of str are refused too. The "U" format in the callers lets them through, so this
    // is where they stop.
    if (!PyUnicode_CheckExact(s)) return std::nullopt;
    const auto n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(s));
    // CPython stores a str with 1, 2 or 4 bytes per character, so the pointer type must match the
    // kind; the length counts characters, not bytes. The 1-byte kind reaches U+00FF, so "é" lands
    // there without being ASCII.
    switch (PyUnicode_KIND(s)) {
        case PyUnicode_1BYTE_KIND:
            return v::to_ascii(PyUnicode_1BYTE_DATA(s), n);
        case PyUnicode_2BYTE_KIND:
            return v::to_ascii(PyUnicode_2BYTE_DATA(s), n);
        default:
            return v::to_ascii(PyUnicode_4BYTE_DATA(s), n);
    }
}

// parse(text) -> None (invalid) or (is_prerelease, is_devrelease); LookupError if refused.
PyObject* probe_parse(PyObject*, PyObject* arg) {
    auto text = text_of(arg);
    if (!text) return refused();
    v::Version version;
    if (!v::parse_version(*text, version)) Py_RETURN_NONE;
    // "O" takes its own references, so the borrowed Py_True and Py_False need no increment.
    return Py_BuildValue("(OO)", version.is_prerelease() ? Py_True : Py_False,
                         version.is_devrelease() ? Py_True : Py_False);
}

// compare(a, b) -> -1, 0 or 1 for two valid versions.
PyObject* probe_compare(PyObject*, PyObject* args) {
    PyObject *a, *b;
    // "U" yields borrowed references that the args tuple keeps alive, so nothing is released here.
    if (!PyArg_ParseTuple(args, "UU", &a, &b)) return nullptr;
    auto ta = text_of(a), tb = text_of(b);
    // Both texts are converted before either is parsed, so a refused text beside an invalid one
    // gives LookupError, not ValueError.
    if (!ta || !tb) return refused();
    v::Version va, vb;
    if (!v::parse_version(*ta, va) || !v::parse_version(*tb, vb)) {
        PyErr_SetString(PyExc_ValueError, "invalid version");
        return nullptr;
    }
    return PyLong_FromLong(v::compare(va, vb));
}

// contains(release, spec, version, prereleases) -> True, False, "raises",
// "invalid" (spec) or LookupError if refused.
PyObject* probe_contains(PyObject*, PyObject* args) {
    const char* release;
    PyObject *spec, *version;
    int prereleases;
    // "s" points into the str's own UTF-8 buffer, which must not be freed; "p" accepts any object
    // and stores its truth value.
    if (!PyArg_ParseTuple(args, "sUUp", &release, &spec, &version, &prereleases)) return nullptr;
    const v::Rules* rules = v::rules_for_release(release);
    if (!rules) {
        PyErr_SetString(PyExc_ValueError, "unknown release");
        return nullptr;
    }
    auto ts = text_of(spec), tv = text_of(version);
    if (!ts || !tv) return refused();
    v::SpecifierSet set;
    // The specifier is judged first: if both it and the version are invalid, the result is
    // "invalid", not ValueError.
    if (!v::parse_specifier_set(*ts, set)) return PyUnicode_FromString("invalid");
    v::Version parsed;
    if (!v::parse_version(*tv, parsed)) {
        PyErr_SetString(PyExc_ValueError, "invalid version");
        return nullptr;
    }
    switch (v::contains(set, parsed, prereleases != 0, *rules)) {
        case v::Answer::yes:
            Py_RETURN_TRUE;
        case v::Answer::no:
            Py_RETURN_FALSE;
        case v::Answer::raises:
            return PyUnicode_FromString("raises");
        // Leaves the switch for the shared refusal below, the same LookupError as for refused
        // text.
        case v::Answer::refused:
            break;
    }
    return refused();
}

// known(release) -> whether the engine has rules for that packaging release.
PyObject* probe_known(PyObject*, PyObject* arg) {
    // Null means an exception is already set, for instance TypeError for a non-str.
    const char* release = PyUnicode_AsUTF8(arg);
    if (!release) return nullptr;
    return PyBool_FromLong(v::rules_for_release(release) != nullptr);
}

PyMethodDef probe_methods[] = {
    {"parse", probe_parse, METH_O, nullptr},
    {"compare", probe_compare, METH_VARARGS, nullptr},
    {"contains", probe_contains, METH_VARARGS, nullptr},
    {"known", probe_known, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef probe_module = {
    PyModuleDef_HEAD_INIT,
    "_versions_probe",
    nullptr,
    -1,
    probe_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// The import system looks this symbol up by name, so it must match the module name and stay
// outside the unnamed namespace.
PyMODINIT_FUNC PyInit__versions_probe() {
    return PyModule_Create(&probe_module);
}
