#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cli/cli_runtime.hpp"
#include "ipc/client.hpp"
#include "ipc/command.hpp"
#include "ipc/response.hpp"
#include "service/service_manager.hpp"

namespace parlox::cli {

// How one exchange with the daemon failed, by how far it got.
struct ExchangeFailure {
    using Stage = ipc::ClientError::Stage;
    Stage stage;
    std::string text;
};
using ExchangeResult = std::expected<ipc::Response, ExchangeFailure>;

// One connection, one request frame (writing side shut down after it), one
// reply frame decoded. The peer must run as this user before anything is sent.
// No time limit: the caller adds one where it needs it.
asio::awaitable<ExchangeResult> exchange(const std::filesystem::path& socket, const ipc::Command& command);

// For a command an older daemon may not know: a connection closed without an
// answer, explained as a version mismatch.
std::string version_mismatch_text(std::string_view error);

// The request subcommands' client: the reply (an `error` reply included), or
// one line of text. Ends the program when no daemon can be reached, and with
// the version-mismatch text where that applies.
asio::awaitable<std::expected<ipc::Response, std::string>> send_command(ipc::Command command);

// "parloxd is not running. Start it with: ..." with the hint of the service
// manager, unstyled and without the final line feed.
std::string daemon_not_running_message(service::InitSystem init);
// Prints that message (red on a terminal) and ends the program with status 1.
[[noreturn]] void daemon_not_running_error();

// Reads a hook event (one JSON value) from standard input and forwards it as
// "agent-event"; prints nothing. `socket` overrides the usual path.
asio::awaitable<std::expected<void, std::string>> forward_hook_event(CliRuntime& runtime,
                                                                     std::optional<std::string> socket);

}  // namespace parlox::cli
