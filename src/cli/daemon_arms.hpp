// `parlox status`, `parlox profile` and `parlox restart`.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cli/blocking_client.hpp"
#include "cli/cli_runtime.hpp"
#include "util/error.hpp"

namespace parlox::cli {

// The state line, then on a terminal the profile (or its error) line.
std::vector<std::string> status_lines(const InfoReply& reply, bool styled);

asio::awaitable<Status> run_status_arm(CliRuntime& runtime);
asio::awaitable<Status> run_profile_arm(CliRuntime& runtime, std::optional<std::string> target);
[[noreturn]] void run_restart_arm();

}  // namespace parlox::cli
