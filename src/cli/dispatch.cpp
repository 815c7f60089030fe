#include "cli/dispatch.hpp"

#include <fmt/format.h>

#include <variant>

#include "cli/daemon_arms.hpp"
#include "cli/process_end.hpp"
#include "cli/reply_printing.hpp"
#include "cli/request_arms.hpp"

namespace parlox::cli {
namespace {

// The subcommands whose own work comes later.
[[noreturn]] void not_built(const std::string& command, const std::string& instead = {}) {
    std::string message = "`" + command + "` is not built yet";
    message += instead.empty() ? "." : "; " + instead;
    exit_with_error(message);
}

}  // namespace

asio::awaitable<Status> run_cli(CliRuntime& runtime, Cli cli) {
    const std::string edit_by_hand = "edit ~/.config/parlox/config.toml by hand, then restart parloxd.";
    if (std::holds_alternative<cmd::Setup>(cli.command)) not_built("parlox setup", edit_by_hand);
    if (std::holds_alternative<cmd::Config>(cli.command)) not_built("parlox config", edit_by_hand);
    if (auto* a = std::get_if<cmd::Toggle>(&cli.command)) co_return co_await run_toggle(*a);
    if (std::holds_alternative<cmd::Cancel>(cli.command)) co_return co_await run_cancel();
    if (std::holds_alternative<cmd::Status>(cli.command)) co_return co_await run_status_arm(runtime);
    if (auto* a = std::get_if<cmd::Profile>(&cli.command)) co_return co_await run_profile_arm(runtime, a->target);
    if (auto* a = std::get_if<cmd::Log>(&cli.command)) co_return co_await run_log(*a);
    if (auto* a = std::get_if<cmd::TranscribeRecovery>(&cli.command)) co_return co_await run_transcribe_recovery(*a);
    if (std::holds_alternative<cmd::Command>(cli.command)) co_return co_await run_command_mode();
    if (auto* a = std::get_if<cmd::LlmCommand>(&cli.command)) co_return co_await run_llm_command(*a);
    if (auto* a = std::get_if<cmd::LlmCommandSet>(&cli.command)) co_return co_await run_llm_command_set(*a);
    if (auto* a = std::get_if<cmd::Speak>(&cli.command)) co_return co_await run_speak(*a);
    if (auto* a = std::get_if<cmd::Agent>(&cli.command)) co_return co_await run_agent(*a);
    if (auto* a = std::get_if<cmd::AgentHook>(&cli.command)) {
        co_await run_agent_hook(runtime, *a);
        end_process(0);
    }
    if (std::holds_alternative<cmd::Restart>(cli.command)) run_restart_arm();
    if (auto* a = std::get_if<cmd::Recording>(&cli.command)) not_built("parlox recording " + a->subcommand);
    not_built("parlox mcp");
}

std::string failure_report(const Error& error) {
    std::string out = "Error: " + error.text() + "\n";
    std::vector<std::string> causes;
    for (const Error* c = error.cause(); c; c = c->cause()) causes.push_back(c->text());
    if (causes.empty()) return out;
    out += "\nCaused by:\n";
    if (causes.size() == 1) return out + "    " + causes.front() + "\n";
    for (std::size_t i = 0; i < causes.size(); ++i) out += fmt::format("    {}: {}\n", i, causes[i]);
    return out;
}

}  // namespace parlox::cli
