// Task: the C++20 coroutine that carries the body of a coroutine method.  Its body
// `co_await`s Python awaitables; the module's coroutine object (coroutine.hpp)
// drives it and passes every value the awaited object yields up to its own resumer,
// so the C++ body reads like the `async def` it stands for.
#pragma once

#include <coroutine>
#include <optional>
#include <utility>

#include "core/error.hpp"

namespace tarnwel {

// Coroutine frames are recycled: a resolution makes and drops several per package.
// Called with the GIL held, like everything that creates or destroys a Task.
void* allocate_frame(std::size_t size);
void free_frame(void* frame, std::size_t size) noexcept;

// The iterator behind `await obj`, as the interpreter obtains it; raises the
// TypeErrors of an object that cannot be awaited.
Ref awaitable_iterator(PyObject* awaitable);

// What a body keeps across its awaits, shown to the garbage collector so that a
// cycle through a suspended body can be collected.  A body whose state outlives a
// suspension keeps that state in a Roots and registers it with
// `co_await trace(state)`, which does not suspend.
class Roots {
  public:
    virtual int traverse(visitproc visit, void* arg) const = 0;

  protected:
    ~Roots() = default;
};

struct Trace {
    const Roots& roots;
};
inline Trace trace(const Roots& roots) {
    return {roots};
}

inline int visit_error(const std::optional<PyError>& error, visitproc visit, void* arg) {
    if (error) Py_VISIT(error->exception());
    return 0;
}

class Task {
  public:
    struct promise_type;
    using Handle = std::coroutine_handle<promise_type>;

    struct promise_type {
        // Filled by the body: its return value or the exception that left it.
        Ref result;
        std::optional<PyError> error;
        // While suspended: the iterator awaited and the value it yielded.
        Ref delegate;
        Ref yielded;
        // Handed to the suspended await by the resumer: a value or an exception.
        Ref sent;
        std::optional<PyError> thrown;
        // The body's own state across suspensions, once it has registered it.
        const Roots* roots = nullptr;

        int traverse(visitproc visit, void* arg) const {
            Py_VISIT(result.get());
            Py_VISIT(delegate.get());
            Py_VISIT(yielded.get());
            Py_VISIT(sent.get());
            if (int status = visit_error(error, visit, arg)) return status;
            if (int status = visit_error(thrown, visit, arg)) return status;
            return roots ? roots->traverse(visit, arg) : 0;
        }

        static void* operator new(std::size_t size) { return allocate_frame(size); }
        static void operator delete(void* frame, std::size_t size) noexcept {
            free_frame(frame, size);
        }

        Task get_return_object() noexcept { return Task(Handle::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_value(Ref value) noexcept { result = std::move(value); }
        void unhandled_exception() noexcept;

        struct Awaiter {
            promise_type& promise;
            Ref awaitable;
            Ref ready;

            bool await_ready();
            void await_suspend(Handle) const noexcept {}
            Ref await_resume();
        };
        Awaiter await_transform(Ref awaitable) noexcept {
            return {*this, std::move(awaitable), {}};
        }
        std::suspend_never await_transform(Trace state) noexcept {
            roots = &state.roots;
            return {};
        }
    };

    Task() noexcept = default;
    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task& operator=(Task&& other) noexcept {
        Task(std::move(other)).swap(*this);
        return *this;
    }
    ~Task() {
        if (handle_) handle_.destroy();
    }
    void swap(Task& other) noexcept { std::swap(handle_, other.handle_); }

    explicit operator bool() const noexcept { return static_cast<bool>(handle_); }
    bool done() const noexcept { return handle_.done(); }
    void resume() const { handle_.resume(); }
    promise_type& promise() const noexcept { return handle_.promise(); }
    // Destroys the frame (and the locals held there) now.
    void reset() noexcept { Task().swap(*this); }

  private:
    explicit Task(Handle handle) noexcept : handle_(handle) {}
    Handle handle_{};
};

}  // namespace tarnwel
