#include "overlay/wayland/surfaces.hpp"

#include "log/log.hpp"

namespace parlox::overlay::wayland {

namespace {
constexpr const char* kAgentTarget = "parlox::overlay::agent_wayland";

// Stands in for the layer surfaces until they are built: the threads end
// at once with the connection error, which the start-up logs.
OverlayError not_built() {
    return OverlayError{OverlayErrorKind::WaylandConnect, "the Wayland overlay is not built into this parloxd yet"};
}
}  // namespace

std::expected<void, OverlayError> run_wayland_overlay(runtime::Receiver<std::uint8_t>, runtime::Receiver<float>,
                                                      const config::OverlayConfig&, const SurfaceOptions&) {
    return std::unexpected(not_built());
}

void agent_overlay_thread_wayland(runtime::Watch<bool>, UniqueFd wake, runtime::Watch<AgentList>::Receiver,
                                  runtime::Watch<float>::Receiver, config::AgentOverlayStyle,
                                  config::AgentOverlayCorner, const SurfaceOptions&) {
    wake.reset();
    log::warn(kAgentTarget, "agent overlay unavailable: {}", not_built().text());
}

}  // namespace parlox::overlay::wayland
