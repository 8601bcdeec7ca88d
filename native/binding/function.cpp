/*
 * Builds and runs the Python callables that expose a table of C++ method bodies. add_methods turns
 * each table entry into a function object whose names, signature and binder flags are computed
 * once. A call enters function_vectorcall, where bind fills an Args array with borrowed pointers,
 * applies defaults and checks; the call then either runs the plain body and tests its result or
 * hands the bound arguments to a new coroutine object. The remaining code gives the type the
 * attributes, pickling and garbage collection of a Python function. ready_function_type has to run
 * before the first make_function, because allocation reads the size set there.
 */
#include "binding/function.hpp"

#include <structmember.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "binding/coroutine.hpp"
#include "core/call.hpp"

namespace tarnwel {
namespace {

constexpr const char* kSubclassSentence =
    "Subclasses of builtin types are refused here; pass an instance of the type itself.";

FunctionObject* as_function(PyObject* self) {
    return reinterpret_cast<FunctionObject*>(self);
}

// ---- binding ---------------------------------------------------------------

std::size_t required_count(const MethodDef& def) {
    std::size_t n = 0;
    while (n < def.params.size() && def.params[n].fallback == Default::Required) ++n;
    return n;
}

// Argument errors are formatted with snprintf: every piece is C text, and the
// interpreter's own formatter costs more than the rest of a failed call.
template <class... A>
void type_error(const char* format, A... args) {
    // The longest message has to fit here. In type_test three names are cut to 200 bytes each, and
    // the fixed text plus the subclass sentence adds fewer than 140 bytes, so the total stays
    // below 768.
    char message[768];
    std::snprintf(message, sizeof message, format, args...);
    // A precision such as %.200s counts bytes and can cut a UTF-8 sequence in half; "replace"
    // turns the broken tail into a replacement character instead of failing. If the string cannot
    // be created, the error set by that failure stays in place of the TypeError.
    if (Ref text = Ref::steal(PyUnicode_DecodeUTF8(message, std::strlen(message), "replace"))) {
        PyErr_SetObject(PyExc_TypeError, text.get());
    }
}

// The precisions in the format fit the words passed in: "at least" is exactly 8 characters, and
// the plural suffix is at most 1. A count of 1 gives "argument", any other count "arguments".
void count_error(const MethodDef& def, const char* bound, std::size_t count, Py_ssize_t given) {
    type_error("%.200s() takes %.8s %zd positional argument%.1s (%zd given)", def.name, bound,
               static_cast<Py_ssize_t>(count), count == 1 ? "" : "s", given);
}

// Index of the parameter named `key`, or -1.  Keywords are nearly always interned,
// so identity is tried before comparing text.
Py_ssize_t find_param(PyObject* names, PyObject* key) {
    const Py_ssize_t n = PyTuple_GET_SIZE(names);
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (PyTuple_GET_ITEM(names, i) == key) return i;
    }
    // Reached when no name is the same object as the key, as with a keyword string built at run
    // time and passed through **kwargs. An unknown keyword pays for both passes.
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (PyUnicode_Compare(PyTuple_GET_ITEM(names, i), key) == 0) return i;
    }
    return -1;
}

// Returns a borrowed reference; callers that store the value have to take their own, as
// make_defaults does.
PyObject* default_value(Default fallback) {
    return fallback == Default::False ? Py_False : Py_None;
}

// Exact means the very type: where param.type is dict, an OrderedDict is refused, and because it
// is a subclass the message also gets the explanatory sentence. None passes only where None is the
// parameter's default.
bool type_test(const Param& param, PyObject* value) {
    if (Py_TYPE(value) == param.type) return true;
    if (value == Py_None && param.fallback == Default::None) return true;
    const bool subclass = PyObject_TypeCheck(value, param.type);
    type_error("Argument '%.200s' has incorrect type (expected %.200s, got %.200s)%s%s", param.name,
               param.type->tp_name, Py_TYPE(value)->tp_name, subclass ? ". " : "",
               subclass ? kSubclassSentence : "");
    return false;
}

