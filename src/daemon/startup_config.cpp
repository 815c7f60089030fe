#include "daemon/startup_config.hpp"

#include "config/startup_load.hpp"

namespace parlox::daemon {

LoadedConfig load_startup_config() {
    config::StartupConfig loaded = config::load_startup_config();
    LoadedConfig out;
    out.startup_notice = loaded.startup_notice();
    out.config = std::move(loaded.config);
    out.active_profile = std::move(loaded.active_profile);
    out.profile_error = std::move(loaded.profile_error);
    return out;
}

}  // namespace parlox::daemon
