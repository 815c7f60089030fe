// The `switch-profile` request: refused while busy, target chosen and
// checked, the active-profile file written, the reply sent, then the restart
// in the background with the old choice put back when it fails.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config/load.hpp"
#include "daemon/context.hpp"
#include "daemon/daemon_state.hpp"
#include "daemon/restarter.hpp"
#include "ipc/response.hpp"
#include "runtime/subsystem.hpp"
#include "runtime/task.hpp"
#include "runtime/task_group.hpp"
#include "util/env.hpp"

namespace parlox::daemon {

struct ProfileSwitchSetup {
    config::ProfilePaths paths;
    std::unique_ptr<Restarter> restarter;
    EnvLookup env = process_env_lookup();
    std::chrono::milliseconds settle{200};
    std::chrono::milliseconds recheck{100};
};

// The daemon's own: profile paths from the environment, and the restart
// through the service manager or by re-executing, taking over `socket`.
ProfileSwitchSetup default_profile_switch_setup(const std::filesystem::path& socket,
                                                std::function<void()> shutdown_recording = {});

class ProfileSwitcher final : public runtime::Subsystem {
public:
    ProfileSwitcher(runtime::Executor ex, ProfileSwitchSetup setup);
    ~ProfileSwitcher() override;

    std::string_view subsystem_name() const override { return "profile switch"; }
    // Ends a switch that waits to restart and joins a restart attempt.
    runtime::Task<void> stop(runtime::Deadline deadline) override;

    runtime::Task<ipc::Response> handle(SharedState state, SharedContext ctx, std::optional<std::string> name);

    const ProfileSwitchSetup& setup() const { return setup_; }

private:
    runtime::Task<void> finish(std::string label, std::optional<std::string> previous, SharedState state,
                               SharedContext ctx);
    void restart_failed(DaemonContext& ctx, const std::optional<std::string>& previous, const std::string& label,
                        const RestartFailure& failure);

    ProfileSwitchSetup setup_;
    runtime::TaskGroup tasks_;
};

// None, or what the daemon is doing ("dictating", ...), or a lock text. Never
// waits for the state lock.
std::optional<std::string> busy_activity(StateLock& state, const DaemonContext& ctx);

void restore_after_failed_switch(DaemonContext& ctx, const config::ProfilePaths& paths,
                                 const std::optional<std::string>& previous, const std::string& label,
                                 const std::string& message);

}  // namespace parlox::daemon
