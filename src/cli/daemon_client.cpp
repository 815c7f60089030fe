/*
 * Sends requests over the daemon's socket and turns the outcome into typed results or text for the
 * user. The query functions map transport errors to IpcError and keep a refusal by the daemon
 * apart as its own kind; the info query has an awaiting and a blocking form that share their
 * answer handling. The request path for the subcommands reports failures itself, choosing the text
 * by how far the exchange got rather than by the error's kind.
 */
#include "cli/daemon_client.hpp"

#include <cstring>
#include <ostream>

#include "cli/command_env.hpp"
#include "cli/messages.hpp"
#include "ipc/command_traits.hpp"
#include "ipc/socket_path.hpp"

namespace parlox::cli {
namespace {

namespace fs = std::filesystem;

IpcError unexpected_answer(const char* to) {
    return {IpcError::Kind::Io, std::string("unexpected answer to ") + to};
}

const ipc::Command kInfo = ipc::cmd::Info{};
const ipc::Command kStatus = ipc::cmd::Status{};

// A daemon older than `info` hangs up on it: ask `status` instead.
bool predates_info(const ipc::ClientResult& r) {
    // Only a closed connection leads to the second question; a daemon that is not running or does
    // not answer in time is reported as it is.
    return !r && r.error().kind == ipc::ClientError::Kind::Closed;
}

// The answer to `info`, or to the `status` asked in its place.
std::expected<InfoReply, IpcError> info_answer(const ipc::ClientResult& r) {
    if (!r) return std::unexpected(ipc_error(r.error()));
    if (auto* full = std::get_if<ipc::reply::Info>(&*r)) return InfoReply{full->info};
    // Ok is the answer to status and gives just the activity state, which is why InfoReply has two
    // forms.
    if (auto* ok = std::get_if<ipc::reply::Ok>(&*r)) return InfoReply{ok->state};
    if (auto* e = std::get_if<ipc::reply::Error>(&*r)) {
        return std::unexpected(IpcError{IpcError::Kind::Daemon, e->message});
    }
    return std::unexpected(unexpected_answer("info"));
}

}  // namespace

std::string IpcError::text() const {
    switch (kind) {
        case Kind::NotRunning: return "parloxd is not running (" + detail + ")";
        case Kind::Closed: return "parloxd closed the connection without answering";
        case Kind::TimedOut: return "parloxd did not answer in time";
        case Kind::Daemon: return detail;
        case Kind::ForeignPeer:
        case Kind::Io: return "IPC error: " + detail;
    }
    return detail;
}

// The OS text alone for a failed socket operation, the sentence otherwise.
IpcError ipc_error(const ipc::ClientError& e) {
    using Kind = ipc::ClientError::Kind;
    switch (e.kind) {
        case Kind::NotRunning: return {IpcError::Kind::NotRunning, e.text};
        case Kind::Closed: return {IpcError::Kind::Closed, {}};
        case Kind::TimedOut: return {IpcError::Kind::TimedOut, {}};
        case Kind::ForeignPeer: return {IpcError::Kind::ForeignPeer, e.text};
        case Kind::Io:
            // ECONNRESET typically becomes "Connection reset by peer", which text() then prefixes
            // with "IPC error: ". Without an errno the client's own sentence is kept, and TooLarge
            // and Decode also end up as Io with theirs.
            if (e.os_error != 0) return {IpcError::Kind::Io, std::strerror(e.os_error)};
            break;
        case Kind::TooLarge:
        case Kind::Decode: break;
    }
    return {IpcError::Kind::Io, e.text};
}

std::expected<ipc::Response, IpcError> send_command_blocking(const fs::path& socket, const ipc::Command& command,
                                                             TimeLimit limit) {
    auto r = ipc::request_blocking(socket, command, limit);
    if (!r) return std::unexpected(ipc_error(r.error()));
    return std::move(*r);
}

// No fallback is needed here, since status is itself the request that older daemons are asked.
std::expected<ipc::ActivityState, IpcError> query_status(const fs::path& socket, TimeLimit limit) {
    auto r = ipc::request_blocking(socket, kStatus, limit);
    if (!r) return std::unexpected(ipc_error(r.error()));
    if (auto* ok = std::get_if<ipc::reply::Ok>(&*r)) return ok->state;
    if (auto* e = std::get_if<ipc::reply::Error>(&*r)) {
        return std::unexpected(IpcError{IpcError::Kind::Daemon, e->message});
    }
    return std::unexpected(unexpected_answer("status"));
}

// The path is taken by value because it must survive both awaits. The second request is given the
// whole limit again, not what the first one left of it.
runtime::Task<std::expected<InfoReply, IpcError>> query_info(fs::path socket, TimeLimit limit) {
    auto r = co_await ipc::request(socket, kInfo, limit);
    if (predates_info(r)) r = co_await ipc::request(socket, kStatus, limit);
    co_return info_answer(r);
}

std::expected<InfoReply, IpcError> query_info_blocking(const fs::path& socket, TimeLimit limit) {
    auto r = ipc::request_blocking(socket, kInfo, limit);
    if (predates_info(r)) r = ipc::request_blocking(socket, kStatus, limit);
    return info_answer(r);
}

std::expected<InfoReply, IpcError> daemon_info(TimeLimit limit, const EnvLookup& env) {
    return query_info_blocking(ipc::socket_path(env), limit);
}

std::string daemon_not_running_message(service::InitSystem init) {
    std::string text = "parloxd is not running. Start it with:\n\n  parloxd &";
    switch (init) {
        case service::InitSystem::Systemd:
            text += "\n\nOr enable the service:\n\n  systemctl --user enable --now parlox.service";
            break;
        case service::InitSystem::OpenRc:
            text += "\n\nOr enable the service:\n\n  rc-update --user add parlox default && rc-service --user parlox start";
            break;
        case service::InitSystem::None:
            break;
    }
    return text;
}

std::string daemon_not_running_report(bool styled) {
    return painted(style::red, daemon_not_running_message(service::detect_init_system()), styled) + "\n";
}

std::string version_mismatch_text(std::optional<std::string_view> error) {
    std::string text = "parloxd closed the connection without answering";
    if (error) text += " (" + std::string(*error) + ")";
    return text + ". It may be older than this parlox and not know this command: restart it (parlox restart).";
}

std::string request_failure_text(const ipc::Command& command, const ipc::ClientError& e, bool styled) {
    using Stage = ipc::ClientError::Stage;
    // A failure to connect is told as not running, whatever its cause. Once the command is sent, a
    // failure may mean the daemon does not know it, but only for commands marked so in their
    // traits; the others, and failures before sending, get the plain error text.
    switch (e.stage) {
        case Stage::Connect:
            return daemon_not_running_report(styled);
        case Stage::AfterSend:
            if (ipc::command_traits(command).may_be_unknown_to_older_daemon) {
                return error_line(version_mismatch_text(e.text), styled);
            }
            break;
        case Stage::BeforeSend:
            break;
    }
    return failure_report(Error(e.text));
}

// An error reply counts as a reply and is returned; an empty result means the failure is already
// on standard error, so callers need only return 1.
runtime::Task<std::optional<ipc::Response>> send_request(const CommandEnv& env, ipc::Command command) {
    // The command is not moved, since its traits are needed again when the request fails.
    auto reply = co_await ipc::request(env.socket, command, std::nullopt);
    if (reply) co_return std::move(*reply);
    env.err << request_failure_text(command, reply.error(), env.styled) << std::flush;
    co_return std::nullopt;
}

}  // namespace parlox::cli
