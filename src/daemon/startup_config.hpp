#pragma once

#include <optional>
#include <string>

#include "config/types.hpp"

namespace parlox::daemon {

// What the start-up load yields: the configuration in force, the profile it
// applied, why the remembered profile was not applied, and the text of the
// start-up notice.
struct LoadedConfig {
    config::Config config;
    std::optional<std::string> active_profile;
    std::optional<std::string> profile_error;
    std::optional<std::string> startup_notice;
};

// Reads config.toml and the vocabulary from the environment's folders. Never
// fails: every problem becomes a log line or a line of the notice. The
// remembered profile is applied once profiles are wired in.
LoadedConfig load_startup_config();

}  // namespace parlox::daemon
