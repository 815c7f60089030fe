// The overlays' start: which display back end they use, the drawing threads
// with the relay tasks that feed them from the daemon's watch channels, and
// on GNOME the session-bus broadcaster for the Shell extension. Nothing here
// fails the daemon: every problem is logged and the rest goes on.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/types.hpp"
#include "ipc/activity_state.hpp"
#include "overlay/agent_host.hpp"
#include "overlay/error.hpp"
#include "runtime/blocking.hpp"
#include "runtime/subsystem.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"
#include "util/env.hpp"

namespace parlox::overlay {

enum class OverlayBackend : std::uint8_t { Wayland = 0, X11 = 1, Unavailable = 2 };

// "Wayland", "X11", "Unavailable".
std::string_view backend_name(OverlayBackend backend);

// XDG_SESSION_TYPE equals `name`, ignoring ASCII case.
bool read_xdg_session_type(const EnvLookup& env, std::string_view name);
// One of XDG_CURRENT_DESKTOP's ":"-separated entries is "gnome", ignoring
// ASCII case.
bool is_gnome_desktop(const EnvLookup& env);
// An x11 session, or neither a wayland session nor WAYLAND_DISPLAY: X11 when
// DISPLAY is set, else Unavailable. Otherwise Wayland.
OverlayBackend choose_overlay_backend(const EnvLookup& env);

// The recording pill: absent when [general] overlay is off.
struct RecordingOverlaySetup {
    config::OverlayConfig config;
    runtime::Watch<ipc::ActivityState>::Receiver overlay_state;
    runtime::Watch<float>::Receiver input_level;
};

// The agents' panel: absent when the agents' overlay is off. Style and
// corner as configured; an unknown text counts as orb and bottom-right.
struct AgentOverlaySetup {
    std::string style;
    std::string corner;
    runtime::Watch<AgentList>::Receiver agents;
    runtime::Watch<float>::Receiver input_level;
};

struct OverlayStart {
    runtime::Executor executor;
    runtime::BlockingPool* pool = nullptr;  // the broadcaster connects on it
    EnvLookup env;                          // the display and desktop variables
};

// Owns what start_overlays started: the relay tasks and the broadcaster in
// one group, and the drawing threads.
class Overlays final : public runtime::Subsystem {
public:
    ~Overlays() override;
    std::string_view subsystem_name() const override { return "overlays"; }
    // Aborts the tasks, whose dropped senders end the threads, then waits for
    // the threads until the deadline; one still running is logged and left.
    runtime::Task<void> stop(runtime::Deadline deadline) override;

    // Whether the agents' panel is on screen; false and closed for the whole
    // run when no agents' thread started.
    const OverlayHandle& handle() const;
    OverlayBackend backend() const;
    bool gnome() const;
    // Drawing threads started and not yet ended.
    std::size_t running_threads() const;

    struct State;

private:
    friend std::unique_ptr<Overlays> start_overlays(OverlayStart, std::optional<RecordingOverlaySetup>,
                                                    std::optional<AgentOverlaySetup>);
    explicit Overlays(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Runs on the loop (it spawns tasks); never fails and waits for nothing.
std::unique_ptr<Overlays> start_overlays(OverlayStart start, std::optional<RecordingOverlaySetup> recording,
                                         std::optional<AgentOverlaySetup> agents);

}  // namespace parlox::overlay
