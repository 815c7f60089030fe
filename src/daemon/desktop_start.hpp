// The start-up's desktop steps: the session-bus check, the profile names,
// the tray and the hooks worker.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/types.hpp"
#include "daemon/context.hpp"
#include "ipc/payloads.hpp"
#include "runtime/blocking.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"

namespace parlox::daemon {

struct SessionBusCheck {
    std::optional<std::string> address;  // none: the environment's session bus
    std::chrono::steady_clock::duration limit = std::chrono::seconds(5);
};

// With [hooks] media_auto_pause on: connects to the session bus and says in
// words whether media pausing can work; the connection is dropped again.
// Never fails the start.
runtime::Task<void> check_session_bus(const config::Config& config, runtime::BlockingPool& pool,
                                      SessionBusCheck check = {});

// The profile names for the tray's menu; each skipped file and an
// unreadable folder are warned about.
std::vector<std::string> list_profile_names(const std::filesystem::path& profiles_dir);

// The tray, when [general] tray is on: started and never waited for.
void start_tray(const SharedContext& ctx, std::vector<std::string> profiles,
                runtime::Watch<ipc::RecordingStatus>::Receiver recorder);

// The hooks worker, when config.toml has a [hooks] section.
void start_hooks_worker(const SharedContext& ctx);

}  // namespace parlox::daemon
