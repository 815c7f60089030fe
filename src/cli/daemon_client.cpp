#include "cli/daemon_client.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "cli/process_end.hpp"
#include "ipc/command_traits.hpp"
#include "ipc/frame_io.hpp"
#include "ipc/socket_path.hpp"
#include "util/json_reader.hpp"

namespace parlox::cli {

asio::awaitable<ExchangeResult> exchange(const std::filesystem::path& socket, const ipc::Command& command) {
    auto result = co_await ipc::request(socket, command, std::nullopt);
    if (result) co_return std::move(*result);
    co_return std::unexpected(ExchangeFailure{result.error().stage, std::move(result.error().text)});
}

std::string version_mismatch_text(std::string_view error) {
    return "parloxd closed the connection without answering (" + std::string(error) +
           "). It may be older than this parlox and not know this command: restart it (parlox restart).";
}

asio::awaitable<std::expected<ipc::Response, std::string>> send_command(ipc::Command command) {
    const bool maybe_unknown = ipc::command_traits(command).may_be_unknown_to_older_daemon;
    auto result = co_await exchange(ipc::socket_path(), command);
    if (result) co_return std::move(*result);
    using Stage = ExchangeFailure::Stage;
    switch (result.error().stage) {
        case Stage::Connect:
            daemon_not_running_error();
        case Stage::AfterSend:
            if (maybe_unknown) exit_with_error(version_mismatch_text(result.error().text));
            break;
        case Stage::BeforeSend:
            break;
    }
    co_return std::unexpected(std::move(result.error().text));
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

void daemon_not_running_error() {
    const std::string message = daemon_not_running_message(service::detect_init_system());
    std::string out;
    if (stdout_is_terminal()) {
        out = std::string(style::red) + message + std::string(style::reset) + "\n";
    } else {
        out = message + "\n";
    }
    std::fwrite(out.data(), 1, out.size(), stderr);
    end_process(1);
}

asio::awaitable<std::expected<void, std::string>> forward_hook_event(CliRuntime& runtime,
                                                                     std::optional<std::string> socket) {
    // The agent may keep its end open: read on a pool thread, at most one frame's worth.
    std::string input = co_await run_on_pool(runtime.blocking, [] {
        std::string data;
        char buf[65536];
        while (data.size() < ipc::kMaxFrameBody) {
            const std::size_t want = std::min(sizeof buf, ipc::kMaxFrameBody - data.size());
            const ssize_t n = ::read(STDIN_FILENO, buf, want);
            if (n > 0) {
                data.append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                break;
            }
        }
        return data;
    });

    auto value = json::parse(input);
    if (!value) co_return std::unexpected(value.error().text());
    const ipc::Command command = ipc::cmd::AgentEvent{std::move(*value)};

    const std::filesystem::path path = socket ? std::filesystem::path(*socket) : ipc::socket_path();
    auto result = co_await exchange(path, command);
    if (!result) co_return std::unexpected(std::move(result.error().text));
    co_return std::expected<void, std::string>{};
}

}  // namespace parlox::cli
