// The `switch-profile` request: refused while busy, target chosen and
// checked, the active-profile file written, the reply sent, then the restart
// in the background with the old choice put back when it fails.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "config/load.hpp"
#include "daemon/context.hpp"
#include "daemon/daemon_state.hpp"
#include "ipc/response.hpp"
#include "runtime/task.hpp"
#include "util/env.hpp"

namespace parlox::daemon {

using RestartFailed = std::function<void(const std::string&)>;
// Restarts the daemon; returns at once. `failed` is called at most once, and
// not at all when the daemon is replaced.
using RestartFunction = std::function<void(SharedContext, RestartFailed failed)>;

struct ProfileSwitchSetup {
    config::ProfilePaths paths;
    RestartFunction restart;
    EnvLookup env = process_env_lookup();
    std::chrono::milliseconds settle{200};
    std::chrono::milliseconds recheck{100};
};

// The daemon's own: profile paths from the environment, and the restart
// through the service manager or by re-executing.
ProfileSwitchSetup default_profile_switch_setup();
// What handle_command uses; set once at start-up (tests set their own).
void set_profile_switch_setup(ProfileSwitchSetup setup);
ProfileSwitchSetup profile_switch_setup();

// A restart thread of its own: the service manager restarts the daemon when
// it started it, else the process image is replaced.
RestartFunction make_restart_function();

// None, or what the daemon is doing ("dictating", ...), or a lock text. Never
// waits for the state lock.
std::optional<std::string> busy_activity(StateLock& state, const DaemonContext& ctx);

runtime::Task<ipc::Response> handle_switch_profile(SharedState state, SharedContext ctx,
                                                   std::optional<std::string> name);

void restore_after_failed_switch(DaemonContext& ctx, const ProfileSwitchSetup& setup,
                                 const std::optional<std::string>& previous, const std::string& label,
                                 const std::string& message);

}  // namespace parlox::daemon
