// `parlox status`, `parlox profile` and `parlox restart`.
#pragma once

#include <expected>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cli/blocking_client.hpp"
#include "cli/cli_runtime.hpp"
#include "config/load.hpp"
#include "util/error.hpp"

namespace parlox::cli {

// The state line, then on a terminal the profile (or its error) line.
std::vector<std::string> status_lines(const InfoReply& reply, bool styled);

struct ProfileListingText {
    std::vector<std::string> lines;     // standard output
    std::vector<std::string> warnings;  // standard error, after "warning: "
};
// The rows of `parlox profile`: base and every profile with its state, the
// daemon's view first when it runs on another profile than the remembered one.
std::expected<ProfileListingText, std::string> cmd_profile(const config::ProfilePaths& paths,
                                                           const std::optional<ipc::DaemonInfo>& info);

// Lower-case ASCII letters, digits, '-' and '_', at least one.
bool valid_profile_name(std::string_view name);

asio::awaitable<Status> run_status_arm(CliRuntime& runtime);
asio::awaitable<Status> run_profile_arm(CliRuntime& runtime, std::optional<std::string> target);
[[noreturn]] void run_restart_arm();

}  // namespace parlox::cli
