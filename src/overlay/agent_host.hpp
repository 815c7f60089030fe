// The agents' overlay's drawing state: the canvas, this thread's copy of the
// agent list, a row per visible agent, and the smoothed input level. The X11
// window and the Wayland surface each own one host and draw it each frame.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "agent/display.hpp"
#include "config/choices.hpp"
#include "overlay/canvas.hpp"
#include "overlay/error.hpp"
#include "runtime/watch.hpp"

namespace parlox::overlay {

using AgentList = std::vector<agent::AgentOverlayRow>;
using AgentClock = std::chrono::steady_clock;

// Inside the overlay, 7 stands for "no state" (a row that never changed).
inline constexpr agent::RowKind kNoAgentState = static_cast<agent::RowKind>(7);

// One row per visible agent name, kept from frame to frame for the
// slide-in and the cross-fades.
struct AgentRow {
    std::string name;
    std::optional<std::string> detail;
    // The detail before the last change: none while the row never changed
    // it; then the previous detail, which may itself be absent.
    bool detail_changed = false;
    std::optional<std::string> previous_detail;
    AgentClock::time_point appeared_at;
    AgentClock::time_point state_changed_at;
    AgentClock::time_point detail_changed_at;
    agent::RowKind state = agent::RowKind::Recording;
    agent::RowKind previous_state = kNoAgentState;
};

struct AgentOverlayHost {
    AgentList agent_list;
    std::vector<AgentRow> rows;
    config::AgentOverlayStyle style = config::AgentOverlayStyle::Orb;
    config::AgentOverlayCorner corner = config::AgentOverlayCorner::BottomRight;
    Canvas canvas;  // 300 × 236 layout units × scale
    std::optional<AgentClock::time_point> last_frame;
    runtime::Watch<AgentList>::Receiver agents_rx;
    runtime::Watch<float>::Receiver level_rx;
    std::uint64_t frames_drawn = 0;
    float scale = 1;
    float shown_level = 0;
    bool idle = true;
    bool agents_closed = false;  // the list's publisher has gone
};

// Copies the list as it stands (marking it seen) onto a 300 × 236 canvas.
std::expected<AgentOverlayHost, OverlayError> new_agent_overlay_host(runtime::Watch<AgentList>::Receiver agents_rx,
                                                                     runtime::Watch<float>::Receiver level_rx,
                                                                     config::AgentOverlayStyle style,
                                                                     config::AgentOverlayCorner corner);
// A canvas for another output scale (device pixels per layout unit); error 14
// with the sizes when it cannot be had. The same scale changes nothing.
std::expected<void, OverlayError> set_agent_overlay_scale(AgentOverlayHost& host, float scale);
// Never waits. True when a new list was copied; false otherwise and once the
// publisher has gone (agents_closed).
bool poll_agent_changes(AgentOverlayHost& host);
// One frame at `now`; returns (and stores) whether it is idle.
bool render_agent_frame(AgentOverlayHost& host, AgentClock::time_point now);

// Logs at debug level only when the frame's idleness changed.
void log_agent_overlay_activity(bool was_idle, bool now_idle, std::uint64_t frames_drawn, std::uint64_t frames_sent);
// Sets the on-screen flag; receivers wake only when it changes.
void set_agent_overlay_on_screen(const runtime::Watch<bool>& flag);

}  // namespace parlox::overlay
