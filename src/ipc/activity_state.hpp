#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace parlox::ipc {

// The daemon's published activity; the byte values are fixed.
enum class ActivityState : std::uint8_t { Idle = 0, Recording = 1, Transcribing = 2, Synthesizing = 3, Speaking = 4 };

// "idle", "recording", ... and the Debug names "Idle", "Recording", ...
std::string_view wire_name(ActivityState s);
std::string_view debug_name(ActivityState s);
std::optional<ActivityState> activity_state_from_wire(std::string_view name);

}  // namespace parlox::ipc
