/*
 * Links the daemon and the agent overlay both ways: rows to show go out through a watched list,
 * and a task records whether the overlay is on screen in the flag that voice.cpp reads before it
 * shows a toast.
 */
#include "daemon/agent_overlay_link.hpp"

#include "daemon/agent/context.hpp"
#include "daemon/context.hpp"
#include "log/log.hpp"
#include "overlay/error.hpp"
#include "overlay/service.hpp"

namespace parlox::daemon {
namespace {

constexpr std::string_view kAgentOverlayLinkLog = "parloxd::agent";

}  // namespace

bool publish_agent_overlay(const AgentOverlayList& list, std::vector<agent::AgentOverlayRow> rows) {
    return list.send_if_modified([&](std::vector<agent::AgentOverlayRow>& shown) {
        // Equal rows count as no change and are neither logged nor stored.
        if (shown == rows) return false;
        if (log::enabled(kAgentOverlayLinkLog, log::Level::Debug))
            log::debug(kAgentOverlayLinkLog, "agents: overlay shows {}", agent::describe_overlay_rows(rows));
        shown = std::move(rows);
        return true;
    });
}

runtime::Task<void> agent_overlay_task(runtime::Watch<bool>::Receiver on_screen, DaemonContext& ctx) {
    for (;;) {
        // Waits before the first read, so the flag keeps its initial value until the overlay
        // reports a change.
        auto changing = on_screen.changed();
        co_await std::move(changing);
        // A closed watch ends the task without touching the flag.
        if (on_screen.is_closed()) co_return;
        const bool shown = on_screen.get();
        ctx.agent_overlay_on_screen.store(shown);
        log::debug(kAgentOverlayLinkLog, "agent overlay {}",
                   shown ? "on screen: agent progress toasts off" : "not on screen: agent progress toasts on");
    }
}

// The task keeps a reference to `ctx`, which must outlive it.
void start_agent_overlay_link(DaemonContext& ctx) {
    if (!ctx.overlays || !ctx.agents || ctx.agents->agents().empty()) return;
    (void)ctx.agents->tasks().spawn("agent overlay link",
                                    agent_overlay_task(ctx.overlays->handle().receiver(), ctx));
}

}  // namespace parlox::daemon
