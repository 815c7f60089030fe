/*
 * Keeps one overlay's drawing state current from frame to frame. poll_agent_changes copies a newly
 * published list into the host; render_agent_frame smooths the input level, picks the agents that
 * fit and hands them to render_agents. Rendering uses the copied list and reads only the level
 * from its receiver, so a poll has to come first for a frame to show new agents.
 */
#include "overlay/agent_host.hpp"

#include <algorithm>
#include <cmath>
#include <span>

#include "log/log.hpp"
#include "overlay/agent_render.hpp"

namespace parlox::overlay {

namespace {

constexpr const char* kAgentHostLog = "parlox::overlay::agent_host";
constexpr double kWidth = 300;
constexpr double kHeight = 236;

}  // namespace

std::expected<AgentOverlayHost, OverlayError> new_agent_overlay_host(runtime::Watch<AgentList>::Receiver agents_rx,
                                                                     runtime::Watch<float>::Receiver level_rx,
                                                                     config::AgentOverlayStyle style,
                                                                     config::AgentOverlayCorner corner) {
    auto canvas = Canvas::create(300, 236);
    if (!canvas) return std::unexpected(OverlayError::pixmap(300, 236));
    // Read before agents_rx is moved into the host below.
    AgentList list = agents_rx.get_and_update();
    return AgentOverlayHost{
        .agent_list = std::move(list),
        .style = style,
        .corner = corner,
        .canvas = std::move(*canvas),
        .agents_rx = std::move(agents_rx),
        .level_rx = std::move(level_rx),
    };
}

std::expected<void, OverlayError> set_agent_overlay_scale(AgentOverlayHost& host, float scale) {
    if (scale == host.scale) return {};
    // A NaN scale gets past the comparison above, since it equals nothing, and is refused here.
    if (!std::isfinite(scale) || scale <= 0) return std::unexpected(OverlayError::pixmap(0, 0));
    // Rounded up so that a partial pixel still has room: scale 1.125 gives 337.5 × 265.5, hence
    // 338 × 266.
    const double w = std::ceil(kWidth * scale);
    const double h = std::ceil(kHeight * scale);
    // Converting a double beyond the range of uint32 is undefined, so the value is capped first.
    const auto clamp32 = [](double v) { return static_cast<std::uint32_t>(std::min(v, 4294967295.0)); };
    auto canvas = Canvas::create(clamp32(w), clamp32(h));
    if (!canvas) return std::unexpected(OverlayError::pixmap(clamp32(w), clamp32(h)));
    // Canvas and scale change together and only after success, so a failure leaves the old pair
    // matching.
    host.canvas = std::move(*canvas);
    host.scale = scale;
    return {};
}

bool poll_agent_changes(AgentOverlayHost& host) {
    if (host.agents_rx.is_closed()) {
        host.agents_closed = true;
        return false;
    }
    if (!host.agents_rx.has_changed()) return false;
    host.agent_list = host.agents_rx.get_and_update();
    return true;
}

bool render_agent_frame(AgentOverlayHost& host, AgentClock::time_point now) {
    const float raw = host.level_rx.get();
    const float target = std::isnan(raw) ? 0.0f : std::clamp(raw, 0.0f, 1.0f);
    // After a gap of more than 250 ms or an idle frame the level jumps to its target instead of
    // gliding from a stale value.
    const bool follow = host.last_frame && now - *host.last_frame <= std::chrono::milliseconds(250) && !host.idle;
    if (follow) {
        const float dt = std::chrono::duration<float>(now - *host.last_frame).count();
        // Exponential approach with a time constant of 0.08 s, independent of the frame rate: a 16
        // ms frame covers 1 - e^-0.2, about 18 % of the distance.
        host.shown_level += (target - host.shown_level) * (1 - std::exp(-dt / 0.08f));
    } else {
        host.shown_level = target;
    }
    host.last_frame = now;

    const std::span<const agent::AgentOverlayRow> all(host.agent_list);
    // Up to four agents each get a row. From five on, three rows are shown and the rest are
    // counted: five agents leave an overflow of 2.
    const bool crowded = all.size() >= 5;
    const auto visible = crowded ? all.first(3) : all;
    const std::size_t overflow = crowded ? all.size() - 3 : 0;
    host.idle = render_agents(host, visible, overflow, now, host.shown_level, host.scale);
    ++host.frames_drawn;
    return host.idle;
}

void log_agent_overlay_activity(bool was_idle, bool now_idle, std::uint64_t frames_drawn, std::uint64_t frames_sent) {
    if (was_idle == now_idle) return;
    log::debug(kAgentHostLog, "agent overlay {}: {} frames drawn, {} sent", now_idle ? "idle" : "drawing", frames_drawn,
               frames_sent);
}

void set_agent_overlay_on_screen(const runtime::Watch<bool>& flag) {
    flag.send_if_modified([](bool& on) {
        if (on) return false;
        on = true;
        return true;
    });
}

}  // namespace parlox::overlay
