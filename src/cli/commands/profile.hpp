// `parlox profile`: the listing of the config profiles, and the switch to one
// as the command line performs it (also while the daemon restarts or is away).
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli_args.hpp"
#include "cli/command_env.hpp"
#include "config/load.hpp"
#include "config/profile_names.hpp"
#include "ipc/payloads.hpp"
#include "runtime/task.hpp"

namespace parlox::cli {

// No target or "list": the listing; otherwise the switch ("next" is the next
// profile).
runtime::Task<int> run_command(cmd::Profile args, const CommandEnv& env);

struct ProfileListingText {
    std::vector<std::string> lines;     // standard output
    std::vector<std::string> warnings;  // standard error, after "warning: "
};
// The rows of `parlox profile`: base and every profile with its state, the
// daemon's view first when it runs on another profile than the remembered one.
std::expected<ProfileListingText, std::string> cmd_profile(const config::ProfilePaths& paths,
                                                           const std::optional<ipc::DaemonInfo>& info);

using config::valid_profile_name;

enum class RestartWait { NotRestarting, Back, StillRestarting };

struct RestartPolling {
    std::chrono::milliseconds deadline = std::chrono::seconds(3);
    std::chrono::milliseconds interval = std::chrono::milliseconds(100);
    std::chrono::milliseconds attempt_limit = std::chrono::seconds(1);
};

// Blocking. A restart is under way while the ".restart" marker exists, or for
// 5 s after the active-profile file changed; then polls `status` until the
// daemon answers or the deadline passes.
RestartWait wait_for_restart(const std::filesystem::path& socket, const std::filesystem::path& active_profile_file,
                             const RestartPolling& polling = {});

inline constexpr const char* kStillRestarting = "parloxd is restarting; try again in a moment";

// Blocking. `target` none: the next profile. The text to print, or the error text.
std::expected<std::string, std::string> request_profile_switch(const config::ProfilePaths& paths,
                                                               const std::filesystem::path& socket,
                                                               const std::optional<std::string>& target,
                                                               const RestartPolling& polling = {});

}  // namespace parlox::cli
