// The command line's side of the daemon client (ipc/client.hpp): the wording
// of its failures, the queries a subcommand asks, and the request that a
// request subcommand sends.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ipc/client.hpp"
#include "ipc/command.hpp"
#include "ipc/response.hpp"
#include "runtime/task.hpp"
#include "service/service_manager.hpp"
#include "util/env.hpp"

namespace parlox::cli {

struct CommandEnv;

// Why a query got no answer it could use: the exchange failed, or the daemon
// refused with an `error` reply.
struct IpcError {
    enum class Kind { NotRunning, Closed, TimedOut, ForeignPeer, Daemon, Io };
    Kind kind;
    std::string detail;  // the OS error text (NotRunning, Io), the message (Daemon, ForeignPeer, Io)
    std::string text() const;
};
IpcError ipc_error(const ipc::ClientError& e);

using TimeLimit = std::optional<std::chrono::milliseconds>;

// For work already on a pool thread. An `error` reply is a reply.
std::expected<ipc::Response, IpcError> send_command_blocking(const std::filesystem::path& socket,
                                                             const ipc::Command& command, TimeLimit limit);

// The daemon's state from `status`; any reply but `ok` or `error` is an `Io`
// error. Blocking, for work on a thread of its own.
std::expected<ipc::ActivityState, IpcError> query_status(const std::filesystem::path& socket, TimeLimit limit);

// The full info, or only the state from a daemon that predates `info` (it
// hangs up on `info`, so `status` is asked instead).
using InfoReply = std::variant<ipc::DaemonInfo, ipc::ActivityState>;
runtime::Task<std::expected<InfoReply, IpcError>> query_info(std::filesystem::path socket, TimeLimit limit);
// The same query, blocking.
std::expected<InfoReply, IpcError> query_info_blocking(const std::filesystem::path& socket, TimeLimit limit);
// query_info_blocking at the control socket the environment names.
std::expected<InfoReply, IpcError> daemon_info(TimeLimit limit, const EnvLookup& env = process_env_lookup());

// "parloxd is not running. Start it with: ..." with the hint of the service
// manager, unstyled and without the final line feed.
std::string daemon_not_running_message(service::InitSystem init);
// That message for this machine's service manager as standard error shows
// it: red when styled, with its line feed.
std::string daemon_not_running_report(bool styled);

// A connection closed without an answer, explained as a version mismatch;
// `error` is how it ended, when that is worth saying.
std::string version_mismatch_text(std::optional<std::string_view> error);

// What standard error shows when a request subcommand's exchange failed: how
// to start a daemon that is not there; a version mismatch for a command an
// older daemon may not know (its command traits say so) once the request went
// out; the failure report otherwise.
std::string request_failure_text(const ipc::Command& command, const ipc::ClientError& e, bool styled);

// Sends one request of a request subcommand, without a time limit: the reply
// (an `error` reply included), or none once the failure is written to
// `env.err`.
runtime::Task<std::optional<ipc::Response>> send_request(const CommandEnv& env, ipc::Command command);

}  // namespace parlox::cli
