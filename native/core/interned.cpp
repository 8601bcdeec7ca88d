/*
 * Links names and name tuples into two process-wide lists as they are constructed, then turns them
 * into Python objects in one pass. Construction stores only C pointers, so it can run before
 * Python does; intern_all_names needs a running interpreter.
 */
#include "core/interned.hpp"

#include "core/error.hpp"
#include "core/process_state.hpp"

namespace tarnwel {
namespace {
InternedName*& registry() {
    return process().names;
}
}  // namespace

InternedName::InternedName(const char* name_text) noexcept : text(name_text), next(registry()) {
    registry() = this;
}

InternedTuple::InternedTuple(const InternedName* const* members, std::size_t size) noexcept
    : names(members), count(size), next(process().name_tuples) {
    process().name_tuples = this;
}

void intern_all_names() {
    for (InternedName* name = registry(); name; name = name->next) {
        // A second call skips what an earlier one made, so pointers already handed out stay valid.
        if (name->value) continue;
        name->value = PyUnicode_InternFromString(name->text);
        if (!name->value) raise_current();
    }
    // Tuples come second because they copy the values of their names.
    for (InternedTuple* tuple = process().name_tuples; tuple; tuple = tuple->next) {
        if (tuple->value) continue;
        Ref made = check(PyTuple_New(static_cast<Py_ssize_t>(tuple->count)));
        for (std::size_t i = 0; i < tuple->count; ++i) {
            PyTuple_SET_ITEM(made.get(), static_cast<Py_ssize_t>(i),
                             Ref::borrow(tuple->names[i]->value).release());
        }
        tuple->value = made.release();
    }
}

}  // namespace tarnwel
