#pragma once

#include <chrono>
#include <thread>

namespace parlox::testing {

// Polls `done` until it holds or `limit` passes; true when it held. For state
// that other threads or processes change: a test waits for the effect itself,
// never a fixed time, and the limit is generous because the machine may be
// busy.
template <typename F>
bool eventually(F&& done, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

}  // namespace parlox::testing
