#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "cli/cli_args.hpp"
#include "cli/cli_runtime.hpp"
#include "util/error.hpp"

namespace parlox::cli {

// Carries out the one subcommand of `cli`. Yields success or the failure the
// entry prints; some arms end the process themselves.
boost::asio::awaitable<Status> run_cli(CliRuntime& runtime, Cli cli);

// What the entry prints for a failure: "Error: ", the message, and its causes.
std::string failure_report(const Error& error);

}  // namespace parlox::cli
