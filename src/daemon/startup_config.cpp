/*
 * Runs the configuration load with one environment lookup, shared by the profile loader, and
 * repackages its result.
 */
#include "daemon/startup_config.hpp"

#include "config/profile.hpp"
#include "config/startup_load.hpp"

namespace parlox::daemon {

LoadedConfig load_startup_config() {
    const auto env = process_env_lookup();
    config::StartupConfig loaded = config::load_startup_config(env, config::active_profile_loader(env));
    LoadedConfig out;
    // Taken first, while the loaded parts are whole; the moves below empty them.
    out.startup_notice = loaded.startup_notice();
    out.config = std::move(loaded.config);
    out.active_profile = std::move(loaded.active_profile);
    out.profile_error = std::move(loaded.profile_error);
    return out;
}

}  // namespace parlox::daemon
