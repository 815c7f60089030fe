// The blocking daemon client: one connection per call with a time limit, the
// wait for a daemon that restarts itself, and the profile switch as the
// command line performs it.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "config/load.hpp"
#include "ipc/command.hpp"
#include "ipc/response.hpp"

namespace parlox::cli {

struct IpcError {
    enum class Kind { NotRunning, Closed, TimedOut, Daemon, Io };
    Kind kind;
    std::string detail;  // the OS error text (NotRunning), the message (Daemon, Io)
    std::string text() const;
};

using TimeLimit = std::optional<std::chrono::milliseconds>;

std::expected<ipc::Response, IpcError> send_command_blocking(const std::filesystem::path& socket,
                                                             const ipc::Command& command, TimeLimit limit);

std::expected<ipc::ActivityState, IpcError> query_status(const std::filesystem::path& socket, TimeLimit limit);

// The full info, or only the state from a daemon that predates `info`.
using InfoReply = std::variant<ipc::DaemonInfo, ipc::ActivityState>;
std::expected<InfoReply, IpcError> query_info(const std::filesystem::path& socket, TimeLimit limit);
std::expected<InfoReply, IpcError> daemon_info(TimeLimit limit);

enum class RestartWait { NotRestarting, Back, StillRestarting };

struct RestartPolling {
    std::chrono::milliseconds deadline = std::chrono::seconds(3);
    std::chrono::milliseconds interval = std::chrono::milliseconds(100);
    std::chrono::milliseconds attempt_limit = std::chrono::seconds(1);
};

// A restart is under way while the ".restart" marker exists, or for 5 s after
// the active-profile file changed; then polls `status` until the daemon
// answers or the deadline passes.
RestartWait wait_for_restart(const std::filesystem::path& socket, const std::filesystem::path& active_profile_file,
                             const RestartPolling& polling = {});

inline constexpr const char* kStillRestarting = "parloxd is restarting; try again in a moment";

// `target` none: the next profile. The text to print, or the error text.
std::expected<std::string, std::string> request_profile_switch(const config::ProfilePaths& paths,
                                                               const std::filesystem::path& socket,
                                                               const std::optional<std::string>& target,
                                                               const RestartPolling& polling = {});

// The switch without a running daemon: only the active-profile file changes.
std::expected<std::string, std::string> profile_switch_offline(const config::ProfilePaths& paths,
                                                               const std::optional<std::string>& target);

}  // namespace parlox::cli
