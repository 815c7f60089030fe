#pragma once

#include <string>
#include <vector>

namespace parlox::daemon {

struct ArgsOutcome {
    enum class Action { Run, Help, Version, UsageError } action = Action::Run;
    std::string text;  // what to print: help/version on stdout, the error on stderr
    int exit_status = 0;
};

// The daemon takes no options beyond --help and --version.
ArgsOutcome evaluate_daemon_args(const std::vector<std::string>& args);

// Installs the process-wide log on standard output with the filter from the
// environment.
void init_logging();

}  // namespace parlox::daemon
