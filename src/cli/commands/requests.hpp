// The subcommands that send one request to the daemon and print its reply:
// toggle, cancel, log, command, llm-command, llm-command-set, speak, agent.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cli/cli_args.hpp"
#include "cli/command_env.hpp"
#include "ipc/command.hpp"
#include "runtime/task.hpp"

namespace parlox::cli {

// Each prints the reply on standard output (status 0), or an `error` reply
// or the failure on standard error (status 1).
runtime::Task<int> run_command(cmd::Toggle args, const CommandEnv& env);
runtime::Task<int> run_command(cmd::Cancel args, const CommandEnv& env);
runtime::Task<int> run_command(cmd::Log args, const CommandEnv& env);
runtime::Task<int> run_command(cmd::Command args, const CommandEnv& env);
runtime::Task<int> run_command(cmd::LlmCommand args, const CommandEnv& env);
runtime::Task<int> run_command(cmd::LlmCommandSet args, const CommandEnv& env);
runtime::Task<int> run_command(cmd::Speak args, const CommandEnv& env);
runtime::Task<int> run_command(cmd::Agent args, const CommandEnv& env);

// A `--text` value: "-" reads all of standard input on the pool (its
// trailing white space removed); any other text is used as given. The error
// says why standard input cannot be used.
runtime::Task<std::expected<std::string, std::string>> read_text_arg(std::string text, const CommandEnv& env);
// The text standard input gave, or why it cannot be used.
std::expected<std::string, std::string> text_from_input(std::string_view bytes);

// The "agent" request for these arguments, or the refusal when no agent is named.
std::expected<ipc::Command, std::string> agent_command(const std::optional<std::string>& name,
                                                       const std::optional<std::string>& text, bool new_session,
                                                       bool reset, bool stop);

}  // namespace parlox::cli
