/*
 * Answers both subcommands through one helper that prints an error pointing at editing the
 * configuration by hand.
 */
#include "cli/commands/not_built.hpp"

#include <string>

namespace parlox::cli {
namespace {

constexpr const char* kEditByHand = "edit ~/.config/parlox/config.toml by hand, then restart parloxd.";

runtime::Task<int> not_built(std::string command, std::string instead, const CommandEnv& env) {
    // An empty `instead` closes the sentence with a period; otherwise the advice follows a
    // semicolon and brings its own.
    co_return env.error("`" + command + "` is not built yet" + (instead.empty() ? "." : "; " + instead));
}

}  // namespace

runtime::Task<int> run_command(cmd::Setup, const CommandEnv& env) { return not_built("parlox setup", kEditByHand, env); }

runtime::Task<int> run_command(cmd::Config, const CommandEnv& env) {
    return not_built("parlox config", kEditByHand, env);
}

}  // namespace parlox::cli
