#pragma once

#include <chrono>
#include <string>

#include "support/child_process.hpp"

namespace parlox::testing {

// What a test client printed, whole lines with their LF, until `expected`
// bytes arrived or the limit.
std::string read_printed(ChildProcess& client, std::size_t expected, std::chrono::milliseconds limit);

}  // namespace parlox::testing
