#include "service/waited_restart.hpp"

#include <signal.h>

namespace parlox::service {

RestartOutcome restart_service_waiting(InitSystem init, const ServiceHost& host) {
    if (init != InitSystem::OpenRc) return restart_own_service(init, host);
    if (!service_is_enabled(init, host)) return RestartOutcome::NotInstalled;
    auto r = run_service_command(host.rc_service, {"--user", kOpenRcService, "restart"}, host.restart_timeout);
    if (!r) return RestartOutcome::Failed;
    // Stopped together with the daemon it restarts: the restart is under way.
    if (r->success() || r->signal == SIGTERM) return RestartOutcome::Restarted;
    return RestartOutcome::Failed;
}

}  // namespace parlox::service
