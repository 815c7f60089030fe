// `parlox restart`: the user service restarts the daemon.
#pragma once

#include <iosfwd>

#include "cli/cli_args.hpp"
#include "cli/command_env.hpp"
#include "runtime/task.hpp"
#include "service/service_manager.hpp"

namespace parlox::cli {

// Blocking: the exit status, with its lines written to `out` and `err`.
int cmd_restart(service::InitSystem init, const service::ServiceHost& host, bool styled, std::ostream& out,
                std::ostream& err);

// cmd_restart for this machine's service manager, on the pool.
runtime::Task<int> run_command(cmd::Restart args, const CommandEnv& env);

}  // namespace parlox::cli
