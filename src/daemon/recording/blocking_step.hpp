#pragma once

// A blocking step of the recorder on the pool, whose exception becomes an
// ordinary error named after the step ("the delete panicked: ...") instead of
// ending the command.

#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "runtime/blocking.hpp"
#include "runtime/task.hpp"
#include "util/error.hpp"

namespace parlox::daemon {

std::string exception_what(const std::exception_ptr& e);

template <typename F>
runtime::Task<Result<std::invoke_result_t<F&>>> blocking_step(runtime::BlockingPool& pool, std::string panic_text,
                                                              F f) {
    using R = std::invoke_result_t<F&>;
    std::exception_ptr thrown;
    std::optional<R> out;
    try {
        R value = co_await runtime::run_blocking(pool, std::move(f));
        out.emplace(std::move(value));
    } catch (...) {
        thrown = std::current_exception();
    }
    if (thrown) {
        Error e(std::move(panic_text));
        e.with_cause(exception_what(thrown));
        co_return std::unexpected(std::move(e));
    }
    co_return std::move(*out);
}

}  // namespace parlox::daemon
