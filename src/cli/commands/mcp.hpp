#pragma once

#include "cli/cli_args.hpp"
#include "cli/command_env.hpp"
#include "runtime/task.hpp"

namespace parlox::cli {

// `parlox mcp`: the recordings served to an MCP client on standard input and
// output until the client ends the session. Prints nothing itself; a session
// that did not start is the failure report.
runtime::Task<int> run_command(cmd::Mcp args, const CommandEnv& env);

}  // namespace parlox::cli
