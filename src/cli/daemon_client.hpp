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

// The full info, or only the state from a daemon that predates `info`.
using InfoReply = std::variant<ipc::DaemonInfo, ipc::ActivityState>;
runtime::Task<std::expected<InfoReply, IpcError>> query_info(std::filesystem::path socket, TimeLimit limit);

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
