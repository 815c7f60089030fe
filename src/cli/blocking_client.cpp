/*
 * Sends commands to the daemon over its socket and turns transport failures and replies into
 * values or messages for the command line. The status and info queries and the profile switch all
 * go through one send function, which reports only transport failures; an error reply from the
 * daemon arrives as a normal response and is sorted out by the caller. A profile switch that finds
 * no daemon first checks whether a restart is under way, then either waits and resends or edits
 * the active-profile file directly.
 */
#include "cli/blocking_client.hpp"

#include <sys/stat.h>

#include <cstring>
#include <thread>

#include "config/profile_names.hpp"
#include "config/profile_switch.hpp"
#include "ipc/client.hpp"
#include "ipc/socket_path.hpp"

namespace parlox::cli {
namespace {

namespace fs = std::filesystem;

// Today's wording of each failure: the OS text alone for a failed socket
// operation, the sentence otherwise.
IpcError ipc_error(const ipc::ClientError& e) {
    using Kind = ipc::ClientError::Kind;
    // Kinds that leave the switch by `break`, including an Io failure without an errno, share the
    // return below and keep the client's own sentence.
    switch (e.kind) {
        case Kind::NotRunning: return {IpcError::Kind::NotRunning, e.text};
        case Kind::Closed: return {IpcError::Kind::Closed, {}};
        case Kind::TimedOut: return {IpcError::Kind::TimedOut, {}};
        case Kind::Io:
            if (e.os_error != 0) return {IpcError::Kind::Io, std::strerror(e.os_error)};
            break;
        case Kind::ForeignPeer:
        case Kind::TooLarge:
        case Kind::Decode: break;
    }
    return {IpcError::Kind::Io, e.text};
}

IpcError unexpected_answer(const char* to) {
    return {IpcError::Kind::Io, std::string("unexpected answer to ") + to};
}

// lstat does not follow links, so a symbolic link whose target is gone still counts as existing.
bool path_exists(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

// Closed and TimedOut carry no detail and have fixed sentences; a Daemon error is the daemon's own
// message, shown without a prefix.
std::string IpcError::text() const {
    switch (kind) {
        case Kind::NotRunning: return "parloxd is not running (" + detail + ")";
        case Kind::Closed: return "parloxd closed the connection without answering";
        case Kind::TimedOut: return "parloxd did not answer in time";
        case Kind::Daemon: return detail;
        case Kind::Io: return "IPC error: " + detail;
    }
    return detail;
}

std::expected<ipc::Response, IpcError> send_command_blocking(const fs::path& socket, const ipc::Command& command,
                                                             TimeLimit limit) {
    auto r = ipc::request_blocking(socket, command, limit);
    if (!r) return std::unexpected(ipc_error(r.error()));
    return std::move(*r);
}

std::expected<ipc::ActivityState, IpcError> query_status(const fs::path& socket, TimeLimit limit) {
    auto r = send_command_blocking(socket, ipc::cmd::Status{}, limit);
    if (!r) return std::unexpected(r.error());
    if (auto* ok = std::get_if<ipc::reply::Ok>(&*r)) return ok->state;
    if (auto* e = std::get_if<ipc::reply::Error>(&*r)) return std::unexpected(IpcError{IpcError::Kind::Daemon, e->message});
    return std::unexpected(unexpected_answer("status"));
}

// Asks for the info and, if the connection was closed without an answer, asks for the status
// instead. Both requests get the full `limit`, so the call can take longer than one limit. Other
// failures are returned without a second request.
std::expected<InfoReply, IpcError> query_info(const fs::path& socket, TimeLimit limit) {
    auto r = send_command_blocking(socket, ipc::cmd::Info{}, limit);
    // A daemon older than `info` hangs up on it.
    if (!r && r.error().kind == IpcError::Kind::Closed) r = send_command_blocking(socket, ipc::cmd::Status{}, limit);
    if (!r) return std::unexpected(r.error());
    if (auto* info = std::get_if<ipc::reply::Info>(&*r)) return InfoReply{info->info};
    if (auto* ok = std::get_if<ipc::reply::Ok>(&*r)) return InfoReply{ok->state};
    if (auto* e = std::get_if<ipc::reply::Error>(&*r)) return std::unexpected(IpcError{IpcError::Kind::Daemon, e->message});
    return std::unexpected(unexpected_answer("info"));
}

std::expected<InfoReply, IpcError> daemon_info(TimeLimit limit) { return query_info(ipc::socket_path(), limit); }

RestartWait wait_for_restart(const fs::path& socket, const fs::path& active_profile_file,
                             const RestartPolling& polling) {
    // With the marker present the age of the profile file does not matter, and polling starts at
    // once.
    if (!path_exists(ipc::restart_marker_path_for(socket))) {
        struct stat st {};
        if (::stat(active_profile_file.c_str(), &st) != 0) return RestartWait::NotRestarting;
        const auto changed = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        const auto now = std::chrono::system_clock::now();
        // A change time in the future, as after the clock was set back, says nothing about a
        // recent switch.
        if (changed > now) return RestartWait::NotRestarting;
        // The cast drops the fraction: a change 4.9 s ago counts as 4 and still polls, one 5.0 s
        // ago counts as 5 and does not.
        if (std::chrono::duration_cast<std::chrono::seconds>(now - changed).count() > 4) {
            return RestartWait::NotRestarting;
        }
    }
    // The steady clock keeps the wait independent of changes to the system time; the file's age
    // above needs the wall clock.
    const auto deadline = std::chrono::steady_clock::now() + polling.deadline;
    for (;;) {
        // Whatever the daemon replies, even an error, shows that it is back; only a transport
        // failure leads to another round.
        if (send_command_blocking(socket, ipc::cmd::Status{}, polling.attempt_limit)) return RestartWait::Back;
        // Checked after an attempt, so at least one is made even with a zero deadline. The wait
        // can overrun the deadline, since a last sleep and attempt may follow a check that passed
        // just before it.
        if (std::chrono::steady_clock::now() >= deadline) return RestartWait::StillRestarting;
        std::this_thread::sleep_for(polling.interval);
    }
}

namespace {

std::expected<std::string, std::string> switch_outcome(const ipc::Response& r) {
    if (auto* p = std::get_if<ipc::reply::Profile>(&r)) {
        if (!p->switching) return "already on " + p->active;
        return config::switch_notice(p->active, p->skipped);
    }
    if (auto* e = std::get_if<ipc::reply::Error>(&r)) return std::unexpected(e->message);
    return std::unexpected("unexpected daemon response: " + ipc::debug_string(r));
}

// NotRunning gets here only from the second request of a switch, sent after the daemon had
// answered the polling, so the text speaks of a restart.
std::string switch_failure(const IpcError& e) {
    switch (e.kind) {
        case IpcError::Kind::NotRunning: return kStillRestarting;
        case IpcError::Kind::Closed:
            return "parloxd closed the connection without answering. It may be older than this parlox and not know "
                   "this command: restart it (parlox restart).";
        default: return e.text();
    }
}

}  // namespace

std::expected<std::string, std::string> request_profile_switch(const config::ProfilePaths& paths,
                                                               const fs::path& socket,
                                                               const std::optional<std::string>& target,
                                                               const RestartPolling& polling) {
    const ipc::Command request = ipc::cmd::SwitchProfile{target};
    constexpr auto kLimit = std::chrono::seconds(10);
    auto r = send_command_blocking(socket, request, kLimit);
    if (r) return switch_outcome(*r);
    // Only a daemon that could not be reached leads to the wait and a resend. After a timeout or a
    // closed connection the switch may already have happened, and repeating a request without a
    // target could move on one profile further.
    if (r.error().kind != IpcError::Kind::NotRunning) return std::unexpected(switch_failure(r.error()));
    switch (wait_for_restart(socket, paths.state, polling)) {
        case RestartWait::NotRestarting: return profile_switch_offline(paths, target);
        case RestartWait::StillRestarting: return std::unexpected(std::string(kStillRestarting));
        case RestartWait::Back: break;
    }
    r = send_command_blocking(socket, request, kLimit);
    if (r) return switch_outcome(*r);
    return std::unexpected(switch_failure(r.error()));
}

// Picks the target from the profiles on disk and records it in the active-profile file. Failing to
// list the profiles or to choose a target returns before anything is written.
std::expected<std::string, std::string> profile_switch_offline(const config::ProfilePaths& paths,
                                                               const std::optional<std::string>& target) {
    auto listing = config::list_profiles(paths.profiles);
    if (!listing) {
        return std::unexpected("cannot read " + paths.profiles.string() + ": " +
                               (listing.error().cause() ? listing.error().cause()->text() : listing.error().text()));
    }
    auto current = config::read_active_profile(paths.state);
    // An unreadable active-profile file is treated as no profile for the choice of target.
    const std::optional<std::string> now = current ? *current : std::nullopt;
    auto chosen = config::choose_switch_target(listing->profiles, now, target);
    if (!chosen) return std::unexpected(chosen.error());
    const std::string label = chosen->value_or("base");
    // `current` must have been read successfully here. If reading failed and the choice is base,
    // `now` and the choice are both empty, yet the file is still written rather than reported as
    // already right.
    if (current && *current == *chosen) return "already on " + label + " (parloxd is not running)";
    if (auto written = config::write_active_profile(paths.state, *chosen); !written) {
        return std::unexpected("cannot write " + paths.state.string() + ": " +
                               (written.error().cause() ? written.error().cause()->text() : written.error().text()));
    }
    return "parloxd is not running; " + label + " applies when it starts";
}

}  // namespace parlox::cli
