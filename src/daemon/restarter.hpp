#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "daemon/self_restart.hpp"

namespace parlox::daemon {

// Replaces the running daemon with a fresh start of itself: through the
// service manager that started it, else by re-executing the program.
class Restarter {
public:
    using Failed = std::function<void(RestartFailure)>;
    virtual ~Restarter() = default;
    // Starts the attempt and returns at once. `failed` is called at most once,
    // from any thread, and not at all when the daemon is replaced.
    virtual void restart(Failed failed) = 0;
    // Waits until no attempt runs any more.
    virtual void join() = 0;
};

// The daemon's own, on a thread of its own per attempt; `socket` is the
// control socket the new daemon takes over. `shutdown_recording` runs on the
// attempt's thread, and has ended, before the process is replaced.
std::unique_ptr<Restarter> make_service_restarter(std::filesystem::path socket,
                                                  std::function<void()> shutdown_recording = {});

}  // namespace parlox::daemon
