// Task: the C++20 coroutine that carries the body of a coroutine method.  Its body
// `co_await`s Python awaitables; the module's coroutine object (coroutine.hpp)
// drives it and passes every value the awaited object yields up to its own resumer,
// so the C++ body reads like the `async def` it stands for.
#pragma once

#include <coroutine>
#include <optional>
#include <utility>

#include "binding/method_table.hpp"
#include "binding/roots.hpp"
#include "core/error.hpp"

namespace tarnwel {

// The iterator behind `await obj`, as the interpreter obtains it; raises the
// TypeErrors of an object that cannot be awaited.
Ref awaitable_iterator(PyObject* awaitable);

class Task {
  public:
    struct promise_type;
    using Handle = std::coroutine_handle<promise_type>;

    struct promise_type {
        // A body's arguments: its frame holds a copy of the borrowed pointers, the
        // promise a reference to each for as long as the frame lives.
        std::array<Ref, kMaxParams> args;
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
        Roots roots;

        promise_type() noexcept = default;
        explicit promise_type(const Args& bound) noexcept {
            for (std::size_t i = 0; i < kMaxParams; ++i) args[i] = Ref::borrow(bound[i]);
        }

        int traverse(visitproc visit, void* arg) const {
            if (int status = visit_fields(visit, arg, args, result, error, delegate, yielded, sent,
                                          thrown)) {
                return status;
            }
            return roots.traverse(visit, arg);
        }

        // Frames are recycled (process_state.hpp); always with the GIL held.
        static void* operator new(std::size_t size);
        static void operator delete(void* frame, std::size_t size) noexcept;

        Task get_return_object() noexcept { return Task(Handle::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_value(Ref value) noexcept { result = std::move(value); }
        void unhandled_exception() noexcept { error.emplace(translate_current_exception()); }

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
        std::suspend_never await_transform(Roots state) noexcept {
            roots = state;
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
    // Destroys the frame (and the locals and arguments held there) now.
    void reset() noexcept { Task().swap(*this); }

  private:
    explicit Task(Handle handle) noexcept : handle_(handle) {}
    Handle handle_{};
};

}  // namespace tarnwel
