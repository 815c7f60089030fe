// The daemon's one configuration load at start: config.toml (defaults when it
// is missing, the defaults as a whole when it is unreadable or does not
// decode), the remembered profile laid over it, the unknown-key warnings and
// the merge of vocabulary.txt. It never fails: every problem is logged, and
// the ones the user must hear about are kept, in order, for the start-up
// notice. The Config it returns is the daemon's for its lifetime and is
// never handed to a writer (it holds the merged vocabulary and the profile).
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/load.hpp"
#include "config/types.hpp"
#include "log/log.hpp"
#include "util/env.hpp"

namespace parlox::config {

// What loading config.toml with a named profile over it gives the start-up.
struct ProfileStartupLoad {
    Config config;                             // merged, or the base when the profile was not applied
    std::vector<std::string> base_unknown;     // unknown keys of config.toml: sorted, no repeats
    std::vector<std::string> warnings;         // the profile's own warnings, in order
    std::optional<std::string> profile_error;  // why the profile was not applied
};
// Loads config.toml at `paths.config` with profile `name` over it; an error
// text when config.toml itself does not load. active_profile_loader
// (profile.hpp) is the daemon's.
using ActiveProfileLoader =
    std::function<std::expected<ProfileStartupLoad, std::string>(const ProfilePaths& paths, const std::string& name)>;

struct StartupLogLine {
    log::Level level = log::Level::Info;
    std::string text;
    friend bool operator==(const StartupLogLine&, const StartupLogLine&) = default;
};

struct StartupConfig {
    Config config;
    // In order: a read or parse failure of config.toml (always first), the
    // active-profile failure, config.toml's unknown keys, its arrays with
    // values beyond their record's keys, the profile's warnings, the profile
    // that was not applied.
    std::vector<std::string> warnings;
    std::optional<std::string> active_profile;  // the profile that was applied
    std::optional<std::string> profile_error;   // why the remembered profile was not applied
    std::vector<StartupLogLine> log;            // every line logged on the way, in order

    // The warnings joined by line feeds; none without warnings.
    std::optional<std::string> startup_notice() const;
};

// Without a profile loader the active-profile file is not consulted and the
// base configuration is loaded.
StartupConfig load_startup_config(const ProfilePaths& paths, const std::filesystem::path& vocabulary,
                                  const ActiveProfileLoader& load_profile = {});
// With the paths of the environment's XDG directories.
StartupConfig load_startup_config(const EnvLookup& env = process_env_lookup(),
                                  const ActiveProfileLoader& load_profile = {});

}  // namespace parlox::config
