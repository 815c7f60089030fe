#pragma once

#include <cstddef>

#include "runtime/task.hpp"

namespace parlox::runtime {

// Runs both until the first ends and answers which (0 or 1); the other is
// cancelled and waited for. An exception of either passes through.
// Out of line, so that Asio's awaitable operators stay in one file.
Task<std::size_t> first_of(Task<void> a, Task<void> b);

}  // namespace parlox::runtime
