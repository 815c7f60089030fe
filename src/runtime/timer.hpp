#pragma once

#include <chrono>

#include "runtime/task.hpp"

namespace parlox::runtime {

// Suspends the coroutine for `d`, or until `t`; cancellable.
Task<void> sleep_for(std::chrono::steady_clock::duration d);
Task<void> sleep_until(std::chrono::steady_clock::time_point t);

}  // namespace parlox::runtime
