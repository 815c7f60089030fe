#pragma once

// GoogleTest printers for the protocol types (found by argument-dependent lookup).

#include <ostream>

#include "ipc/command.hpp"
#include "ipc/response.hpp"

namespace parlox::ipc::cmd {
inline void PrintTo(const Command& c, std::ostream* os) { *os << debug_string(c); }
}  // namespace parlox::ipc::cmd

namespace parlox::ipc::reply {
inline void PrintTo(const Response& r, std::ostream* os) { *os << debug_string(r); }
}  // namespace parlox::ipc::reply
