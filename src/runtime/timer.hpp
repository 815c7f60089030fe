#pragma once

#include <chrono>

#include "runtime/task.hpp"

namespace parlox::runtime {

// Suspends the coroutine for `d`; cancellable.
Task<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace parlox::runtime