// Binds a vectorcall argument vector to the parameters of `def`.  Returns false
// with the error set; `out` then holds nothing that needs releasing.
bool bind(const FunctionFields& f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
          Args& out) {
    const MethodDef& def = *f.def;
    const std::size_t n = def.params.size();
    const std::size_t required = f.required;
    // This test comes before the copy because out.values is a fixed array. With nargs at most n,
    // and n at most kMaxParams as the table must ensure, the copy cannot run past its end.
    if (static_cast<std::size_t>(nargs) > n) {
        count_error(def, required == n ? "exactly" : "at most", n, nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) out.values[i] = args[i];

    if (kwnames) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", def.name);
                return false;
            }
            const Py_ssize_t index = find_param(f.param_names.get(), key);
            if (index < 0) {
                // Python's formatter is used here, not type_error, because %U takes the keyword as
                // a string object, which snprintf cannot do.
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                             def.name, key);
                return false;
            }
            // A null slot means "not given yet", so this one test catches a keyword that repeats a
            // positional argument as well as a keyword given twice.
            if (out.values[index]) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                             def.name, key);
                return false;
            }
            // In the vectorcall layout keyword values follow the positional ones, in the order of
            // kwnames, so keyword k has its value at nargs + k.
            out.values[index] = args[nargs + k];
        }
    }

    for (std::size_t i = 0; i < n; ++i) {
        if (out.values[i]) continue;
        if (i < required) {
            // The number reported as given is the index of the first gap, not the number of
            // arguments passed. For parameters (self, a, b=None) called with self and b only, slot
            // 1 is empty and required is 2, so the message reads "takes at least 2 positional
            // arguments (1 given)".
            count_error(def, required == n ? "exactly" : "at least", required,
                        static_cast<Py_ssize_t>(i));
            return false;
        }
        out.values[i] = default_value(def.params[i].fallback);
    }

    // Runs after the defaults are filled in, so a None default on a Truth parameter reaches the
    // body as False. The truth test can run Python code and raise. Its result is one of the two
    // bool singletons, so the slot still needs no release.
    for (std::size_t i = 0; f.has_truth && i < n; ++i) {
        if (def.params[i].check != Check::Truth) continue;
        const int truth = PyObject_IsTrue(out.values[i]);
        if (truth < 0) return false;
        out.values[i] = truth ? Py_True : Py_False;
    }
    for (std::size_t i = 0; f.has_exact && i < n; ++i) {
        if (def.params[i].check == Check::Exact && !type_test(def.params[i], out.values[i])) {
            return false;
        }
    }
    return true;
}

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, std::size_t nargsf,
                              PyObject* kwnames) {
    FunctionObject* func = as_function(self);
    const MethodDef& def = *func->f.def;
    Args bound;
    // PyVectorcall_NARGS strips the flag bit that the interpreter may set in nargsf; the raw value
    // is not a usable count. A binding error returns here, without a traceback entry for the
    // method.
    if (!bind(func->f, args, PyVectorcall_NARGS(nargsf), kwnames, bound)) return nullptr;
    if (def.coroutine) return new_coroutine(func, bound);
    PyObject* result = guard<PyObject*>(nullptr, [&] {
        Ref value = def.plain(bound);
        // The result test runs while value still owns the object. On success ownership passes to
        // the caller; on failure value drops the object and the TypeError from check_result stays
        // set.
        return check_result(def, value.get()) ? value.release() : nullptr;
    });
    // The UTF-8 text is cached inside the string object and remains valid because full_name is
    // kept until the function is destroyed.
    if (!result) add_traceback_entry(PyUnicode_AsUTF8(func->f.full_name.get()));
    return result;
}

// ---- construction ----------------------------------------------------------

Ref make_defaults(const MethodDef& def) {
    // The tuple holds only the values of optional parameters, in table order. Python matches
    // __defaults__ to the last parameters, which is right only when the required ones lead.
    // Parameters (self, a, b=None, c=False) give (None, False).
    std::size_t count = 0;
    for (const Param& p : def.params) count += p.fallback != Default::Required;
    if (count == 0) return none();
    Ref tuple = check(PyTuple_New(static_cast<Py_ssize_t>(count)));
    Py_ssize_t i = 0;
    for (const Param& p : def.params) {
        if (p.fallback == Default::Required) continue;
        // PyTuple_SET_ITEM takes over a reference, so the borrowed singleton is given one of its
        // own and then released into the slot.
        PyTuple_SET_ITEM(tuple.get(), i++, Ref::borrow(default_value(p.fallback)).release());
    }
    return tuple;
}

