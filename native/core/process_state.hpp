// Everything the module keeps for the life of the process, in one struct reached
// through `process()`.  The module lives in one interpreter per process, and none
// of this is ever destroyed: the interpreter may be gone when static destructors
// run.  Interned names and their tuples are nodes of their templates, registered
// here; a pattern re_call compiles stays with its template (regex.hpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>

#include "core/ref.hpp"

namespace tarnwel {

struct InternedName;
struct InternedTuple;

// Recycled memory for objects of a GC type made on every call or await.  The
// objects are untracked and cleared before they are kept.
class ObjectFreeList {
  public:
    template <class T>
    T* take(PyTypeObject* type) {
        if (count_ == 0) return PyObject_GC_New(T, type);
        PyObject* obj = items_[--count_];
        PyObject_Init(obj, type);
        return reinterpret_cast<T*>(obj);
    }
    void give(PyObject* obj) {
        // The finalized mark lives in the GC header and survives recycling: an object
        // later made in this memory would never warn or be closed on destruction.
        if (count_ < items_.size() && !PyObject_GC_IsFinalized(obj)) {
            items_[count_++] = obj;
        } else {
            PyObject_GC_Del(obj);
        }
    }

  private:
    std::array<PyObject*, 64> items_{};
    std::size_t count_ = 0;
};

// Recycled C++ coroutine frames, by size class: a resolution makes and drops
// several per package.  Used with the GIL held.
class FramePool {
  public:
    void* allocate(std::size_t size) {
        const std::size_t c = size_class(size);
        if (c < kClasses && count_[c] > 0) return free_[c][--count_[c]];
        return ::operator new(c < kClasses ? c * kGranule : size);
    }
    void release(void* frame, std::size_t size) noexcept {
        const std::size_t c = size_class(size);
        if (c < kClasses && count_[c] < kKept) {
            free_[c][count_[c]++] = frame;
            return;
        }
        ::operator delete(frame);
    }

  private:
    static constexpr std::size_t kGranule = 64;
    static constexpr std::size_t kClasses = 32;  // frames up to 2 KiB are recycled
    static constexpr std::size_t kKept = 16;     // per size class
    static std::size_t size_class(std::size_t size) { return (size + kGranule - 1) / kGranule; }

    std::array<std::array<void*, kKept>, kClasses> free_{};
    std::array<std::size_t, kClasses> count_{};
};

struct ProcessState {
    // Start-up: the interpreter that first created the module, the module object
    // whose execution has begun, and its __doc__ while the module is handed out
    // again (the interpreter resets __doc__ after the create step).
    std::int64_t interpreter_id = -1;
    Ref module;
    Ref reused_doc;

    // The namespace that module-level lookups read.
    Ref module_dict;
    Ref builtins_dict;

    // Every name registered for interning and every tuple of them, newest first.
    InternedName* names = nullptr;
    InternedTuple* name_tuples = nullptr;

    // The native coroutine type's cr_await getter, read once.
    getter native_cr_await = nullptr;
    void* native_cr_await_closure = nullptr;

    ObjectFreeList coroutines;
    ObjectFreeList await_iterators;
    FramePool frames;
};

namespace detail {
// Constant-initialised (so names may register before any dynamic initialiser
// runs) and never destroyed.
union ImmortalState {
    constexpr ImmortalState() : state() {}
    ~ImmortalState() {}
    ProcessState state;
};
extern constinit ImmortalState g_process;
}  // namespace detail

inline ProcessState& process() noexcept {
    return detail::g_process.state;
}

}  // namespace tarnwel
