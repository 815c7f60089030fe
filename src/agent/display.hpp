// One line of the agents' overlay as the agent sessions publish it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace parlox::agent {

enum class RowKind : std::uint8_t {
    Recording = 0,
    Transcribing = 1,
    Working = 2,
    Speaking = 3,
    Waiting = 4,
    Finished = 5,
    Failed = 6,
};

struct AgentOverlayRow {
    std::string name;
    std::optional<std::string> label;
    std::chrono::steady_clock::time_point timer_start;  // the row's timer counts from here
    // The row begins to fade here and is gone 600 ms later.
    std::optional<std::chrono::steady_clock::time_point> fade_at;
    RowKind kind = RowKind::Recording;
    friend bool operator==(const AgentOverlayRow&, const AgentOverlayRow&) = default;
};

}  // namespace parlox::agent
