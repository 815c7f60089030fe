#pragma once

#include "cli/cli_args.hpp"
#include "cli/command_env.hpp"
#include "runtime/task.hpp"

namespace parlox::cli {

// Carries out the one subcommand of `cli`: its exit status, its output
// written to the environment's streams.
runtime::Task<int> run_cli(Cli cli, const CommandEnv& env);

}  // namespace parlox::cli
