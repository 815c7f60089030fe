// The agents' panel on X11: an override-redirect 32-bit window in the
// configured corner, scaled by the X resource database's Xft.dpi, shown only
// while a card is visible and redrawn at most every 33 ms while it animates.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "overlay/agent_host.hpp"
#include "overlay/error.hpp"
#include "overlay/x11/recording_window.hpp"
#include "runtime/channel.hpp"
#include "runtime/watch.hpp"

namespace parlox::overlay::x11 {

// The pace while frames are not idle.
inline constexpr std::chrono::milliseconds kAgentFrame{33};

// Device pixels per layout unit from the RESOURCE_MANAGER text: the first
// Xft.dpi line with a number decides (÷ 96, held to 1..3); 1 without one.
float xft_dpi_scale(std::string_view resources);

// A wake-up from the relay: the agent list changed.
using AgentWake = std::monostate;

class AgentsWindow {
public:
    static std::expected<std::unique_ptr<AgentsWindow>, OverlayError> open(AgentOverlayHost host,
                                                                           const runtime::Watch<bool>& on_screen,
                                                                           const WindowOptions& options);
    ~AgentsWindow();
    AgentsWindow(const AgentsWindow&) = delete;
    AgentsWindow& operator=(const AgentsWindow&) = delete;

    // One pass of the frame loop at `now`: the list polled, a frame drawn
    // and shown when one is due. False once the list's publisher has gone.
    std::expected<bool, OverlayError> pass(Clock::time_point now);
    // Until when the loop may wait for a wake-up: none while idle (until
    // one comes), else the next frame's time.
    std::optional<Clock::time_point> wait_until() const;
    // Unmaps the window when it shows; the loop's end.
    void close();

    std::uint32_t window_id() const;
    bool mapped() const;
    std::uint64_t frames_sent() const;
    const AgentOverlayHost& host() const;
    std::uint32_t margin() const;

private:
    struct Impl;
    explicit AgentsWindow(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The back end: passes, and waits on the wake-up channel between them, until
// the list's publisher or the channel's sender is gone.
std::expected<void, OverlayError> run_agent_x11_overlay(AgentOverlayHost host, runtime::Receiver<AgentWake> wake,
                                                        const runtime::Watch<bool>& on_screen,
                                                        const WindowOptions& options);

// The thread body: the host made from its inputs, then the back end; a
// failure of either is logged as "agent overlay unavailable: …".
void agent_overlay_thread_x11(runtime::Watch<bool> on_screen, runtime::Receiver<AgentWake> wake,
                              runtime::Watch<AgentList>::Receiver agents, runtime::Watch<float>::Receiver level,
                              config::AgentOverlayStyle style, config::AgentOverlayCorner corner,
                              const WindowOptions& options);

}  // namespace parlox::overlay::x11
