#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cli/cli_args.hpp"
#include "cli/cli_runtime.hpp"
#include "ipc/command.hpp"
#include "util/error.hpp"

namespace parlox::cli {

// The subcommands that send one request to the daemon. Each prints what it
// prints and yields success or the failure the entry reports; some end the
// program themselves (an `error` reply, no daemon).
boost::asio::awaitable<Status> run_toggle(const cmd::Toggle& args);
boost::asio::awaitable<Status> run_cancel();
boost::asio::awaitable<Status> run_log(const cmd::Log& args);
boost::asio::awaitable<Status> run_transcribe_recovery(const cmd::TranscribeRecovery& args);
boost::asio::awaitable<Status> run_command_mode();
boost::asio::awaitable<Status> run_llm_command(const cmd::LlmCommand& args);
boost::asio::awaitable<Status> run_llm_command_set(const cmd::LlmCommandSet& args);
boost::asio::awaitable<Status> run_speak(const cmd::Speak& args);
boost::asio::awaitable<Status> run_agent(const cmd::Agent& args);
// Forwards the hook event under its deadline, then ends the process with
// status 0 whatever happened; it never returns.
boost::asio::awaitable<void> run_agent_hook(CliRuntime& runtime, const cmd::AgentHook& args);

// A `--text` value: "-" reads all of standard input (its trailing white space
// removed); any other text is used as given. Ends the program when standard
// input cannot be read or is not UTF-8.
std::string read_text_arg(const std::string& text);
// The text standard input gave, or why it cannot be used.
std::expected<std::string, std::string> text_from_input(std::string_view bytes);

// The "agent" request for these arguments, or the refusal when no agent is named.
std::expected<ipc::Command, std::string> agent_command(const std::optional<std::string>& name,
                                                       const std::optional<std::string>& text, bool new_session,
                                                       bool reset, bool stop);

// The `file` member of "transcribe-recovery": none for the newest, a path made
// absolute when it names one, a bare file name as given.
std::optional<std::string> recovery_file_argument(const std::optional<std::string>& file,
                                                  const std::filesystem::path& current_dir);

struct RecoveryReport {
    std::optional<std::string> text;  // printed on standard output when set
    std::string status;               // printed on standard error
    bool operator==(const RecoveryReport&) const = default;
};
RecoveryReport recovery_report(const std::string& text, const std::string& file, bool copied, bool removed);

}  // namespace parlox::cli
