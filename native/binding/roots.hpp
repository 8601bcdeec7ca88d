// What a coroutine body keeps across its awaits, shown to the garbage collector so
// that a cycle through a suspended body can be collected.  A body keeps that state
// in a plain struct and registers it with `co_await trace(state)`, which does not
// suspend; every field of the struct is visited (references, errors, containers
// and nested structs of them), so a field added is a field traversed.
#pragma once

#include <cstddef>
#include <optional>
#include <ranges>
#include <type_traits>

#include "core/error.hpp"

namespace tarnwel {

template <class T>
int visit_root(const T& value, visitproc visit, void* arg);

// Visits each of `fields` in turn; stops at the first nonzero status.
template <class... F>
int visit_fields(visitproc visit, void* arg, const F&... fields) {
    int status = 0;
    (void)((status = visit_root(fields, visit, arg), status == 0) && ...);
    return status;
}

namespace detail {

// Converts to anything, to count an aggregate's fields by brace initialisation.
struct AnyField {
    template <class T>
    operator T() const;
};

template <class T, class... A>
constexpr std::size_t field_count() {
    if constexpr (requires { T{A{}..., AnyField{}}; }) {
        return field_count<T, A..., AnyField>();
    } else {
        return sizeof...(A);
    }
}

template <class T>
int visit_members(const T& s, visitproc visit, void* arg) {
    constexpr std::size_t n = field_count<T>();
    static_assert(n <= 8, "a traced struct has at most 8 fields; group some into a struct");
    if constexpr (n == 0) {
        return 0;
    } else if constexpr (n == 1) {
        const auto& [a] = s;
        return visit_fields(visit, arg, a);
    } else if constexpr (n == 2) {
        const auto& [a, b] = s;
        return visit_fields(visit, arg, a, b);
    } else if constexpr (n == 3) {
        const auto& [a, b, c] = s;
        return visit_fields(visit, arg, a, b, c);
    } else if constexpr (n == 4) {
        const auto& [a, b, c, d] = s;
        return visit_fields(visit, arg, a, b, c, d);
    } else if constexpr (n == 5) {
        const auto& [a, b, c, d, e] = s;
        return visit_fields(visit, arg, a, b, c, d, e);
    } else if constexpr (n == 6) {
        const auto& [a, b, c, d, e, f] = s;
        return visit_fields(visit, arg, a, b, c, d, e, f);
    } else if constexpr (n == 7) {
        const auto& [a, b, c, d, e, f, g] = s;
        return visit_fields(visit, arg, a, b, c, d, e, f, g);
    } else {
        const auto& [a, b, c, d, e, f, g, h] = s;
        return visit_fields(visit, arg, a, b, c, d, e, f, g, h);
    }
}

}  // namespace detail

// A reference, an error, a number or flag (nothing to visit), a container of any
// of these, or an aggregate struct of them.
template <class T>
int visit_root(const T& value, visitproc visit, void* arg) {
    if constexpr (std::is_same_v<T, Ref>) {
        Py_VISIT(value.get());
        return 0;
    } else if constexpr (std::is_same_v<T, std::optional<PyError>>) {
        if (value) Py_VISIT(value->exception());
        return 0;
    } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
        return 0;
    } else if constexpr (std::ranges::range<T>) {
        for (const auto& item : value) {
            if (int status = visit_root(item, visit, arg)) return status;
        }
        return 0;
    } else {
        static_assert(std::is_aggregate_v<T>,
                      "a traced field must be a Ref, a PyError, a "
                      "number, a container or a struct of them");
        return detail::visit_members(value, visit, arg);
    }
}

// A body's registered state: the struct and how to visit it.
class Roots {
  public:
    Roots() noexcept = default;
    template <class State>
    explicit Roots(const State& state) noexcept : state_(&state), visit_(&visit_state<State>) {}

    int traverse(visitproc visit, void* arg) const {
        return state_ ? visit_(state_, visit, arg) : 0;
    }

  private:
    template <class State>
    static int visit_state(const void* state, visitproc visit, void* arg) {
        return visit_root(*static_cast<const State*>(state), visit, arg);
    }

    const void* state_ = nullptr;
    int (*visit_)(const void*, visitproc, void*) = nullptr;
};

template <class State>
Roots trace(const State& state) {
    static_assert(std::is_aggregate_v<State>, "traced state is a plain struct");
    return Roots(state);
}

}  // namespace tarnwel
