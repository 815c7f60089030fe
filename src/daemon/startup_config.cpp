#include "daemon/startup_config.hpp"

#include "log/log.hpp"

namespace parlox::daemon {

LoadedConfig load_startup_config() {
    log::debug("parloxd::config", "config.toml is not read by this build; running on the default configuration");
    return LoadedConfig{};
}

}  // namespace parlox::daemon
