// The overlays on Wayland: layer surfaces for the recording pill and the
// agents' panel, each run on its own thread with its own connection.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "config/choices.hpp"
#include "config/types.hpp"
#include "overlay/agent_host.hpp"
#include "overlay/error.hpp"
#include "runtime/channel.hpp"
#include "runtime/watch.hpp"
#include "util/unique_fd.hpp"

namespace parlox::overlay::wayland {

// Where the compositor is, taken from the environment at start.
struct SurfaceOptions {
    std::optional<std::string> display;      // WAYLAND_DISPLAY
    std::optional<std::string> runtime_dir;  // XDG_RUNTIME_DIR
};

// The recording pill until a sender is gone, or an error.
std::expected<void, OverlayError> run_wayland_overlay(runtime::Receiver<std::uint8_t> state_rx,
                                                      runtime::Receiver<float> level_rx,
                                                      const config::OverlayConfig& config,
                                                      const SurfaceOptions& options);

// The agents' thread body: woken through its end of the wake socket, one
// byte per change of the list; a failure is logged as "agent overlay
// unavailable: …". It closes `wake` when it ends.
void agent_overlay_thread_wayland(runtime::Watch<bool> on_screen, UniqueFd wake,
                                  runtime::Watch<AgentList>::Receiver agents, runtime::Watch<float>::Receiver level,
                                  config::AgentOverlayStyle style, config::AgentOverlayCorner corner,
                                  const SurfaceOptions& options);

}  // namespace parlox::overlay::wayland
