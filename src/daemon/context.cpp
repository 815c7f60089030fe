#include "daemon/context.hpp"

#include "notify/notifier.hpp"

namespace parlox::daemon {

// Out of line, where the subsystems' types are complete.
DaemonContext::DaemonContext(config::Config cfg, std::optional<std::string> active_profile,
                             std::optional<std::string> profile_error, std::uint64_t started, runtime::Executor ex,
                             runtime::BlockingPool& pool)
    : config(std::move(cfg)),
      profile(std::move(active_profile), std::move(profile_error)),
      started_at(started),
      notify(config.general.notify),
      overlay_enabled(config.general.overlay),
      executor(std::move(ex)),
      blocking(pool) {}

DaemonContext::~DaemonContext() = default;

}  // namespace parlox::daemon
