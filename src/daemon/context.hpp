#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "config/types.hpp"
#include "daemon/profile_state.hpp"
#include "daemon/state_publisher.hpp"
#include "runtime/blocking.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"

namespace parlox::notify {
class Notifier;
}

namespace parlox::daemon {

// The daemon's shared context: built once at start-up, then only read, except
// for its locks, atomic flags and channels. Every task and connection holds a
// reference. The agent registry, window tracker, transcription back end,
// meeting recorder and agent overlay list join it with their subsystems.
struct DaemonContext {
    DaemonContext(config::Config cfg, std::optional<std::string> active_profile,
                  std::optional<std::string> profile_error, std::uint64_t started, runtime::Executor ex,
                  runtime::BlockingPool& pool);
    ~DaemonContext();
    DaemonContext(const DaemonContext&) = delete;
    DaemonContext& operator=(const DaemonContext&) = delete;

    config::Config config;  // as loaded at start; never reloaded
    ProfileState profile;
    StatePublisher publisher;
    // The overlay's level meter; absent when no overlay is on.
    std::optional<runtime::Watch<float>> overlay_level;
    std::uint64_t started_at = 0;  // ms since the Unix epoch
    bool notify = true;
    bool overlay_enabled = false;
    std::atomic<bool> agent_overlay_on_screen{false};

    // Desktop notices; callers check `notify` first.
    std::unique_ptr<notify::Notifier> notifier;

    // Where tasks run and where blocking work goes.
    runtime::Executor executor;
    runtime::BlockingPool& blocking;
};

using SharedContext = std::shared_ptr<DaemonContext>;

}  // namespace parlox::daemon
