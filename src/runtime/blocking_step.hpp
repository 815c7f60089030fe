#pragma once

// A blocking step on the pool whose exception becomes an ordinary error named
// after the step ("track read panicked: ...") instead of ending the caller.
// A stop of the calling task is not an error: it goes on as the abort it is.

#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "runtime/blocking.hpp"
#include "runtime/spawn.hpp"
#include "runtime/task.hpp"
#include "util/error.hpp"

namespace parlox::runtime {

template <typename F>
Task<Result<detail::job_result_t<F>>> blocking_step(BlockingPool& pool, std::string panic_text, F f) {
    using R = detail::job_result_t<F>;
    std::exception_ptr thrown;
    std::optional<R> out;
    try {
        R value = co_await run_blocking(pool, std::move(f));
        out.emplace(std::move(value));
    } catch (...) {
        thrown = std::current_exception();
    }
    if (thrown) {
        if (is_abort(thrown)) std::rethrow_exception(thrown);
        Error e(std::move(panic_text));
        e.with_cause(exception_what(thrown));
        co_return std::unexpected(std::move(e));
    }
    co_return std::move(*out);
}

// A step's own result and the step's error as one.
template <typename T>
Result<T> flatten(Result<Result<T>> r) {
    if (!r) return std::unexpected(std::move(r.error()));
    return std::move(*r);
}
inline Status flatten(Result<Status> r) {
    if (!r) return std::unexpected(std::move(r.error()));
    return std::move(*r);
}

}  // namespace parlox::runtime
