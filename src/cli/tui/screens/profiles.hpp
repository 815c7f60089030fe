// What the interface's core asks of the profile files: the overview of every
// profile, making and deleting one, and the switch while parloxd does not
// run. Each call blocks; the core runs it on a job thread.
#pragma once

#include <expected>
#include <string>

#include "cli/tui/profile_overview.hpp"
#include "config/profile_files.hpp"

namespace parlox::cli::tui {

using config::profile_delete;
using config::profile_switch;
using config::profile_write;

std::expected<ProfileOverview, std::string> list_profiles_for_tui(const config::ProfilePaths& paths,
                                                                  const EnvLookup& env = process_env_lookup());

}  // namespace parlox::cli::tui
