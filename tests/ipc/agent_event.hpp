#pragma once

#include <stdexcept>
#include <string_view>

#include "ipc/command.hpp"
#include "util/json_reader.hpp"

namespace parlox::ipc {

// An agent event whose payload is the JSON text given.
inline cmd::AgentEvent agent_event(std::string_view payload) {
    auto v = json::parse(payload);
    if (!v) throw std::invalid_argument("bad payload in a test: " + v.error().text());
    return cmd::AgentEvent{std::move(*v)};
}

}  // namespace parlox::ipc
