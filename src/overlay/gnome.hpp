// The overlay object for GNOME's Shell extension: org.parlox.Overlay on the
// session bus answers Ping and sends the daemon's state, the microphone level,
// the theme, the position and the agents as signals, from which the extension
// draws the overlays itself (GNOME Shell has no layer shell).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "config/choices.hpp"
#include "ipc/activity_state.hpp"
#include "overlay/agent_host.hpp"
#include "overlay/error.hpp"
#include "runtime/blocking.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"
#include "util/error.hpp"

namespace parlox::overlay {

inline constexpr std::chrono::milliseconds kLevelPeriod{33};
inline constexpr std::chrono::seconds kAgentsPeriod{1};

struct OverlayBroadcastInput {
    std::string theme;  // as configured
    config::OverlayPosition position = config::OverlayPosition::BottomCenter;
    runtime::Watch<ipc::ActivityState>::Receiver overlay_state;
    runtime::Watch<float>::Receiver input_level;
};

struct AgentBroadcastInput {
    runtime::Watch<AgentList>::Receiver agents;
    config::AgentOverlayStyle style = config::AgentOverlayStyle::Orb;
    config::AgentOverlayCorner corner = config::AgentOverlayCorner::BottomRight;
};

struct BroadcasterOptions {
    std::optional<std::string> bus_address;  // none: the environment's session bus
    std::chrono::steady_clock::duration setup_limit = std::chrono::seconds(5);
};

// org.parlox.Overlay at /org/parlox/Overlay, under the well-known name of
// the same spelling, on a connection of its own driven by the loop.
class OverlayObject {
public:
    // Connects, registers the object and takes the name (never from
    // another owner) on the blocking pool within the set-up limit.
    static runtime::Task<Result<std::unique_ptr<OverlayObject>>> open(runtime::Executor executor,
                                                                     runtime::BlockingPool& pool,
                                                                     const BroadcasterOptions& options);
    ~OverlayObject();
    OverlayObject(const OverlayObject&) = delete;
    OverlayObject& operator=(const OverlayObject&) = delete;

    // One signal to every listener; error 12 when it could not be sent.
    std::optional<OverlayError> emit(const char* signal, const std::string& text);
    // LevelChanged with the level held to 0..1.
    std::optional<OverlayError> emit_level(float level);

    struct Impl;

private:
    explicit OverlayObject(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// "ember", "carbon" or "cyan" as written; any other theme is sent as "ember".
std::string_view broadcast_theme(std::string_view theme);
// The agents as compact JSON with its keys in byte order; elapsed_s counts
// whole seconds since each item's start, never below 0.
std::string agents_payload(const AgentList& items, config::AgentOverlayStyle style,
                           config::AgentOverlayCorner corner, AgentClock::time_point now);

// Serves the object and sends the signals until both inputs' channels have
// closed (or their sends failed). A set-up failure is logged and ends it.
runtime::Task<void> gnome_overlay_broadcaster(runtime::Executor executor, runtime::BlockingPool& pool,
                                              BroadcasterOptions options,
                                              std::optional<OverlayBroadcastInput> overlay,
                                              std::optional<AgentBroadcastInput> agents);

}  // namespace parlox::overlay
