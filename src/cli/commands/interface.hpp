// `parlox setup` and `parlox config`: the full-screen interface, on the
// setup wizard or on the configuration.
#pragma once

#include <string>

#include "cli/cli_args.hpp"
#include "cli/command_env.hpp"
#include "runtime/task.hpp"
#include "util/error.hpp"

namespace parlox::cli {

runtime::Task<int> run_command(cmd::Setup args, const CommandEnv& env);
runtime::Task<int> run_command(cmd::Config args, const CommandEnv& env);

// What standard error shows when the interface failed: a plain refusal
// alone, anything else after its label ("setup failed:" or "config failed:")
// with its causes on one line.
std::string interface_failure_report(const Error& error, bool setup, bool styled);

}  // namespace parlox::cli
