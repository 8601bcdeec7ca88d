// The host's optional page scanner: module definition and init.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

constexpr const char* kModuleDoc =
    "Native helper of the package index client: scans a JSON Simple API page once and\n"
    "builds objects only for the file entries the target can use.  Optional: without it\n"
    "the pure-Python page path runs.\n";

PyMethodDef module_methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

// Multi-phase init with no state and no exec step: nothing to set up yet.
PyModuleDef_Slot module_slots[] = {
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "tarnwel_master.business_layer.packages._page_scan",
    kModuleDoc,
    0,
    module_methods,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__page_scan() {
    return PyModuleDef_Init(&module_def);
}
