/*
 * Puts the command line's daemon client behind the interface's own types. tui_daemon_calls fills a
 * table of callables that hold no state and take the socket with each call. Errors of the query
 * and send calls pass through failure(), so their callers see only a tui::DaemonFailure.
 * tui_input_devices converts the audio device list in the same spirit.
 */
#include "cli/tui_daemon.hpp"

#include "cli/commands/profile.hpp"
#include "audio/device.hpp"
#include "cli/daemon_client.hpp"

namespace parlox::cli {
namespace {

tui::DaemonFailure failure(const IpcError& error) {
    using Kind = tui::DaemonFailure::Kind;
    switch (error.kind) {
    case IpcError::Kind::NotRunning: return {Kind::NotRunning, error.text()};
    case IpcError::Kind::Closed: return {Kind::Closed, error.text()};
    case IpcError::Kind::TimedOut: return {Kind::TimedOut, error.text()};
    // The remaining kinds fold into Other; the text still tells them apart.
    default: return {Kind::Other, error.text()};
    }
}

}  // namespace

tui::DaemonCalls tui_daemon_calls() {
    tui::DaemonCalls calls;
    calls.query_info = [](const std::filesystem::path& socket, std::chrono::milliseconds limit)
        -> std::expected<tui::DaemonInfoReply, tui::DaemonFailure> {
        auto answer = query_info_blocking(socket, limit);
        if (!answer) return std::unexpected(failure(answer.error()));
        // The answer is a variant, and whichever alternative it holds is moved into the reply, so
        // DaemonInfoReply must be constructible from each of them.
        return std::visit([](auto& reply) { return tui::DaemonInfoReply(std::move(reply)); }, *answer);
    };
    calls.query_status = [](const std::filesystem::path& socket, std::chrono::milliseconds limit)
        -> std::expected<ipc::ActivityState, tui::DaemonFailure> {
        auto answer = query_status(socket, limit);
        if (!answer) return std::unexpected(failure(answer.error()));
        return *answer;
    };
    calls.send = [](const std::filesystem::path& socket, const ipc::Command& command, std::chrono::milliseconds limit)
        -> std::expected<ipc::Response, tui::DaemonFailure> {
        auto answer = send_command_blocking(socket, command, limit);
        if (!answer) return std::unexpected(failure(answer.error()));
        return std::move(*answer);
    };
    calls.wait_for_restart = [](const std::filesystem::path& socket, const std::filesystem::path& active_profile) {
        switch (cli::wait_for_restart(socket, active_profile)) {
        case RestartWait::Back: return tui::RestartWaitResult::Back;
        case RestartWait::StillRestarting: return tui::RestartWaitResult::StillRestarting;
        // Leaves the switch for the return below, which also catches a value that matches no case.
        case RestartWait::NotRestarting: break;
        }
        return tui::RestartWaitResult::NotRestarting;
    };
    return calls;
}

std::vector<tui::FoundSource> tui_input_devices() {
    std::vector<tui::FoundSource> found;
    for (auto& device : audio::list_input_devices("")) {
        // Both strings are moved out of the listing, which is not read again.
        found.push_back(tui::FoundSource{std::move(device.name), std::move(device.description)});
    }
    return found;
}

}  // namespace parlox::cli