Ref make_annotations(const MethodDef& def) {
    Ref dict = check(PyDict_New());
    for (const Param& p : def.params) {
        if (!p.annotation) continue;
        check_status(PyDict_SetItemString(dict.get(), p.name, text(p.annotation).get()));
    }
    if (def.return_annotation) {
        check_status(PyDict_SetItemString(dict.get(), "return", text(def.return_annotation).get()));
    }
    return dict;
}

Ref make_param_names(const MethodDef& def) {
    const auto n = static_cast<Py_ssize_t>(def.params.size());
    Ref names = check(PyTuple_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        // Interning makes the first pass of find_param succeed for ordinary keyword calls, since a
        // keyword written in source is normally the same interned object.
        PyTuple_SET_ITEM(names.get(), i,
                         check(PyUnicode_InternFromString(def.params[i].name)).release());
    }
    return names;
}

// A code object that carries the method's name, parameters and coroutine flag,
// so that `inspect` reports the real signature.
Ref make_code(const MethodDef& def, PyObject* qualname, PyObject* varnames) {
    // PyCode_NewEmpty yields a code object with a name but no parameters; the argument count,
    // names and flags are supplied in the last step. The count includes self.
    Ref code = Ref::steal(
        reinterpret_cast<PyObject*>(PyCode_NewEmpty("<dependency_resolver>", def.name, 1)));
    if (!code) raise_current();
    const auto n = static_cast<Py_ssize_t>(def.params.size());
    Ref argcount = check(PyLong_FromSsize_t(n));
    Ref flags =
        check(PyLong_FromLong(CO_OPTIMIZED | CO_NEWLOCALS | (def.coroutine ? CO_COROUTINE : 0)));
    return check(
        compat::code_with_signature(code.get(), argcount.get(), varnames, flags.get(), qualname));
}

// ---- attributes ------------------------------------------------------------

PyObject* get_ref(const Ref& ref) {
    // An empty field reads as None, so the getters never return null without an error set.
    return Ref::borrow(ref ? ref.get() : Py_None).release();
}

template <Ref FunctionFields::* Field>
PyObject* getter(PyObject* self, void*) {
    return get_ref(as_function(self)->f.*Field);
}

template <Ref FunctionFields::* Field>
int string_setter(PyObject* self, PyObject* value, void*) {
    // A null value means the attribute is being deleted, which is refused. Insisting on a string
    // also keeps __qualname__ usable by function_repr and function_reduce. Renaming does not reach
    // full_name or def->name, so tracebacks and argument errors keep the original names.
    if (!value || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "the value must be set to a string object");
        return -1;
    }
    as_function(self)->f.*Field = Ref::borrow(value);
    return 0;
}

template <Ref FunctionFields::* Field>
int any_setter(PyObject* self, PyObject* value, void*) {
    as_function(self)->f.*Field = Ref::borrow(value ? value : Py_None);
    return 0;
}

// Calls keep using the defaults of the method table; a new value is stored for
// introspection only, and the caller is told so.
template <Ref FunctionFields::* Field>
int defaults_setter(PyObject* self, PyObject* value, void*) {
    if (!value) value = Py_None;
    const bool tuple_field = Field == &FunctionFields::defaults;
    if (value != Py_None && !(tuple_field ? PyTuple_Check(value) : PyDict_Check(value))) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a %s object",
                     tuple_field ? "__defaults__" : "__kwdefaults__",
                     tuple_field ? "tuple" : "dict");
        return -1;
    }
    // The warning comes before the store: when warning filters turn it into an exception, the
    // setter fails and the old value is still in place.
    if (PyErr_WarnFormat(
            PyExc_RuntimeWarning, 1, "changes to %s of %s will not affect the values used in calls",
            tuple_field ? "__defaults__" : "__kwdefaults__", as_function(self)->f.def->name) < 0) {
        return -1;
    }
    as_function(self)->f.*Field = Ref::borrow(value);
    return 0;
}

