// The agents' panel on Wayland: a click-through layer surface in the
// configured corner that stays mapped (transparent while idle), redrawn at
// most every 33 ms and once per frame callback while it animates, and made
// again when the compositor closes it or outputs come and go.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>

#include "config/choices.hpp"
#include "overlay/agent_host.hpp"
#include "overlay/error.hpp"
#include "overlay/wayland/connection.hpp"
#include "runtime/watch.hpp"
#include "util/unique_fd.hpp"

namespace parlox::overlay::wayland {

// The pace while frames are not idle.
inline constexpr std::chrono::milliseconds kAgentFramePace{33};
// The layer surface's size in logical units; the buffer carries the scale.
inline constexpr std::uint32_t kAgentSurfaceWidth = 300;
inline constexpr std::uint32_t kAgentSurfaceHeight = 236;

// Bottom-right 10, bottom-left 6, top-right 9, top-left 5.
std::uint32_t agent_anchor(config::AgentOverlayCorner corner);

// The compositor's preferred buffer scale for the current surface: 0 counts
// as 1; a new factor gets a canvas of its size, or keeps the old scale when
// none can be had (logged).
void apply_preferred_buffer_scale(AgentOverlayHost& host, std::int32_t& buffer_scale, std::int32_t factor);
// A new surface starts at scale 1, when a canvas for it can be had.
void reset_buffer_scale(AgentOverlayHost& host, std::int32_t& buffer_scale);

// The back end: runs until the relay closes its end of `wake` or the list's
// publisher has gone, or an error.
std::expected<void, OverlayError> run_agent_wayland_overlay(AgentOverlayHost host, int wake,
                                                            const runtime::Watch<bool>& on_screen,
                                                            const SurfaceOptions& options);

// The agents' thread body: woken through its end of the wake socket, one
// byte per change of the list; a failure is logged as "agent overlay
// unavailable: …". It closes `wake` when it ends.
void agent_overlay_thread_wayland(runtime::Watch<bool> on_screen, UniqueFd wake,
                                  runtime::Watch<AgentList>::Receiver agents, runtime::Watch<float>::Receiver level,
                                  config::AgentOverlayStyle style, config::AgentOverlayCorner corner,
                                  const SurfaceOptions& options);

}  // namespace parlox::overlay::wayland
