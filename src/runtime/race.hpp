#pragma once

#include <cstddef>

#include "runtime/task.hpp"

namespace parlox::runtime {

// Runs both until the first ends and answers which (0 or 1); the other is
// cancelled and waited for. The other may have ended as well meanwhile, its
// effects done: callers look at what both wait for, not only the winner's.
// An exception of either passes through.
// Out of line, so that Asio's awaitable operators stay in one file.
Task<std::size_t> first_of(Task<void> a, Task<void> b);

// Runs both until both have ended. When either throws, the other is
// cancelled and waited for, and the exception passes through.
Task<void> both_of(Task<void> a, Task<void> b);

}  // namespace parlox::runtime
