#pragma once

// Two tasks run side by side from one coroutine, each on a line of its own
// with its own cancellation; cancelling the awaiting task cancels both. The
// awaiting task resumes once both have ended.
//
//   race(a, b)      the first to succeed wins and the other is cancelled;
//                   one that throws leaves the other running; both throwing
//                   rethrows the first exception.
//   both(a, b)      both values; the first to throw cancels the other, and
//                   its exception is rethrown.
//   first_of(a, b)  the first to end in any way cancels the other; both
//                   outcomes are reported (a value, or an exception such as
//                   the abort of the cancelled one).

#include <array>
#include <cstddef>
#include <exception>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "runtime/task.hpp"

namespace parlox::runtime {

// A task's value; std::monostate for Task<void>.
template <typename T>
using ValueOf = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <typename A, typename B>
struct FirstOf {
    std::array<std::size_t, 2> order{};  // indexes in the order the two ended
    std::exception_ptr a_error;
    std::optional<ValueOf<A>> a;
    std::exception_ptr b_error;
    std::optional<ValueOf<B>> b;
};

namespace detail {

enum class PairMode { FirstEnd, FirstSuccess, FirstError };
struct PairOutcome {
    std::array<std::size_t, 2> order{};
    std::array<std::exception_ptr, 2> errors;
};
Task<PairOutcome> run_pair(Task<void> a, Task<void> b, PairMode mode);

// One side's root: a side cancelled in its timer ends aborted with no throw.
template <typename T>
Task<void> store_value(Task<T> op, std::optional<ValueOf<T>>& out) {
    PassingAbort<T> passing{op};
    // Awaited into a local first: g++ 12 mishandles co_await inside an expression.
    const bool ended = co_await passing;
    if (!ended) co_return;
    if constexpr (std::is_void_v<T>) {
        out.emplace();
    } else {
        out.emplace(op.await_resume());
    }
}

}  // namespace detail

template <typename A, typename B>
Task<std::variant<ValueOf<A>, ValueOf<B>>> race(Task<A> a, Task<B> b) {
    using V = std::variant<ValueOf<A>, ValueOf<B>>;
    std::optional<ValueOf<A>> va;
    std::optional<ValueOf<B>> vb;
    Task<void> ta = detail::store_value(std::move(a), va);
    Task<void> tb = detail::store_value(std::move(b), vb);
    Task<detail::PairOutcome> pair = detail::run_pair(std::move(ta), std::move(tb), detail::PairMode::FirstSuccess);
    detail::PairOutcome outcome = co_await std::move(pair);
    for (const std::size_t i : outcome.order) {
        if (i == 0 && !outcome.errors[0]) co_return V(std::in_place_index<0>, std::move(*va));
        if (i == 1 && !outcome.errors[1]) co_return V(std::in_place_index<1>, std::move(*vb));
    }
    std::rethrow_exception(outcome.errors[outcome.order[0]]);
}

template <typename A, typename B>
Task<std::tuple<ValueOf<A>, ValueOf<B>>> both(Task<A> a, Task<B> b) {
    std::optional<ValueOf<A>> va;
    std::optional<ValueOf<B>> vb;
    Task<void> ta = detail::store_value(std::move(a), va);
    Task<void> tb = detail::store_value(std::move(b), vb);
    Task<detail::PairOutcome> pair = detail::run_pair(std::move(ta), std::move(tb), detail::PairMode::FirstError);
    detail::PairOutcome outcome = co_await std::move(pair);
    for (const std::size_t i : outcome.order)
        if (outcome.errors[i]) std::rethrow_exception(outcome.errors[i]);
    co_return std::tuple<ValueOf<A>, ValueOf<B>>(std::move(*va), std::move(*vb));
}

template <typename A, typename B>
Task<FirstOf<A, B>> first_of(Task<A> a, Task<B> b) {
    FirstOf<A, B> out;
    Task<void> ta = detail::store_value(std::move(a), out.a);
    Task<void> tb = detail::store_value(std::move(b), out.b);
    Task<detail::PairOutcome> pair = detail::run_pair(std::move(ta), std::move(tb), detail::PairMode::FirstEnd);
    detail::PairOutcome outcome = co_await std::move(pair);
    out.order = outcome.order;
    out.a_error = outcome.errors[0];
    out.b_error = outcome.errors[1];
    co_return out;
}

}  // namespace parlox::runtime
