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

void intern_all_names() {
    for (InternedName* name = registry(); name; name = name->next) {
        if (name->value) continue;
        name->value = PyUnicode_InternFromString(name->text);
        if (!name->value) raise_current();
    }
}

}  // namespace tarnwel
