/*
 * Asks the daemon for its state over the socket and prints one or two lines, or turns a failed
 * query into an error report and status 1.
 */
#include "cli/commands/status.hpp"

#include <ostream>

#include "cli/reply_printing.hpp"

namespace parlox::cli {

std::vector<std::string> status_lines(const InfoReply& reply, bool styled) {
    std::vector<std::string> lines;
    if (const auto* state = std::get_if<ipc::ActivityState>(&reply)) {
        lines.push_back(format_activity_state(*state, styled));
        return lines;
    }
    const auto& info = std::get<ipc::DaemonInfo>(reply);
    lines.push_back(info.state ? format_activity_state(*info.state, styled) : std::string("unknown"));
    // The error takes the profile's place, so at most one of the two follows the state.
    if (info.profile_error) lines.push_back(*info.profile_error);
    else if (info.profile) lines.push_back("profile: " + *info.profile);
    return lines;
}

runtime::Task<int> run_command(cmd::Status, const CommandEnv& env) {
    auto reply = co_await query_info(env.socket, std::nullopt);
    if (!reply) {
        const IpcError& e = reply.error();
        switch (e.kind) {
            // Only this kind gets the start instructions; a daemon's own message is shown by
            // itself, and the other kinds go through IpcError::text().
            case IpcError::Kind::NotRunning:
                env.err << daemon_not_running_report(env.styled) << std::flush;
                co_return 1;
            case IpcError::Kind::Daemon: co_return env.error(e.detail);
            default: co_return env.failure(Error(e.text()));
        }
    }
    for (const auto& line : status_lines(*reply, env.styled)) env.out << line << "\n";
    env.out << std::flush;
    co_return 0;
}

}  // namespace parlox::cli
