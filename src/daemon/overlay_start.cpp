/*
 * Fills one setup for each overlay that is on and hands both to a single overlay service, started
 * through the context.
 */
#include "daemon/overlay_start.hpp"

#include "daemon/context.hpp"
#include "overlay/service.hpp"

namespace parlox::daemon {

void start_overlay_subsystem(DaemonContext& ctx, bool agent_overlay) {
    // The level meter exists exactly while some overlay is on.
    if (!ctx.overlay_level) return;
    std::optional<overlay::RecordingOverlaySetup> recording;
    if (ctx.config.general.overlay) {
        // A missing overlay section means default settings, not a hidden overlay.
        recording = overlay::RecordingOverlaySetup{
            .config = ctx.config.overlay.value_or(config::OverlayConfig{}),
            .overlay_state = ctx.publisher.indicator.subscribe(),
            .input_level = ctx.overlay_level->subscribe(),
        };
    }
    std::optional<overlay::AgentOverlaySetup> agents;
    if (agent_overlay) {
        const config::AgentOverlayConfig settings = ctx.config.agent_overlay.value_or(config::AgentOverlayConfig{});
        // Subscribes to the level separately from the pill, so that either overlay can run without
        // the other.
        agents = overlay::AgentOverlaySetup{
            .style = settings.style,
            .corner = settings.corner,
            .agents = ctx.agent_overlay_list.subscribe(),
            .input_level = ctx.overlay_level->subscribe(),
        };
    }
    // One setup is enough to start; the empty one is passed along as absent.
    if (!recording && !agents) return;
    ctx.start(ctx.overlays, overlay::start_overlays({.executor = ctx.executor, .pool = &ctx.blocking, .env = ctx.env},
                                                    std::move(recording), std::move(agents)));
}

}  // namespace parlox::daemon
