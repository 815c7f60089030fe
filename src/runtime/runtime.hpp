#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/blocking.hpp"
#include "runtime/task.hpp"

namespace parlox::runtime {

// The daemon's event loop: one io_context driven by exactly one thread, so
// tasks share objects without locks, plus a pool for blocking work.
class Runtime {
public:
    struct Options {
        std::size_t blocking_threads = 16;
        std::chrono::milliseconds blocking_idle{10000};
        // At least one blocking thread per processor (counted at the first
        // blocking job).
        bool blocking_per_processor = false;
        // false: the loop runs on whichever thread is inside block_on, and
        // spawned tasks wait between calls. true: a loop thread of its own,
        // for a test whose thread must block while the loop serves.
        bool own_thread = false;
    };

    Runtime();
    explicit Runtime(const Options& options);
    // Requests stop on running blocking jobs, stops the loop and joins the
    // loop thread and the pool.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    Executor executor() const;
    BlockingPool& blocking();

    // Runs `body` as a task until it ends and returns its value or rethrows
    // its exception. Called from the loop thread it throws std::logic_error
    // rather than deadlock; once the loop is stopped it throws
    // std::runtime_error.
    template <typename T>
    T block_on(Task<T> body) {
        if constexpr (std::is_void_v<T>) {
            block_on_void(std::move(body));
        } else {
            std::optional<T> out;
            block_on_void(store(std::move(body), out));
            return std::move(*out);
        }
    }

    // Stops the loop for good; its thread returns once its current handler ends.
    void stop();

private:
    template <typename T>
    static Task<void> store(Task<T> body, std::optional<T>& out) {
        T value = co_await std::move(body);
        out.emplace(std::move(value));
    }
    void block_on_void(Task<void> body);

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace parlox::runtime
