#include "cli/dispatch.hpp"

#include <variant>

#include "cli/commands/agent_hook.hpp"
#include "cli/commands/interface.hpp"
#include "cli/commands/mcp.hpp"
#include "cli/commands/profile.hpp"
#include "cli/commands/recording.hpp"
#include "cli/commands/recovery.hpp"
#include "cli/commands/requests.hpp"
#include "cli/commands/restart.hpp"
#include "cli/commands/status.hpp"

namespace parlox::cli {

// Every subcommand has its run_command: one missing does not compile.
runtime::Task<int> run_cli(Cli cli, const CommandEnv& env) {
    return std::visit([&env](auto& args) { return run_command(std::move(args), env); }, cli.command);
}

}  // namespace parlox::cli
