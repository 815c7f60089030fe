// `parlox status`: the daemon's state, and on a terminal its profile.
#pragma once

#include <string>
#include <vector>

#include "cli/cli_args.hpp"
#include "cli/command_env.hpp"
#include "cli/daemon_client.hpp"
#include "runtime/task.hpp"

namespace parlox::cli {

// The state line, then on a terminal the profile (or its error) line.
std::vector<std::string> status_lines(const InfoReply& reply, bool styled);

runtime::Task<int> run_command(cmd::Status args, const CommandEnv& env);

}  // namespace parlox::cli
