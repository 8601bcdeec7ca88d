// Start-up: the module definition, the create and exec steps, and the statements
// that build the module namespace.
#include <initializer_list>
#include <utility>

#include "binding/coroutine.hpp"
#include "binding/function.hpp"
#include "core/call.hpp"
#include "core/globals.hpp"
#include "core/process_state.hpp"
#include "records/records.hpp"
#include "resolver/resolver_class.hpp"

namespace tarnwel {
namespace {

constexpr const char* kModuleDoc =
    "\n"
    "Dependency Resolver - Resolves package dependencies from configured indexes.\n"
    "\n"
    "This module provides:\n"
    "- Dependency tree building from package metadata\n"
    "- Version compatibility resolution\n"
    "- Conflict detection with first-wins strategy\n"
    "- Ordered installation list generation\n";

// ---- imports, with the semantics of the corresponding statements -------------

Ref import_module(const char* name, PyObject* globals, PyObject* fromlist, int level) {
    // Level 0 is an absolute import; 1 starts at the module's own package and 2 at its parent.
    // Relative levels find that package through globals, where the create step puts `__package__`.
    Ref name_obj = text(name);
    return check(
        PyImport_ImportModuleLevelObject(name_obj.get(), globals, nullptr, fromlist, level));
}

void bind(PyObject* globals, const char* name, PyObject* value) {
    check_status(PyDict_SetItemString(globals, name, value));
}

// import <name>
void import_as_name(PyObject* globals, const char* name) {
    // Without a fromlist, importing `a.b` would return `a`, so this fits undotted names such as
    // `asyncio`.
    Ref module = import_module(name, globals, nullptr, 0);
    bind(globals, name, module.get());
}

// from <module> import <names...>, binding the names one by one.
void import_from(PyObject* globals, const char* module_name, int level,
                 std::initializer_list<const char*> names) {
    // The fromlist makes the import return the named submodule, `packaging.version` rather than
    // `packaging`, and also drives the binding loop.
    Ref fromlist = check(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    Py_ssize_t i = 0;
    for (const char* name : names) PyTuple_SET_ITEM(fromlist.get(), i++, text(name).release());
    Ref module = import_module(module_name, globals, fromlist.get(), level);
    for (i = 0; i < PyTuple_GET_SIZE(fromlist.get()); ++i) {
        PyObject* name = PyTuple_GET_ITEM(fromlist.get(), i);
        Ref value = Ref::steal(PyObject_GetAttr(module.get(), name));
        if (!value) {
            // A missing name becomes ImportError, which import_packaging can catch; any other
            // failure of the lookup passes through unchanged.
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_current();
            PyErr_Clear();
            raise(PyExc_ImportError, "cannot import name %S", name);
        }
        check_status(PyDict_SetItem(globals, name, value.get()));
    }
}

// `packaging` is optional: without it the resolver honours exact pins only.
void import_packaging(PyObject* globals) {
    try {
        import_from(globals, "packaging.specifiers", 0, {"SpecifierSet", "InvalidSpecifier"});
        import_from(globals, "packaging.version", 0, {"Version", "InvalidVersion"});
        bind(globals, "PACKAGING_AVAILABLE", Py_True);
    } catch (PyError& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        // All four names are reset, even if the first import succeeded and bound two of them, so
        // they are usable together or not at all.
        for (const char* name : {"SpecifierSet", "InvalidSpecifier", "Version", "InvalidVersion"}) {
            bind(globals, name, Py_None);
        }
        bind(globals, "PACKAGING_AVAILABLE", Py_False);
    }
}

void warn_on_version_mismatch() {
    const char* version = Py_GetVersion();
    int major = 0, minor = 0;
    // For "3.11.4" the first loop gives major 3, the second minor 11, and parsing stops at the
    // second dot.
    for (; *version >= '0' && *version <= '9'; ++version) major = major * 10 + (*version - '0');
    if (*version == '.') ++version;
    for (; *version >= '0' && *version <= '9'; ++version) minor = minor * 10 + (*version - '0');
    if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) return;
    char message[200];
    PyOS_snprintf(message, sizeof message,
                  "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                  PY_MAJOR_VERSION, PY_MINOR_VERSION, kModuleName, "does not match", major, minor);
    check_status(PyErr_WarnEx(PyExc_RuntimeWarning, message, 1));
}

// Fills the module dict in the order a Python module body would run. The namespace is set first
// because global() reads it, and the imports and logger come before the classes. A failure at any
// step throws and leaves the names bound so far in the dict.
void run_statements(PyObject* module) {
    PyObject* globals = PyModule_GetDict(module);
    Ref builtins = import_module("builtins", globals, nullptr, 0);
    bind(globals, "__builtins__", builtins.get());
    set_module_namespace(globals, PyModule_GetDict(builtins.get()));
    warn_on_version_mismatch();

    import_as_name(globals, "asyncio");
    import_as_name(globals, "logging");
    import_as_name(globals, "re");
    import_from(globals, "dataclasses", 0, {"dataclass", "field"});
    import_from(globals, "typing", 0, {"List", "Dict", "Set", "Optional", "Tuple"});
    import_from(globals, "packages.package_index_client", 1, {"PackageIndexClient"});
    import_packaging(globals);
    import_from(globals, "logging_config", 2, {"setup_logging_subprocess", "get_logger"});
    Ref get_logger = global(str<"get_logger">());
    Ref logger = call(get_logger.get(), global(str<"__name__">()).get());
    bind(globals, "logger", logger.get());

    for (const ClassDef* def :
         {&kPackageSpec, &kResolvedPackage, &kResolutionResult, &kDependencyResolver}) {
        // Binding each class before the next is defined lets a later definition find it in
        // globals.
        bind(globals, def->name, define_class(*def, globals).get());
    }
    bind(globals, "__test__", check(PyDict_New()).get());
}

// ---- slots -----------------------------------------------------------------

// Copies spec.<attr> to module.<name>; a missing attribute is skipped.
void copy_spec_attribute(PyObject* spec, PyObject* module_dict, const char* attr, const char* name,
                         bool skip_none) {
    PyObject* value = nullptr;
    Ref attr_name = text(attr);
    check_status(compat::get_optional_attr(spec, attr_name.get(), &value));
    Ref owned = Ref::steal(value);
    if (!owned || (skip_none && owned.is(Py_None))) return;
    check_status(PyDict_SetItemString(module_dict, name, owned.get()));
}

// Returns a new module on the first load, and the existing one once its exec step has begun. A
// load from another interpreter is refused, since the process state holds objects of the first.
PyObject* module_create(PyObject* spec, PyModuleDef*) {
    ProcessState& state = process();
    const std::int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (state.interpreter_id == -1) {
        state.interpreter_id = current;
    } else if (current != state.interpreter_id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    if (state.module) {
        PyObject* doc =
            PyDict_GetItemWithError(PyModule_GetDict(state.module.get()), str<"__doc__">());
        if (!doc && PyErr_Occurred()) return nullptr;
        state.reused_doc = Ref::borrow(doc);
        return state.module.new_ref();
    }
    return guard<PyObject*>(nullptr, [&] {
        // The names must be interned before `str<"name">` is used below; until then it returns
        // null.
        intern_all_names();
        Ref name = getattr(spec, str<"name">());
        Ref module = check(PyModule_NewObject(name.get()));
        PyObject* dict = PyModule_GetDict(module.get());
        copy_spec_attribute(spec, dict, "loader", "__loader__", false);
        copy_spec_attribute(spec, dict, "origin", "__file__", false);
        copy_spec_attribute(spec, dict, "parent", "__package__", false);
        // A plain module has None here; setting `__path__` would make it look like a package.
        copy_spec_attribute(spec, dict, "submodule_search_locations", "__path__", true);
        return module.release();
    });
}

// Runs the statements for the first module it is given. The same module coming back only gets its
// docstring restored; a different one is refused while the first is held.
int module_exec(PyObject* module) {
    ProcessState& state = process();
    // Moving the docstring out first empties the shared slot on every return path.
    Ref reused_doc = std::move(state.reused_doc);
    if (state.module) {
        if (state.module.is(module)) {
            if (!reused_doc) return 0;
            return PyDict_SetItem(PyModule_GetDict(module), str<"__doc__">(), reused_doc.get());
        }
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'dependency_resolver' has already been imported. Re-initialisation "
                        "is not supported.");
        return -1;
    }
    // Recorded before the statements run, so a nested create step during them returns this object
    // instead of a second module.
    state.module = Ref::borrow(module);
    const int status = guard(-1, [&] {
        intern_all_names();
        ready_function_type();
        ready_coroutine_types();
        run_statements(module);
        return 0;
    });
    if (status == 0) return 0;
    if (PyErr_Occurred()) {
        add_traceback_entry("init tarnwel_master.business_layer.dependency_resolver");
    } else {
        PyErr_SetString(PyExc_ImportError,
                        "init tarnwel_master.business_layer.dependency_resolver");
    }
    // Forgetting the failed module lets a later import create and run a new one instead of being
    // refused.
    state.module.reset();
    return -1;
}

// The definition below keeps a pointer into this array, so the array needs static storage.
auto module_slots = compat::module_slots({
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
});

// The size of 0 asks for no per-module memory, as the state lives in process(); it must not be
// negative for a definition with slots.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "dependency_resolver",
    kModuleDoc,
    0,
    nullptr,
    module_slots.data(),
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace tarnwel

// Returns the definition, not a module; the import system then runs the create slot and the exec
// slot in turn.
PyMODINIT_FUNC PyInit_dependency_resolver() {
    return PyModuleDef_Init(&tarnwel::module_def);
}
