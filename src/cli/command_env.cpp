/*
 * Prints a subcommand's one-line error or its full failure report, flushes the stream, and yields
 * the exit status 1.
 */
#include "cli/command_env.hpp"

#include <ostream>

#include "cli/messages.hpp"

namespace parlox::cli {

int CommandEnv::error(std::string_view message) const {
    err << error_line(message, styled) << std::flush;
    return 1;
}

int CommandEnv::failure(const Error& error) const {
    err << failure_report(error) << std::flush;
    return 1;
}

}  // namespace parlox::cli