int annotations_setter(PyObject* self, PyObject* value, void*) {
    if (value && value != Py_None && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    // Deleting the attribute or setting None empties the field, and the next read creates a new
    // dict.
    as_function(self)->f.annotations = value && value != Py_None ? Ref::borrow(value) : Ref();
    return 0;
}

PyObject* get_annotations(PyObject* self, void*) {
    return guard<PyObject*>(nullptr, [&] {
        Ref& annotations = as_function(self)->f.annotations;
        // The new dict is stored, not just returned, so that entries a caller adds to it are still
        // there on the next read.
        if (!annotations) annotations = check(PyDict_New());
        return annotations.new_ref();
    });
}

// asyncio recognises coroutine functions by this marker.
PyObject* get_is_coroutine(PyObject* self, void*) {
    FunctionFields& f = as_function(self)->f;
    if (!f.def->coroutine) return Ref::borrow(Py_False).release();
    if (!f.is_coroutine_marker) {
        Ref module = Ref::steal(PyImport_ImportModule("asyncio.coroutines"));
        Ref marker =
            module ? Ref::steal(PyObject_GetAttrString(module.get(), "_is_coroutine")) : Ref();
        if (!marker) {
            // Ordinary failures, such as a missing module or attribute, fall back to True, and
            // that fallback is cached too. Exceptions outside Exception, such as
            // KeyboardInterrupt, are passed on and nothing is cached.
            if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
            PyErr_Clear();
            marker = Ref::borrow(Py_True);
        }
        f.is_coroutine_marker = marker;
    }
    return f.is_coroutine_marker.new_ref();
}

// Entries with a null setter are read-only from Python.
PyGetSetDef function_getset[] = {
    {"__name__", getter<&FunctionFields::name>, string_setter<&FunctionFields::name>, nullptr,
     nullptr},
    {"__qualname__", getter<&FunctionFields::qualname>, string_setter<&FunctionFields::qualname>,
     nullptr, nullptr},
    {"__doc__", getter<&FunctionFields::doc>, any_setter<&FunctionFields::doc>, nullptr, nullptr},
    {"__module__", getter<&FunctionFields::module>, any_setter<&FunctionFields::module>, nullptr,
     nullptr},
    {"__defaults__", getter<&FunctionFields::defaults>, defaults_setter<&FunctionFields::defaults>,
     nullptr, nullptr},
    {"__kwdefaults__", getter<&FunctionFields::kwdefaults>,
     defaults_setter<&FunctionFields::kwdefaults>, nullptr, nullptr},
    {"__annotations__", get_annotations, annotations_setter, nullptr, nullptr},
    {"__code__", getter<&FunctionFields::code>, nullptr, nullptr, nullptr},
    {"__globals__", getter<&FunctionFields::globals>, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"_is_coroutine", get_is_coroutine, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Pickled by reference, like any module-level function.
PyObject* function_reduce(PyObject* self, PyObject*) {
    // Pickle takes a string returned by __reduce__ as the name of a global, here the dotted
    // "Class.method" path looked up in the function's module.
    return Ref::borrow(as_function(self)->f.qualname.get()).release();
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    // Access through the class passes no instance and yields the function itself; access through
    // an instance yields a bound method.
    if (!obj || obj == Py_None) return Ref::borrow(self).release();
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->f.qualname.get(), self);
}

// Every owned reference has to be visited, so a Ref added to FunctionFields belongs in this list
// as well; a cycle through an unvisited field would never be collected.
int function_traverse(PyObject* self, visitproc visit, void* arg) {
    FunctionObject* func = as_function(self);
    Py_VISIT(func->dict);
    for (Ref* ref :
         {&func->f.name, &func->f.qualname, &func->f.module, &func->f.doc, &func->f.defaults,
          &func->f.kwdefaults, &func->f.annotations, &func->f.code, &func->f.globals,
          &func->f.param_names, &func->f.full_name, &func->f.is_coroutine_marker}) {
        Py_VISIT(ref->get());
    }
    return 0;
}

int function_clear(PyObject* self) {
    FunctionObject* func = as_function(self);
    // The field is nulled before the dict is released at the end of this function, because
    // releasing it can run Python code that reaches this object again.
    Ref dict = Ref::steal(std::exchange(func->dict, nullptr));
    // qualname, param_names and full_name are left out on purpose: repr, pickling, the binder and
    // the traceback path use them without a null test, and a cleared function may still be reached
    // before it is destroyed.
    for (Ref* ref : {&func->f.module, &func->f.doc, &func->f.defaults, &func->f.kwdefaults,
                     &func->f.annotations, &func->f.globals, &func->f.is_coroutine_marker}) {
        ref->reset();
    }
    return 0;
}

void function_dealloc(PyObject* self) {
    // Untracking comes first so that a collection started during teardown does not traverse a
    // half-destroyed object. Weak references are cleared while the fields are still intact, and
    // the fields need an explicit destructor call because they were built by placement new.
    PyObject_GC_UnTrack(self);
    FunctionObject* func = as_function(self);
    if (func->weakrefs) PyObject_ClearWeakRefs(self);
    function_clear(self);
    func->f.~FunctionFields();
    Py_TYPE(self)->tp_free(self);
}

}  // namespace

PyTypeObject FunctionType = {
    PyVarObject_HEAD_INIT(nullptr, 0) "dependency_resolver.function",
};

void ready_function_type() {
    PyTypeObject& t = FunctionType;
    // Makes repeated calls harmless: a type that is already ready is left untouched.
    if (t.tp_flags & Py_TPFLAGS_READY) return;
    t.tp_basicsize = sizeof(FunctionObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                 Py_TPFLAGS_METHOD_DESCRIPTOR;
    t.tp_doc = "Method of the dependency resolver's classes.";
    t.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    t.tp_dictoffset = offsetof(FunctionObject, dict);
    t.tp_weaklistoffset = offsetof(FunctionObject, weakrefs);
    t.tp_call = PyVectorcall_Call;
    t.tp_descr_get = function_descr_get;
    t.tp_repr = function_repr;
    t.tp_getset = function_getset;
    t.tp_methods = function_methods;
    t.tp_traverse = function_traverse;
    t.tp_clear = function_clear;
    t.tp_dealloc = function_dealloc;
    // PyType_Ready supplies the inherited slots, among them the tp_free that function_dealloc
    // calls. tp_new is not inherited by a static type derived directly from object, so Python code
    // cannot create instances.
    check_status(PyType_Ready(&t));
}

bool check_result(const MethodDef& def, PyObject* result) {
    // None passes whatever type is declared, and a subclass instance does not pass. Where a type
    // is declared, result must not be null, since its type is read.
    if (!def.result_type || result == Py_None || Py_TYPE(result) == def.result_type) return true;
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", def.result_type->tp_name,
                 Py_TYPE(result)->tp_name);
    return false;
}

Ref make_function(const MethodDef& def, const char* class_name, PyObject* module_name,
                  PyObject* globals) {
    Ref qualname = check(PyUnicode_FromFormat("%s.%s", class_name, def.name));
    Ref param_names = make_param_names(def);
    auto uses = [&](Check check) {
        for (const Param& p : def.params) {
            if (p.check == check) return true;
        }
        return false;
    };
    // Everything that can fail is built before the object is allocated, so an error here leaves no
    // half-made function behind. Only the address of def is kept, so the table has to outlive the
    // function; class_name is used for formatting alone.
    FunctionFields fields{
        .def = &def,
        .required = required_count(def),
        .has_truth = uses(Check::Truth),
        .has_exact = uses(Check::Exact),
        .name = text(def.name),
        .qualname = qualname,
        .module = Ref::borrow(module_name),
        .doc = def.doc ? text(def.doc) : none(),
        .defaults = make_defaults(def),
        .kwdefaults = none(),
        .annotations = make_annotations(def),
        .code = make_code(def, qualname.get(), param_names.get()),
        .globals = Ref::borrow(globals),
        .param_names = param_names,
        .full_name = check(PyUnicode_FromFormat("%U.%U", module_name, qualname.get())),
        .is_coroutine_marker = {},
    };
    // The allocator leaves the members after the object header uninitialised. All of them are set,
    // with the fields constructed in place, before tracking begins, because from then on the
    // collector may call function_traverse.
    auto* func = PyObject_GC_New(FunctionObject, &FunctionType);
    if (!func) raise_current();
    func->vectorcall = function_vectorcall;
    func->dict = nullptr;
    func->weakrefs = nullptr;
    new (&func->f) FunctionFields(std::move(fields));
    PyObject_GC_Track(func);
    return Ref::steal(reinterpret_cast<PyObject*>(func));
}

void add_methods(PyObject* ns, std::span<const MethodDef> methods, const char* class_name,
                 PyObject* module_name, PyObject* globals) {
    for (const MethodDef& def : methods) {
        Ref func = make_function(def, class_name, module_name, globals);
        // The dict takes its own reference and func drops the local one. An existing entry of the
        // same name is replaced.
        check_status(PyDict_SetItemString(ns, def.name, func.get()));
    }
}

}  // namespace tarnwel
