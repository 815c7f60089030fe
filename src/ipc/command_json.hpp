#pragma once

// A request as an nlohmann value, for whoever builds JSON around one.

#include <nlohmann/json.hpp>

#include "ipc/command.hpp"

namespace parlox::ipc {

// The request as an ordered_json value (keys in writing order).
nlohmann::ordered_json command_to_json(const Command& c);

}  // namespace parlox::ipc
