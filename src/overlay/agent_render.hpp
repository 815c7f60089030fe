// The agents' panel: a state icon (orb or face) and a card per visible agent,
// and the "+N more" pill, drawn into the host's canvas.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "overlay/agent_host.hpp"
#include "overlay/draw.hpp"

namespace parlox::overlay {

// Where and how one icon is drawn: its 44 × 44 box's top-left corner in
// layout units, device pixels per unit, opacity, animation clock in seconds,
// and the input level 0..1.
struct IconParams {
    double x = 0;
    double y = 0;
    double scale = 1;
    double alpha = 1;
    double time = 0;
    double level = 0;
};

// The state's colour; none for a value outside the seven states.
std::optional<Rgb> agent_state_colour(agent::RowKind state);
// "listening", "transcribing", "working", "speaking", "needs you", "done", "error".
std::string_view agent_card_label(agent::RowKind state);
// 7:05 below an hour, 1:02:09 from one hour on.
std::string format_elapsed(std::int64_t seconds);

void draw_agent_orb(Canvas& canvas, agent::RowKind state, const IconParams& icon);
void draw_agent_face(Canvas& canvas, agent::RowKind state, const IconParams& icon);
// Nothing when alpha ≤ 0.
void draw_agent_icon(config::AgentOverlayStyle style, Canvas& canvas, agent::RowKind state, const IconParams& icon);

// Clears the canvas, brings the rows in line with the visible items and
// draws them; true when nothing was visible (an idle frame).
bool render_agents(AgentOverlayHost& host, std::span<const agent::AgentOverlayRow> visible, std::size_t overflow,
                   AgentClock::time_point now, float level, float scale);

}  // namespace parlox::overlay
