// The subcommands whose own work comes later: setup, config.
// Each says so on standard error with status 1.
#pragma once

#include "cli/cli_args.hpp"
#include "cli/command_env.hpp"
#include "runtime/task.hpp"

namespace parlox::cli {

runtime::Task<int> run_command(cmd::Setup args, const CommandEnv& env);
runtime::Task<int> run_command(cmd::Config args, const CommandEnv& env);

}  // namespace parlox::cli
