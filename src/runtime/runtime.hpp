#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/blocking.hpp"
#include "runtime/task.hpp"

namespace parlox::runtime {

// One io_context driven by N threads, plus a separate pool for blocking work.
class Runtime {
public:
    struct Options {
        std::size_t threads = 0;           // 0: one per CPU
        std::size_t blocking_threads = 0;  // 0: the default of 16
    };

    Runtime();
    explicit Runtime(const Options& options);
    ~Runtime();  // stops the io_context and joins every thread
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    Executor executor() const;
    BlockingPool& blocking();
    std::size_t threads() const;

    // Runs `body` as a task and waits for it on the calling thread; its value
    // or exception comes back here.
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

    // Stops the io_context; its threads return once their current handlers end.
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
